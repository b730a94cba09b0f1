// The host's log: where it may be opened, and how much of it any one peer
// can write.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ops/Log.h"

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// A folder of the test's own, and a log in it that the test starts with.
class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "hexbrawl-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        log_ = dir_ / "serve.log";
        ASSERT_EQ(serve::openLog(log_.string()), "");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path log_;
};

using OpeningTheLog = LogFolder;

// A link planted on the log's way must not take it elsewhere: neither a
// folder on its path, nor the file itself, nor a second name of a file.
TEST_F(OpeningTheLog, RefusesEveryLinkAndSaysWhyInOneLine) {
    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
    fs::create_symlink(dir_ / "real" / "elsewhere.log", dir_ / "planted.log");
    { std::ofstream(dir_ / "secret") << "kept\n"; }
    fs::create_hard_link(dir_ / "secret", dir_ / "hard.log");
    const struct {
        const char* why;
        fs::path path;
        const char* said;
    } cases[] = {
        {"a linked folder on the way", dir_ / "linked" / "serve.log", "symbolic link"},
        {"the file a symbolic link", dir_ / "planted.log", "symbolic link"},
        {"the file a second name", dir_ / "hard.log", "hard link"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const std::string said = serve::openLog(row.path.string());
        EXPECT_NE(said.find(row.path.string()), std::string::npos) << said;
        EXPECT_NE(said.find(row.said), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), std::string::npos) << said;
        serve::logLine(std::string("still here after ") + row.why);
        EXPECT_NE(readAll(log_).find(std::string("still here after ") + row.why),
                  std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir_ / "real" / "serve.log"));
    EXPECT_FALSE(fs::exists(dir_ / "real" / "elsewhere.log"));
    EXPECT_EQ(readAll(dir_ / "secret"), "kept\n");
    // A folder of the host's own is fine, however it is named.
    fs::create_directory(dir_ / "logs");
    EXPECT_EQ(serve::openLog((dir_ / "logs" / ".." / "logs" / "new.log").string()), "");
    serve::logLine("in the new log");
    EXPECT_NE(readAll(dir_ / "logs" / "new.log").find("]: in the new log\n"), std::string::npos);
}

// logrotate renames the log and sends SIGHUP: the server goes on in a new
// file of the same name, under the same rules.
TEST_F(OpeningTheLog, ReopensAfterARotationAndKeepsTheOldLogWhenItCannot) {
    serve::logLine("before the rotation");
    fs::rename(log_, dir_ / "serve.log.1");
    EXPECT_EQ(serve::reopenLog(), "");
    serve::logLine("after the rotation");
    EXPECT_NE(readAll(dir_ / "serve.log.1").find("before the rotation"), std::string::npos);
    EXPECT_EQ(readAll(dir_ / "serve.log.1").find("after the rotation"), std::string::npos);
    EXPECT_NE(readAll(log_).find("after the rotation"), std::string::npos);

    // Rotated again, and something planted in its place.
    fs::rename(log_, dir_ / "serve.log.2");
    { std::ofstream(dir_ / "secret") << "kept\n"; }
    fs::create_hard_link(dir_ / "secret", log_);
    const std::string said = serve::reopenLog();
    EXPECT_NE(said.find("hard link"), std::string::npos) << said;
    serve::logLine("still in the old one");
    const std::string old = readAll(dir_ / "serve.log.2");
    EXPECT_EQ(count(old, said), 1U) << old;  // one line says why, where the host reads
    EXPECT_NE(old.find("still in the old one"), std::string::npos);
    EXPECT_EQ(readAll(dir_ / "secret"), "kept\n");

    fs::remove(log_);
    fs::create_symlink(dir_ / "secret", log_);
    EXPECT_NE(serve::reopenLog().find("symbolic link"), std::string::npos);
    EXPECT_EQ(readAll(dir_ / "secret"), "kept\n");
}

using LogLines = LogFolder;

// No line is longer than the cap, whatever a peer sent; a cut is marked, and
// never halves an escape.
TEST_F(LogLines, AreCutAtTheCapWithAMark) {
    const std::string prefixed = "stderr 192.0.2.1 port 9: ";
    const struct {
        const char* why;
        std::string text;
        bool cut;
    } cases[] = {
        {"short", prefixed + "hello", false},
        {"long", prefixed + std::string(5000, 'x'), true},
        {"long and escaped", prefixed + serve::escaped(std::string(3000, '\x1b')), true},
        {"a megabyte", std::string(1 << 20, 'y'), true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        fs::resize_file(log_, 0);
        serve::logLine(row.text);
        const std::string line = readAll(log_);
        ASSERT_FALSE(line.empty());
        EXPECT_LE(line.size(), serve::kLogLineCap);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(count(line, "\n"), 1U);
        const std::size_t mark = line.find(" [cut: ");
        EXPECT_EQ(mark != std::string::npos, row.cut) << line;
        if (row.cut) {
            const std::string kept = line.substr(line.find("]: ") + 3, mark - line.find("]: ") - 3);
            EXPECT_EQ(row.text.compare(0, kept.size(), kept), 0);
            EXPECT_NE(line.find(std::to_string(row.text.size() - kept.size()) + " more bytes]\n"),
                      std::string::npos)
                << line.substr(mark);
            if (row.text.find("\\x") != std::string::npos) {
                EXPECT_EQ(kept.size() % 4, prefixed.size() % 4) << "an escape cut in two";
            }
        } else {
            EXPECT_NE(line.find("]: " + row.text + "\n"), std::string::npos);
        }
    }
}

using LogBudget = LogFolder;
using Clock = serve::LogLimiter::Clock;
constexpr Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);

// The count of "N more lines from FROM not logged" lines in the log, summed.
std::uint64_t unlogged(const std::string& log, const std::string& from) {
    const std::string tail = " " + from + " not logged";
    std::uint64_t lines = 0;
    for (const std::string& line : linesOf(log)) {
        const std::size_t more = line.find(" more line");
        const std::size_t said = line.find("]: ");
        if (more != std::string::npos && said != std::string::npos && line.size() > tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            lines += std::stoull(line.substr(said + 3, more - said - 3));
        }
    }
    return lines;
}

// One address floods the log with long lines: a bounded number of bytes is
// written, every line is counted, and another address still gets through.
TEST_F(LogBudget, HoldsAFloodFromOneAddressAndCountsEveryLine) {
    const serve::LogLimiter::Rate perKey = serve::LogLimiter::forGames(4);
    serve::LogLimiter limiter;
    const std::string flood = "stderr 203.0.113.7 port 1: " + std::string(4000, 'x');
    constexpr int kLines = 100000;
    for (int i = 0; i < kLines; ++i) {
        limiter.line("203.0.113.7", flood, kStart + std::chrono::microseconds(10 * i));
    }
    limiter.line("198.51.100.1", "start 198.51.100.1 port 2", kStart + std::chrono::seconds(1));
    limiter.flush(kStart + std::chrono::seconds(1));
    const std::string log = readAll(log_);
    const auto written = count(log, "]: stderr 203.0.113.7 port 1: xxx");
    // The burst and a second's worth, each line perhaps after a count; the
    // other address's line and the flush's count: some 70 KiB of the 400 MB
    // sent.
    const auto budget = static_cast<std::size_t>(perKey.burst + perKey.perSecond) + 1;
    EXPECT_LE(written, budget);
    EXPECT_LE(log.size(), (2 * budget + 2) * serve::kLogLineCap);
    EXPECT_EQ(written + unlogged(log, "203.0.113.7"), static_cast<std::uint64_t>(kLines));
    EXPECT_NE(log.find("]: start 198.51.100.1 port 2\n"), std::string::npos);
    for (const std::string& line : linesOf(log)) {
        EXPECT_LT(line.size(), serve::kLogLineCap);
    }

    // Five more at once, still out of budget; then quiet for a while: its
    // next line comes after the count of those missed, and nothing more is
    // owed.
    fs::resize_file(log_, 0);
    for (int i = 0; i < 5; ++i) {
        limiter.line("203.0.113.7", flood, kStart + std::chrono::seconds(1));
    }
    limiter.line("203.0.113.7", "end 203.0.113.7 port 1", kStart + std::chrono::seconds(60));
    limiter.flush(kStart + std::chrono::seconds(61));
    const std::string later = readAll(log_);
    const auto missed = unlogged(later, "203.0.113.7");
    EXPECT_GE(missed, 4U);
    EXPECT_EQ(count(later, "]: stderr 203.0.113.7 port 1: xxx") + missed, 5U);
    EXPECT_LT(later.find(" more lines from 203.0.113.7 not logged\n"),
              later.find("]: end 203.0.113.7 port 1\n"));
    EXPECT_EQ(linesOf(later).size(), 7 - missed);
}

// Many addresses, a line each: the whole log's budget holds them, the
// counts still add up, a flush writes a bounded number of lines, and the
// keys followed do not grow with the addresses.
TEST_F(LogBudget, HoldsAFloodFromManyAddresses) {
    const serve::LogLimiter::Rate overall = serve::LogLimiter::forGames(64);
    serve::LogLimiter limiter;
    constexpr int kAddresses = 20000;
    for (int i = 0; i < kAddresses; ++i) {
        const std::string key = "2001:db8:" + std::to_string(i) + "::/64";
        limiter.line(key, "refused " + key + ": full", kStart + std::chrono::microseconds(i));
        EXPECT_LE(limiter.keys(), serve::LogLimiter::kKeys);
    }
    const std::size_t written = count(readAll(log_), ": full\n");
    EXPECT_LE(written, static_cast<std::size_t>(overall.burst + overall.perSecond) + 1);
    fs::resize_file(log_, 0);
    limiter.flush(kStart + std::chrono::seconds(1));
    const std::string log = readAll(log_);
    std::uint64_t counted = unlogged(log, "other addresses");
    for (int i = 0; i < kAddresses; ++i) {
        counted += unlogged(log, "2001:db8:" + std::to_string(i) + "::/64");
    }
    EXPECT_EQ(written + counted, static_cast<std::uint64_t>(kAddresses));
    EXPECT_LE(linesOf(log).size(), serve::LogLimiter::kSummaries + 1);
    // Once all is written and the budgets are full again, nothing is kept.
    limiter.flush(kStart + std::chrono::hours(1));
    EXPECT_EQ(limiter.keys(), 0U);
}

}  // namespace
