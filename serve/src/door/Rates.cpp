#include "door/Rates.h"

#include <algorithm>

namespace serve {
namespace {

// Addresses past the table share one bucket this many times an address's.
constexpr double kOthers = 16;

}  // namespace

DoorRates doorRates(int perAddress) {
    const double games = perAddress;
    DoorRates rates;
    // A browser opens a few connections for the page and one for the
    // game; a terminal player one: 32 an address at once for each game it
    // may play is a room that reloads the page all together, and 8 a second
    // goes on doing so. A flood of connections past it is reset at accept.
    rates.connections = {8 * games, 32 * games};
    // A handshake costs about a millisecond of the server's CPU: 4 a second
    // for each game an address may play is a few per cent of a core.
    rates.handshakes = {4 * games, 8 * games};
    // A start costs the server a process in its jail: each game an address
    // may play started four times at once, and again every second.
    rates.games = {games, 4 * games};
    return rates;
}

Rates::Rates(DoorRates rates, std::size_t keys) : rates_(rates), capacity_(keys) {}

const Rate& Rates::rate(Kind kind) const {
    switch (kind) {
        case Kind::connection:
            return rates_.connections;
        case Kind::handshake:
            return rates_.handshakes;
        case Kind::game:
            break;
    }
    return rates_.games;
}

std::size_t Rates::keys() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return buckets_.size();
}

bool Rates::takeFrom(Bucket& bucket, int kind, Clock::time_point now, double scale) const {
    const Rate& limit = rate(static_cast<Kind>(kind));
    if (!limit.on()) {
        return true;
    }
    double& tokens = bucket.tokens[kind];
    Clock::time_point& at = bucket.at[kind];
    if (now > at) {
        const double seconds = std::chrono::duration<double>(now - at).count();
        tokens = std::min(scale * limit.burst, tokens + seconds * scale * limit.perSecond);
        at = now;
    }
    if (tokens < 1) {
        return false;
    }
    tokens -= 1;
    return true;
}

// A bucket filled to its burst again, in every kind, is as good as none.
bool Rates::full(const Bucket& bucket, Clock::time_point now) const {
    for (int kind = 0; kind < 3; ++kind) {
        const Rate& limit = rate(static_cast<Kind>(kind));
        if (!limit.on()) {
            continue;
        }
        const double seconds = std::chrono::duration<double>(now - bucket.at[kind]).count();
        if (bucket.tokens[kind] + seconds * limit.perSecond < limit.burst) {
            return false;
        }
    }
    return true;
}

void Rates::prune(Clock::time_point now) {
    pruned_ = now;
    std::erase_if(buckets_, [&](auto& entry) { return full(entry.second, now); });
}

Rates::Verdict Rates::check(Kind kind, const std::string& key, Clock::time_point now) {
    if (!rate(kind).on()) {
        return Verdict::taken;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
        // Pruned at most once a second, so that a table full of busy
        // addresses is not walked for every newcomer.
        if (buckets_.size() >= capacity_ && now - pruned_ >= std::chrono::seconds(1)) {
            prune(now);
        }
        if (buckets_.size() >= capacity_) {
            if (!othersStarted_) {
                othersStarted_ = true;
                for (int each = 0; each < 3; ++each) {
                    others_.tokens[each] = kOthers * rate(static_cast<Kind>(each)).burst;
                    others_.at[each] = now;
                }
            }
            return takeFrom(others_, static_cast<int>(kind), now, kOthers) ? Verdict::taken
                                                                           : Verdict::refused;
        }
        Bucket fresh;
        for (int each = 0; each < 3; ++each) {
            fresh.tokens[each] = rate(static_cast<Kind>(each)).burst;
            fresh.at[each] = now;
        }
        found = buckets_.emplace(key, fresh).first;
    }
    Bucket& bucket = found->second;
    if (takeFrom(bucket, static_cast<int>(kind), now, 1)) {
        return Verdict::taken;
    }
    if (now - bucket.refusedFrom >= std::chrono::seconds(1)) {
        bucket.refusedFrom = now;
        bucket.refused = 0;
    }
    return ++bucket.refused >= rate(kind).burst ? Verdict::flooding : Verdict::refused;
}

}  // namespace serve
