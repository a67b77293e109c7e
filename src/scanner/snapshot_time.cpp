/*
 * Converts between UtcTime values (whole seconds since 1970-01-01T00:00:00Z plus a nanosecond
 * part, where a nanosecond part of one billion or more marks a leap second) and RFC 3339 style
 * text. Writing splits the seconds into a day count and a second of day with floor division, turns
 * the day count into a Gregorian date, and appends zero-padded fields that always end in 'Z'.
 * Reading chains small readers that each consume from the front of a shared string_view and report
 * a TimeParseError through std::expected. Most of them skip leading Unicode white space.
 * parse_rfc3339 checks day-of-month and offset size only after all the text is read, then does the
 * arithmetic in 128 bits.
 */
#include "scanner/snapshot_time.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

namespace ostrilo::scanner {

namespace {

constexpr std::int64_t seconds_per_day = 86'400;

// Wide enough for any year of the reader's input in seconds.
__extension__ typedef __int128 wide_int;
constexpr std::uint32_t nanos_per_second = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm); 128 bits so that
// any year the reader accepts stays exact.
wide_int days_from_civil(wide_int year, unsigned month, unsigned day)
{
    // Counts years from March so that a leap day falls at the end of the year. Trace for
    // 1970-01-01: year becomes 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080,
    // and 4*146097+135080 = 719468, which the return subtracts to give 0.
    year -= month <= 2 ? 1 : 0;
    // Floor division for negative years; year -1 gives era -1 and year_of_era 399, not era 0.
    const wide_int era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // Day of year counted from March 1: March 1 is 0, and February 1 is (153*11+2)/5 = 337.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of days_from_civil. Day 0 gives day_of_era 135080, year_of_era 369, day_of_year 306 and
// shifted_month 10, so month 1, day 1 and year 369+1600+1 = 1970.
CivilDate civil_from_days(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    // Removes the leap days inside the era before dividing by 365, so year_of_era stays in 0..399.
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool is_leap_year(std::int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(std::int64_t year, unsigned month)
{
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1..12; parse_rfc3339 only calls this after field has bounded it.
    return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

// Pads on the left with zeros up to width; longer values are written in full, so the year 12345
// stays five digits.
void append_digits(std::string& out, std::uint64_t value, int width)
{
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    for (auto length = end - buffer; length < width; ++length) out += '0';
    out.append(buffer, end);
}

void append_two(std::string& out, unsigned value)
{
    // Writes exactly two digits, so value must be below 100.
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

// ---- reading -----------------------------------------------------------------------------------

using Error = TimeParseError;

// The length of the Unicode White_Space character at the start of `s`, or 0.
std::size_t white_space_length(std::string_view s)
{
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    // ASCII space and the controls tab through carriage return.
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
    // A lead byte 0xC2 can only begin a two-byte sequence, so the three-byte checks below are not
    // reached for it.
    if (s.size() >= 2 && b0 == 0xc2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        return b1 == 0x85 || b1 == 0xa0 ? 2 : 0;
    }
    if (s.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xe1) return b1 == 0x9a && b2 == 0x80 ? 3 : 0;             // U+1680
    if (b0 == 0xe3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;             // U+3000
    if (b0 != 0xe2) return 0;
    if (b1 == 0x80) {
        const bool space = b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf;
        return b2 >= 0x80 && space ? 3 : 0;                               // U+2000-200A, 2028, 2029, 202F
    }
    return b1 == 0x81 && b2 == 0x9f ? 3 : 0;                              // U+205F
}

std::string_view trim_start(std::string_view s)
{
    while (auto length = white_space_length(s)) s.remove_prefix(length);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Between `min` and `max` ASCII digits as a number; stops at the first other byte.
std::expected<std::int64_t, Error> number(std::string_view& s, std::size_t min, std::size_t max)
{
    // Fails as too_short when fewer than min bytes remain, before any byte is looked at.
    if (s.size() < min) return std::unexpected(Error::too_short);
    std::int64_t value = 0;
    std::size_t i = 0;
    // Digits past max are left in s for the next reader, so the unsigned year "20245" reads 2024
    // and the following '-' check fails on '5'.
    for (; i < s.size() && i < max; ++i) {
        if (!is_digit(s[i])) {
            if (i < min) return std::unexpected(Error::invalid);
            break;
        }
        // Rejects a digit that would push value*10+digit past INT64_MAX.
        if (value > (std::numeric_limits<std::int64_t>::max() - (s[i] - '0')) / 10)
            return std::unexpected(Error::out_of_range);
        value = value * 10 + (s[i] - '0');
    }
    s.remove_prefix(i);
    return value;
}

// White space, then a number of one or two digits within [low, high].
std::expected<std::int64_t, Error> field(std::string_view& s, std::int64_t low, std::int64_t high)
{
    // One or two digits are accepted, so "2024-1-5" reads month 1 and day 5.
    s = trim_start(s);
    auto value = number(s, 1, 2);
    if (value && (*value < low || *value > high)) return std::unexpected(Error::out_of_range);
    return value;
}

std::expected<void, Error> literal(std::string_view& s, char c)
{
    s = trim_start(s);
    if (s.empty()) return std::unexpected(Error::too_short);
    if (s[0] != c) return std::unexpected(Error::invalid);
    s.remove_prefix(1);
    return {};
}

std::expected<std::int64_t, Error> year(std::string_view& s)
{
    s = trim_start(s);
    // A signed year takes any number of digits, bounded only by int64, and the digits must follow
    // the sign directly; an unsigned year takes one to four.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        const bool negative = s[0] == '-';
        s.remove_prefix(1);
        auto value = number(s, 1, std::string_view::npos);
        if (!value) return value;
        return negative ? -*value : *value;
    }
    return number(s, 1, 4);
}

// The digits of a fraction, scaled to nanoseconds; digits past the ninth are skipped.
std::expected<std::int64_t, Error> nanoseconds(std::string_view& s)
{
    const std::size_t before = s.size();
    auto value = number(s, 1, 9);
    if (!value) return value;
    static constexpr std::int64_t scale[] = {0,         100'000'000, 10'000'000, 1'000'000, 100'000,
                                             10'000,    1'000,       100,        10,        1};
    // The count of digits read (1..9) picks the scale: ".5" gives 5*100'000'000 = 500'000'000 ns.
    const std::int64_t nanos = *value * scale[before - s.size()];
    while (!s.empty() && is_digit(s[0])) s.remove_prefix(1);
    return nanos;
}

// 'Z', 'z', or a sign, two digits of hours, any run of ':' and white space, two digits of minutes.
std::expected<std::int64_t, Error> offset_seconds(std::string_view& s)
{
    if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
        s.remove_prefix(1);
        return 0;
    }
    bool negative;
    if (s.empty()) return std::unexpected(Error::too_short);
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    } else if (s.starts_with("\u2212")) {
        negative = true;
        s.remove_prefix(3);
    } else {
        return std::unexpected(Error::invalid);
    }
    if (s.size() < 2) return std::unexpected(Error::too_short);
    if (!is_digit(s[0]) || !is_digit(s[1])) return std::unexpected(Error::invalid);
    // Hours are any two digits here; parse_rfc3339 later rejects an offset of 24 hours or more.
    const int hours = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    // Any run of ':' and white space, including none, may separate hours from minutes, so "+0530",
    // "+05:30" and "+05 : 30" all read alike.
    for (;;) {
        if (!s.empty() && s[0] == ':') {
            s.remove_prefix(1);
        } else if (auto length = white_space_length(s)) {
            s.remove_prefix(length);
        } else {
            break;
        }
    }
    if (s.size() < 2) return std::unexpected(Error::too_short);
    if (!is_digit(s[1]) || !is_digit(s[0])) return std::unexpected(Error::invalid);
    // Digits are checked first, so "+05:6x" is invalid, while "+05:60" is out_of_range.
    if (s[0] > '5') return std::unexpected(Error::out_of_range);
    const int minutes = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    // "+05:30" gives 5*3600+30*60 = 19800.
    const std::int64_t seconds = hours * 3600 + minutes * 60;
    return negative ? -seconds : seconds;
}

} // namespace

UtcTime UtcTime::now()
{
    // system_clock can report times before 1970, so the count may be negative.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::int64_t seconds = since_epoch / nanos_per_second;
    std::int64_t nanos = since_epoch % nanos_per_second;
    // Floors the split so nanos stays in [0, 1e9): -1 ns becomes seconds -1 and nanos 999'999'999.
    if (nanos < 0) {
        nanos += nanos_per_second;
        --seconds;
    }
    return {seconds, static_cast<std::uint32_t>(nanos)};
}

// Appends to out without clearing it.
void append_rfc3339(std::string& out, const UtcTime& time)
{
    std::int64_t days = time.seconds / seconds_per_day;
    std::int64_t second_of_day = time.seconds % seconds_per_day;
    // Floors as in now(): seconds -1 gives day -1 and second 86399, written as
    // 1969-12-31T23:59:59Z.
    if (second_of_day < 0) {
        second_of_day += seconds_per_day;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    // Years 0..9999 are written as four bare digits, and other years as a sign plus at least four
    // digits: -1 becomes "-0001" and 12345 becomes "+12345".
    if (date.year >= 0 && date.year <= 9999) {
        append_digits(out, static_cast<std::uint64_t>(date.year), 4);
    } else {
        out += date.year < 0 ? '-' : '+';
        append_digits(out, date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year)
                                         : static_cast<std::uint64_t>(date.year), 4);
    }
    out += '-';
    append_two(out, date.month);
    out += '-';
    append_two(out, date.day);
    out += 'T';
    auto second = static_cast<unsigned>(second_of_day % 60);
    std::uint32_t nanos = time.nanoseconds;
    // The written second is one past the stored one, so a leap second that parse_rfc3339 stored as
    // 59 comes out as 60. The rest of the nanoseconds is capped below one second: 1'500'000'000
    // writes ".500".
    if (nanos >= nanos_per_second) {  // a leap second, written as second 60
        nanos = std::min(nanos - nanos_per_second, nanos_per_second - 1);
        ++second;
    }
    append_two(out, static_cast<unsigned>(second_of_day / 3600));
    out += ':';
    append_two(out, static_cast<unsigned>(second_of_day / 60 % 60));
    out += ':';
    append_two(out, second);
    if (nanos != 0) {
        out += '.';
        // Uses the shortest exact width of 3, 6 or 9 digits: 500'000'000 writes "500", and 120'000
        // writes "000120".
        if (nanos % 1'000'000 == 0) {
            append_digits(out, nanos / 1'000'000, 3);
        } else if (nanos % 1'000 == 0) {
            append_digits(out, nanos / 1'000, 6);
        } else {
            append_digits(out, nanos, 9);
        }
    }
    out += 'Z';
}

std::string format_rfc3339(const UtcTime& time)
{
    std::string out;
    append_rfc3339(out, time);
    return out;
}

std::string_view time_parse_error_text(TimeParseError error)
{
    switch (error) {
    case Error::out_of_range: return "input is out of range";
    case Error::impossible: return "no possible date and time matching input";
    case Error::not_enough: return "input is not enough for unique date and time";
    case Error::invalid: return "input contains invalid characters";
    case Error::too_short: return "premature end of input";
    case Error::too_long: return "trailing input";
    }
    // Reached only for values that match no enumerator, and reports them with the invalid text.
    return "input contains invalid characters";
}

std::expected<UtcTime, TimeParseError> parse_rfc3339(std::string_view s)
{
    // The fields are checked against their ranges as they are read; whether the day exists in its
    // month, and the offset's size, only once the whole text has been read.
    auto y = year(s);
    if (!y) return std::unexpected(y.error());
    if (auto r = literal(s, '-'); !r) return std::unexpected(r.error());
    auto month = field(s, 1, 12);
    if (!month) return std::unexpected(month.error());
    if (auto r = literal(s, '-'); !r) return std::unexpected(r.error());
    auto day = field(s, 1, 31);
    if (!day) return std::unexpected(day.error());

    // The date-time separator must follow the day directly and be 'T', 't' or a single space;
    // further white space is then skipped by the hour's field.
    if (s.empty()) return std::unexpected(Error::too_short);
    if (s[0] != 'T' && s[0] != 't' && s[0] != ' ') return std::unexpected(Error::invalid);
    s.remove_prefix(1);

    auto hour = field(s, 0, 23);
    if (!hour) return std::unexpected(hour.error());
    if (auto r = literal(s, ':'); !r) return std::unexpected(r.error());
    auto minute = field(s, 0, 59);
    if (!minute) return std::unexpected(minute.error());
    if (auto r = literal(s, ':'); !r) return std::unexpected(r.error());
    auto second = field(s, 0, 60);
    if (!second) return std::unexpected(second.error());
    std::int64_t nanos = 0;
    // A fraction needs its '.' directly after the seconds digits.
    if (!s.empty() && s[0] == '.') {
        s.remove_prefix(1);
        auto fraction = nanoseconds(s);
        if (!fraction) return std::unexpected(fraction.error());
        nanos = *fraction;
    }

    s = trim_start(s);
    std::int64_t offset = 0;
    // "UTC" in any ASCII case means offset 0; OR-ing with 0x20 lowercases the ASCII capitals.
    if (s.size() >= 3 && (s[0] | 0x20) == 'u' && (s[1] | 0x20) == 't' && (s[2] | 0x20) == 'c') {
        s.remove_prefix(3);
    } else {
        auto parsed = offset_seconds(s);
        if (!parsed) return std::unexpected(parsed.error());
        offset = *parsed;
    }
    // Only white space may follow the offset.
    if (!trim_start(s).empty()) return std::unexpected(Error::too_long);

    // 2023-02-29 fails here, while 2024-02-29 passes.
    if (*day > days_in_month(*y, static_cast<unsigned>(*month))) return std::unexpected(Error::out_of_range);
    if (offset <= -seconds_per_day || offset >= seconds_per_day) return std::unexpected(Error::out_of_range);
    // Second 60 is accepted in any minute and stored as second 59 plus one billion nanoseconds.
    if (*second == 60) {  // a leap second is held within the 59th second
        *second = 59;
        nanos += nanos_per_second;
    }
    // Uses 128 bits so that large signed years cannot overflow before the range check below.
    const wide_int local = days_from_civil(*y, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) *
                               seconds_per_day +
                           *hour * 3600 + *minute * 60 + *second;
    // A positive offset means local time is ahead of UTC: 1970-01-01T00:00:00+01:00 gives -3600.
    const wide_int utc = local - offset;
    if (utc < std::numeric_limits<std::int64_t>::min() || utc > std::numeric_limits<std::int64_t>::max())
        return std::unexpected(Error::out_of_range);
    return UtcTime{static_cast<std::int64_t>(utc), static_cast<std::uint32_t>(nanos)};
}

} // namespace ostrilo::scanner
