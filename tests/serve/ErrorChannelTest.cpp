// The one channel every game's standard error comes on, in-process: each
// datagram goes to the game whose process sent it, strangers' and the
// dead's are dropped, descriptors sent on it are closed, and a flood is
// drained a bounded turn at a time.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "session/ErrorChannel.h"

namespace {

struct Heard final : serve::ErrorSink {
    std::string bytes;
    std::size_t sent = 0;
    int datagrams = 0;
    void heard(const char* data, std::size_t kept, std::size_t all) override {
        bytes.append(data, kept);
        sent += all;
        ++datagrams;
    }
};

int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

void say(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A child that writes these on the channel, each a datagram, and ends.
pid_t writer(int fd, const std::vector<std::string>& parts) {
    const pid_t child = fork();
    if (child == 0) {
        for (const std::string& part : parts) {
            if (write(fd, part.data(), part.size()) < 0) {
                _exit(1);
            }
        }
        _exit(0);
    }
    return child;
}

class Channel : public testing::Test {
protected:
    void open(serve::ErrorSink* only = nullptr) {
        channel = std::make_shared<serve::ErrorChannel>(io);
        ASSERT_TRUE(channel->open(only)) << std::strerror(errno);
    }

    boost::asio::io_context io;
    std::shared_ptr<serve::ErrorChannel> channel;
};

TEST_F(Channel, EachSendersBytesGoToItsOwnGameAndStrangersAreDropped) {
    open();
    Heard first;
    Heard second;
    // The children write before they are known, and have ended before the
    // channel is read: as games reaped at once.
    const pid_t one = writer(channel->gameEnd(), {"one: a ", "line\n"});
    const pid_t two = writer(channel->gameEnd(), {"two: a ", "line\n"});
    channel->add(one, &first);
    channel->add(two, &second);
    say(channel->gameEnd(), "nobody's\n");  // this process plays no game
    waitpid(one, nullptr, 0);
    waitpid(two, nullptr, 0);
    channel->drain();
    EXPECT_EQ(first.bytes, "one: a line\n");
    EXPECT_EQ(second.bytes, "two: a line\n");
    EXPECT_EQ(first.datagrams, 2);
    // Once a game is gone, what its process sends is nobody's.
    channel->remove(getpid());
    channel->add(getpid(), &first);
    say(channel->gameEnd(), "heard\n");
    channel->drain();
    channel->remove(getpid());
    say(channel->gameEnd(), "too late\n");
    channel->drain();
    EXPECT_EQ(first.bytes, "one: a line\nheard\n");
}

TEST_F(Channel, UnderBubblewrapAGamesOwnChannelHearsWhatItsGrandchildWroteBeforeItWent) {
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "its own channel" : "the shared one");
        Heard game;
        open(own ? &game : nullptr);
        // bubblewrap, its init and the game: the game writes and ends, and
        // all three are gone before the channel is read.
        const pid_t child = fork();
        if (child == 0) {
            if (fork() == 0) {
                _exit(write(channel->gameEnd(), "from below\n", 11) == 11 ? 0 : 1);
            }
            wait(nullptr);
            _exit(0);
        }
        if (!own) {
            channel->add(child, &game);
        }
        waitpid(child, nullptr, 0);
        channel->drain();
        // On the shared channel the writer is nobody's: why bubblewrap's
        // games each have their own.
        EXPECT_EQ(game.bytes, own ? "from below\n" : "");
        channel->close();
    }
}

TEST_F(Channel, DescriptorsSentOnItAreClosedAndALongDatagramIsCountedWhole) {
    open();
    Heard game;
    channel->add(getpid(), &game);
    const int before = openDescriptors();
    for (const int count : {3, 200}) {
        SCOPED_TRACE(std::to_string(count) + " descriptors");
        std::vector<int> passed(static_cast<std::size_t>(count), STDIN_FILENO);
        char byte = 'x';
        iovec data{&byte, 1};
        std::vector<char> control(CMSG_SPACE(passed.size() * sizeof(int)));
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(passed.size() * sizeof(int));
        std::memcpy(CMSG_DATA(header), passed.data(), passed.size() * sizeof(int));
        ASSERT_EQ(sendmsg(channel->gameEnd(), &message, 0), 1) << std::strerror(errno);
        channel->drain();
        EXPECT_EQ(openDescriptors(), before);
    }
    EXPECT_EQ(game.bytes, "xx");
    say(channel->gameEnd(), std::string(100000, 'e'));
    channel->drain();
    EXPECT_EQ(game.bytes.size(), 2 + serve::ErrorChannel::kKept);
    EXPECT_EQ(game.sent, 2 + 100000U);
}

TEST_F(Channel, AFloodIsDrainedATurnAtATimeAndNothingEverComesBack) {
    open();
    Heard game;
    channel->add(getpid(), &game);
    // As many as the socket holds (a host's net.core.wmem_max may keep it
    // below what the server asks).
    int flood = 0;
    while (flood < 2000 && send(channel->gameEnd(), "d\n", 2, MSG_DONTWAIT) == 2) {
        ++flood;
    }
    ASSERT_GT(flood, 520);
    // One turn, and the rest of the server has its own before the next.
    io.run_one();
    EXPECT_GT(game.datagrams, 0);
    EXPECT_LE(game.datagrams, 512);
    while (game.datagrams < flood && io.run_one() > 0) {
    }
    EXPECT_EQ(game.datagrams, flood);
    // The games' end hears nothing, not even what a game itself wrote: a
    // game reading its standard error reads its end.
    std::array<char, 16> got{};
    EXPECT_EQ(read(channel->gameEnd(), got.data(), got.size()), 0);
}

}  // namespace
