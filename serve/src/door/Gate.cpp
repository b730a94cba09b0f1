#include "door/Gate.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "ops/Log.h"

namespace serve {
namespace {

// The longest stamp hashcash makes for our resources is about 60 bytes.
constexpr std::size_t kLongestStamp = 256;
// SHA-1s a second that the slowest browser the page supports manages in
// its worker: an old phone's.
constexpr double kSlowestHashesPerSecond = 250'000;

}  // namespace

std::chrono::seconds stampDeadline(int bits) {
    const double expected = std::ldexp(1.0, bits) / kSlowestHashesPerSecond;
    return std::chrono::seconds(std::max(30L, std::lround(std::ceil(5 * expected))));
}

Gate::Gate(std::shared_ptr<Player> player, Peer peer, Ticket place, Ledger& ledger, Stamps& stamps,
           Next next, Done done)
    : Stage(player->executor(), ledger, std::move(peer), std::move(place)),
      player_(std::move(player)),
      stamps_(stamps),
      next_(std::move(next)),
      done_(std::move(done)),
      resource_(newResource()) {}

void Gate::start() {
    expiresAfter(stampDeadline(bits()));
    player_->say(challengeLine(bits(), resource_),
                 [self = self<Gate>()](boost::system::error_code error, std::size_t) {
                     if (error) {
                         self->refuse("", "gone before the challenge");
                         return;
                     }
                     self->readOn();
                 });
}

void Gate::onLate() {
    refuse("hexbrawl-serve: no stamp came within " + std::to_string(stampDeadline(bits()).count()) +
               " s; goodbye.",
           "no stamp in time");
}

void Gate::stop() {
    if (!end()) {
        return;
    }
    ledger().refused(peer(), Refusal::stopping);
    player_->finish(playerLine(Refusal::stopping, ledger().settings()), whenClosed());
}

// A byte at a time, so that nothing the player types after the stamp is
// taken from the game.
void Gate::readOn() {
    if (ended()) {
        return;
    }
    player_->read(boost::asio::buffer(&byte_, 1),
                  [self = self<Gate>()](boost::system::error_code error, std::size_t got) {
                      self->onByte(error, got);
                  });
}

void Gate::onByte(boost::system::error_code error, std::size_t got) {
    if (ended()) {
        return;
    }
    if (error) {
        refuse("", "gone before the stamp");
        return;
    }
    if (got == 1 && byte_ == '\n') {
        decide();
        return;
    }
    if (got == 1) {
        stamp_ += byte_;
    }
    if (stamp_.size() > kLongestStamp) {
        refuse("hexbrawl-serve: that line is too long for a stamp; goodbye.", "no stamp");
        return;
    }
    readOn();
}

void Gate::decide() {
    while (!stamp_.empty() && (stamp_.back() == '\r' || stamp_.back() == ' ')) {
        stamp_.pop_back();
    }
    const std::string why = stamps_.check(stamp_, resource_, bits(), std::time(nullptr));
    if (!why.empty()) {
        refuse("hexbrawl-serve: that was " + why + "; goodbye.", "proof of work: " + why);
        return;
    }
    end();
    place().release();
    done_(this);
    next_(player_, peer());
}

void Gate::refuse(const std::string& line, const std::string& why) {
    if (!end()) {
        return;
    }
    ledger().refused(peer(), line.empty() ? Refusal::left : Refusal::proofOfWork, why);
    if (line.empty()) {
        player_->drop();
        close();
        return;
    }
    player_->finish(line, whenClosed());
}

// Weakly: the door holds the gate until then, and a server that stops
// meanwhile must not leave the gate and its player holding each other.
std::function<void()> Gate::whenClosed() {
    return [weak = weakSelf<Gate>()] {
        if (const auto self = weak.lock()) {
            self->close();
        }
    };
}

void Gate::close() {
    place().release();
    done_(this);
}

}  // namespace serve
