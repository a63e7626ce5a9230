/*
 * Turns text into forms that are safe to print, for terminal lines and for JSON, and builds
 * one-line JSON objects from typed fields. It also encodes bytes as base64 and formats millisecond
 * counts as seconds. JsonObject stores each value already converted to JSON text and escapes only
 * the keys when line() joins the fields.
 */
#include "output_text.h"

#include <cstdio>

#include "log/log_escape.h"

namespace zorvan_shm {
namespace {

std::string hex_escape(const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), format, value);
    return buf;
}

}  // namespace

std::string printable(const std::string& text) {
    return Zorvan::escape_for_log(text);
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t code_point = 0;
        // A length of 0 means no valid UTF-8 sequence starts at i, so one U+FFFD is written and
        // the scan moves on by a single byte.
        const size_t len = Zorvan::utf8_sequence(text, i, code_point);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (len > 1) {
            // C1 and bidirectional controls are escaped too: the same string for a JSON reader,
            // and a line that shows as it is on a terminal.
            if (Zorvan::is_control_code_point(code_point)) {
                out += hex_escape("\\u%04x", static_cast<unsigned>(code_point));
            } else {
                out.append(text, i, len);
            }
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += hex_escape("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
        i += len;
    }
    return out + "\"";
}

JsonObject& JsonObject::add(const std::string& key, const std::string& value) {
    fields_.emplace_back(key, json_string(value));
    return *this;
}

JsonObject& JsonObject::add(const std::string& key, std::uint64_t value) {
    fields_.emplace_back(key, std::to_string(value));
    return *this;
}

JsonObject& JsonObject::add(const std::string& key, bool value) {
    fields_.emplace_back(key, value ? "true" : "false");
    return *this;
}

// A comma is added only once out holds more than "{". For example, add("a",1).add("b",true) gives
// {"a":1,"b":true} and a newline.
std::string JsonObject::line() const {
    std::string out = "{";
    for (const auto& [key, value] : fields_) {
        if (out.size() > 1) {
            out += ',';
        }
        out += json_string(key) + ":" + value;
    }
    return out + "}\n";
}

std::string base64(const void* data, size_t len) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    // Room for every group of four, padding included: 5 bytes reserve (7)/3*4 = 8.
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += kDigits[(group >> 6) & 63];
        out += kDigits[group & 63];
    }
    // With one byte left, the output gets two digits and "==": "M" (0x4d) gives group 0x4d0000,
    // digits 19 and 16, so "TQ==". With two bytes left, it gets three digits and "=".
    if (i < len) {
        const bool two = i + 1 < len;
        const unsigned group = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += two ? kDigits[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// For 1500 the result is "1" and ".500", trimmed to "1.5". For 250 it is "0.25", and for 10000 it
// is "10". Trimming stops at a nonzero digit because fraction is nonzero.
std::string seconds_text(std::uint64_t ms) {
    std::string text = std::to_string(ms / 1000);
    const std::uint64_t fraction = ms % 1000;
    if (fraction != 0) {
        char digits[8];
        std::snprintf(digits, sizeof(digits), ".%03u", static_cast<unsigned>(fraction));
        std::string decimals = digits;
        while (decimals.back() == '0') {
            decimals.pop_back();
        }
        text += decimals;
    }
    return text;
}

}  // namespace zorvan_shm
