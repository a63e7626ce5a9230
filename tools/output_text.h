// How zorvan-shm prints values it does not control (paths, region names from a server) and
// its JSON objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorvan_shm {

// `text` with every control character and the backslash written as an escape (\n, \t, \\,
// \xNN for C0 and DEL, \uNNNN for C1 and bidirectional controls) and every byte that is not
// valid UTF-8 as \xNN, so that a name or path can neither break a line nor forge one, nor
// change how the rest of it looks (see Zorvan::escape_for_log).
std::string printable(const std::string& text);

// `text` as a JSON string, quotes included: '"', '\\' and control characters escaped (C1 and
// bidirectional controls too, as \uNNNN), bytes that are not valid UTF-8 replaced by U+FFFD
// (JSON text is UTF-8).
std::string json_string(const std::string& text);

// One JSON object on one line, fields in the order added, ended by "\n".
class JsonObject {
  public:
    JsonObject& add(const std::string& key, const std::string& value);
    JsonObject& add(const std::string& key, const char* value) {
        return add(key, std::string(value));
    }
    JsonObject& add(const std::string& key, std::uint64_t value);
    JsonObject& add(const std::string& key, bool value);
    std::string line() const;

  private:
    std::vector<std::pair<std::string, std::string>> fields_;  // key, value as JSON
};

// `len` bytes as standard base64 (RFC 4648: A-Z a-z 0-9 + /, '=' padding, no line breaks).
std::string base64(const void* data, size_t len);

// Milliseconds as seconds for messages: "10", "1.5", "0.25".
std::string seconds_text(std::uint64_t ms);

}  // namespace zorvan_shm
