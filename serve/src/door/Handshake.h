// The TLS handshake, a stage of the door like the PROXY header: it holds
// the connection's place at the door and has a deadline. Bytes that are
// not TLS get one plain answer saying how to connect; a handshake that
// fails, is slow or is cut short ends the connection, logged and counted;
// a connection gone before its first byte only knocked, and is a probe.
//
// The handshake's cryptography, some milliseconds of CPU each, is done on
// an executor of its own (a strand of the helpers' threads): the socket
// stays on the relay's loop, and every step of the handshake runs on that
// strand, its end handed back to the relay's thread. Meanwhile nothing on
// the relay's thread touches the TLS stream but by way of that strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "door/Link.h"
#include "door/Stage.h"

namespace serve {

// A phone on a slow network needs a few round trips; a client that has
// not finished in this long only holds the door.
constexpr std::chrono::seconds kHandshakeDeadline{10};
// The longest ClientHello taken: browsers send under 2 KiB, with
// post-quantum key shares too. A longer one is refused from its header,
// before any of it is buffered.
constexpr std::size_t kClientHelloMax = 16 * std::size_t{1024};

// Where a plain http request that came to the https port sends its
// browser, from the head read of it: https:// at the Host it asked for,
// its path; "" when it is no GET or HEAD with a Host fit to write back.
std::string httpsLocation(std::string_view head);

class Handshake final : public Stage {
public:
    // The player's stream, secured, with its place at the door.
    using Next = std::function<void(Link, const Peer&, Ticket)>;

    // web: whether plain words that come here are answered as HTTP;
    // crypto: where the handshake computes, the socket's own loop unless
    // given.
    Handshake(boost::asio::ip::tcp::socket socket, Peer peer, Ticket place, Ledger& ledger,
              std::shared_ptr<boost::asio::ssl::context> context, bool web, Next next,
              boost::asio::any_io_executor crypto = {});

    void start();

private:
    void waitReadable();
    void lookAgain();
    void onReadable(boost::system::error_code error);
    bool helloTooLong(std::string_view seen);
    void answerPlain();
    void handshake();
    void onHandshake(boost::system::error_code error);
    // work(socket) on the handshake's strand while it computes, else here.
    template <class Work>
    void onSocket(Work work);
    bool over();
    void onLate() override;
    void close() override;
    boost::asio::ip::tcp::socket& socket();

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer again_;  // a look at the first bytes once more have come
    std::optional<Link::Tls> tls_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    bool web_;
    bool heard_ = false;  // a byte has come
    Next next_;
    boost::asio::any_io_executor relay_;   // the socket's loop, where the stage lives
    boost::asio::any_io_executor crypto_;  // where the handshake computes
    bool computing_ = false;               // the stream is the strand's
};

}  // namespace serve
