// What a host's monitoring reads without parsing the log (--metrics
// ADDR:PORT): sessions active, started and ended by how they ended,
// refusals by why, how long sessions last, and games started per program,
// in Prometheus' text format at /metrics.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace serve {

class Metrics {
public:
    explicit Metrics(std::string program) : program_(std::move(program)) {}

    void started() { ++started_; }
    // The log's words for an ending or a refusal, as labels.
    void ended(const std::string& why, double seconds);
    void refused(const std::string& why) { ++refused_[label(why)]; }
    std::string render(std::size_t active) const;

    static std::string label(const std::string& why);

private:
    static constexpr std::array<double, 9> kBuckets = {1, 10, 30, 60, 120, 300, 600, 1200, 1800};

    std::string program_;
    std::uint64_t started_ = 0;
    std::map<std::string, std::uint64_t> ended_;
    std::map<std::string, std::uint64_t> refused_;
    std::array<std::uint64_t, kBuckets.size()> buckets_{};
    std::uint64_t durations_ = 0;
    double durationSum_ = 0;
};

// The door of /metrics: plain HTTP, one short request at a time per
// connection, nothing else served.
class MetricsDoor {
public:
    MetricsDoor(boost::asio::io_context& io, const Metrics& metrics,
                std::function<std::size_t()> active);
    // ADDR:PORT, [IPV6]:PORT; an error to show, or nothing.
    std::string open(const std::string& where);
    void close();

private:
    void accept();

    const Metrics& metrics_;
    std::function<std::size_t()> active_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<int> open_ = std::make_shared<int>(0);  // connections now
};

}  // namespace serve
