// What a recording keeps of the game's bytes: the text a terminal shows,
// and none of what would work one.
#pragma once

#include <cstddef>
#include <string>

namespace serve {

// A terminal's text out of a stream of bytes, read by read: printable text
// (valid UTF-8, with U+FFFD for what is not), tabs, returns and line ends.
// Every escape sequence (CSI, OSC, DCS and the other strings, the short
// ones), its C1 forms, and every other control character are left out, even
// when a read ends inside one. The game itself writes plain ASCII and line
// ends, which pass as they are.
class TerminalText {
public:
    // What of bytes a terminal may be shown, in UTF-8.
    std::string pass(const char* bytes, std::size_t size);

private:
    void point(char32_t code, std::string& out);

    enum class State { text, escape, escapeMore, sequence, string, stringEscape };
    State state_ = State::text;
    char32_t code_ = 0;   // the code point being read
    int more_ = 0;        // its bytes still to come
    char32_t least_ = 0;  // the least it may be, to be no overlong form
};

}  // namespace serve
