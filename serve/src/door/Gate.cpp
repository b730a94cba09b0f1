#include "door/Gate.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "Server.h"
#include "door/Proof.h"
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

Gate::Gate(Server& server, std::shared_ptr<Player> player, Peer peer, Ticket place)
    : server_(server),
      player_(std::move(player)),
      peer_(std::move(peer)),
      place_(std::move(place)),
      resource_(newResource()),
      deadline_(server.io()) {}

void Gate::start() {
    const auto seconds = stampDeadline(server_.settings().pow);
    deadline_.expires_after(seconds);
    deadline_.async_wait([self = shared_from_this(), seconds](boost::system::error_code error) {
        if (!error) {
            self->refuse("hexbrawl-serve: no stamp came within " + std::to_string(seconds.count()) +
                             " s; goodbye.",
                         "no stamp in time");
        }
    });
    player_->say(challengeLine(server_.settings().pow, resource_),
                 [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                     if (error) {
                         self->refuse("", "gone before the challenge");
                         return;
                     }
                     self->readOn();
                 });
}

void Gate::stop() {
    if (decided_) {
        return;
    }
    decided_ = true;
    deadline_.cancel();
    server_.refused(peer_, Refusal::stopping);
    player_->finish(playerLine(Refusal::stopping, server_.settings()), whenClosed());
}

// A byte at a time, so that nothing the player types after the stamp is
// taken from the game.
void Gate::readOn() {
    if (decided_) {
        return;
    }
    player_->read(boost::asio::buffer(&byte_, 1),
                  [self = shared_from_this()](boost::system::error_code error, std::size_t got) {
                      self->onByte(error, got);
                  });
}

void Gate::onByte(boost::system::error_code error, std::size_t got) {
    if (decided_) {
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
    const std::string why =
        server_.stamps().check(stamp_, resource_, server_.settings().pow, std::time(nullptr));
    if (!why.empty()) {
        refuse("hexbrawl-serve: that was " + why + "; goodbye.", "proof of work: " + why);
        return;
    }
    decided_ = true;
    deadline_.cancel();
    place_.release();
    server_.forgetGate(this);
    // The caps again: the server may have filled while the player worked.
    server_.play(player_, peer_);
}

void Gate::refuse(const std::string& line, const std::string& why) {
    if (decided_) {
        return;
    }
    decided_ = true;
    deadline_.cancel();
    server_.refused(peer_, line.empty() ? Refusal::left : Refusal::proofOfWork, why);
    if (line.empty()) {
        player_->drop();
        done();
        return;
    }
    player_->finish(line, whenClosed());
}

// Weakly: the server holds the gate until then, and a server that stops
// meanwhile must not leave the gate and its player holding each other.
std::function<void()> Gate::whenClosed() {
    return [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->done();
        }
    };
}

void Gate::done() {
    place_.release();
    server_.forgetGate(this);
}

}  // namespace serve
