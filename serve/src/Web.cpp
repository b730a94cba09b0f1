/*
 * Serves the page over HTTP from memory and turns WebSocket handshakes into players. Web reads the
 * files once when built, then accepts sockets, each of which becomes a Connection if its address
 * may have one more. A Connection answers requests one after another under a deadline, until it
 * closes or a request asks for an upgrade. Then its stream moves into a WebSocket, its place in
 * the count is given back, and the server either refuses the game in words or takes over a
 * WebPlayer, through which the session reads and writes. Pending operations keep a Connection
 * alive; when none is left it is destroyed.
 */
#include "Web.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Address.h"
#include "Log.h"
#include "Player.h"
#include "Server.h"

namespace serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr std::size_t kHeadLimit = 8 * 1024;
// A longer message fails the read, which the session takes as the player having left.
constexpr std::size_t kMessageLimit = 4 * 1024;
// Serves three times over: for a request to arrive, for a response to be taken, and for the
// WebSocket handshake.
constexpr auto kHandshakeDeadline = std::chrono::seconds(10);

// The page's own files only; its terminal may style itself from script.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; "
    "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors "
    "'none'";

// Also decides what is served at all, as the Web constructor skips files without a type. Only the
// last extension counts and case matters: "app.min.js" is a script, while "app.js.map" and
// "LOGO.PNG" are left out.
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

// Goes on the page's files and on the plain text replies alike. nosniff holds the browser to the
// Content-Type sent, so that type has to be right for every file.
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

// A player on a WebSocket: the game's bytes go out as binary messages as
// they come; what the player types comes in as messages of either kind.
class WebPlayer final : public Player {
public:
    // linger_ takes its executor from the member, not from the parameter, which has been moved
    // from by then. This relies on socket_ being declared first.
    explicit WebPlayer(websocket::stream<beast::tcp_stream> socket)
        : socket_(std::move(socket)), linger_(socket_.get_executor()) {}

    // Hands over whatever part of a message has come, so message borders are lost. The session
    // does not need them: it looks for newlines in the bytes.
    void read(asio::mutable_buffer into, Done done) override {
        socket_.async_read_some(
            into, [done = std::move(done)](boost::system::error_code error, std::size_t got) {
                // A message may end with nothing in it; the session reads on.
                done(error, got);
            });
    }

    // The bytes are not copied: the caller keeps them unchanged until done runs. Beast allows one
    // write at a time on a stream, which the session keeps to by reading more output only after
    // the write completes.
    void write(asio::const_buffer bytes, Done done) override {
        socket_.async_write(bytes, std::move(done));
    }

    // A text message, as the server's words always are.
    void say(const std::string& line, Done done) override {
        // The buffer only points at line, so the caller's string must outlive the write. The
        // stream goes back to binary once the message is out, or the game's next bytes would go as
        // text.
        socket_.text(true);
        socket_.async_write(
            asio::buffer(line),
            [this, done = std::move(done)](boost::system::error_code error, std::size_t got) {
                socket_.binary(true);
                done(error, got);
            });
    }

    void finish(const std::string& line, std::function<void()> closed) override {
        // The line is copied into last_ because the write outlasts this call. The timer covers
        // both the write and the closing handshake: a browser that answers neither is dropped
        // after three seconds. Every way out leads through drop, which is where closed gets
        // called.
        closed_ = std::move(closed);
        last_ = line;
        linger_.expires_after(std::chrono::seconds(3));
        linger_.async_wait([this](boost::system::error_code error) {
            if (!error) {
                drop();
            }
        });
        // The server's word is a text message, the game's bytes binary ones:
        // the page tells them apart.
        socket_.text(true);
        socket_.async_write(asio::buffer(last_),
                            [this](boost::system::error_code error, std::size_t) {
                                if (error) {
                                    drop();
                                    return;
                                }
                                socket_.async_close(websocket::close_code::normal,
                                                    [this](boost::system::error_code) { drop(); });
                            });
    }

    void drop() override {
        boost::system::error_code ignored;
        linger_.cancel();
        beast::get_lowest_layer(socket_).socket().close(ignored);
        // closed_ is emptied before the call, so a second drop, such as the one the session makes
        // when its pending read fails after the end, reports nothing twice. The call comes last
        // because it may let go of the session that owns this player.
        if (closed_) {
            auto closed = std::move(closed_);
            closed_ = nullptr;
            closed();
        }
    }

private:
    websocket::stream<beast::tcp_stream> socket_;
    asio::steady_timer linger_;
    std::string last_;
    std::function<void()> closed_;
};

// One browser connection until it becomes a game: requests for the page's
// files, then perhaps the handshake of a WebSocket.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Web& web, tcp::socket socket, std::string who, std::string key)
        : web_(web),
          stream_(std::move(socket)),
          deadline_(stream_.get_executor()),
          who_(std::move(who)),
          key_(std::move(key)) {}

    // Web::accept counted this connection before making it, hence counted_ starts as true. Giving
    // the place back here covers every way a connection can end, except the one where onOpen has
    // done it already.
    ~Connection() {
        if (counted_) {
            web_.server().releaseConnection(key_);
        }
    }

    void start() { readRequest(); }

private:
    void readRequest() {
        // A Beast parser takes one message, so each request gets a new one. buffer_ stays, as it
        // may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(kHeadLimit);
        parser_->body_limit(0);
        // Our own deadline, not the stream's: the stream's would close the
        // socket before the slow client could be told why.
        stream_.expires_never();
        late_ = false;
        deadline_.expires_after(kHandshakeDeadline);
        // The timer holds only a weak pointer, so it does not keep a finished connection alive. It
        // cancels the read instead of closing the socket, and onRequest then finds late_ set and
        // can still answer. The ten seconds also run while a kept connection waits for its next
        // request.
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
        // Comes before the other errors: the cancelled read reports an error of its own, which
        // would otherwise be answered as a bad request.
        if (late_) {
            reply(http::status::request_timeout, "Too slow.\n", false);
            return;
        }
        if (error == http::error::header_limit) {
            reply(http::status::request_header_fields_too_large, "Request head over 8 KiB.\n",
                  false);
            return;
        }
        if (error == http::error::body_limit) {
            reply(http::status::payload_too_large, "A request to this server has no body.\n",
                  false);
            return;
        }
        if (error) {
            // These mean that the client has closed or reset the connection, so no answer is
            // tried. After any other failed read it is unclear where the next request would begin,
            // so the reply ends the connection.
            if (error != http::error::end_of_stream && error != asio::error::eof &&
                error != asio::error::connection_reset) {
                reply(http::status::bad_request, "Not a request this server understands.\n", false);
                return;
            }
            boost::system::error_code ignored;
            stream_.socket().close(ignored);
            return;
        }
        const auto& request = parser_->get();
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            reply(http::status::method_not_allowed, "Only GET.\n", false);
            return;
        }
        if (websocket::is_upgrade(request)) {
            upgrade();
            return;
        }
        // "/index.html?x=1" is looked up as "/index.html". The rest must equal a key of the table
        // exactly: nothing is decoded or normalised, and a name such as "/../x" is simply not
        // found.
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
        // HEAD gets the length the file would have but no body; prepare_payload would put the
        // length of the empty body instead.
        if (request.method() == http::verb::head) {
            response->content_length(file->bytes.size());
        } else {
            response->body() = file->bytes;
            response->prepare_payload();
        }
        response->keep_alive(request.keep_alive());
        send(response);
    }

    void reply(http::status status, const std::string& text, bool keepAlive) {
        // Always HTTP/1.1 (11), since after a failed parse there may be no request to take a
        // version from.
        auto response = std::make_shared<http::response<http::string_body>>(status, 11);
        secure(*response);
        if (status == http::status::method_not_allowed) {
            // HTTP asks for this header with a 405.
            response->set(http::field::allow, "GET, HEAD");
        }
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->body() = text;
        response->prepare_payload();
        response->keep_alive(keepAlive);
        send(response);
    }

    void send(const std::shared_ptr<http::response<http::string_body>>& response) {
        // A client that does not take its response within the deadline makes the write fail, and
        // the connection closes. readRequest lifts this limit again for the next request. The
        // handler holds the response, which the write only refers to.
        stream_.expires_after(kHandshakeDeadline);
        http::async_write(
            stream_, *response,
            [self = shared_from_this(), response](boost::system::error_code error, std::size_t) {
                // Once the server is stopping no further request is read, even if the client asked
                // to keep the connection.
                if (!error && response->keep_alive() && !self->stopped()) {
                    self->readRequest();
                    return;
                }
                boost::system::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                self->stream_.close();
            });
    }

    bool stopped() { return web_.server().stopping(); }

    void upgrade() {
        const auto& request = parser_->get();
        const std::string origin(request[http::field::origin]);
        const std::string host(request[http::field::host]);
        // Browsers name the page that opens a WebSocket in Origin, so another site's page is
        // turned away here. A client that sends no Origin is let through. This has to come before
        // the stream is moved, as reply still writes to it.
        if (!origin.empty() && !web_.allowed(origin, host)) {
            web_.server().refused(who_, "origin " + escaped(origin));
            reply(http::status::forbidden, "Games open from this server's page.\n", false);
            return;
        }
        // From here stream_ is empty, and anything said to the client goes through socket.
        auto socket = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream_));
        // The stream's own deadline is lifted in favour of the WebSocket's. That one limits only
        // the handshake: with no idle timeout, a player may think for as long as the session's
        // clocks allow.
        beast::get_lowest_layer(*socket).expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = kHandshakeDeadline;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        socket->set_option(limits);
        socket->read_message_max(kMessageLimit);
        // Each write goes out as a single frame, whatever its size.
        socket->auto_fragment(false);
        socket->binary(true);
        socket->set_option(
            websocket::stream_base::decorator([](websocket::response_type& response) {
                response.set(http::field::server, "hexbrawl-serve");
            }));
        socket->async_accept(request,
                             [self = shared_from_this(), socket](boost::system::error_code error) {
                                 self->onOpen(error, socket);
                             });
    }

    void onOpen(boost::system::error_code error,
                const std::shared_ptr<websocket::stream<beast::tcp_stream>>& socket) {
        if (error) {
            beast::get_lowest_layer(*socket).close();
            return;
        }
        Server& server = web_.server();
        // The place is given back before the server is asked about a game, and whether or not one
        // follows. Clearing counted_ keeps the destructor from giving it back again.
        counted_ = false;
        server.releaseConnection(key_);
        if (const auto refused = server.refusal(key_)) {
            server.refused(who_, refused->reason);
            // The refusal comes after the handshake because a browser's script cannot read the
            // response to a failed one. As a message, the line can be shown. The handlers share
            // the line and the socket to keep both alive, and two seconds bound the farewell.
            auto line = std::make_shared<std::string>(refused->line);
            socket->text(true);
            beast::get_lowest_layer(*socket).expires_after(std::chrono::seconds(2));
            socket->async_write(asio::buffer(*line), [socket, line](boost::system::error_code,
                                                                    std::size_t) {
                socket->async_close(websocket::close_reason(websocket::close_code::try_again_later),
                                    [socket](boost::system::error_code) {
                                        beast::get_lowest_layer(*socket).close();
                                    });
            });
            return;
        }
        // The socket moves into the player. This connection is in no further operation and goes
        // once the handler returns.
        server.admit(std::make_unique<WebPlayer>(std::move(*socket)), who_, key_);
    }

    Web& web_;
    beast::tcp_stream stream_;
    asio::steady_timer deadline_;
    bool late_ = false;
    std::string who_;
    std::string key_;
    bool counted_ = true;
    beast::flat_buffer buffer_{kHeadLimit};
    std::optional<http::request_parser<http::empty_body>> parser_;
};

}  // namespace

Web::Web(Server& server, std::string& problem) : server_(server) {
    namespace fs = std::filesystem;
    const fs::path root = server.settings().page;
    std::error_code error;
    // Failure is told through problem, which the caller has to look at: the object exists either
    // way, but after an early return its table is empty or incomplete.
    if (!fs::is_directory(root, error)) {
        problem = "no page to serve at " + root.string() + " (--page)";
        return;
    }
    // The page is read once: what a request names is looked up among
    // these, never on the disk, and links are never followed.
    for (auto entry = fs::recursive_directory_iterator(root, error);
         !error && entry != fs::end(entry); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // Skips links, node_modules and names that begin with a dot. For a directory the walk is
        // also told not to go down, so ".git" is left out with everything beneath it.
        if (entry->is_symlink(error) || name == "node_modules" || name.rfind('.', 0) == 0) {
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
        // The key is the path below the root with forward slashes, as a request names it:
        // vendor/xterm.js becomes "/vendor/xterm.js".
        files_["/" + fs::relative(entry->path(), root).generic_string()] = {bytes.str(),
                                                                            typeOf(entry->path())};
    }
    const auto index = files_.find("/index.html");
    // The terminal script stands for the build having been run; without it index.html alone would
    // load a page that cannot work.
    if (index == files_.end() || files_.find("/vendor/xterm.js") == files_.end()) {
        problem = "the page in " + root.string() + " is not complete: npm ci --prefix " +
                  root.string() + " && npm run --prefix " + root.string() + " build";
        return;
    }
    // The page tells its players the terminal way in, when there is one.
    if (const int port = server.settings().tcpPort; port != 0) {
        std::string& page = index->second.bytes;
        const std::string blank = R"(<meta name="hexbrawl-terminal-port" content="">)";
        // The text must match to the letter: if the page writes the tag in another way, it is
        // served without the port. With port 2323 the tag ends up with content="2323".
        if (const std::size_t at = page.find(blank); at != std::string::npos) {
            page.replace(at, blank.size(),
                         R"(<meta name="hexbrawl-terminal-port" content=")" + std::to_string(port) +
                             R"(">)");
        }
    }
    // Copied only after the port is filled in, so that "/" and "/index.html" give the same page.
    files_["/"] = index->second;
}

// The result points into the table, which the constructor fills; a null means that there is no
// such file.
const Web::File* Web::find(const std::string& path) const {
    const auto found = files_.find(path);
    return found == files_.end() ? nullptr : &found->second;
}

bool Web::allowed(const std::string& origin, const std::string& host) const {
    if (origin == "http://" + host || origin == "https://" + host) {
        return true;
    }
    for (const std::string& other : server_.settings().origins) {
        if (origin == other) {
            return true;
        }
    }
    return false;
}

void Web::accept(tcp::acceptor& acceptor) {
    acceptor_ = &acceptor;
    acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        // Ends the loop for good: no new accept is started after this. The caller has to keep the
        // acceptor alive until then, as only its address is held.
        if (error == asio::error::operation_aborted || !acceptor_->is_open() || stopping_) {
            return;
        }
        if (!error) {
            boost::system::error_code unknown;
            const tcp::endpoint peer = socket.remote_endpoint(unknown);
            // No address means that the peer has gone already; the socket closes as it goes out of
            // scope.
            if (!unknown) {
                const std::string who =
                    canonicalAddress(peer.address()) + " port " + std::to_string(peer.port());
                const std::string key = capKey(peer.address());
                // A granted place is owed back, and the Connection made here takes on that debt.
                if (server_.admitConnection(key)) {
                    std::make_shared<Connection>(*this, std::move(socket), who, key)->start();
                } else {
                    // Before any request is read: the address has all it may.
                    static constexpr std::string_view kBusy =
                        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: "
                        "close\r\n\r\n";
                    // Non-blocking, so that one slow client cannot hold up the loop that relays
                    // every game. The single send is a best effort, and its result is ignored.
                    socket.non_blocking(true, unknown);
                    socket.send(asio::buffer(kBusy.data(), kBusy.size()), 0, unknown);
                    socket.close(unknown);
                }
            }
        }
        accept(*acceptor_);
    });
}

}  // namespace serve
