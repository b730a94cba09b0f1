/*
 * Counts games and refusals in memory and serves the totals as text over a small HTTP listener.
 * Callers report events to Metrics, which turns their wording into a few fixed labels and adds to
 * its counters. MetricsDoor accepts connections one after another, renders the counters for each
 * as it arrives, and hands the text to a Scrape, which reads one request, answers it and goes. The
 * door and its scrapes share a count of open connections, which caps how many are held at once.
 * The counters have no lock, so updates and rendering must not overlap.
 */
#include "Metrics.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <memory>

#include "Address.h"

namespace serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr int kMostConnections = 16;

// Drops needless zeros, so that a bucket's bound reads "1800" where std::to_string would give
// "1800.000000".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// One connection, from request to answer. Nothing holds it but the shared pointer in the handler
// under way, so it is destroyed, and its socket closed, when a handler returns without starting
// another step. It must be made by make_shared, or shared_from_this() throws.
class Scrape : public std::enable_shared_from_this<Scrape> {
public:
    Scrape(tcp::socket socket, std::string body, std::shared_ptr<int> open)
        : stream_(std::move(socket)), body_(std::move(body)), open_(std::move(open)) {
        // Paired with the destructor, so that a connection gives its place back however it ends.
        // The count is held by shared pointer because a Scrape may outlive the door.
        ++*open_;
    }
    ~Scrape() { --*open_; }
    Scrape(const Scrape&) = delete;
    Scrape& operator=(const Scrape&) = delete;

    void start() {
        parser_.header_limit(4096);
        parser_.body_limit(0);
        // Set once and not renewed: the five seconds cover reading the request and writing the
        // answer together, so a slow client cannot keep its place for longer.
        stream_.expires_after(std::chrono::seconds(5));
        http::async_read(stream_, buffer_, parser_,
                         [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                             self->answer(error);
                         });
    }

private:
    void answer(boost::system::error_code error) {
        // A request that is malformed, too large or too late gets no answer; returning here lets
        // go of the last reference.
        if (error) {
            return;
        }
        const auto& request = parser_.get();
        const bool found = request.target() == "/metrics" && (request.method() == http::verb::get ||
                                                              request.method() == http::verb::head);
        response_.version(request.version());
        response_.result(found ? http::status::ok : http::status::not_found);
        response_.set(http::field::server, "hexbrawl-serve");
        response_.set(http::field::content_type, found ? "text/plain; version=0.0.4; charset=utf-8"
                                                       : "text/plain; charset=utf-8");
        response_.body() = found ? body_ : "Only /metrics.\n";
        // Must come before the body is cleared: it sets Content-Length from the full text, so that
        // HEAD reports the length GET would send, with no body after it.
        response_.prepare_payload();
        if (request.method() == http::verb::head) {
            response_.body().clear();
        }
        response_.keep_alive(false);
        http::async_write(stream_, response_,
                          [self = shared_from_this()](boost::system::error_code, std::size_t) {
                              boost::system::error_code ignored;
                              // Ends the sending side once the answer is written; the socket
                              // itself closes as this handler lets go of the Scrape.
                              self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{4096};
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> response_;
    std::string body_;
    std::shared_ptr<int> open_;
};

}  // namespace

// Matches on how the text begins, so that details after the known words do not make new labels:
// "exited with 3" and "killed by 9" both give "failed". The first match wins, so a longer phrase
// would have to stand before a shorter one that begins it. Wording not in the table counts as
// "other", which makes a changed message lose its label without any error.
std::string Metrics::label(const std::string& why) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"gave up or died", "over"},
        {"bad answer", "bad_answer"},
        {"input closed", "input_closed"},
        {"idle", "idle"},
        {"wall", "wall"},
        {"CPU", "cpu"},
        {"player left", "left"},
        {"player stopped reading", "stalled"},
        {"server stopping", "stopping"},
        {"jail failed", "jail_failed"},
        {"killed by", "failed"},
        {"exited with", "failed"},
        {"full", "full"},
        {"address cap", "address_cap"},
        {"origin", "origin"},
        {"proof of work", "proof_of_work"},
        {"no stamp", "proof_of_work"},
        {"too many connections", "busy"},
        {"gone before", "left"},
    };
    for (const auto& [words, name] : kNames) {
        if (why.rfind(words, 0) == 0) {
            return name;
        }
    }
    return "other";
}

void Metrics::ended(const std::string& why, double seconds) {
    ++ended_[label(why)];
    // The buckets are cumulative, as Prometheus expects: a game adds to every bucket whose bound
    // it does not exceed. One of 45 seconds misses 1, 10 and 30 and adds to the six from 60 to
    // 1800; one of 2000 seconds adds to none and shows only in the total.
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i]) {
            ++buckets_[i];
        }
    }
    ++durations_;
    durationSum_ += seconds;
}

std::string Metrics::render(std::size_t active) const {
    std::string out;
    out +=
        "# HELP hexbrawl_sessions_active Games being played now.\n"
        "# TYPE hexbrawl_sessions_active gauge\n"
        "hexbrawl_sessions_active " +
        std::to_string(active) + "\n";
    out +=
        "# HELP hexbrawl_sessions_started_total Games started.\n"
        "# TYPE hexbrawl_sessions_started_total counter\n"
        "hexbrawl_sessions_started_total " +
        std::to_string(started_) + "\n";
    out +=
        "# HELP hexbrawl_sessions_ended_total Games ended, by how: the players are told the same.\n"
        "# TYPE hexbrawl_sessions_ended_total counter\n";
    // A reason has a line only once it has happened; the map keeps the lines in the same order
    // from one scrape to the next.
    for (const auto& [reason, count] : ended_) {
        out += "hexbrawl_sessions_ended_total{reason=\"" + reason + "\"} " + std::to_string(count) +
               "\n";
    }
    out +=
        "# HELP hexbrawl_refusals_total Players turned away at the door, by why.\n"
        "# TYPE hexbrawl_refusals_total counter\n";
    for (const auto& [reason, count] : refused_) {
        out += "hexbrawl_refusals_total{reason=\"" + reason + "\"} " + std::to_string(count) + "\n";
    }
    out +=
        "# HELP hexbrawl_session_duration_seconds How long games lasted.\n"
        "# TYPE hexbrawl_session_duration_seconds histogram\n";
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        out += "hexbrawl_session_duration_seconds_bucket{le=\"" + number(kBuckets[i]) + "\"} " +
               std::to_string(buckets_[i]) + "\n";
    }
    // The +Inf bucket has to equal the count below, so both come from durations_; it takes in the
    // games longer than the last bound.
    out += "hexbrawl_session_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(durations_) +
           "\n";
    out += "hexbrawl_session_duration_seconds_sum " + number(durationSum_) + "\n";
    out += "hexbrawl_session_duration_seconds_count " + std::to_string(durations_) + "\n";
    out +=
        "# HELP hexbrawl_games_started_total Games started, by the program served.\n"
        "# TYPE hexbrawl_games_started_total counter\n"
        "hexbrawl_games_started_total{program=\"" +
        program_ + "\"} " + std::to_string(started_) + "\n";
    return out;
}

MetricsDoor::MetricsDoor(asio::io_context& io, const Metrics& metrics,
                         std::function<std::size_t()> active)
    : metrics_(metrics), active_(std::move(active)), acceptor_(io) {}

std::string MetricsDoor::open(const std::string& where) {
    // The last colon parts address from port, since an IPv6 address has colons of its own:
    // "[::1]:9464" gives "[::1]" and "9464", and the brackets come off below. With no colon both
    // stay empty and are refused.
    const std::size_t colon = where.rfind(':');
    std::string host = colon == std::string::npos ? "" : where.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : where.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    int number = 0;
    // The order matters: std::stoi throws on text without digits and on numbers too large, so it
    // runs only after the text is known to be one to five digits, at most 99999.
    const bool portOk = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos &&
                        (number = std::stoi(port)) >= 1 && number <= 65535;
    if (error || !portOk) {
        return "--metrics takes ADDRESS:PORT, such as 127.0.0.1:9464, not '" + where + "'";
    }
    error = listenOn(acceptor_, tcp::endpoint(address, static_cast<unsigned short>(number)), 64);
    if (error) {
        return "cannot listen on " + where + " for --metrics: " + error.message();
    }
    accept();
    return {};
}

// Ends the accepting only: scrapes already begun own their sockets and finish by themselves.
void MetricsDoor::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void MetricsDoor::accept() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        // Closing the acceptor cancels the pending accept, which arrives here as
        // operation_aborted. A connection accepted just before the close can still arrive without
        // an error, and is_open() catches that one; otherwise accept() would be called on a closed
        // acceptor.
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) {
            return;
        }
        // With 16 open, the new socket is simply destroyed as the handler returns, which closes it
        // unanswered. The text is rendered now, before the request is read, so a scrape shows the
        // counters as they were when it connected.
        if (!error && *open_ < kMostConnections) {
            std::make_shared<Scrape>(std::move(socket), metrics_.render(active_()), open_)->start();
        }
        accept();
    });
}

}  // namespace serve
