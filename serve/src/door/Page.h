// The page that browsers play on: its files read once at start, served
// from memory, and looked up by their exact paths, never on the disk.
#pragma once

#include <map>
#include <string>

#include "ops/Options.h"

namespace serve {

class Page {
public:
    struct File {
        std::string bytes;
        std::string type;
    };

    // Reads the page from --page; on a problem, says it in problem.
    Page(const Settings& settings, std::string& problem);

    // The page's file at an exact request path, or nullptr.
    const File* find(const std::string& path) const;

private:
    std::map<std::string, File> files_;
};

}  // namespace serve
