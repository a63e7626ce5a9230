/*
 * Turns any bytes into one printable line: escape_for_log walks the text one UTF-8 sequence at a
 * time through utf8_sequence, copies each printable sequence whole, and writes escapes for invalid
 * bytes, line and tab breaks, backslashes and the code points that is_control_code_point flags.
 */
#include "log/log_escape.h"

#include <cstdio>

namespace Zorvan {
namespace {

void append_escape(std::string& out, const char* format, unsigned value) {
    // Room for any unsigned value the formats print ("\\u" and 8 digits), which the compiler
    // checks in optimised builds; the escapes written are shorter.
    char buf[16];
    std::snprintf(buf, sizeof(buf), format, value);
    out += buf;
}

}  // namespace

// The lead byte fixes the length and its payload bits, and the second byte's range rejects
// overlong, surrogate and too-large forms. Each continuation byte then adds six bits: for C3 A9,
// len is 2 and the start is 0x03, giving (0x03 << 6) | 0x29 = U+00E9.
size_t utf8_sequence(const std::string& text, size_t i, char32_t& code_point) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t len = 0;
    unsigned min_second = 0x80;
    unsigned max_second = 0xbf;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
        code_point = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        code_point = lead & 0x0fu;
        min_second = lead == 0xe0 ? 0xa0 : 0x80;  // shorter forms are overlong
        max_second = lead == 0xed ? 0x9f : 0xbf;  // U+D800 to U+DFFF are surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        code_point = lead & 0x07u;
        min_second = lead == 0xf0 ? 0x90 : 0x80;  // shorter forms are overlong
        max_second = lead == 0xf4 ? 0x8f : 0xbf;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The size is checked first so that the byte reads below stay inside the string; a sequence
    // cut short at the end returns 0.
    if (i + len > text.size() || byte(i + 1) < min_second || byte(i + 1) > max_second) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) {
            return 0;
        }
        code_point = (code_point << 6) | (byte(i + k) & 0x3fu);
    }
    return len;
}

bool is_control_code_point(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) ||
           code_point == 0x061c || code_point == 0x200e || code_point == 0x200f ||
           (code_point >= 0x202a && code_point <= 0x202e) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

std::string escape_for_log(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        char32_t code_point = 0;
        const size_t len = utf8_sequence(text, i, code_point);
        // An invalid lead is escaped on its own and the scan resumes at the next byte, so the
        // surrogate bytes ED A0 80 become \xed\xa0\x80.
        if (len == 0) {
            append_escape(out, "\\x%02x", byte);
            ++i;
            continue;
        }
        if (code_point == '\n') {
            out += "\\n";
        } else if (code_point == '\r') {
            out += "\\r";
        } else if (code_point == '\t') {
            out += "\\t";
        } else if (code_point == '\\') {
            out += "\\\\";
        } else if (code_point < 0x80 && is_control_code_point(code_point)) {
            append_escape(out, "\\x%02x", byte);
        } else if (is_control_code_point(code_point)) {
            append_escape(out, "\\u%04x", static_cast<unsigned>(code_point));
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

}  // namespace Zorvan
