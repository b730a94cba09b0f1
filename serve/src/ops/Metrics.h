// What a host's monitoring reads without parsing the log (--metrics
// ADDR:PORT): sessions active, started and ended by how they ended,
// refusals by why, how long sessions last, and games started per program,
// in Prometheus' text format at /metrics. Every counter is there from the
// start, at zero.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "session/Ending.h"

namespace serve {

class Listener;

class Metrics {
public:
    explicit Metrics(std::string program) : program_(std::move(program)) {}

    void started() { ++started_; }
    void solved() { ++solved_; }
    void probed() { ++probed_; }
    void ended(Ending ending, double seconds);
    void refused(Refusal refusal) { ++refused_.at(static_cast<std::size_t>(refusal)); }
    // SIGTERM has come: the games in play go on, and no new one starts.
    void draining() { draining_ = true; }
    // What new games get, by the short digests of the flag and the program.
    void serving(std::string flag, std::string program) {
        flag_ = std::move(flag);
        servedProgram_ = std::move(program);
    }
    // A SIGHUP read everything again: held, or with something left as it was.
    void reloaded(bool held) { ++(held ? reloads_ : reloadsFailed_); }
    // Where the recordings lost to failed writes are counted, if anywhere.
    void recordingErrorsFrom(std::function<std::uint64_t()> count) {
        recordingErrors_ = std::move(count);
    }
    std::string render(std::size_t active) const;

private:
    static constexpr std::array<double, 9> kBuckets = {1, 10, 30, 60, 120, 300, 600, 1200, 1800};

    std::string program_;
    std::uint64_t started_ = 0;
    std::uint64_t solved_ = 0;
    std::uint64_t probed_ = 0;
    bool draining_ = false;
    std::string flag_;
    std::string servedProgram_;
    std::uint64_t reloads_ = 0;
    std::uint64_t reloadsFailed_ = 0;
    std::function<std::uint64_t()> recordingErrors_;
    std::array<std::uint64_t, kEndings.size()> ended_{};
    std::array<std::uint64_t, kRefusals.size()> refused_{};
    std::array<std::uint64_t, kBuckets.size()> buckets_{};
    std::uint64_t durations_ = 0;
    double durationSum_ = 0;
};

// The door of /metrics: plain HTTP, one short request per connection, and
// beside it /healthz (the server answers) and /readyz (it could start a
// game now), for a host's probes, which start no game. When it is full, the oldest connection goes,
// so idle ones never keep a scrape out.
class MetricsDoor {
public:
    // active counts the games now; unready says why no game could start
    // now, or nothing.
    MetricsDoor(boost::asio::io_context& io, const Metrics& metrics,
                std::function<std::size_t()> active, std::function<std::string()> unready);
    // ADDR:PORT, [IPV6]:PORT; an error to show, or nothing. A port that
    // cannot be had is portTaken. A socket handed over (handed, else -1)
    // is taken in place of the port.
    std::string open(const std::string& where, bool& portTaken, int handed = -1);
    void close();
    // Its listening socket, to hand to a successor; -1 when there is none.
    int descriptor() const;

    class Scrape;

private:
    boost::asio::io_context& io_;
    const Metrics& metrics_;
    std::function<std::size_t()> active_;
    std::function<std::string()> unready_;
    std::shared_ptr<Listener> door_;
    std::shared_ptr<std::list<std::weak_ptr<Scrape>>> open_ =
        std::make_shared<std::list<std::weak_ptr<Scrape>>>();
};

}  // namespace serve
