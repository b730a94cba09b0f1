// Addresses that flood far past their rate, shut out for a moment where it
// costs the server nothing: a socket filter on each of the door's listening
// sockets drops their packets in the kernel, before a connection is made,
// so that a flood of them is a flood of SYNs that the client itself sends
// again, a second and more later. Connections already made are their own
// sockets, and go on.
#pragma once

#include <linux/filter.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace serve {

class Shut {
public:
    using Clock = std::chrono::steady_clock;
    // How long an address stays shut out once it floods.
    static constexpr std::chrono::seconds kFor{1};
    // The addresses shut out at once, IPv4 and IPv6 (/64s): a filter's
    // jumps reach 255 instructions.
    static constexpr std::size_t kV4 = 120;
    static constexpr std::size_t kV6 = 56;

    explicit Shut(boost::asio::io_context& io);
    ~Shut() = default;
    Shut(const Shut&) = delete;
    Shut& operator=(const Shut&) = delete;
    Shut(Shut&&) = delete;
    Shut& operator=(Shut&&) = delete;

    // A listening socket to hold the filter.
    void watch(int descriptor);
    // Shuts the address out for kFor; key is its caps' key (its /64).
    // Whether it was let in until now.
    bool out(const boost::asio::ip::address& address, const std::string& key);
    std::size_t size() const { return shut_.size(); }

private:
    struct Entry {
        boost::asio::ip::address address;
        Clock::time_point until;
    };
    void attach();
    void arm(Clock::time_point at);
    void expire();

    boost::asio::steady_timer timer_;
    std::vector<int> descriptors_;
    std::map<std::string, Entry> shut_;
    bool armed_ = false;
};

// The filter that drops packets from these addresses: IPv4 ones whole,
// IPv6 ones by their /64. Empty when there are none.
std::vector<sock_filter> shutFilter(const std::vector<boost::asio::ip::address>& addresses);

}  // namespace serve
