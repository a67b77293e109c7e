#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrilo::text {

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD (the same
// substitution rule as the Unicode standard's "best practice").
std::string from_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Removes every Unicode White_Space character at both ends. The input must be valid UTF-8.
std::string_view trim(std::string_view text);

// Splits at each line feed; a carriage return just before a line feed is dropped, and a final
// line feed starts no further line. An empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// Splits at runs of Unicode white space; leading and trailing white space give no empty field.
std::vector<std::string_view> split_whitespace(std::string_view text);

} // namespace ostrilo::text
