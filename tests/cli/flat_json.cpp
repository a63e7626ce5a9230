/*
 * Checks that a line is exactly one JSON object followed by a newline, parses it with parse_json,
 * and flattens each member to text: strings as given, integers as decimal digits, booleans as true
 * or false.
 */
#include "flat_json.h"

#include "json_reader.h"

namespace zorvan_cli_test {

std::optional<std::map<std::string, FlatValue>> parse_flat_json(const std::string& line) {
    // Rejects empty text, text with no newline, and text with a newline before its end: for
    // "{}\n{}\n" the first newline is at 2, not 5.
    if (line.empty() || line.find('\n') != line.size() - 1) {
        return std::nullopt;
    }
    std::string error;
    const std::optional<JsonValue> object = parse_json(line.substr(0, line.size() - 1), error);
    if (!object || !object->is(JsonValue::Type::kObject)) {
        return std::nullopt;
    }
    std::map<std::string, FlatValue> fields;
    for (const auto& [key, value] : object->members) {
        FlatValue flat;
        switch (value.type) {
            case JsonValue::Type::kString:
                flat.text = value.text;
                flat.is_string = true;
                break;
            case JsonValue::Type::kNumber:
                flat.text = std::to_string(value.number);
                break;
            case JsonValue::Type::kBool:
                flat.text = value.boolean ? "true" : "false";
                break;
            // A null, array or nested object fails the whole line, not just that field.
            default:
                return std::nullopt;
        }
        // parse_json keeps repeated keys, so this is where a duplicate is caught: emplace returns
        // false for a key already in the map, and the line is rejected.
        if (!fields.emplace(key, flat).second) {
            return std::nullopt;
        }
    }
    return fields;
}

}  // namespace zorvan_cli_test
