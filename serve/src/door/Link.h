// A player's connection past the door, plain or TLS, as one stream: the
// web's requests and WebSockets and the terminals' games read and write it
// alike and never ask which it is. A TLS link keeps the context it was
// opened with, whatever SIGHUP has loaded since.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace serve {

class Link {
public:
    using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using executor_type = boost::beast::tcp_stream::executor_type;

    explicit Link(boost::asio::ip::tcp::socket socket) : plain_(std::in_place, std::move(socket)) {}
    // A stream whose handshake is done, with the context it was made with.
    Link(Tls tls, std::shared_ptr<boost::asio::ssl::context> context)
        : tls_(std::in_place, std::move(tls)), context_(std::move(context)) {}

    // NOLINTBEGIN(readability-identifier-naming): the names Asio and Beast call
    executor_type get_executor() { return next_layer().get_executor(); }
    // The TCP stream below, TLS or not (beast::get_lowest_layer finds it).
    boost::beast::tcp_stream& next_layer() { return tls_ ? tls_->next_layer() : *plain_; }
    boost::asio::ip::tcp::socket& socket() { return next_layer().socket(); }
    void expires_never() { next_layer().expires_never(); }
    template <class Duration>
    void expires_after(Duration within) {
        next_layer().expires_after(within);
    }
    void close() { next_layer().close(); }
    // The TLS stream, or nullptr on a plain link.
    Tls* tls() { return tls_ ? &*tls_ : nullptr; }

    // A peer that closes its TCP side without TLS's close_notify has ended
    // its input all the same: the end of the stream, as on a plain link.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& into, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (!tls_) {
                    plain_->async_read_some(buffers, std::move(handler));
                    return;
                }
                tls_->async_read_some(
                    buffers, [handler = std::move(handler)](boost::system::error_code error,
                                                            std::size_t got) mutable {
                        if (error == boost::asio::ssl::error::stream_truncated) {
                            error = boost::asio::error::eof;
                        }
                        std::move(handler)(error, got);
                    });
            },
            token, into);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& bytes, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (tls_) {
                    tls_->async_write_some(buffers, std::move(handler));
                } else {
                    plain_->async_write_some(buffers, std::move(handler));
                }
            },
            token, bytes);
    }

    // A WebSocket's close: TLS's close_notify first on a TLS link.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, Link& link, Handler&& handler) {
        using boost::beast::websocket::async_teardown;
        if (link.tls_) {
            async_teardown(role, *link.tls_, std::forward<Handler>(handler));
        } else {
            async_teardown(role, *link.plain_, std::forward<Handler>(handler));
        }
    }
    friend void teardown(boost::beast::role_type role, Link& link,
                         boost::system::error_code& error) {
        using boost::beast::websocket::teardown;
        if (link.tls_) {
            teardown(role, *link.tls_, error);
        } else {
            teardown(role, link.plain_->socket(), error);
        }
    }

    // NOLINTEND(readability-identifier-naming)

private:
    std::optional<boost::beast::tcp_stream> plain_;
    std::optional<Tls> tls_;
    std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace serve
