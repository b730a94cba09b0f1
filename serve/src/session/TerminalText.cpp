#include "session/TerminalText.h"

namespace serve {
namespace {

void utf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEscape = 0x1B;
constexpr char32_t kBell = 0x07;
constexpr char32_t kCancel = 0x18;
constexpr char32_t kSubstitute = 0x1A;

// A control that a terminal carries out without ending the sequence it
// comes in; here it is left out, and the sequence goes on.
bool insideControl(char32_t code) { return code < 0x20 && code != kCancel && code != kSubstitute; }

}  // namespace

std::string TerminalText::pass(const char* bytes, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (more_ > 0) {
            if ((c & 0xC0) == 0x80) {
                code_ = (code_ << 6) | (c & 0x3F);
                if (--more_ == 0) {
                    const bool bad =
                        code_ < least_ || (code_ >= 0xD800 && code_ < 0xE000) || code_ > 0x10FFFF;
                    point(bad ? kReplacement : code_, out);
                }
                continue;
            }
            // Cut short: what came is no character, and this byte starts anew.
            more_ = 0;
            point(kReplacement, out);
        }
        if (c < 0x80) {
            point(c, out);
        } else if ((c & 0xE0) == 0xC0) {
            code_ = c & 0x1F;
            more_ = 1;
            least_ = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            code_ = c & 0x0F;
            more_ = 2;
            least_ = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            code_ = c & 0x07;
            more_ = 3;
            least_ = 0x10000;
        } else {
            point(kReplacement, out);  // a raw C1 byte among them: no UTF-8
        }
    }
    return out;
}

// ECMA-48's shapes, as terminals read them: ESC and one final byte, maybe
// after intermediates; a control sequence (ESC [ or CSI) up to its final
// byte; a string (OSC, DCS, SOS, PM, APC, by ESC or C1) up to ST or BEL.
// CAN and SUB cancel any of them.
void TerminalText::point(char32_t code, std::string& out) {
    switch (state_) {
        case State::text:
            if (code == kEscape) {
                state_ = State::escape;
            } else if (code == 0x9B) {
                state_ = State::sequence;
            } else if (code == 0x90 || code == 0x98 || code == 0x9D || code == 0x9E ||
                       code == 0x9F) {
                state_ = State::string;
            } else if (code == '\t' || code == '\n' || code == '\r') {
                out += static_cast<char>(code);
            } else if (code >= 0x20 && (code < 0x7F || code >= 0xA0)) {
                utf8(code, out);
            }
            return;
        case State::escape:
            if (code == '[') {
                state_ = State::sequence;
            } else if (code == ']' || code == 'P' || code == 'X' || code == '^' || code == '_') {
                state_ = State::string;
            } else if (code >= 0x20 && code < 0x30) {
                state_ = State::escapeMore;
            } else if (code != kEscape && !insideControl(code)) {
                state_ = State::text;
            }
            return;
        case State::escapeMore:
            if (code == kEscape) {
                state_ = State::escape;
            } else if (!(code >= 0x20 && code < 0x30) && !insideControl(code)) {
                state_ = State::text;
            }
            return;
        case State::sequence:
            if (code == kEscape) {
                state_ = State::escape;
            } else if (!(code >= 0x20 && code < 0x40) && !insideControl(code)) {
                state_ = State::text;
            }
            return;
        case State::string:
            if (code == kBell || code == 0x9C || code == kCancel || code == kSubstitute) {
                state_ = State::text;
            } else if (code == kEscape) {
                state_ = State::stringEscape;
            }
            return;
        case State::stringEscape:
            if (code == '\\') {
                state_ = State::text;
            } else {
                // An escape of its own, which ends the string.
                state_ = State::escape;
                point(code, out);
            }
            return;
    }
}

}  // namespace serve
