#include "door/WebConnection.h"

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <string_view>
#include <vector>

#include "door/Forwarded.h"
#include "door/Origin.h"
#include "door/Trusted.h"
#include "ops/Log.h"
#include "ops/Metrics.h"

namespace serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr std::size_t kHeadLimit = 8 * std::size_t{1024};
constexpr std::size_t kMessageLimit = 4 * std::size_t{1024};
// A request's head must come whole within this; the handshake too.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// What the log keeps of a peer's text.
constexpr std::size_t kLoggedText = 200;

// The page's own files only; its terminal may style itself from script.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; "
    "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors "
    "'none'";

template <class Response>
void secure(Response& response) {
    response.set(http::field::server, "hexbrawl-serve");
    response.set("Content-Security-Policy", kPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Cross-Origin-Opener-Policy", "same-origin");
    response.set("Cross-Origin-Resource-Policy", "same-origin");
}

// What a page whose origin may open no game here is told, for its player
// to pass on to the host: the origin itself only when it is plain text.
std::string originLine(std::string_view origin) {
    const bool plain = !origin.empty() && origin.size() <= kLoggedText &&
                       std::all_of(origin.begin(), origin.end(),
                                   [](char c) { return c > ' ' && c < 127 && c != '\\'; });
    const std::string named = plain ? std::string(origin) : "ORIGIN";
    return "hexbrawl-serve: this server opens no games for pages at " +
           (plain ? named : std::string("this page's address")) +
           "; its host can allow them with --origin " + named +
           ", or have the proxy in front pass the Host on.";
}

}  // namespace

WebConnection::WebConnection(Link link, Peer peer, Ticket place, Ledger& ledger, const Page& page,
                             std::shared_ptr<Caps> caps, Open open, Next next)
    : Stage(link.get_executor(), ledger, peer, std::move(place)),
      stream_(std::move(link)),
      page_(page),
      caps_(std::move(caps)),
      open_(std::move(open)),
      next_(std::move(next)),
      proxy_(std::move(peer)),
      buffer_(kHeadLimit) {}

void WebConnection::start() { readRequest(kRequestDeadline); }

void WebConnection::readRequest(std::chrono::seconds within) {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    parser_->body_limit(0);
    // Our own deadline, not the stream's: the stream's would close the
    // socket before the slow client could be told why.
    stream_.expires_never();
    expiresAfter(within);
    http::async_read(stream_, buffer_, *parser_,
                     [self = self<WebConnection>()](boost::system::error_code error, std::size_t) {
                         self->onRequest(error);
                     });
}

void WebConnection::onLate() {
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
}

void WebConnection::onRequest(boost::system::error_code error) {
    const bool tooLate = late();
    // The answer's write is never cancelled by a deadline already due.
    disarm();
    // Nothing asked at all: a browser's spare connection, opened ahead in
    // case the page wants one (Chromium's preconnect), or a port probe.
    const bool nothing = buffer_.size() == 0 && !parser_->got_some();
    const bool silent = served_ == 0 && nothing;
    if (tooLate) {
        if (silent) {
            ledger().metrics().probed();
        }
        if (nothing) {
            close();  // nothing to answer, or nothing more
            return;
        }
        refuse(http::status::request_timeout, "Too slow.\n", "too slow");
        return;
    }
    if (error == http::error::header_limit) {
        refuse(http::status::request_header_fields_too_large, "Request head over 8 KiB.\n",
               "head over 8 KiB");
        return;
    }
    if (error == http::error::body_limit) {
        refuse(http::status::payload_too_large, "A request to this server has no body.\n",
               "a body");
        return;
    }
    if (error) {
        if (error != http::error::end_of_stream && error != asio::error::eof &&
            error != asio::error::connection_reset) {
            refuse(http::status::bad_request, "Not a request this server understands.\n",
                   "not HTTP");
            return;
        }
        if (silent) {
            ledger().metrics().probed();
        }
        close();
        return;
    }
    const auto& request = parser_->get();
    // A request names its host once: with two, a proxy in front may have
    // read the one this server does not, for the origin's check too.
    if (request.count(http::field::host) > 1) {
        refuse(http::status::bad_request, "A request names its host once.\n", "two hosts");
        return;
    }
    if (!namePlayer(request)) {
        return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        refuse(http::status::method_not_allowed, "Only GET.\n", "method not allowed");
        return;
    }
    if (websocket::is_upgrade(request)) {
        upgrade();
        return;
    }
    std::string path(request.target());
    path = path.substr(0, path.find('?'));
    const Page::Found found = page_.find(path);
    if (found.file == nullptr) {
        reply(http::status::not_found, "No such page.\n", request.keep_alive());
        return;
    }
    const Page::Form form = Page::formFor(*found.file, request[http::field::accept_encoding]);
    const bool unchanged = Page::matches(request[http::field::if_none_match], form.etag);
    auto response = std::make_shared<Response>(
        unchanged ? http::status::not_modified : http::status::ok, request.version());
    secure(*response);
    response->set(http::field::content_type, found.file->type);
    // Under the name that carries its digest a file never changes; under
    // its plain one, it is asked after each time, and a 304 is the answer
    // while it stands.
    response->set(http::field::cache_control,
                  found.named ? "public, max-age=31536000, immutable" : "no-cache");
    response->set(http::field::etag, form.etag);
    response->set(http::field::vary, "Accept-Encoding");
    if (form.encoding != nullptr) {
        response->set(http::field::content_encoding, form.encoding);
    }
    if (unchanged) {
        // no body, nor a length of one
    } else if (request.method() == http::verb::head) {
        response->content_length(form.bytes->size());
    } else {
        response->body() = *form.bytes;
        response->prepare_payload();
    }
    response->keep_alive(request.keep_alive());
    send(response);
}

// Behind a proxy the host trusts, the player is who its headers say;
// anyone else's are never read, nor any inside TLS, which ends here:
// what comes in it is the player's own, whatever address the PROXY
// header before it named, or none. False when they cannot be taken.
bool WebConnection::namePlayer(const Request& request) {
    const TrustedProxies& trusted = ledger().settings().proxyFrom;
    if (stream_.tls() != nullptr || !trusted.contains(proxy_.address)) {
        return true;
    }
    // Only the header the host names: the proxy sets that one, and any
    // other is passed on as the player wrote it.
    const ForwardedHeader header = ledger().settings().forwardedHeader;
    std::vector<std::string_view> fields;
    for (const auto& field : request) {
        if (beast::iequals(field.name_string(), headerName(header))) {
            fields.push_back(field.value());
        }
    }
    const ForwardedClient client = forwardedClient(proxy_.address, trusted, header, fields);
    if (client.status == ForwardedClient::Status::bad) {
        ledger().refused(proxy_, Refusal::proxy, "forwarded headers: " + client.why);
        reply(http::status::bad_request, "Forwarded headers this server cannot read.\n", false);
        return false;
    }
    const Peer named = peerOf(client.address, proxy_.port);
    if (named.key != peer().key || !counted_) {
        // The proxy's place was its own; the player's is counted as
        // theirs, as if they had come straight here.
        Refusal why = Refusal::busy;
        Ticket theirs = caps_->takeDoor(named.key, true, &why);
        if (!theirs) {
            ledger().refused(named, why);
            reply(http::status::service_unavailable, "Too many connections at the door.\n", false);
            return false;
        }
        place() = std::move(theirs);
        counted_ = true;
    }
    peer() = named;
    return true;
}

// An answer that ends the connection, logged and counted as a refusal.
void WebConnection::refuse(http::status status, const std::string& text, const std::string& why) {
    ledger().refused(peer(), Refusal::badRequest, why);
    reply(status, text, false);
}

void WebConnection::reply(http::status status, const std::string& text, bool keepAlive) {
    auto response = std::make_shared<Response>(status, 11);
    secure(*response);
    if (status == http::status::method_not_allowed) {
        response->set(http::field::allow, "GET, HEAD");
    }
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = text;
    response->prepare_payload();
    response->keep_alive(keepAlive);
    send(response);
}

void WebConnection::send(const std::shared_ptr<Response>& response) {
    stream_.expires_after(kRequestDeadline);
    http::async_write(
        stream_, *response,
        [self = self<WebConnection>(), response](boost::system::error_code error, std::size_t) {
            ++self->served_;
            if (!error && response->keep_alive() && self->open_()) {
                self->readRequest(kKeepAlive);
                return;
            }
            boost::system::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->stream_.close();
        });
}

void WebConnection::close() {
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
}

void WebConnection::upgrade() {
    const auto& request = parser_->get();
    const std::string origin(request[http::field::origin]);
    boost::system::error_code unknown;
    const tcp::endpoint local = stream_.socket().local_endpoint(unknown);
    const bool refused =
        !origin.empty() && (unknown || !originAllowed(origin, request[http::field::host], local,
                                                      ledger().settings().origins));
    if (refused) {
        ledger().refused(peer(), Refusal::origin,
                         "origin " + escaped(origin.substr(0, kLoggedText)) +
                             (origin.size() > kLoggedText ? "..." : ""));
    }
    auto socket = std::make_shared<WebPlayer::Stream>(std::move(stream_));
    beast::get_lowest_layer(*socket).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kRequestDeadline;
    // A ping when the player has sent nothing for half of kWebSilence, and
    // the end when that goes unanswered too: browsers answer pings.
    limits.idle_timeout = kWebSilence;
    limits.keep_alive_pings = true;
    socket->set_option(limits);
    socket->read_message_max(kMessageLimit);
    socket->auto_fragment(false);
    socket->binary(true);
    socket->set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, "hexbrawl-serve");
    }));
    socket->async_accept(request, [self = self<WebConnection>(), socket, refused,
                                   origin](boost::system::error_code error) {
        if (error) {
            beast::get_lowest_layer(*socket).close();
            return;
        }
        self->end();
        auto player = std::make_shared<WebPlayer>(std::move(*socket));
        if (refused) {
            // A browser shows its page no refused
            // upgrade's answer, but it does read a
            // message: the page says why in words.
            player->closeWith(websocket::close_code::policy_error);
            player->finish(originLine(origin), [] {});
            return;
        }
        self->next_(player, self->peer(), std::move(self->place()));
    });
}

}  // namespace serve
