#include "output_text.h"

#include <cstdio>

#include "log/log_escape.h"

namespace zorvan_shm {
namespace {

// The length of the valid UTF-8 sequence that starts at text[i], or 0 when none does (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF or a cut sequence).
size_t utf8_sequence(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t len = 0;
    unsigned min_second = 0x80;
    unsigned max_second = 0xbf;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        min_second = lead == 0xe0 ? 0xa0 : 0x80;
        max_second = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        min_second = lead == 0xf0 ? 0x90 : 0x80;
        max_second = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (i + len > text.size()) {
        return 0;
    }
    if (byte(i + 1) < min_second || byte(i + 1) > max_second) {
        return 0;
    }
    for (size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) {
            return 0;
        }
    }
    return len;
}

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
        const size_t len = utf8_sequence(text, i);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (len > 1) {
            out.append(text, i, len);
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
