#include "json_reader.h"

#include <cstdint>
#include <stdexcept>

namespace zorvan_cli_test {
namespace {

class Reader {
  public:
    // s_ is a reference, so the text must outlive the Reader; in parse_json it does, as the
    // caller's argument.
    explicit Reader(const std::string& text) : s_(text) {}

    // After the single value only white space may follow: for "1 2" the check fails with at_ at 2.
    JsonValue document() {
        JsonValue v = value();
        skip_space();
        if (at_ != s_.size()) {
            fail("text after the value");
        }
        return v;
    }

    size_t offset() const { return at_; }

  private:
    // Being noreturn lets each check fail and move on without an else branch.
    [[noreturn]] void fail(const std::string& why) const { throw std::runtime_error(why); }

    void skip_space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r')) {
            ++at_;
        }
    }

    // Skips white space first, so callers need not skip it before punctuation; c is consumed only
    // when it is the next character.
    bool take(char c) {
        skip_space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c)) {
            fail(std::string("expected '") + c + "'");
        }
    }

    // Matches the word exactly, with no space skipped and no look at what follows: "nullx" reads
    // as null, then fails at 'x' as text after the value.
    bool take_word(const char* word) {
        const std::string w(word);
        if (s_.compare(at_, w.size(), w) == 0) {
            at_ += w.size();
            return true;
        }
        return false;
    }

    // The first non-space character picks the rule; the literals are tried before numbers, since
    // none of them starts with '-' or a digit.
    JsonValue value() {
        skip_space();
        if (at_ >= s_.size()) {
            fail("unexpected end");
        }
        JsonValue v;
        const char c = s_[at_];
        if (c == '{') {
            object(v);
        } else if (c == '[') {
            array(v);
        } else if (c == '"') {
            v.type = JsonValue::Type::kString;
            v.text = string();
        } else if (take_word("null")) {
            v.type = JsonValue::Type::kNull;
        } else if (take_word("true")) {
            v.type = JsonValue::Type::kBool;
            v.boolean = true;
        } else if (take_word("false")) {
            // boolean keeps its default of false.
            v.type = JsonValue::Type::kBool;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.type = JsonValue::Type::kNumber;
            v.number = number();
        } else {
            fail(std::string("unexpected '") + c + "'");
        }
        return v;
    }

    // Member names must be strings. After each value a ',' continues the loop, and anything else
    // must be '}', so {"a":1,} fails with "expected a member name" at the '}'.
    void object(JsonValue& v) {
        v.type = JsonValue::Type::kObject;
        expect('{');
        if (take('}')) {
            return;
        }
        do {
            skip_space();
            if (at_ >= s_.size() || s_[at_] != '"') {
                fail("expected a member name");
            }
            std::string key = string();
            expect(':');
            v.members.emplace_back(std::move(key), value());
        } while (take(','));
        expect('}');
    }

    // Works like object: in [1,] the ',' leads to value(), which fails with "unexpected ']'".
    void array(JsonValue& v) {
        v.type = JsonValue::Type::kArray;
        expect('[');
        if (take(']')) {
            return;
        }
        do {
            v.items.push_back(value());
        } while (take(','));
        expect(']');
    }

    // Reads an optional minus and then digits. No digits ("-") or a leading zero followed by more
    // digits ("012") fails. A '.', 'e' or 'E' is refused rather than cut off, and stoll converts
    // the run, which must fit in long long.
    long long number() {
        const size_t start = at_;
        if (s_[at_] == '-') {
            ++at_;
        }
        const size_t digits = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
            ++at_;
        }
        if (at_ == digits || (s_[digits] == '0' && at_ - digits > 1)) {
            fail("bad number");
        }
        if (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E')) {
            fail("not an integer");
        }
        return std::stoll(s_.substr(start, at_ - start));
    }

    // Reads exactly four hex digits of either case into one code unit, high digit first: "00e9"
    // gives 0xe9.
    unsigned hex4() {
        if (at_ + 4 > s_.size()) {
            fail("short \\u escape");
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9') {
                code |= static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                code |= static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                code |= static_cast<unsigned>(h - 'A' + 10);
            } else {
                fail("bad \\u escape");
            }
        }
        return code;
    }

    // Encodes code as 1 to 4 bytes by range: 0xe9 is below 0x800, so it becomes 0xc0|3 = 0xc3,
    // then 0x80|0x29 = 0xa9.
    static void append_utf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    // Entered with at_ on the opening quote; returns the unescaped text with at_ just past the
    // closing quote. Raw bytes below 0x20 are refused, and bytes of 0x80 and up are copied
    // unchecked.
    std::string string() {
        ++at_;  // the opening quote
        std::string out;
        for (;;) {
            if (at_ >= s_.size()) {
                fail("unterminated string");
            }
            const char c = s_[at_++];
            if (c == '"') {
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("control character in a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) {
                fail("unterminated escape");
            }
            const char e = s_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t code = hex4();
                    if (code >= 0xd800 && code <= 0xdbff && take_word("\\u")) {
                        const unsigned low = hex4();
                        if (low < 0xdc00 || low > 0xdfff) {
                            fail("bad surrogate pair");
                        }
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    } else if (code >= 0xd800 && code <= 0xdfff) {
                        fail("lone surrogate");
                    }
                    append_utf8(out, code);
                    break;
                }
                default:
                    fail(std::string("bad escape \\") + e);
            }
        }
    }

    // offset() reports at_ as it stood when fail threw, which is where parse_json says the error
    // is.
    const std::string& s_;
    size_t at_ = 0;
};

}  // namespace

// Linear search that returns the first member with that key; arrays and scalars have no members,
// so they give nullptr.
const JsonValue* JsonValue::find(const std::string& key) const {
    for (const auto& m : members) {
        if (m.first == key) {
            return &m.second;
        }
    }
    return nullptr;
}

// Only runtime_error is caught, and error is written only on failure: "{" gives "expected a member
// name at offset 1".
std::optional<JsonValue> parse_json(const std::string& text, std::string& error) {
    Reader reader(text);
    try {
        return reader.document();
    } catch (const std::runtime_error& e) {
        error = std::string(e.what()) + " at offset " + std::to_string(reader.offset());
        return std::nullopt;
    }
}

}  // namespace zorvan_cli_test
