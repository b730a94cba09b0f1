/*
 * Keeps a stage's deadline and its single ending: a new deadline replaces the last, and fail goes
 * through end, so a stage that has already ended can no longer refuse or close.
 */
#include "door/Stage.h"

#include <utility>

namespace serve {

Stage::Stage(const boost::asio::any_io_executor& executor, Ledger& ledger, Peer peer, Ticket place)
    : ledger_(ledger), peer_(std::move(peer)), place_(std::move(place)), deadline_(executor) {}

void Stage::expiresAfter(std::chrono::steady_clock::duration within) {
    const std::uint64_t armed = ++armed_;
    late_ = false;
    deadline_.expires_after(within);
    deadline_.async_wait([weak = weak_from_this(), armed](boost::system::error_code error) {
        const auto self = weak.lock();
        // A handler already queued without an error cannot be cancelled. If it was armed as 3 and
        // disarm made that 4, the mismatch stops it here.
        if (!self || error || self->done_ || self->armed_ != armed) {
            return;
        }
        self->late_ = true;
        self->onLate();
    });
}

void Stage::disarm() {
    ++armed_;
    deadline_.cancel();
}

bool Stage::end() {
    if (done_) {
        return false;
    }
    done_ = true;
    disarm();
    return true;
}

void Stage::fail(Refusal why, const std::string& words) {
    if (!end()) {
        return;
    }
    ledger_.refused(peer_, why, words);
    close();
    place_.release();
}

}  // namespace serve
