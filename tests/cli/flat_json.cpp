#include "flat_json.h"

#include <cctype>
#include <cstdint>

namespace zorvan_cli_test {
namespace {

class Reader {
  public:
    explicit Reader(const std::string& text) : text_(text) {}

    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool at_end() const { return pos_ == text_.size(); }

    std::optional<std::string> string() {
        if (!take('"')) {
            return std::nullopt;
        }
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;  // control characters must be escaped
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) {
                return std::nullopt;
            }
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    const auto code = hex4();
                    if (!code || (*code >= 0xd800 && *code <= 0xdfff)) {
                        return std::nullopt;  // the tool never needs surrogate pairs
                    }
                    append_utf8(out, *code);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<JsonValue> value() {
        if (pos_ < text_.size() && text_[pos_] == '"') {
            const auto s = string();
            return s ? std::optional<JsonValue>(JsonValue{*s, true}) : std::nullopt;
        }
        for (const char* word : {"true", "false"}) {
            const std::string w = word;
            if (text_.compare(pos_, w.size(), w) == 0) {
                pos_ += w.size();
                return JsonValue{w, false};
            }
        }
        const size_t start = pos_;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
        if (pos_ == start || (text_[start] == '0' && pos_ - start > 1)) {
            return std::nullopt;
        }
        return JsonValue{text_.substr(start, pos_ - start), false};
    }

  private:
    std::optional<unsigned> hex4() {
        if (pos_ + 4 > text_.size()) {
            return std::nullopt;
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            code <<= 4;
            if (h >= '0' && h <= '9') {
                code |= static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                code |= static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                code |= static_cast<unsigned>(h - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return code;
    }

    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    const std::string& text_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<std::map<std::string, JsonValue>> parse_flat_json(const std::string& line) {
    if (line.empty() || line.back() != '\n') {
        return std::nullopt;
    }
    const std::string body = line.substr(0, line.size() - 1);
    Reader in(body);
    std::map<std::string, JsonValue> fields;
    if (!in.take('{')) {
        return std::nullopt;
    }
    if (!in.take('}')) {
        do {
            const auto key = in.string();
            if (!key || !in.take(':')) {
                return std::nullopt;
            }
            const auto value = in.value();
            if (!value || !fields.emplace(*key, *value).second) {
                return std::nullopt;
            }
        } while (in.take(','));
        if (!in.take('}')) {
            return std::nullopt;
        }
    }
    return in.at_end() ? std::optional(fields) : std::nullopt;
}

}  // namespace zorvan_cli_test
