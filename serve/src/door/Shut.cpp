/*
 * Turns a list of addresses into a classic BPF program and keeps it attached to the watched
 * sockets while shut_ has entries. out adds or renews an entry and rebuilds the filter only for a
 * new key. One timer leads to expire, which drops what is due, rebuilds if anything went and arms
 * itself for the earliest entry left. Sockets go to watch before addresses are shut out, since
 * watch itself attaches nothing. The descriptors are borrowed and not closed here.
 */
#include "door/Shut.h"

#include <sys/socket.h>

#include "door/Address.h"

namespace serve {
namespace {

// A socket filter returns how many bytes of the packet to keep: all ones keeps it whole, and 0
// drops it.
constexpr std::uint32_t kAccept = 0xffffffff;
constexpr std::uint32_t kDrop = 0;

sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
// Offsets count from the instruction after the jump, so 0 falls through, and each has to fit in 8
// bits.
sock_filter jump(std::uint32_t k, std::size_t ifTrue, std::size_t ifFalse) {
    return {BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint8_t>(ifTrue),
            static_cast<std::uint8_t>(ifFalse), k};
}
// A word of the packet's IP header, offset bytes in.
sock_filter header(std::uint16_t size, std::uint32_t offset) {
    // SKF_NET_OFF has the kernel count from the IP header instead of from where the socket's own
    // data begins.
    return statement(BPF_LD | size | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF) + offset);
}

std::uint32_t word(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

std::vector<sock_filter> shutFilter(const std::vector<boost::asio::ip::address>& addresses) {
    std::vector<std::uint32_t> v4;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v6;
    for (const auto& given : addresses) {
        const auto address = unmapped(given);
        if (address.is_v4() && v4.size() < Shut::kV4) {
            v4.push_back(address.to_v4().to_uint());
        } else if (address.is_v6() && v6.size() < Shut::kV6) {
            const auto bytes = address.to_v6().to_bytes();
            v6.emplace_back(word(bytes.data()), word(bytes.data() + 4));
        }
    }
    if (v4.empty() && v6.empty()) {
        return {};
    }
    std::vector<sock_filter> program;
    // One load, a comparison for each address, then accept and drop. With two addresses it is 5,
    // so the version 6 jump below skips 7 instructions: the version 4 test, its accept and this
    // block.
    const std::size_t v4Block = 1 + v4.size() + 2;
    // The IP version, from the header's first byte.
    program.push_back(header(BPF_B, 0));
    program.push_back(statement(BPF_ALU | BPF_RSH | BPF_K, 4));
    program.push_back(jump(6, 2 + v4Block, 0));
    program.push_back(jump(4, 1, 0));
    program.push_back(statement(BPF_RET | BPF_K, kAccept));
    // IPv4: the source address, at 12.
    program.push_back(header(BPF_W, 12));
    for (std::size_t i = 0; i < v4.size(); ++i) {
        // A match skips the comparisons left and the accept, landing on the drop: the first of
        // three jumps 3.
        program.push_back(jump(v4[i], v4.size() - i, 0));
    }
    program.push_back(statement(BPF_RET | BPF_K, kAccept));
    program.push_back(statement(BPF_RET | BPF_K, kDrop));
    // IPv6: the source's first 64 bits, at 8 and 12.
    for (std::size_t i = 0; i < v6.size(); ++i) {
        // Each entry takes four instructions. The first of three has after = 8, so a full match
        // jumps 9, past the later entries and the accept; a mismatch in the first half skips 2, to
        // the next entry.
        const std::size_t after = 4 * (v6.size() - i - 1);
        program.push_back(header(BPF_W, 8));
        program.push_back(jump(v6[i].first, 0, 2));
        program.push_back(header(BPF_W, 12));
        program.push_back(jump(v6[i].second, after + 1, 0));
    }
    program.push_back(statement(BPF_RET | BPF_K, kAccept));
    program.push_back(statement(BPF_RET | BPF_K, kDrop));
    return program;
}

Shut::Shut(boost::asio::io_context& io) : timer_(io) {}

// A socket handed over by the server before (SIGUSR2) may hold its filter
// still: this server's own list starts empty.
void Shut::watch(int descriptor) {
    int none = 0;
    setsockopt(descriptor, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none);
    descriptors_.push_back(descriptor);
}

bool Shut::out(const boost::asio::ip::address& address, const std::string& key) {
    const Clock::time_point until = Clock::now() + kFor;
    const auto [entry, added] = shut_.insert_or_assign(key, Entry{address, until});
    if (added) {
        attach();
    }
    // Entries all last kFor, so a timer already armed is due no later than this one, and expire
    // will arm it again for what is left.
    if (!armed_) {
        arm(until);
    }
    return added;
}

void Shut::arm(Clock::time_point at) {
    armed_ = true;
    timer_.expires_at(at);
    timer_.async_wait([this](boost::system::error_code error) {
        armed_ = false;
        if (!error) {
            expire();
        }
    });
}

void Shut::expire() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    bool changed = false;
    for (auto entry = shut_.begin(); entry != shut_.end();) {
        if (entry->second.until <= now) {
            entry = shut_.erase(entry);
            changed = true;
        } else {
            next = std::min(next, entry->second.until);
            ++entry;
        }
    }
    if (changed) {
        attach();
    }
    if (!shut_.empty()) {
        arm(next);
    }
}

void Shut::attach() {
    std::vector<boost::asio::ip::address> addresses;
    addresses.reserve(shut_.size());
    for (const auto& [key, entry] : shut_) {
        addresses.push_back(entry.address);
    }
    std::vector<sock_filter> filter = shutFilter(addresses);
    sock_fprog program{};
    program.len = static_cast<unsigned short>(filter.size());
    program.filter = filter.data();
    for (const int descriptor : descriptors_) {
        if (filter.empty()) {
            int none = 0;
            setsockopt(descriptor, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none);
        } else {
            setsockopt(descriptor, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
        }
    }
}

}  // namespace serve
