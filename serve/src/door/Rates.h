// How often each address may come, beside how many it may hold at once
// (Caps): new connections, TLS handshakes and game starts each second, each
// a token bucket per address that fills at a steady rate up to a burst.
// Each costs the server's thread more than the one before it: a connection
// an accept and a close, a handshake milliseconds of cryptography, a game a
// process started in its jail. A flood past its rate is refused at the
// first of them, where a refusal costs least.
//
// The table is bounded: buckets that have filled again are as good as none
// and go; past the table's size, addresses not in it share one bucket, so
// that many addresses cannot grow the server's memory, only share a rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace serve {

struct Rate {
    double perSecond = 0;  // 0: no limit
    double burst = 0;
    bool on() const { return perSecond > 0; }
};

// The rates at --per-address games at once, unless set: a household or a
// room behind one address that may play that many games starts them all at
// once, with room to spare, and again and again.
struct DoorRates {
    Rate connections;
    Rate handshakes;
    Rate games;
};
DoorRates doorRates(int perAddress);

class Rates {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { connection, handshake, game };

    // The addresses followed at once; one bucket costs about a hundred bytes.
    static constexpr std::size_t kKeys = 16384;

    explicit Rates(DoorRates rates, std::size_t keys = kKeys);

    // Takes one token of kind for key, or says it has none; flooding when
    // the address has been refused as many times in the last second as
    // its burst, coming at twice its rate and more.
    enum class Verdict { taken, refused, flooding };
    Verdict check(Kind kind, const std::string& key, Clock::time_point now = Clock::now());
    bool take(Kind kind, const std::string& key, Clock::time_point now = Clock::now()) {
        return check(kind, key, now) == Verdict::taken;
    }

    const Rate& rate(Kind kind) const;
    // The addresses followed now.
    std::size_t keys() const;

private:
    struct Bucket {
        double tokens[3] = {0, 0, 0};
        Clock::time_point at[3] = {};
        int refused = 0;  // since refusedFrom, of any kind
        Clock::time_point refusedFrom{};
    };
    bool takeFrom(Bucket& bucket, int kind, Clock::time_point now, double scale) const;
    bool full(const Bucket& bucket, Clock::time_point now) const;
    void prune(Clock::time_point now);

    DoorRates rates_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
    Bucket others_;  // every address past the table's size, together
    bool othersStarted_ = false;
    Clock::time_point pruned_{};
};

}  // namespace serve
