#include "door/Handshake.h"

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cctype>
#include <string_view>

#include "door/ProxyHeader.h"
#include "ops/Ledger.h"
#include "ops/Log.h"
#include "ops/Metrics.h"
#include "ops/Options.h"

namespace serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A TLS connection opens with a handshake record, whose first message is
// the ClientHello: the record's header (type, version, length: 5 bytes),
// then the message's (type, length: 4).
constexpr unsigned char kHandshakeRecord = 0x16;
constexpr unsigned char kClientHello = 0x01;
constexpr std::size_t kHelloHead = 9;
// How soon the first bytes are looked at again when the hello's head has
// not all come: peeking leaves them unread, so waiting on the socket would
// spin.
constexpr auto kLookAgain = std::chrono::milliseconds(10);

bool startsLike(std::string_view got, std::string_view header) {
    return !got.empty() && header.substr(0, got.size()) == got.substr(0, header.size());
}

}  // namespace

// Where a plain http request's head sends its browser: https:// at the
// host it asked for, the same path; "" when the head is no GET or HEAD with
// a Host that can be written back safely.
std::string httpsLocation(std::string_view head) {
    const std::size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) {
        return {};
    }
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t space = line.find(' ');
    const std::string_view method = line.substr(0, space);
    if (space == std::string_view::npos || (method != "GET" && method != "HEAD")) {
        return {};
    }
    std::string_view target = line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    // Only what a browser's own path holds: nothing that breaks a line.
    constexpr std::string_view kPathBytes =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~%!$&'()*+,;=:@/?";
    if (target.empty() || target.front() != '/' || target.size() > 1024 ||
        target.find_first_not_of(kPathBytes) != std::string_view::npos) {
        target = "/";
    }
    std::string_view host;
    for (std::size_t at = lineEnd + 2; at < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos || end == at) {
            break;
        }
        const std::string_view field = head.substr(at, end - at);
        const auto lower = [](char c) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        };
        if (field.size() > 5 && field[4] == ':' && lower(field[0]) == 'h' &&
            lower(field[1]) == 'o' && lower(field[2]) == 's' && lower(field[3]) == 't') {
            if (!host.empty()) {
                return {};  // a request names its host once: which would a proxy have read?
            }
            host = field.substr(5);
            host.remove_prefix(std::min(host.find_first_not_of(" \t"), host.size()));
            host = host.substr(0, host.find_last_not_of(" \t") + 1);
        }
        at = end + 2;
    }
    constexpr std::string_view kHostBytes =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.:[]";
    if (host.empty() || host.size() > 255 ||
        host.find_first_not_of(kHostBytes) != std::string_view::npos) {
        return {};
    }
    return "https://" + std::string(host) + std::string(target);
}

Handshake::Handshake(tcp::socket socket, Peer peer, Ticket place, Ledger& ledger,
                     std::shared_ptr<asio::ssl::context> context, bool web, Next next,
                     asio::any_io_executor crypto)
    : Stage(socket.get_executor(), ledger, std::move(peer), std::move(place)),
      socket_(std::move(socket)),
      again_(socket_.get_executor()),
      context_(std::move(context)),
      web_(web),
      next_(std::move(next)),
      relay_(socket_.get_executor()),
      crypto_(crypto != nullptr ? std::move(crypto) : relay_) {}

void Handshake::start() {
    expiresAfter(kHandshakeDeadline);
    waitReadable();
}

tcp::socket& Handshake::socket() { return tls_ ? tls_->next_layer().socket() : socket_; }

void Handshake::waitReadable() {
    socket_.async_wait(
        tcp::socket::wait_read,
        [self = self<Handshake>()](boost::system::error_code error) { self->onReadable(error); });
}

void Handshake::lookAgain() {
    again_.expires_after(kLookAgain);
    again_.async_wait([self = self<Handshake>()](boost::system::error_code error) {
        if (!error) {
            self->onReadable({});
        }
    });
}

// A ClientHello that says it is longer than any client sends is refused
// before it is read: OpenSSL would buffer all it claims.
bool Handshake::helloTooLong(std::string_view seen) {
    const auto at = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(seen[i]));
    };
    if (at(5) != kClientHello) {
        return false;  // OpenSSL says what is wrong with it
    }
    const std::size_t length = at(6) << 16 | at(7) << 8 | at(8);
    if (length <= kClientHelloMax) {
        return false;
    }
    fail(Refusal::tls, "a ClientHello of " + std::to_string(length) + " bytes, over " +
                           std::to_string(kClientHelloMax / 1024) + " KiB");
    return true;
}

// Whether the stage has ended, or its deadline has passed and ends it now.
bool Handshake::over() {
    if (!ended() && late() && !heard_) {
        // Not a byte in all that time: a spare connection a browser opened
        // ahead, or a probe, and no client that failed.
        end();
        ledger().metrics().probed();
        close();
        return true;
    }
    if (!ended() && late()) {
        fail(Refusal::tls,
             "no TLS handshake within " + std::to_string(kHandshakeDeadline.count()) + " s");
        return true;
    }
    return ended();
}

// The first bytes, looked at and left where they are: TLS's own, or
// something else to answer in plain words.
void Handshake::onReadable(boost::system::error_code error) {
    if (over()) {
        return;
    }
    std::array<char, 16> first{};
    std::size_t got = 0;
    if (!error) {
        got = socket_.receive(asio::buffer(first), tcp::socket::message_peek, error);
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
        waitReadable();
        return;
    }
    if (error || got == 0) {
        // Gone before a byte: a port probe, such as nc -z or a load
        // balancer's, which knocks and leaves.
        end();
        ledger().metrics().probed();
        close();
        return;
    }
    heard_ = true;
    const std::string_view seen(first.data(), got);
    if (static_cast<unsigned char>(seen.front()) == kHandshakeRecord) {
        if (got < kHelloHead) {
            lookAgain();  // the deadline still holds
            return;
        }
        if (helloTooLong(seen)) {
            return;
        }
        again_.cancel();
        handshake();
        return;
    }
    if (startsLike(seen, "PROXY ") || startsLike(seen, kProxyV2Signature)) {
        fail(Refusal::proxy, "a PROXY header from a sender not trusted");
        return;
    }
    answerPlain();
}

// Someone who typed plain text here is told how to connect, in plain text;
// a browser that asked for http:// on the https port is sent to https://.
void Handshake::answerPlain() {
    end();
    boost::system::error_code error;
    // What came is read first, so that the close is a goodbye and not a reset.
    std::array<char, 4096> drained{};
    std::string head;
    for (int turn = 0; turn < 16 && !error; ++turn) {
        const std::size_t got = socket_.receive(asio::buffer(drained), 0, error);
        if (head.size() < drained.size()) {
            head.append(drained.data(), std::min(got, drained.size() - head.size()));
        }
    }
    const tcp::endpoint local = socket_.local_endpoint(error);
    std::string answer;
    if (const std::string to = web_ ? httpsLocation(head) : ""; !to.empty()) {
        ledger().refused(peer(), Refusal::tls, "plain http, sent to https");
        answer = "HTTP/1.1 301 Moved Permanently\r\nServer: hexbrawl-serve\r\nLocation: " + to +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (web_) {
        ledger().refused(peer(), Refusal::tls, "not TLS");
        const std::string text = "This server speaks https only.\n";
        answer =
            "HTTP/1.1 400 Bad Request\r\nServer: hexbrawl-serve\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nContent-Length: " +
            std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    } else {
        ledger().refused(peer(), Refusal::tls, "not TLS");
        const Settings& settings = ledger().settings();
        const bool named = !settings.publicHost.empty();
        const std::string address = named ? settings.publicHost : local.address().to_string();
        const std::string port =
            std::to_string(named ? toldAddress(settings).terminalPort : local.port());
        const bool v6 = address.find(':') != std::string::npos;
        answer =
            "hexbrawl-serve: this port speaks TLS; connect with: openssl s_client -quiet "
            "-connect " +
            (v6 ? "[" + address + "]" : address) + ":" + port + " (or ncat --ssl " + address + " " +
            port + ")\n";
    }
    socket_.send(asio::buffer(answer), 0, error);
    socket_.shutdown(tcp::socket::shutdown_send, error);
    close();
}

// The stream is the strand's from here until its end comes back: each
// step of the handshake runs there, the first too, and the stage itself
// (its log, counts, place and the next step) is touched only here.
void Handshake::handshake() {
    tls_.emplace(std::move(socket_), *context_);
    computing_ = true;
    asio::post(crypto_, [self = self<Handshake>()] {
        self->tls_->async_handshake(
            asio::ssl::stream_base::server,
            asio::bind_executor(self->crypto_, [self](boost::system::error_code failed) mutable {
                const asio::any_io_executor relay = self->relay_;
                asio::post(relay, [self = std::move(self), failed] {
                    self->computing_ = false;
                    self->onHandshake(failed);
                });
            }));
    });
}

// The stage goes on the relay's thread, however the strand's work ends.
template <class Work>
void Handshake::onSocket(Work work) {
    if (!computing_) {
        work(socket());
        return;
    }
    asio::post(crypto_, [self = self<Handshake>(), work = std::move(work)]() mutable {
        work(self->socket());
        const asio::any_io_executor relay = self->relay_;
        asio::post(relay, [self = std::move(self)] {});
    });
}

void Handshake::onHandshake(boost::system::error_code error) {
    if (over()) {
        return;
    }
    if (error == asio::error::eof || error == asio::error::connection_reset ||
        error == asio::ssl::error::stream_truncated) {
        fail(Refusal::tls, "gone during the TLS handshake");
        return;
    }
    if (error) {
        fail(Refusal::tls, "a TLS handshake that failed: " + escaped(error.message()));
        return;
    }
    end();
    next_(Link(std::move(*tls_), context_), peer(), std::move(place()));
}

void Handshake::onLate() {
    onSocket([](tcp::socket& socket) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
}

void Handshake::close() {
    again_.cancel();
    onSocket([](tcp::socket& socket) {
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    place().release();
}

}  // namespace serve
