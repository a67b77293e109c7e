/*
 * Writes JSON text and names JSON values for error messages, on top of nlohmann::json. `quote` and
 * `dump` both serialize compactly with the replace error handler, so invalid UTF-8 becomes U+FFFD
 * instead of an exception. `unexpected_value_text` builds on `quote` for strings and on
 * `float_text` for doubles. `byte_past_the_parser` works on raw text alone, finding bytes that the
 * parser would otherwise silently skip or stop at.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>

namespace ostrilo::json {

std::string quote(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A double the way the reader's messages print it: the shortest text that reads back, with ".0"
// added to whole numbers.
std::string float_text(double value)
{
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

} // namespace

std::optional<std::size_t> byte_past_the_parser(std::string_view text)
{
    // Only the first byte matters, because the parser treats a byte order mark as such only at the
    // start of the input.
    if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) return 0;
    // An embedded NUL would end the parse early, so the rest of the text would never be checked.
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) return nul;
    return std::nullopt;
}

std::string unexpected_value_text(const nlohmann::json& value)
{
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
    case value_t::null: return "null";
    case value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case value_t::string: return "string " + quote(value.get_ref<const std::string&>());
    case value_t::array: return "sequence";
    case value_t::object: return "map";
    case value_t::binary: return "byte array";
    case value_t::discarded: return "discarded";
    }
    return "value";
}

} // namespace ostrilo::json
