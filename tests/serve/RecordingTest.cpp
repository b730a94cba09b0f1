// Recordings of sessions: a folder held under its total as its files grow,
// and files that replay what the player saw, and nothing that could work an
// admin's terminal.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ops/Log.h"
#include "session/Recording.h"

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// An asciicast event as a player reads it back: its kind, and its text
// decoded from JSON into code points.
struct Event {
    char kind;
    std::u32string text;
};

// The JSON string at text[at] (its opening quote), decoded; false when it is
// not valid JSON.
bool decodeString(const std::string& text, std::size_t& at, std::u32string& into) {
    if (at >= text.size() || text[at] != '"') {
        return false;
    }
    for (++at; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            ++at;
            return true;
        }
        if (c < 0x20) {
            return false;
        }
        if (c == '\\') {
            if (at + 1 >= text.size()) {
                return false;
            }
            const char escape = text[at + 1];
            at += 2;
            const std::map<char, char32_t> simple = {{'"', U'"'},  {'\\', U'\\'}, {'/', U'/'},
                                                     {'b', U'\b'}, {'f', U'\f'},  {'n', U'\n'},
                                                     {'r', U'\r'}, {'t', U'\t'}};
            if (simple.count(escape) != 0) {
                into += simple.at(escape);
                continue;
            }
            if (escape != 'u' || at + 4 > text.size()) {
                return false;
            }
            char32_t unit = static_cast<char32_t>(std::stoul(text.substr(at, 4), nullptr, 16));
            at += 4;
            if (unit >= 0xD800 && unit < 0xDC00 && text.compare(at, 2, "\\u") == 0) {
                const auto low =
                    static_cast<char32_t>(std::stoul(text.substr(at + 2, 4), nullptr, 16));
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                at += 6;
            }
            into += unit;
            continue;
        }
        // Raw UTF-8, which must be valid.
        int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (more < 0 || at + static_cast<std::size_t>(more) >= text.size()) {
            return false;
        }
        auto point = static_cast<char32_t>(more == 0 ? c : c & (0x3F >> more));
        for (int i = 1; i <= more; ++i) {
            const auto next = static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        into += point;
        at += static_cast<std::size_t>(more) + 1;
    }
    return false;
}

// Every event of a recording, in order; a failure for any line that is not
// one.
std::vector<Event> eventsOf(const fs::path& path) {
    std::vector<Event> events;
    std::istringstream lines(readAll(path));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("{\"version\": 2, \"width\": 80, \"height\": 24, ", 0), 0U) << line;
    while (std::getline(lines, line)) {
        const std::size_t kind = line.find(", \"");
        std::size_t text = kind + 7;
        Event event{};
        const bool good = line.front() == '[' && kind != std::string::npos &&
                          line.compare(kind + 4, 3, "\", ") == 0 &&
                          decodeString(line, text, event.text) && text + 1 == line.size() &&
                          line.back() == ']';
        EXPECT_TRUE(good) << line;
        if (good) {
            event.kind = line[kind + 3];
            events.push_back(event);
        }
    }
    return events;
}

std::u32string shown(const std::vector<Event>& events, char kind = 'o') {
    std::u32string text;
    for (const Event& event : events) {
        if (event.kind == kind) {
            text += event.text;
        }
    }
    return text;
}

std::u32string points(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

class RecordingFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "hexbrawl-recordings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // What the folder logs, kept apart from the test's output.
        ASSERT_EQ(serve::openLog((dir_ / ".log").string()), "");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The recordings there now, by name, with their sizes.
    std::map<std::string, std::uintmax_t> files() const { return files(dir_); }
    static std::map<std::string, std::uintmax_t> files(const fs::path& dir) {
        std::map<std::string, std::uintmax_t> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".cast") {
                found[entry.path().filename().string()] = entry.file_size();
            }
        }
        return found;
    }
    std::uintmax_t total() const {
        std::uintmax_t sum = 0;
        for (const auto& [name, size] : files()) {
            sum += size;
        }
        return sum;
    }
    // A new recording, and the name of its file.
    std::unique_ptr<serve::Recording> record(const std::shared_ptr<serve::Recordings>& folder,
                                             std::string& name) {
        const auto before = files();
        auto made = std::make_unique<serve::Recording>(folder, "192.0.2.1 port 4000");
        for (const auto& [file, size] : files()) {
            if (before.count(file) == 0) {
                name = file;
            }
        }
        return made;
    }
    void old(const std::string& name, std::size_t size, int hoursAgo) {
        std::ofstream(dir_ / name) << std::string(size, 'x');
        fs::last_write_time(dir_ / name,
                            fs::file_time_type::clock::now() - std::chrono::hours(hoursAgo));
    }
    std::string log() const { return readAll(dir_ / ".log"); }

    fs::path dir_;
};

using RecordingsFolder = RecordingFolder;

// --record's folder is made where it is missing, inside a parent the server
// may write (a volume anyone may write, as Kubernetes' emptyDir is, or one
// whose group is set on everything made in it, as fsGroup's is), private
// whatever the umask. Only a folder of the server's own that no one else
// may write is ever taken, and never through a link.
TEST_F(RecordingsFolder, IsMadeWhereMissingAndRefusedWhereUnsafe) {
    const auto folder = [&](const std::string& name, fs::perms mode) {
        fs::create_directory(dir_ / name);
        fs::permissions(dir_ / name, mode);
        return dir_ / name;
    };
    const fs::perms anyone = fs::perms::all;
    const fs::path own = folder("own", fs::perms::owner_all);
    const fs::path volume = folder("volume", anyone);
    const fs::path grouped = folder("grouped", anyone | fs::perms::set_gid);
    const fs::path shared = folder("shared", fs::perms::owner_all | fs::perms::group_all);
    fs::create_directory_symlink(own, dir_ / "link");
    std::ofstream(dir_ / "file") << "not a folder\n";
    struct Case {
        const char* what;
        fs::path path;
        const char* refused;  // a word of why, or nullptr when it is taken
    };
    std::vector<Case> cases = {
        {"missing, in a volume anyone may write", volume / "recordings", nullptr},
        {"missing, in a volume of fsGroup's", grouped / "recordings", nullptr},
        {"missing, named with a slash at its end", dir_ / "made/", nullptr},
        {"its own, 0700, already there", own, nullptr},
        {"a link to its own", dir_ / "link", "it is a symbolic link"},
        {"the volume itself", volume, "writable by no one else"},
        {"one its group may write", shared, "writable by no one else"},
        {"a file", dir_ / "file", "Not a directory"},
        {"missing, and its parent too", dir_ / "none" / "recordings", "No such file or directory"},
    };
    if (geteuid() == 0) {
        const fs::path theirs = folder("theirs", fs::perms::owner_all);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        cases.push_back({"someone else's", theirs, "this server's own"});
    }
    const mode_t umasked = umask(0277);  // a umask that would leave it unwritable
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        serve::Recordings recordings;
        const std::string problem = recordings.open(each.path.string(), 1 << 20);
        if (each.refused != nullptr) {
            EXPECT_NE(problem.find(each.refused), std::string::npos) << problem;
            EXPECT_NE(problem.find(each.path.string()), std::string::npos) << problem;
            EXPECT_FALSE(recordings.on());
            continue;
        }
        ASSERT_EQ(problem, "");
        struct stat about {};
        ASSERT_EQ(lstat(each.path.c_str(), &about), 0);
        EXPECT_TRUE(S_ISDIR(about.st_mode));
        EXPECT_EQ(about.st_mode & 07777, 0700U);
        EXPECT_EQ(about.st_uid, geteuid());
        std::string name;
        const int file = recordings.create(name);
        EXPECT_GE(file, 0) << log();
        close(file);
        EXPECT_TRUE(fs::is_regular_file(each.path / name));
    }
    umask(umasked);
    EXPECT_EQ(files(own).size(), 1U) << "only the recording made by its own name";
}

// Two servers on one folder would count, and remove, each other's files:
// the second is refused for as long as the first holds it.
TEST_F(RecordingsFolder, IsOneServersAtATime) {
    auto first = std::make_unique<serve::Recordings>();
    ASSERT_EQ(first->open(dir_.string(), 1 << 20), "");
    serve::Recordings second;
    EXPECT_EQ(second.open(dir_.string() + "/", 1 << 20),
              "the recordings' folder " + dir_.string() +
                  "/ is another running server's (it holds .hexbrawl-serve.lock there): give each "
                  "server a folder of its own (--record)");
    EXPECT_FALSE(second.on());
    first.reset();
    serve::Recordings after;
    EXPECT_EQ(after.open(dir_.string(), 1 << 20), "") << "let go once the first has stopped";
    EXPECT_TRUE(files().empty()) << "the lock is no recording";
}

// A full disk (here a file size limit, as the kernel enforces it) cuts a
// recording short: the session goes on, and the host sees it counted.
TEST_F(RecordingsFolder, CountsTheRecordingsAWriteFailed) {
    const auto folder = std::make_shared<serve::Recordings>();
    ASSERT_EQ(folder->open(dir_.string(), 1 << 20), "");
    std::string name;
    auto recording = record(folder, name);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(folder->failures(), 0U);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto ignored = signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = fs::file_size(dir_ / name) + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string text(1000, 'a');
    recording->output(text.data(), text.size());
    recording->output(text.data(), text.size());  // stopped already: no second count
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    signal(SIGXFSZ, ignored);
    EXPECT_EQ(folder->failures(), 1U);
    EXPECT_NE(log().find("recordings: " + name + " stops there: "), std::string::npos) << log();
}

using RecordingsTotal = RecordingFolder;

const std::string kLine = "The Arch-Mage casts a spell of his own, and you feel it.\n";

// Two sessions being recorded fill the folder: the finished recordings go,
// the oldest first, and when none is left each that would pass the total
// stops there, a whole recording still. Never is the file of a session
// still going taken away, and never is the total passed.
TEST_F(RecordingsTotal, LetsFinishedFilesGoOldestFirstAndNeverOneBeingMade) {
    old("oldest.cast", 3000, 3);
    old("older.cast", 3000, 2);
    constexpr std::uint64_t kCap = 10000;
    const auto folder = std::make_shared<serve::Recordings>();
    ASSERT_EQ(folder->open(dir_.string(), kCap), "");
    EXPECT_EQ(files().size(), 2U);
    std::string first;
    std::string second;
    const auto one = record(folder, first);
    const auto two = record(folder, second);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    bool olderOutlivedOldest = false;
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE("after " + std::to_string(i + 1) + " lines");
        (i % 2 == 0 ? one : two)->output(kLine.data(), kLine.size());
        const auto now = files();
        EXPECT_LE(total(), kCap);
        ASSERT_EQ(now.count(first) + now.count(second), 2U) << "one went while being made";
        olderOutlivedOldest =
            olderOutlivedOldest || (now.count("older.cast") == 1 && now.count("oldest.cast") == 0);
        EXPECT_FALSE(now.count("older.cast") == 0 && now.count("oldest.cast") == 1);
    }
    EXPECT_TRUE(olderOutlivedOldest);
    EXPECT_EQ(files().count("older.cast"), 0U);
    EXPECT_GT(total(), kCap - 2 * (kLine.size() + 40)) << "the folder is used to its total";
    // Both stopped whole, between two events, and said so.
    EXPECT_EQ(files().size(), 2U);
    for (const std::string& name : {first, second}) {
        EXPECT_FALSE(eventsOf(dir_ / name).empty()) << name;
        EXPECT_NE(log().find("recordings: " + name + " stops"), std::string::npos) << log();
    }
    EXPECT_NE(log().find("recordings: removed oldest.cast, the oldest, to keep "),
              std::string::npos);
}

// A recording that alone outgrows the folder stops at its total; the ones
// after it are not charged for its bytes, nor taken away as they grow.
TEST_F(RecordingsTotal, ChargesNoBytesOfARemovedFileAndKeepsLaterOnes) {
    constexpr std::uint64_t kCap = 6000;
    const auto folder = std::make_shared<serve::Recordings>();
    ASSERT_EQ(folder->open(dir_.string(), kCap), "");
    std::string big;
    {
        const auto session = record(folder, big);
        for (int i = 0; i < 300; ++i) {
            session->output(kLine.data(), kLine.size());
            ASSERT_TRUE(fs::exists(dir_ / big)) << "after " << i + 1 << " lines";
            EXPECT_LE(total(), kCap);
        }
    }
    std::vector<std::string> later;
    for (int game = 0; game < 6; ++game) {
        std::string name;
        const auto session = record(folder, name);
        for (int i = 0; i < 20; ++i) {
            session->output(kLine.data(), kLine.size());
            ASSERT_TRUE(fs::exists(dir_ / name)) << "game " << game << ", line " << i + 1;
            EXPECT_LE(total(), kCap);
        }
        later.push_back(name);
        // All twenty lines are in it.
        EXPECT_EQ(shown(eventsOf(dir_ / name)).size(), 20 * (kLine.size() + 1));
    }
    // About 1.8 KB a game: the last three fit under 6000 bytes, and stay.
    const auto left = files();
    for (std::size_t game = later.size() - 3; game < later.size(); ++game) {
        EXPECT_EQ(left.count(later[game]), 1U) << "game " << game;
    }
    EXPECT_EQ(left.count(big), 0U);
}

using RecordedText = RecordingFolder;

// What the game writes, as asciinema shows it again: text and line ends
// exactly, escape sequences and control bytes of every kind left out, even
// when a read splits them.
TEST_F(RecordedText, KeepsTextAndLeavesOutWhatWouldWorkATerminal) {
    const struct {
        const char* why;
        std::vector<std::string> writes;
        std::u32string seen;
    } cases[] = {
        {"the game's text",
         {"Welcome to Hexbrawl!\nChoose your action: "},
         U"Welcome to Hexbrawl!\r\nChoose your action: "},
        {"a tab, a return, quotes", {"a\tb\r\"c\"\\"}, U"a\tb\r\"c\"\\"},
        {"a title, ended by BEL", {"a\x1b]0;owned\x07z"}, U"az"},
        {"the clipboard, ended by ST", {"a\x1b]52;c;ZWNobyBoaQ==\x1b\\z"}, U"az"},
        {"a device control string", {"a\x1bP+q544e\x1b\\z"}, U"az"},
        {"colours", {"\x1b[1;31mred\x1b[0m"}, U"red"},
        {"a private mode", {"\x1b[?1049hz"}, U"z"},
        {"a reset",
         {"a\x1b"
          "cz"},
         U"az"},
        {"a character set", {"a\x1b(Bz"}, U"az"},
        {"a sequence cancelled", {"a\x1b[31\x18z"}, U"az"},
        {"split across reads", {"a\x1b", "]0;own", "ed\x07z\x1b[", "31mb"}, U"azb"},
        // No UTF-8, as a terminal would show them.
        {"raw C1 bytes",
         {"a\x9b"
          "31mz\x9d!"},
         U"a\uFFFD"
         "31mz\uFFFD!"},
        {"C1 code points",
         {"a\xc2\x9b"
          "31mz\xc2\x9d"
          "0;t\xc2\x9c!\xc2\x85"},
         U"az!"},
        {"C0 and DEL", {std::string("a\x00\x07\x08\x0b\x0c\x7fz", 8)}, U"az"},
        {"UTF-8 kept",
         {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x90\x89"},
         U"caf\u00e9 \u2713 \U0001F409"},
        {"UTF-8 split across reads", {"caf\xc3", "\xa9"}, U"caf\u00e9"},
        {"bytes that are no UTF-8",
         {"a\xff\xc3z\xed\xa0\x80\xc0\xafz"},  // a stray, a short one, a surrogate, an overlong /
         U"a\uFFFD\uFFFDz\uFFFD\uFFFDz"},
    };
    const auto folder = std::make_shared<serve::Recordings>();
    ASSERT_EQ(folder->open(dir_.string(), 1 << 20), "");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        std::string name;
        {
            const auto session = record(folder, name);
            for (const std::string& bytes : row.writes) {
                session->output(bytes.data(), bytes.size());
            }
        }
        const std::u32string seen = shown(eventsOf(dir_ / name));
        EXPECT_EQ(seen, row.seen);
        for (const char32_t point : seen) {
            EXPECT_FALSE((point < 0x20 && point != '\t' && point != '\r' && point != '\n') ||
                         (point >= 0x7f && point < 0xa0))
                << static_cast<unsigned>(point);
        }
    }
}

// What the player typed shows on replay, echoed as a terminal echoes it, and
// under the same rules; the keys themselves are kept as typed.
TEST_F(RecordedText, EchoesWhatThePlayerTyped) {
    const auto folder = std::make_shared<serve::Recordings>();
    ASSERT_EQ(folder->open(dir_.string(), 1 << 20), "");
    std::string name;
    {
        const auto session = record(folder, name);
        const std::string prompt = "Choose your action: ";
        session->output(prompt.data(), prompt.size());
        for (const std::string typed : {"4", "2\n", "\x1b]0;owned\x07\r\n"}) {
            session->input(typed.data(), typed.size());
        }
        const std::string answer = "Spell 42 is not yours.\n";
        session->output(answer.data(), answer.size());
    }
    const auto events = eventsOf(dir_ / name);
    EXPECT_EQ(shown(events), U"Choose your action: 42\r\n\r\r\nSpell 42 is not yours.\r\n");
    EXPECT_EQ(shown(events, 'i'), points("42\n\x1b]0;owned\x07\r\n"));
}

}  // namespace
