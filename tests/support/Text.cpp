/*
 * Byte-wise helpers that load a file and build, count or match text.
 */
#include "Text.h"

#include <cstdio>

namespace testing_support {

std::string readFile(const std::string& path) {
    std::string content;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        // fread returns 0 at the end and on an error alike, so a failed read keeps what came
        // before.
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            content.append(buffer, got);
        }
        std::fclose(file);
    }
    return content;
}

std::string repeat(const std::string& text, int times) {
    std::string all;
    all.reserve(text.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Resuming one character on counts overlaps: "aa" stands twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

bool endsWith(const std::string& text, const std::string& end) {
    // The size test keeps the subtraction below from wrapping.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace testing_support
