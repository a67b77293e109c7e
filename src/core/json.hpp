#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace ostrilo::json {

// A text as a JSON string literal, compact; invalid UTF-8 is written as U+FFFD. Never throws.
std::string quote(std::string_view text);

// A generic value written compactly (objects in ascending key order). Never throws.
std::string dump(const nlohmann::json& value);

// How an unexpected value is named in "invalid type: {}, expected {}" messages:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_value_text(const nlohmann::json& value);

} // namespace ostrilo::json
