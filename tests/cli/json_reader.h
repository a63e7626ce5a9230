// A small JSON reader for checking the tool's --json output field by field.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan_cli_test {

struct JsonValue {
    enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
    Type type = Type::kNull;
    bool boolean = false;
    long long number = 0;  // integers only: the tool prints no other numbers
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // in the order they appear

    bool is(Type t) const { return type == t; }
    // The member called `key`; nullptr when there is none (or this is not an object).
    const JsonValue* find(const std::string& key) const;
};

// Parses `text`, which must hold one JSON value and nothing else but white space. nullopt
// with the reason and its offset in `error` when it does not.
std::optional<JsonValue> parse_json(const std::string& text, std::string& error);

}  // namespace zorvan_cli_test
