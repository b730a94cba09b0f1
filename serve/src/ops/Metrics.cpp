/*
 * Counts what the server does and shows it to a host's monitoring over plain HTTP. Metrics holds
 * the counters and turns them into text when asked. MetricsDoor checks the address, listens there
 * or adopts a socket, and gives each connection to a Scrape, which reads one request, answers it
 * and shuts its sending side. A Scrape lives as long as its pending read or write, since the
 * door's list holds weak pointers alone. Scrapes refer back to the door and its Metrics, so both
 * must outlive them, and no lock guards the counters.
 */
#include "ops/Metrics.h"

#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <memory>
#include <string_view>

#include "door/Address.h"
#include "door/Listener.h"

namespace serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Live scrapes held at once: with 64 of them open, the next to come closes the oldest.
constexpr std::size_t kMostConnections = 64;
// Set once, before the read, and not renewed: the request and its answer share these two seconds,
// so a peer slow to read its answer is cut off too.
constexpr auto kScrapeDeadline = std::chrono::seconds(2);

// Six significant digits with no trailing zeros: the bound 1800 reads "1800", while a sum of
// 1234567 reads "1.23457e+06".
std::string number(double value) {
    std::array<char, 32> text{};
    static_cast<void>(std::snprintf(text.data(), text.size(), "%.6g", value));
    return text.data();
}

}  // namespace

class MetricsDoor::Scrape : public std::enable_shared_from_this<MetricsDoor::Scrape> {
public:
    // The door gives what /metrics shows and why the server is not ready
    // (nothing when it is), asked once the request has been read: a scrape
    // sees the counts of that moment, however long it took to ask.
    Scrape(tcp::socket socket, const MetricsDoor& door) : stream_(std::move(socket)), door_(door) {}

    // Call it on a Scrape already held by a shared_ptr, or shared_from_this throws. The handler's
    // copy of that pointer is what keeps the object, its buffer and its parser alive during the
    // read.
    void start() {
        parser_.header_limit(4096);
        // Zero means that a request must come without a body; one that announces a body fails the
        // read.
        parser_.body_limit(0);
        stream_.expires_after(kScrapeDeadline);
        http::async_read(stream_, buffer_, parser_,
                         [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                             self->answer(error);
                         });
    }

    // Closing the socket makes the pending read or write finish with an error, and its handler
    // then lets go of the last reference.
    void close() {
        boost::system::error_code ignored;
        stream_.socket().close(ignored);
    }

private:
    void answer(boost::system::error_code error) {
        // A timeout, a malformed or oversized request and a closed socket all end here without an
        // answer: returning drops the reference, and the socket closes with the object.
        if (error) {
            return;
        }
        const auto& request = parser_.get();
        const bool reading =
            request.method() == http::verb::get || request.method() == http::verb::head;
        // Compared whole, with any query string, so /metrics?x=1 gets the 404, as does a POST to a
        // known path.
        const std::string_view path = request.target();
        response_.version(request.version());
        response_.set(http::field::server, "hexbrawl-serve");
        response_.set(http::field::content_type, "text/plain; charset=utf-8");
        if (reading && path == "/metrics") {
            response_.result(http::status::ok);
            response_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            response_.body() = door_.metrics_.render(door_.active_());
        } else if (reading && path == "/healthz") {
            // Alive: answering at all is the proof.
            response_.result(http::status::ok);
            response_.body() = "ok\n";
        } else if (reading && path == "/readyz") {
            // Ready: a game could start now, and the jail worked when last tried.
            const std::string unready = door_.unready_();
            // The reason was asked for once and kept, so that the status and the body cannot
            // disagree.
            response_.result(unready.empty() ? http::status::ok
                                             : http::status::service_unavailable);
            response_.body() = unready.empty() ? "ready\n" : "not ready: " + unready + "\n";
        } else {
            response_.result(http::status::not_found);
            response_.body() = "Only /metrics, /healthz and /readyz.\n";
        }
        // This sets Content-Length from the body, so it has to come before a HEAD's body is
        // cleared: a HEAD of /healthz then says 3, as a GET would, and sends nothing after the
        // headers.
        response_.prepare_payload();
        if (request.method() == http::verb::head) {
            response_.body().clear();
        }
        response_.keep_alive(false);
        // The response is a member because the write goes on after this method returns; the
        // handler's reference keeps it in place until then.
        http::async_write(stream_, response_,
                          [self = shared_from_this()](boost::system::error_code, std::size_t) {
                              boost::system::error_code ignored;
                              self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{4096};
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> response_;
    const MetricsDoor& door_;
};

// The buckets are cumulative: a game adds one to each bucket whose bound it does not pass. 45
// seconds count in the six from 60 to 1800; exactly 60 count in those same six; 2000 count in
// none, only in durations_, which render shows as +Inf.
void Metrics::ended(Ending ending, double seconds) {
    ++ended_.at(static_cast<std::size_t>(ending));
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i]) {
            ++buckets_[i];
        }
    }
    ++durations_;
    durationSum_ += seconds;
}

// The number of games in play is passed in, as it is not kept here. Label values go between the
// quotes as they are, so the program's name and the digests must hold no quote, backslash or line
// end.
std::string Metrics::render(std::size_t active) const {
    std::string out;
    out +=
        "# HELP hexbrawl_sessions_active Games being played now.\n"
        "# TYPE hexbrawl_sessions_active gauge\n"
        "hexbrawl_sessions_active " +
        std::to_string(active) + "\n";
    out +=
        "# HELP hexbrawl_draining 1 while the server lets its games end before it stops, taking "
        "no new ones.\n"
        "# TYPE hexbrawl_draining gauge\n"
        "hexbrawl_draining " +
        std::string(draining_ ? "1" : "0") + "\n";
    out +=
        "# HELP hexbrawl_flag_info The flag new games get, by the first 12 hex digits of the "
        "SHA-256 of its word; games in play keep the one they started with.\n"
        "# TYPE hexbrawl_flag_info gauge\n"
        "hexbrawl_flag_info{sha256=\"" +
        flag_ + "\"} 1\n";
    out +=
        "# HELP hexbrawl_program_info The game's program new games run, by the first 12 hex "
        "digits of the SHA-256 of its file.\n"
        "# TYPE hexbrawl_program_info gauge\n"
        "hexbrawl_program_info{sha256=\"" +
        servedProgram_ + "\"} 1\n";
    out +=
        "# HELP hexbrawl_reloads_total SIGHUPs, by whether the flag, the program and the TLS pair "
        "all held (ok) or one was left as it was (kept), the log saying why.\n"
        "# TYPE hexbrawl_reloads_total counter\n"
        "hexbrawl_reloads_total{result=\"ok\"} " +
        std::to_string(reloads_) + "\n" + "hexbrawl_reloads_total{result=\"kept\"} " +
        std::to_string(reloadsFailed_) + "\n";
    out +=
        "# HELP hexbrawl_sessions_started_total Games started.\n"
        "# TYPE hexbrawl_sessions_started_total counter\n"
        "hexbrawl_sessions_started_total " +
        std::to_string(started_) + "\n";
    out +=
        "# HELP hexbrawl_probes_total Connections gone before the game's first words reached "
        "them: health checks, not players.\n"
        "# TYPE hexbrawl_probes_total counter\n"
        "hexbrawl_probes_total " +
        std::to_string(probed_) + "\n";
    // With no source set by recordingErrorsFrom the count reads 0, so the line is there either
    // way.
    out +=
        "# HELP hexbrawl_recording_errors_total Recordings lost or cut short by a write that "
        "failed: a full disk, a quota.\n"
        "# TYPE hexbrawl_recording_errors_total counter\n"
        "hexbrawl_recording_errors_total " +
        std::to_string(recordingErrors_ ? recordingErrors_() : 0) + "\n";
    out +=
        "# HELP hexbrawl_solves_total Games won: the Arch-Mage beaten and the whole flag shown.\n"
        "# TYPE hexbrawl_solves_total counter\n"
        "hexbrawl_solves_total " +
        std::to_string(solved_) + "\n";
    out +=
        "# HELP hexbrawl_sessions_ended_total Games ended, by how: the players are told the same.\n"
        "# TYPE hexbrawl_sessions_ended_total counter\n";
    // Each ending gets its line, at zero too. The array has kEndings.size() places and is indexed
    // by the enum's value, so a value at or past that size makes at() throw; the refusals below
    // work the same way.
    for (const Ending ending : kEndings) {
        out += "hexbrawl_sessions_ended_total{reason=\"" + std::string(labelOf(ending)) + "\"} " +
               std::to_string(ended_.at(static_cast<std::size_t>(ending))) + "\n";
    }
    out +=
        "# HELP hexbrawl_refusals_total Players turned away at the door, by why.\n"
        "# TYPE hexbrawl_refusals_total counter\n";
    for (const Refusal refusal : kRefusals) {
        out += "hexbrawl_refusals_total{reason=\"" + std::string(labelOf(refusal)) + "\"} " +
               std::to_string(refused_.at(static_cast<std::size_t>(refusal))) + "\n";
    }
    out +=
        "# HELP hexbrawl_session_duration_seconds How long games lasted.\n"
        "# TYPE hexbrawl_session_duration_seconds histogram\n";
    // ended() has already made the buckets cumulative, so they are written as they stand; adding
    // them up here would count games twice.
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        out += "hexbrawl_session_duration_seconds_bucket{le=\"" + number(kBuckets[i]) + "\"} " +
               std::to_string(buckets_[i]) + "\n";
    }
    // Games longer than the last bound show here alone, which is why +Inf takes the count of all
    // games and equals _count below.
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
                         std::function<std::size_t()> active, std::function<std::string()> unready)
    : io_(io), metrics_(metrics), active_(std::move(active)), unready_(std::move(unready)) {}

// Nothing is opened until the address and port have both been read. The last colon parts them:
// "[::1]:9464" gives "[::1]" and "9464", and the brackets then go. With no colon both stay empty
// and the usage error is returned. portTaken is set when listening fails and otherwise left as the
// caller had it.
std::string MetricsDoor::open(const std::string& where, bool& portTaken, int handed) {
    const std::size_t colon = where.rfind(':');
    std::string host = colon == std::string::npos ? "" : where.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : where.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    int number = 0;
    // Length and digits are checked before stoi, so it can neither throw nor overflow; 0 and 99999
    // then fall to the range.
    const bool portOk = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos &&
                        (number = std::stoi(port)) >= 1 && number <= 65535;
    if (error || !portOk) {
        return "--metrics takes ADDRESS:PORT, such as 127.0.0.1:9464, not '" + where + "'";
    }
    tcp::acceptor acceptor(io_);
    // A socket handed over is taken as it is: the address must still be well formed, but nothing
    // is bound to it.
    if (handed >= 0) {
        if (std::string problem = adoptListening(acceptor, handed); !problem.empty()) {
            return "the socket handed over for --metrics " + problem;
        }
    } else {
        error = listenOn(acceptor, tcp::endpoint(address, static_cast<unsigned short>(number)), 64);
    }
    if (error) {
        portTaken = true;
        return "cannot listen on " + where + " for --metrics: " + error.message();
    }
    door_ = std::make_shared<Listener>(
        std::move(acceptor), [this, open = open_](tcp::socket socket, const Peer&) {
            // Finished scrapes leave the list first, so that only live ones count towards the cap
            // and the front is the oldest still open.
            open->remove_if([](const std::weak_ptr<Scrape>& scrape) { return scrape.expired(); });
            if (open->size() >= kMostConnections) {
                if (const auto oldest = open->front().lock()) {
                    oldest->close();
                }
                open->pop_front();
            }
            auto scrape = std::make_shared<Scrape>(std::move(socket), *this);
            open->push_back(scrape);
            scrape->start();
        });
    door_->start();
    return {};
}

// Scrapes already taken are not closed here; they finish or run into their deadline. Without a
// successful open() there is nothing to stop.
void MetricsDoor::close() {
    if (door_) {
        door_->stop();
    }
}

int MetricsDoor::descriptor() const { return door_ ? door_->descriptor() : -1; }

}  // namespace serve
