#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// The `.env` loader. It adds variables to the process environment and never replaces one that is
// already set: the environment the program was started with always wins. It reports nothing.
//
// Accepted syntax, one assignment per line:
//   # a comment line, and blank lines
//   NAME=value                 unquoted: trimmed; a " #" starts a comment
//   export NAME=value          the `export` prefix is ignored
//   NAME='value'               literal, may span lines
//   NAME="value"               \n \t \r \" \\ \$ escapes, may span lines
//   NAME=${OTHER}/bin:$OTHER   substitution from the environment (unquoted and double-quoted)
// NAME is a letter or '_' followed by letters, digits, '_' or '.'. A line that does not fit, or
// that is not valid UTF-8, is skipped.
namespace ostrilo::dotenv {

// The first regular file named `.env` in `start` or, failing that, in each of its ancestors.
// A `.env` that is not a regular file is passed over; a folder that cannot be examined ends the
// search with nothing.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

// Applies the assignments of one file's text, in order, skipping each variable that the
// environment already holds as valid UTF-8 text (so a variable repeated in the file keeps its
// first value).
void apply(std::string_view text);

// Finds the `.env` file from `start` upwards and applies it. A missing or unreadable file changes
// nothing. Writes the process environment: call it while no other thread reads the environment.
void load_from(const std::filesystem::path& start);

// `load_from` the working directory.
void load();

} // namespace ostrilo::dotenv
