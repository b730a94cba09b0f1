// What the server pays to check one proof of work: stamps made here for
// resources of their own, then checked as the door checks them.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "door/Proof.h"

int main() {
    constexpr int kStamps = 20000;
    constexpr int kBits = 8;  // the check costs the same at any bits
    const std::time_t now = std::time(nullptr);
    char date[16];
    // hashcash dates its stamps with two digits of the year.
    std::strftime(date, sizeof date, "%Y%m%d", std::gmtime(&now));
    const std::string day = std::string(date).substr(2);
    std::vector<std::string> resources;
    std::vector<std::string> stamps;
    for (int i = 0; i < kStamps; ++i) {
        resources.push_back(serve::newResource());
        const std::string prefix =
            "1:" + std::to_string(kBits) + ":" + day + ":" + resources.back() + "::bench:";
        for (unsigned counter = 0;; ++counter) {
            std::string stamp = prefix + std::to_string(counter);
            if (serve::zeroBits(stamp) >= kBits) {
                stamps.push_back(std::move(stamp));
                break;
            }
        }
    }
    serve::Stamps door;
    int good = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kStamps; ++i) {
        good += door.check(stamps[static_cast<std::size_t>(i)],
                           resources[static_cast<std::size_t>(i)], kBits, now)
                        .empty()
                    ? 1
                    : 0;
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - began;
    std::printf("checking a stamp: %.2f us each (%d of %d good)\n", spent.count() / kStamps, good,
                kStamps);
    return good == kStamps ? 0 : 1;
}
