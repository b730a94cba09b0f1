// The page that browsers play on: its files read once at start, served
// from memory, and looked up by their exact paths, never on the disk.
//
// Each file is there as it is and, where the page's build compressed it
// ahead of time (name.gz, name.br beside it, no older than it), compressed
// too. Each has a validator, the start of its SHA-256; and each but
// index.html has a second name that carries it, name.DIGEST.ext, which
// index.html is made to use: a file under such a name never changes, and
// browsers may keep it for a year.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ops/Options.h"

namespace serve {

class Page {
public:
    struct File {
        std::string bytes;
        std::string type;
        std::string gzip;    // empty: none
        std::string brotli;  // empty: none
        std::string digest;  // hex, of bytes
    };
    struct Found {
        const File* file = nullptr;
        bool named = false;  // asked for by the name that carries its digest
    };
    // One of a file's forms, chosen by a request's Accept-Encoding.
    struct Form {
        const std::string* bytes;
        const char* encoding;  // nullptr: as it is
        std::string etag;
    };

    // Reads the page from --page; on a problem, says it in problem.
    Page(const Settings& settings, std::string& problem);

    // The page's file at an exact request path, or none.
    Found find(const std::string& path) const;

    // The form of a file to send for an Accept-Encoding header's value.
    static Form formFor(const File& file, std::string_view acceptEncoding);
    // Whether an If-None-Match header's value names the etag.
    static bool matches(std::string_view ifNoneMatch, const std::string& etag);

private:
    std::map<std::string, std::shared_ptr<const File>> files_;
    std::map<std::string, std::shared_ptr<const File>> named_;
};

}  // namespace serve
