/*
 * Holds a player back until one line with a good proof of work arrives, then hands the player to
 * the server's play(). start() arms the deadline and sends the challenge, then readOn() and
 * onByte() take turns until decide() has a whole line. Every ending sets decided_ first, so
 * callbacks that come late do nothing. The handlers use shared and weak pointers to the gate, so a
 * shared_ptr must own it before start().
 */
#include "Gate.h"

#include <ctime>

#include "Log.h"
#include "Proof.h"
#include "Server.h"

namespace serve {
namespace {

// The longest stamp hashcash makes for our resources is about 60 bytes.
constexpr std::size_t kLongestStamp = 256;

}  // namespace

Gate::Gate(Server& server, std::unique_ptr<Player> player, std::string who, std::string key)
    : server_(server),
      player_(std::move(player)),
      who_(std::move(who)),
      key_(std::move(key)),
      resource_(newResource()),
      deadline_(server.io()) {}

void Gate::start() {
    // As long as a player may keep a prompt waiting.
    const int seconds = server_.settings().idle;
    deadline_.expires_after(std::chrono::seconds(seconds));
    // A weak pointer, so the timer alone does not keep a finished gate alive; a cancelled wait
    // arrives with an error and is ignored.
    deadline_.async_wait([weak = weak_from_this(), seconds](boost::system::error_code error) {
        if (const auto self = weak.lock(); self && !error) {
            self->refuse(
                "hexbrawl-serve: no stamp came within " + std::to_string(seconds) + " s; goodbye.",
                "no stamp in time");
        }
    });
    auto line = std::make_shared<std::string>(challengeLine(server_.settings().pow, resource_));
    player_->say(*line,
                 [self = shared_from_this(), line](boost::system::error_code error, std::size_t) {
                     if (error) {
                         self->refuse("", "gone before the challenge");
                         return;
                     }
                     self->readOn();
                 });
}

void Gate::stop() { refuse("hexbrawl-serve: the server is stopping; goodbye.", "server stopping"); }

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
    // The deadline or stop() may have settled things while this read was pending.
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
    // 256 bytes pass and the 257th ends it, so an endless line cannot fill memory.
    if (stamp_.size() > kLongestStamp) {
        refuse("hexbrawl-serve: that line is too long for a stamp; goodbye.", "no stamp");
        return;
    }
    readOn();
}

void Gate::decide() {
    // A client that ends lines with CR LF leaves the CR here, since only the newline is left out.
    while (!stamp_.empty() && (stamp_.back() == '\r' || stamp_.back() == ' ')) {
        stamp_.pop_back();
    }
    const std::string why =
        server_.stamps().check(stamp_, resource_, server_.settings().pow, std::time(nullptr));
    if (!why.empty()) {
        refuse("hexbrawl-serve: that was " + why + "; goodbye.", "proof of work: " + why);
        return;
    }
    // Set before player_ is moved away, so that no later refuse() touches it.
    decided_ = true;
    deadline_.cancel();
    // The caps again: the server may have filled while the player worked.
    if (const auto refused = server_.refusal(key_)) {
        // Told directly, because refuse() returns at once when decided_ is set.
        server_.refused(who_, refused->reason);
        player_->finish(refused->line,
                        [self = shared_from_this()] { self->server_.passed(self.get()); });
        return;
    }
    // Keeps who_ and key_ alive for play(), even if passed() lets go of the server's hold on this
    // gate.
    const auto self = shared_from_this();
    server_.passed(this);
    server_.play(std::move(player_), who_, key_);
}

void Gate::refuse(const std::string& line, const std::string& reason) {
    if (decided_) {
        return;
    }
    decided_ = true;
    deadline_.cancel();
    server_.refused(who_, reason);
    const auto self = shared_from_this();
    if (line.empty()) {
        player_->drop();
        server_.passed(this);
        return;
    }
    // The gate, and the player with it, stays until the goodbye is done; only then does the server
    // hear passed().
    player_->finish(line, [self] { self->server_.passed(self.get()); });
}

}  // namespace serve
