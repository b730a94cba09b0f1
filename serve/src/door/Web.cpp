/*
 * Serves the page's files to browsers from memory and turns a WebSocket handshake into a player.
 * Web reads the folder once into files_; serve then starts a Connection, which reads one request
 * at a time, settles who the player is, and answers with a file, refuses, or upgrades. Answers go
 * out through send, which then reads the next request or closes. A Connection is kept alive by the
 * handlers of its pending reads, writes and handshake, and refers to its Web, which has to outlive
 * it. An upgrade that succeeds hands socket, peer and place to admit.
 */
#include "door/Web.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "Server.h"
#include "door/Forwarded.h"
#include "ops/Log.h"
#include "session/Player.h"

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

std::string typeOf(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    if (extension == ".html") {
        return "text/html; charset=utf-8";
    }
    if (extension == ".js" || extension == ".mjs") {
        return "text/javascript; charset=utf-8";
    }
    if (extension == ".css") {
        return "text/css; charset=utf-8";
    }
    if (extension == ".py") {
        // pow.py, the proof of work's solver, beside the page: text to read
        // or to pipe into python3, never run by the page.
        return "text/plain; charset=utf-8";
    }
    if (extension == ".svg") {
        return "image/svg+xml";
    }
    if (extension == ".png") {
        return "image/png";
    }
    if (extension == ".ico") {
        return "image/x-icon";
    }
    return {};  // not part of the page
}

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

// One browser connection until it becomes a game: requests for the page's
// files, then perhaps the handshake of a WebSocket. It holds its place at
// the door for as long as it lives.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Members are set in the order they are declared: deadline_ takes its executor from stream_,
    // and peer_ copies peer before proxy_ moves it away, so reordering the fields could break
    // both.
    Connection(Web& web, Link link, Peer peer, Ticket place)
        : web_(web),
          stream_(std::move(link)),
          deadline_(stream_.get_executor()),
          peer_(peer),
          proxy_(std::move(peer)),
          place_(std::move(place)) {}

    void start() { readRequest(kRequestDeadline); }

private:
    Server& server() { return web_.server(); }

    void readRequest(std::chrono::seconds within) {
        // A parser reads a single message, so each request gets a fresh one, while buffer_ stays,
        // since it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(kHeadLimit);
        parser_->body_limit(0);
        // Our own deadline, not the stream's: the stream's would close the
        // socket before the slow client could be told why.
        stream_.expires_never();
        late_ = false;
        deadline_.expires_after(within);
        // Only a weak reference, so a waiting timer does not keep the connection alive. Cancelling
        // the read makes it complete with an error, and onRequest then finds late_ set and can
        // still write an answer.
        deadline_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
            if (const auto self = weak.lock(); self && !error) {
                self->late_ = true;
                boost::system::error_code ignored;
                self->stream_.socket().cancel(ignored);
            }
        });
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                             self->onRequest(error);
                         });
    }

    void onRequest(boost::system::error_code error) {
        deadline_.cancel();
        // Checked before error: a read cut off by the deadline comes back as an error too, and
        // would otherwise be answered as not HTTP.
        if (late_) {
            if (served_ > 0 && buffer_.size() == 0) {
                close();  // a kept-alive connection with nothing more to ask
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
        // A peer that has closed or reset the connection is not waiting for an answer, so those
        // errors just close; the others are answered with 400.
        if (error) {
            if (error != http::error::end_of_stream && error != asio::error::eof &&
                error != asio::error::connection_reset) {
                refuse(http::status::bad_request, "Not a request this server understands.\n",
                       "not HTTP");
                return;
            }
            close();
            return;
        }
        const auto& request = parser_->get();
        // Comes before the checks below, so that their refusals are counted against the player and
        // not the proxy. On false the answer is already on its way, and no other may be started.
        if (!namePlayer(request)) {
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            refuse(http::status::method_not_allowed, "Only GET.\n", "method not allowed");
            return;
        }
        // The target is not looked at: a handshake on any path can open a game.
        if (websocket::is_upgrade(request)) {
            upgrade();
            return;
        }
        std::string path(request.target());
        path = path.substr(0, path.find('?'));
        const Web::File* file = web_.find(path);
        if (file == nullptr) {
            reply(http::status::not_found, "No such page.\n", request.keep_alive());
            return;
        }
        auto response = std::make_shared<http::response<http::string_body>>(http::status::ok,
                                                                            request.version());
        secure(*response);
        response->set(http::field::content_type, file->type);
        response->set(http::field::cache_control, "no-cache");
        // A HEAD answer gives the length of the file without its bytes; prepare_payload would
        // derive 0 from the empty body.
        if (request.method() == http::verb::head) {
            response->content_length(file->bytes.size());
        } else {
            response->body() = file->bytes;
            response->prepare_payload();
        }
        response->keep_alive(request.keep_alive());
        send(response);
    }

    // Behind a proxy the host trusts, the player is who its headers say;
    // anyone else's are never read, nor any inside TLS, which ends here:
    // what comes in it is the player's own, whatever address the PROXY
    // header before it named, or none. False when they cannot be taken.
    bool namePlayer(const http::request<http::empty_body>& request) {
        const TrustedProxies& trusted = server().settings().proxyFrom;
        if (stream_.tls() != nullptr || !trusted.contains(proxy_.address)) {
            return true;
        }
        // These views point into the request held by parser_, so they are good only until the next
        // readRequest replaces it. A field sent several times gives several entries.
        std::vector<std::string_view> forwarded;
        std::vector<std::string_view> forwardedFor;
        for (const auto& field : request) {
            if (beast::iequals(field.name_string(), "Forwarded")) {
                forwarded.push_back(field.value());
            } else if (beast::iequals(field.name_string(), "X-Forwarded-For")) {
                forwardedFor.push_back(field.value());
            }
        }
        const ForwardedClient client =
            forwardedClient(proxy_.address, trusted, forwarded, forwardedFor);
        if (client.status == ForwardedClient::Status::bad) {
            server().refused(proxy_, Refusal::proxy, "forwarded headers: " + client.why);
            reply(http::status::bad_request, "Forwarded headers this server cannot read.\n", false);
            return false;
        }
        const Peer named = peerOf(client.address, proxy_.port);
        // counted_ makes the first named player take a place even when their key is the proxy's
        // own; later requests with the same key keep it. A request naming another key asks for a
        // new place while place_ still holds the old one, and if that is refused the connection
        // closes after the answer.
        if (named.key != peer_.key || !counted_) {
            // The proxy's place was its own; the player's is counted as
            // theirs, as if they had come straight here.
            Refusal why = Refusal::busy;
            Ticket place = server().takeDoor(named.key, why);
            if (!place) {
                server().refused(named, why);
                reply(http::status::service_unavailable, "Too many connections at the door.\n",
                      false);
                return false;
            }
            place_ = std::move(place);
            counted_ = true;
        }
        peer_ = named;
        return true;
    }

    // An answer that ends the connection, logged and counted as a refusal.
    void refuse(http::status status, const std::string& text, const std::string& why) {
        server().refused(peer_, Refusal::badRequest, why);
        reply(status, text, false);
    }

    void reply(http::status status, const std::string& text, bool keepAlive) {
        auto response = std::make_shared<http::response<http::string_body>>(status, 11);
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

    // The handler holds response, because async_write only refers to it and it must last until the
    // write is done. The next request is read only from here, so answers do not overlap. A failed
    // write, an answer marked to close or a stopping server ends the connection.
    void send(const std::shared_ptr<http::response<http::string_body>>& response) {
        // The stream's own timeout serves here: once a write stalls there is nothing left to tell
        // the client. readRequest turns it off again.
        stream_.expires_after(kRequestDeadline);
        http::async_write(
            stream_, *response,
            [self = shared_from_this(), response](boost::system::error_code error, std::size_t) {
                ++self->served_;
                if (!error && response->keep_alive() && !self->server().stopping()) {
                    self->readRequest(kKeepAlive);
                    return;
                }
                boost::system::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                self->stream_.close();
            });
    }

    void close() {
        boost::system::error_code ignored;
        stream_.socket().close(ignored);
    }

    void upgrade() {
        const auto& request = parser_->get();
        const std::string origin(request[http::field::origin]);
        boost::system::error_code unknown;
        const tcp::endpoint local = stream_.socket().local_endpoint(unknown);
        // Browsers name the page's origin in a WebSocket handshake; a client that sends none is
        // let through. An origin that is sent is refused if the local endpoint cannot be read,
        // since there is nothing to compare it with.
        if (!origin.empty() &&
            (unknown || !originAllowed(origin, local, server().settings().origins))) {
            server().refused(peer_, Refusal::origin,
                             "origin " + escaped(origin.substr(0, kLoggedText)) +
                                 (origin.size() > kLoggedText ? "..." : ""));
            reply(http::status::forbidden, "Games open from this server's page.\n", false);
            return;
        }
        // From here the connection lives in socket and stream_ has been moved from, so onOpen
        // closes socket and not stream_.
        auto socket = std::make_shared<WebPlayer::Stream>(std::move(stream_));
        // A timeout left on the stream would cut off a long game. The handshake has its own limit
        // below, and after it silence is allowed.
        beast::get_lowest_layer(*socket).expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = kRequestDeadline;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        socket->set_option(limits);
        socket->read_message_max(kMessageLimit);
        socket->auto_fragment(false);
        socket->binary(true);
        socket->set_option(
            websocket::stream_base::decorator([](websocket::response_type& response) {
                response.set(http::field::server, "hexbrawl-serve");
            }));
        // The request was already read, so it is passed in; self keeps its parser alive until the
        // handshake is done.
        socket->async_accept(request,
                             [self = shared_from_this(), socket](boost::system::error_code error) {
                                 self->onOpen(error, socket);
                             });
    }

    void onOpen(boost::system::error_code error, const std::shared_ptr<WebPlayer::Stream>& socket) {
        if (error) {
            beast::get_lowest_layer(*socket).close();
            return;
        }
        // The place moves on to admit, so that the end of this Connection, once the handler
        // returns, does not give it up.
        server().admit(std::make_shared<WebPlayer>(std::move(*socket)), peer_, std::move(place_));
    }

    Web& web_;
    Link stream_;  // plain, or TLS's once its handshake is done
    asio::steady_timer deadline_;
    bool late_ = false;
    int served_ = 0;
    Peer peer_;   // the player, as the last request named them
    Peer proxy_;  // the connection's own peer
    Ticket place_;
    bool counted_ = false;  // place_ is the named player's own
    beast::flat_buffer buffer_{kHeadLimit};
    std::optional<http::request_parser<http::empty_body>> parser_;
};

// "http://HOST:PORT" split; false when it is not an origin at all.
bool splitOrigin(const std::string& origin, std::string& host, unsigned& port) {
    std::string rest;
    if (origin.rfind("http://", 0) == 0) {
        rest = origin.substr(7);
        port = 80;
    } else if (origin.rfind("https://", 0) == 0) {
        rest = origin.substr(8);
        port = 443;
    } else {
        return false;
    }
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return false;
        }
        portText = rest.empty() ? "" : rest.substr(1);
    } else {
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        portText = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    // Without digits the scheme's port stands. A limit of five digits keeps stoul from throwing;
    // 99999 still passes, but equals no socket's port in originAllowed.
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        port = static_cast<unsigned>(std::stoul(portText));
    }
    return !host.empty();
}

}  // namespace

// Origins the host named match by exact text, with no port check. Any other has to carry the port
// this connection came in on, and name localhost, a loopback address or the address it reached.
// Since a missing port means the scheme's, plain http to localhost with no port counts as 80 and
// fails at a socket on 8080.
bool originAllowed(const std::string& origin, const tcp::endpoint& local,
                   const std::vector<std::string>& named) {
    for (const std::string& other : named) {
        if (origin == other) {
            return true;
        }
    }
    std::string host;
    unsigned port = 0;
    if (!splitOrigin(origin, host, port) || port != local.port()) {
        return false;
    }
    if (host == "localhost") {
        return true;
    }
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error) {
        return false;  // a name: only the host can say it is ours
    }
    return address.is_loopback() || canonicalAddress(address) == canonicalAddress(local.address());
}

// Trouble with the folder is reported through problem, which is left untouched on success. After a
// problem the table may be empty or partial, and has no entry for "/".
Web::Web(Server& server, std::string& problem) : server_(server) {
    namespace fs = std::filesystem;
    const fs::path root = server.settings().page;
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        problem = "no page to serve at " + root.string() + " (--page)";
        return;
    }
    // The page is read once: what a request names is looked up among
    // these, never on the disk, and links are never followed.
    for (auto entry = fs::recursive_directory_iterator(root, error);
         !error && entry != fs::end(entry); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (entry->is_symlink(error) || name == "node_modules" || name.rfind('.', 0) == 0) {
            // A skipped folder also needs its recursion stopped, or the next increment would still
            // descend into it.
            if (entry->is_directory(error)) {
                entry.disable_recursion_pending();
            }
            continue;
        }
        if (!entry->is_regular_file(error) || typeOf(entry->path()).empty()) {
            continue;
        }
        std::ifstream in(entry->path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Keys are the request paths themselves: vendor/xterm.js under root becomes
        // /vendor/xterm.js, with forward slashes on any platform.
        files_["/" + fs::relative(entry->path(), root).generic_string()] = {bytes.str(),
                                                                            typeOf(entry->path())};
    }
    const auto index = files_.find("/index.html");
    if (index == files_.end() || files_.find("/vendor/xterm.js") == files_.end()) {
        problem = "the page in " + root.string() +
                  " is not complete (no vendor/xterm.js): npm ci --prefix " + root.string() +
                  " && npm run --prefix " + root.string() +
                  " build, as the folder's owner (an image builds it itself)";
        return;
    }
    // The page tells its players the terminal way in, when there is one.
    if (const int port = server.settings().tcpPort; port != 0) {
        // page refers to the stored bytes, so these edits change /index.html in place and have to
        // come before "/" is made a copy of it. With port 4000 the first tag ends up with
        // content="4000"; a tag that does not match the text exactly is left alone.
        std::string& page = index->second.bytes;
        const std::string blank = R"(<meta name="hexbrawl-terminal-port" content="">)";
        if (const std::size_t at = page.find(blank); at != std::string::npos) {
            page.replace(at, blank.size(),
                         R"(<meta name="hexbrawl-terminal-port" content=")" + std::to_string(port) +
                             R"(">)");
        }
        const std::string plain = R"(<meta name="hexbrawl-terminal-tls" content="">)";
        if (const std::size_t at = page.find(plain);
            at != std::string::npos && server.settings().tlsTcp) {
            page.replace(at, plain.size(), R"(<meta name="hexbrawl-terminal-tls" content="1">)");
        }
    }
    files_["/"] = index->second;
}

// The path has to match a key exactly, with nothing decoded or normalized first. The pointer leads
// into files_, and nullptr means there is no such file.
const Web::File* Web::find(const std::string& path) const {
    const auto found = files_.find(path);
    return found == files_.end() ? nullptr : &found->second;
}

// start runs only once a shared_ptr owns the Connection, as its handlers need shared_from_this.
// That pointer goes at once, and the pending read keeps the object alive.
void Web::serve(Link link, const Peer& peer, Ticket place) {
    std::make_shared<Connection>(*this, std::move(link), peer, std::move(place))->start();
}

}  // namespace serve
