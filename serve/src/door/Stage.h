// What every stage of the door shares: a PROXY header, a TLS handshake, a
// web request and a proof of work each hold the connection's place at the
// door, have a deadline, and end once, handing the connection on or
// turning it away.
//
// The deadline is heeded only while the stage it was set for lasts: one
// already due when the stage ends, or when the next deadline is set, is
// ignored, so that a late timer never cancels what came after it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "door/Address.h"
#include "door/Caps.h"
#include "ops/Ledger.h"
#include "session/Ending.h"

namespace serve {

class Stage : public std::enable_shared_from_this<Stage> {
public:
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    Stage(Stage&&) = delete;
    Stage& operator=(Stage&&) = delete;
    virtual ~Stage() = default;

protected:
    Stage(const boost::asio::any_io_executor& executor, Ledger& ledger, Peer peer, Ticket place);

    // A deadline from now, in place of any before it.
    void expiresAfter(std::chrono::steady_clock::duration within);
    // The deadline goes, and one already due is not heeded.
    void disarm();
    // Whether the deadline passed while the stage was waiting.
    bool late() const { return late_; }
    // Ends the stage, once: false if it had ended already.
    bool end();
    bool ended() const { return done_; }
    // Ends the stage as a refusal, logged and counted, and closes the
    // connection.
    void fail(Refusal why, const std::string& words);

    // What the stage does as its deadline passes, most often cancelling
    // its waits so that they come back and see late().
    virtual void onLate() = 0;
    // The connection closed, with nothing more said.
    virtual void close() = 0;

    template <class Self>
    std::shared_ptr<Self> self() {
        return std::static_pointer_cast<Self>(shared_from_this());
    }
    template <class Self>
    std::weak_ptr<Self> weakSelf() {
        return self<Self>();
    }

    Ledger& ledger() { return ledger_; }
    Peer& peer() { return peer_; }
    Ticket& place() { return place_; }

private:
    Ledger& ledger_;
    Peer peer_;
    Ticket place_;  // at the door, for as long as the stage lasts
    boost::asio::steady_timer deadline_;
    std::uint64_t armed_ = 0;  // which deadline is the stage's own
    bool late_ = false;
    bool done_ = false;
};

}  // namespace serve
