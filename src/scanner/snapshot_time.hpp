#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrilo::scanner {

// An instant in UTC to the nanosecond: seconds since 1970-01-01T00:00:00Z on the proleptic
// Gregorian calendar (leap seconds not counted, negative before 1970) and the nanoseconds into
// that second. `nanoseconds` is below 1'000'000'000, except during a leap second: then the
// instant is held as the 59th second of its minute with 1'000'000'000 added to the
// nanoseconds (below 2'000'000'000), and it is written as second 60.
struct UtcTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    // The system clock's current time. Safe on any thread.
    static UtcTime now();

    friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// Appends the RFC 3339 form in UTC: "YYYY-MM-DDTHH:MM:SS", the fraction ('.' and 3, 6 or 9 digits,
// none when the nanoseconds are 0, the fewest digits that hold the value exactly) and 'Z'. A year
// outside 0 to 9999 is written with its sign and at least four digits. Never fails.
void append_rfc3339(std::string& out, const UtcTime& time);
std::string format_rfc3339(const UtcTime& time);

// Why a date and time text did not read; `time_parse_error_text` gives the message.
enum class TimeParseError {
    out_of_range,  // "input is out of range"
    impossible,    // "no possible date and time matching input"
    not_enough,    // "input is not enough for unique date and time"
    invalid,       // "input contains invalid characters"
    too_short,     // "premature end of input"
    too_long,      // "trailing input"
};

std::string_view time_parse_error_text(TimeParseError error);

// Reads an RFC 3339 date and time with an offset, and these looser forms too: a year of one to
// four digits or a sign and any number of digits; months, days, hours, minutes and seconds of one
// or two digits; 'T', 't' or a space between date and time; Unicode white space before each
// number, separator and the offset, and after the offset; a fraction of any length (digits after
// the ninth ignored); an offset of 'Z', 'z', "UTC" in any letter case, or a sign ('+', '-',
// U+2212), two digits of hours, any run of ':' and white space, two digits of minutes. Second 60
// is a leap second. The result is the instant in UTC; the written offset is not kept.
std::expected<UtcTime, TimeParseError> parse_rfc3339(std::string_view text);

} // namespace ostrilo::scanner
