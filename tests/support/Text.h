#ifndef TEXT_H
#define TEXT_H

#include <cstddef>
#include <string>

// Small helpers on the texts the tests compare.
namespace testing_support {

// The whole content of a file, or nothing when it cannot be read.
std::string readFile(const std::string& path);

std::string repeat(const std::string& text, int times);
// How often what stands in text.
std::size_t count(const std::string& text, const std::string& what);
bool endsWith(const std::string& text, const std::string& end);

}  // namespace testing_support

#endif  // TEXT_H
