#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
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

// nlohmann's parser reads a text as one JSON document even when it is not: it skips a leading
// byte order mark (it takes a first byte 0xEF for one) and takes a NUL byte for the end of the
// input. The offset of the first such byte, which JSON text never holds, or nullopt; a reader
// whose parse succeeded refuses a text for which this answers a value.
std::optional<std::size_t> byte_past_the_parser(std::string_view text);

} // namespace ostrilo::json
