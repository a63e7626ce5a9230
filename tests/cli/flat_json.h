// The one-line JSON objects zorvan-shm prints, read into their fields: one object of strings,
// numbers and booleans, nothing nested, ended by a newline.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace zorvan_cli_test {

// A field's value as the text it stands for: a string unescaped (\uXXXX as UTF-8), a number
// as its digits, a boolean as "true" or "false". `is_string` tells strings from the others.
struct FlatValue {
    std::string text;
    bool is_string = false;
};

// The fields of `line` (one object, then "\n"); nullopt when it is not exactly that: bad
// syntax, a nested value or null, a field given twice, anything after the object but the
// newline.
std::optional<std::map<std::string, FlatValue>> parse_flat_json(const std::string& line);

}  // namespace zorvan_cli_test
