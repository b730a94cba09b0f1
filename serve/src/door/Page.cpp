#include "door/Page.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace serve {
namespace {

// Enough of the digest to tell two files apart, and to name one.
constexpr std::size_t kDigestDigits = 16;

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string digestOf(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size && hex.size() < kDigestDigits; ++i) {
        hex += kHex[digest.at(i) >> 4U];
        hex += kHex[digest.at(i) & 15U];
    }
    return hex;
}

// A compressed copy the page's build left beside a file, if it is no older
// than the file: one older is from before an edit, and is never sent.
std::string copyBeside(const std::filesystem::path& path, const char* suffix) {
    std::error_code error;
    const std::filesystem::path copy = path.string() + suffix;
    if (std::filesystem::is_symlink(copy, error) ||
        !std::filesystem::is_regular_file(copy, error)) {
        return {};
    }
    // Some tools give the copy its file's time to the second only.
    const auto made = std::filesystem::last_write_time(copy, error) + std::chrono::seconds(1);
    if (error || made <= std::filesystem::last_write_time(path, error) || error) {
        return {};
    }
    return contentOf(copy);
}

// The name that carries the digest: /vendor/xterm.js, /vendor/xterm.DIGEST.js.
std::string namedPath(const std::string& path, const std::string& digest) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < slash || dot == slash + 1) {
        return path + "." + digest;
    }
    return path.substr(0, dot) + "." + digest + path.substr(dot);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Each comma-separated item of a header's value, trimmed.
template <class Each>
void forEachItem(std::string_view value, Each each) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (each(trimmed(value.substr(0, comma)))) {
            return;
        }
        if (comma == std::string_view::npos) {
            return;
        }
        value.remove_prefix(comma + 1);
    }
}

bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether Accept-Encoding takes a coding: named, or by "*", with a weight
// above 0.
bool takes(std::string_view acceptEncoding, std::string_view coding) {
    int named = -1;
    int any = -1;
    forEachItem(acceptEncoding, [&](std::string_view item) {
        const std::size_t semicolon = item.find(';');
        const std::string_view name = trimmed(item.substr(0, semicolon));
        bool taken = true;
        if (semicolon != std::string_view::npos) {
            std::string_view weight = trimmed(item.substr(semicolon + 1));
            if (weight.size() >= 2 && (weight[0] == 'q' || weight[0] == 'Q') && weight[1] == '=') {
                weight.remove_prefix(2);
                // q=0, q=0., q=0.000: refused; anything else is a weight.
                taken = weight.find_first_not_of("0.") != std::string_view::npos;
            }
        }
        if (sameWord(name, coding)) {
            named = taken ? 1 : 0;
        } else if (name == "*") {
            any = taken ? 1 : 0;
        }
        return false;
    });
    return named == 1 || (named == -1 && any == 1);
}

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
    std::map<std::string, std::shared_ptr<File>> read;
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
        auto file = std::make_shared<File>();
        file->bytes = contentOf(entry->path());
        file->type = typeOf(entry->path());
        file->gzip = copyBeside(entry->path(), ".gz");
        file->brotli = copyBeside(entry->path(), ".br");
        read["/" + fs::relative(entry->path(), root).generic_string()] = file;
    }
    const auto index = read.find("/index.html");
    if (index == read.end() || read.find("/vendor/xterm.js") == read.end()) {
        problem = "the page in " + root.string() +
                  " is not complete (no vendor/xterm.js): npm ci --prefix " + root.string() +
                  " && npm run --prefix " + root.string() +
                  " build, as the folder's owner (an image builds it itself)";
        return;
    }
    auto page = std::make_shared<File>(*index->second);
    // What the server changes in index.html, its compressed copies lack.
    page->gzip.clear();
    page->brotli.clear();
    std::string& html = page->bytes;
    // Every other file by the name that carries its digest: index.html
    // names them in quotes, as "hexbrawl.js" and "vendor/xterm.js".
    for (auto& [path, file] : read) {
        if (path == "/index.html") {
            continue;
        }
        file->digest = digestOf(file->bytes);
        const std::string named = namedPath(path, file->digest);
        named_[named] = file;
        const std::string quoted = "\"" + path.substr(1) + "\"";
        for (std::size_t at = html.find(quoted); at != std::string::npos;
             at = html.find(quoted, at + named.size() + 1)) {
            html.replace(at, quoted.size(), "\"" + named.substr(1) + "\"");
        }
    }
    // The page tells its players the terminal way in, when there is one:
    // at the host they reached the page by, unless the host named another.
    if (const Told told = toldAddress(settings); told.terminalPort != 0) {
        const auto fill = [&html](const std::string& name, const std::string& value) {
            const std::string blank = R"(<meta name=")" + name + R"(" content="">)";
            if (const std::size_t at = html.find(blank); at != std::string::npos) {
                html.replace(at, blank.size(),
                             R"(<meta name=")" + name + R"(" content=")" + value + R"(">)");
            }
        };
        fill("hexbrawl-terminal-port", std::to_string(told.terminalPort));
        fill("hexbrawl-terminal-host", told.terminalHost);
        const std::string plain = R"(<meta name="hexbrawl-terminal-tls" content="">)";
        if (const std::size_t at = html.find(plain); at != std::string::npos && settings.tlsTcp) {
            html.replace(at, plain.size(), R"(<meta name="hexbrawl-terminal-tls" content="1">)");
        }
    }
    page->digest = digestOf(html);
    index->second = page;
    read["/"] = page;
    files_.insert(read.begin(), read.end());
}

Page::Found Page::find(const std::string& path) const {
    if (const auto found = files_.find(path); found != files_.end()) {
        return {found->second.get(), false};
    }
    if (const auto found = named_.find(path); found != named_.end()) {
        return {found->second.get(), true};
    }
    return {};
}

Page::Form Page::formFor(const File& file, std::string_view acceptEncoding) {
    if (!file.brotli.empty() && takes(acceptEncoding, "br")) {
        return {&file.brotli, "br", "\"" + file.digest + ".br\""};
    }
    if (!file.gzip.empty() && takes(acceptEncoding, "gzip")) {
        return {&file.gzip, "gzip", "\"" + file.digest + ".gz\""};
    }
    return {&file.bytes, nullptr, "\"" + file.digest + "\""};
}

bool Page::matches(std::string_view ifNoneMatch, const std::string& etag) {
    bool found = false;
    forEachItem(ifNoneMatch, [&](std::string_view item) {
        if (item.size() > 2 && item.substr(0, 2) == "W/") {
            item.remove_prefix(2);  // compared weakly, as If-None-Match is
        }
        found = item == "*" || item == etag;
        return found;
    });
    return found;
}

}  // namespace serve
