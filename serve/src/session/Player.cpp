#include "session/Player.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <cerrno>

namespace serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

}  // namespace

void Player::finish(const std::string& line, std::function<void()> closed) {
    closed_ = std::move(closed);
    linger_.expires_after(lingerFor_);
    linger_.async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error) {
            self->drop();
        }
    });
    sendLast(line);
}

void Player::drop() {
    linger_.cancel();
    close();
    if (closed_) {
        auto closed = std::move(closed_);
        closed_ = nullptr;
        closed();
    }
}

TcpPlayer::TcpPlayer(Link link)
    : Player(link.get_executor(), std::chrono::seconds(2)),
      link_(std::move(link)),
      settled_(link_.get_executor()) {}

// Below TLS on a TLS link: its FIN or reset, as on a plain one.
bool TcpPlayer::leftUnheard() {
    char next = 0;
    const ssize_t peeked = recv(link_.socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && (errno == ECONNRESET || errno == EPIPE));
}

void TcpPlayer::read(asio::mutable_buffer into, Done done) {
    link_.async_read_some(
        into, [self = shared_from_this(), done = std::move(done)](
                  boost::system::error_code error, std::size_t got) { done(error, got); });
}

void TcpPlayer::write(asio::const_buffer bytes, Done done) {
    asio::async_write(link_, bytes,
                      [self = shared_from_this(), done = std::move(done)](
                          boost::system::error_code error, std::size_t got) { done(error, got); });
}

void TcpPlayer::say(const std::string& line, Done done) {
    said_ = line + "\n";
    write(asio::buffer(said_), std::move(done));
}

void TcpPlayer::sendLast(const std::string& line) {
    said_ = line;
    if (!said_.empty() && said_.back() != '\n') {
        said_ += '\n';  // a terminal's line, ended
    }
    asio::async_write(
        link_, asio::buffer(said_),
        [self = shared_from_this(), this](boost::system::error_code error, std::size_t) {
            if (error) {
                drop();
                return;
            }
            if (Link::Tls* tls = link_.tls(); tls != nullptr) {
                // TLS ends with its close_notify, which tells the player's
                // side that nothing was cut; their own ends it at once.
                tls->async_shutdown([self, this](boost::system::error_code refused) {
                    if (!refused) {
                        drop();
                    }
                });
            } else if (!leftUnheard()) {
                // Our side ends here; what the player still sends is read
                // and dropped until they close theirs, so that the kernel
                // never answers it with a reset that could cost them the
                // last line.
                boost::system::error_code ignored;
                link_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
            // A player who has closed their side already is sent no FIN:
            // a proxy between us would take it for the end of both sides
            // and close theirs at once, with a reset if it is HAProxy's
            // nolinger, before the last line is out. The reset once they
            // have it ends the connection.
            resetOnceRead();
        });
}

// Some players' netcat stays open after our end until its user presses
// Enter. Half a second after the last line, once the player's side has
// acknowledged all of it, a reset ends theirs too; a line not yet taken
// gets the rest of the linger, and a gentle close.
void TcpPlayer::resetOnceRead() {
    settled_.expires_after(std::chrono::milliseconds(500));
    settled_.async_wait([self = shared_from_this(), this](boost::system::error_code error) {
        int unacknowledged = 0;
        tcp::socket& socket = link_.socket();
        if (error || !socket.is_open() ||
            ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) {
            return;
        }
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        drop();
    });
}

void TcpPlayer::close() {
    boost::system::error_code ignored;
    settled_.cancel();
    link_.socket().close(ignored);
}

WebPlayer::WebPlayer(Stream socket)
    : Player(socket.get_executor(), std::chrono::seconds(3)),
      socket_(std::move(socket)),
      beat_(socket_.get_executor()),
      lastSent_(std::chrono::steady_clock::now()) {}

void WebPlayer::read(asio::mutable_buffer into, Done done) {
    beat();
    // A message may end with nothing in it; the session reads on.
    socket_.async_read_some(
        into, [self = shared_from_this(), done = std::move(done)](
                  boost::system::error_code error, std::size_t got) { done(error, got); });
}

void WebPlayer::whenFree(std::function<void()> send) {
    beat();
    if (beatOut_) {
        held_ = std::move(send);
        return;
    }
    sending_ = true;
    send();
}

void WebPlayer::sent() {
    sending_ = false;
    lastSent_ = std::chrono::steady_clock::now();
}

void WebPlayer::write(asio::const_buffer bytes, Done done) {
    whenFree([this, bytes, done = std::move(done)]() mutable {
        socket_.async_write(bytes, [self = shared_from_this(), this, done = std::move(done)](
                                       boost::system::error_code error, std::size_t got) {
            sent();
            done(error, got);
        });
    });
}

void WebPlayer::say(const std::string& line, Done done) {
    whenFree([this, line, done = std::move(done)]() mutable {
        said_ = line;
        socket_.text(true);
        socket_.async_write(asio::buffer(said_),
                            [self = shared_from_this(), this, done = std::move(done)](
                                boost::system::error_code error, std::size_t got) {
                                socket_.binary(true);
                                sent();
                                done(error, got);
                            });
    });
}

// Every kWebBeat, while nothing else has gone out for that long, an empty
// binary message: the game's stream is bytes, and it holds none.
void WebPlayer::beat() {
    if (beating_ || ended_) {
        return;
    }
    beating_ = true;
    const auto due = lastSent_ + kWebBeat;
    beat_.expires_at(due);
    beat_.async_wait([self = shared_from_this(), this](boost::system::error_code error) {
        beating_ = false;
        if (error || ended_) {
            return;
        }
        if (sending_ || std::chrono::steady_clock::now() < lastSent_ + kWebBeat) {
            beat();
            return;
        }
        beatOut_ = true;
        socket_.async_write(asio::const_buffer(),
                            [self, this](boost::system::error_code failed, std::size_t) {
                                beatOut_ = false;
                                lastSent_ = std::chrono::steady_clock::now();
                                if (held_) {
                                    auto send = std::move(held_);
                                    held_ = nullptr;
                                    sending_ = true;
                                    send();
                                }
                                if (!failed) {
                                    beat();
                                }
                            });
    });
}

void WebPlayer::sendLast(const std::string& line) {
    whenFree([this, line] {
        ended_ = true;
        beat_.cancel();
        said_ = line;
        // The server's word is a text message, the game's bytes binary ones:
        // the page tells them apart.
        socket_.text(true);
        socket_.async_write(asio::buffer(said_), [self = shared_from_this(), this](
                                                     boost::system::error_code error, std::size_t) {
            if (error) {
                drop();
                return;
            }
            socket_.async_close(websocket::close_reason(closeCode_),
                                [self](boost::system::error_code) { self->drop(); });
        });
    });
}

void WebPlayer::close() {
    ended_ = true;
    beat_.cancel();
    held_ = nullptr;
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
}

}  // namespace serve
