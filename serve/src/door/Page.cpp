#include "door/Page.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace serve {
namespace {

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

}  // namespace

Page::Page(const Settings& settings, std::string& problem) {
    namespace fs = std::filesystem;
    const fs::path root = settings.page;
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
    // The page tells its players the terminal way in, when there is one:
    // at the host they reached the page by, unless the host named another.
    if (const Told told = toldAddress(settings); told.terminalPort != 0) {
        std::string& page = index->second.bytes;
        const auto fill = [&page](const std::string& name, const std::string& value) {
            const std::string blank = R"(<meta name=")" + name + R"(" content="">)";
            if (const std::size_t at = page.find(blank); at != std::string::npos) {
                page.replace(at, blank.size(),
                             R"(<meta name=")" + name + R"(" content=")" + value + R"(">)");
            }
        };
        fill("hexbrawl-terminal-port", std::to_string(told.terminalPort));
        fill("hexbrawl-terminal-host", told.terminalHost);
        const std::string plain = R"(<meta name="hexbrawl-terminal-tls" content="">)";
        if (const std::size_t at = page.find(plain); at != std::string::npos && settings.tlsTcp) {
            page.replace(at, plain.size(), R"(<meta name="hexbrawl-terminal-tls" content="1">)");
        }
    }
    files_["/"] = index->second;
}

const Page::File* Page::find(const std::string& path) const {
    const auto found = files_.find(path);
    return found == files_.end() ? nullptr : &found->second;
}

}  // namespace serve
