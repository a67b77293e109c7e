/*
 * Shared plumbing for the request handlers: it splits an httplib request into a Call with
 * percent-decoded path segments and query pairs, builds JSON replies, and formats and parses times
 * held as microseconds since the Unix epoch in UTC. It also canonicalises UUID text, creates the
 * SQLite schema and works out who is calling from a bearer token. The token lookup hashes the
 * token and matches it against the access_tokens table, which create_tables must already have
 * made. Store::next_created_at keeps creation times strictly increasing even when the wall clock
 * stalls.
 */
#include "devbackend/common.hpp"

#include "devbackend/crypto.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace ostrilo::devbackend {

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which percent_decode and
// canonical_uuid use to reject a character.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// C++ division truncates toward zero, so a negative remainder is folded back. For example, -1
// micros becomes seconds -1 and rest 999999, which is one microsecond before the epoch. It returns
// false when gmtime_r cannot represent the time.
bool split_time(std::int64_t micros, std::tm& parts, int& fraction)
{
    std::int64_t seconds = micros / 1000000;
    std::int64_t rest = micros % 1000000;
    if (rest < 0) {
        rest += 1000000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    fraction = static_cast<int>(rest);
    return gmtime_r(&t, &parts) != nullptr;
}

// The fraction is appended only when it is nonzero, with trailing zeros trimmed, so 1500000 micros
// gives "1970-01-01T00:00:01.5".
std::string date_and_time(std::int64_t micros, char separator)
{
    std::tm parts{};
    int fraction = 0;
    if (!split_time(micros, parts, fraction)) return "1970-01-01T00:00:00";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, separator, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string out = text;
    if (fraction > 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, ".%06d", fraction);
        std::string f = digits;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out;
}

// Reads exactly count decimal digits and advances pos only on success. On failure pos is
// unchanged, and out may hold a partial value.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out)
{
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

} // namespace

// Every value given for the key is returned in request order, duplicates included. A missing key
// gives an empty vector.
std::vector<std::string> Call::query_values(std::string_view key) const
{
    std::vector<std::string> values;
    for (const auto& [k, v] : query)
        if (k == key) values.push_back(v);
    return values;
}

// The target is split at its first '?'. Query pairs are split on '&', and empty pairs from "&&" or
// a trailing '&' are skipped. A pair with no '=' gets an empty value.
Call parse_call(const httplib::Request& request)
{
    Call call{.request = request};
    std::string_view target = request.target;
    std::size_t question = target.find('?');
    call.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        std::size_t start = 0;
        // The condition is `<=` so an empty query still passes through once and then breaks.
        while (start <= query.size()) {
            std::size_t end = query.find('&', start);
            std::string_view pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!pair.empty()) {
                std::size_t eq = pair.find('=');
                std::string key = percent_decode(pair.substr(0, eq), true);
                std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
                call.query.emplace_back(std::move(key), std::move(value));
            }
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    std::string_view path = call.path;
    // Only one leading slash is dropped. Empty segments are kept, so "/auth/v1/" yields "auth",
    // "v1", "", and an empty path yields a single empty segment.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        // Splitting happens before decoding, so "%2F" becomes a '/' inside one segment rather than
        // a separator.
        call.segments.push_back(
            percent_decode(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), false));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return call;
}

// The body is compact and keeps non-ASCII raw. Invalid UTF-8 in strings is replaced instead of
// making dump throw.
Reply json_reply(int status, const nlohmann::ordered_json& body, std::string content_type)
{
    return Reply{.status = status,
                 .body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                 .content_type = std::move(content_type)};
}

// A '%' followed by two hex digits becomes one byte, and malformed escapes such as "%zz" or a
// final "%4" pass through literally. A decoded byte is never reread, so "%2B" stays '+' even when
// plus_is_space is set.
std::string percent_decode(std::string_view text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

// This reads the wall clock, which can step backwards. Store::next_created_at compensates for
// that.
std::int64_t now_micros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Same text as rfc3339, but the zone is written as "+00:00" instead of "Z".
std::string postgres_timestamp(std::int64_t micros) { return date_and_time(micros, 'T') + "+00:00"; }

std::string rfc3339(std::int64_t micros) { return date_and_time(micros, 'T') + "Z"; }

// Fractions of a second are dropped. The result has the fixed "Sun, 06 Nov ... GMT" shape used in
// HTTP headers.
std::string http_date(std::int64_t micros)
{
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts{};
    int fraction = 0;
    if (!split_time(micros, parts, fraction)) return "Thu, 01 Jan 1970 00:00:00 GMT";
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday], parts.tm_mday,
                  months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// It accepts a bare date, meaning midnight UTC, or a date followed by 'T', 't' or a space, then
// HH:MM, an optional :SS with an optional fraction, and an optional Z or ±HH[[:]MM] offset.
// Without an offset the time is taken as UTC.
std::optional<std::int64_t> parse_timestamp(std::string_view text)
{
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    if (!read_digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-') return std::nullopt;
    if (!read_digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-') return std::nullopt;
    if (!read_digits(text, pos, 2, day)) return std::nullopt;
    std::int64_t offset_seconds = 0;
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return std::nullopt;
        ++pos;
        if (!read_digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':') return std::nullopt;
        if (!read_digits(text, pos, 2, minute)) return std::nullopt;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!read_digits(text, pos, 2, second)) return std::nullopt;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                std::size_t digits = 0;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    // Digits past the sixth are consumed but dropped, which truncates rather than
                    // rounds.
                    if (digits < 6) fraction = fraction * 10 + (text[pos] - '0');
                    ++digits;
                    ++pos;
                }
                if (digits == 0) return std::nullopt;
                // A short fraction is scaled up to microseconds, so ".5" becomes 500000.
                for (std::size_t d = digits; d < 6; ++d) fraction *= 10;
            }
        }
        if (pos < text.size()) {
            char sign = text[pos];
            if (sign == 'Z' || sign == 'z') {
                ++pos;
            } else if (sign == '+' || sign == '-') {
                ++pos;
                int oh = 0, om = 0;
                if (!read_digits(text, pos, 2, oh)) return std::nullopt;
                if (pos < text.size() && text[pos] == ':') ++pos;
                if (pos < text.size() && !read_digits(text, pos, 2, om)) return std::nullopt;
                // The offset is subtracted at the end, so "10:00+02:00" becomes 08:00 UTC.
                offset_seconds = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
            } else {
                return std::nullopt;
            }
        }
        if (pos != text.size()) return std::nullopt;
    }
    // A second value of 60 is let through for leap seconds, and timegm then carries it into the
    // next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    std::time_t t = timegm(&parts);
    // timegm normalises 31 February into March; such a date is not a date.
    std::tm check{};
    if (!gmtime_r(&t, &check) || check.tm_mday != day) return std::nullopt;
    // The fraction is added after the offset is applied, so the offset never changes the
    // sub-second part.
    return (static_cast<std::int64_t>(t) - offset_seconds) * 1000000 + fraction;
}

// Optional braces are stripped and hex digits are lowercased. A hyphen is allowed only after a
// nonempty group, at a multiple of four digits, and not at the end. Exactly 32 digits are
// required, and the result is written in 8-4-4-4-12 form, so 32 bare digits are accepted too.
std::optional<std::string> canonical_uuid(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    std::string digits;
    std::size_t group = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '-') {
            // PostgreSQL takes a hyphen after any group of four digits.
            if (group == 0 || digits.size() % 4 != 0 || i + 1 == text.size()) return std::nullopt;
            group = 0;
            continue;
        }
        int v = hex_value(c);
        if (v < 0) return std::nullopt;
        digits += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        ++group;
    }
    if (digits.size() != 32) return std::nullopt;
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

std::int64_t Store::next_created_at()
{
    std::int64_t now = now_micros();
    // Returns the later of the clock and the previous value plus one. For example, with a last
    // value of 100 and a clock reading of 90, it returns 101.
    m_last_created_at = std::max(now, m_last_created_at + 1);
    return m_last_created_at;
}

// Everything runs in one exec. IF NOT EXISTS lets it run again on an existing database. In SQLite,
// foreign_keys is set per connection, so the cascades apply only on connections that ran this.
// Deleting a user removes its sessions and access tokens, but devices and snapshots only store
// user_id and are left in place.
Result<void> create_tables(Database& db)
{
    return db.exec(R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    user_metadata TEXT NOT NULL DEFAULT '{}',
    identity_id TEXT NOT NULL,
    email_confirmed_at INTEGER,
    confirmation_sent_at INTEGER,
    last_sign_in_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    refresh_token_hash TEXT NOT NULL UNIQUE,
    revoked INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS access_tokens (
    token_hash TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshots (
    id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL,
    storage_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS objects (
    id TEXT PRIMARY KEY,
    bucket TEXT NOT NULL,
    name TEXT NOT NULL,
    owner TEXT,
    content_type TEXT NOT NULL,
    cache_control TEXT NOT NULL,
    data BLOB NOT NULL,
    etag TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE (bucket, name)
);
)sql");
}

// A missing header, a scheme other than bearer (compared case-insensitively), an empty token or
// the publishable key all return the default Caller untouched. Only a token with exactly two dots
// reaches the database.
Caller identify(Store& store, const Call& call)
{
    Caller caller;
    std::string authorization = call.header("Authorization");
    // The header is split at its first space only, so any further spaces stay inside the token.
    std::size_t space = authorization.find(' ');
    if (space == std::string::npos) return caller;
    std::string scheme = authorization.substr(0, space);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "bearer") return caller;
    std::string token = authorization.substr(space + 1);
    if (token.empty() || crypto::equal_constant_time(token, store.publishable_key)) return caller;
    if (std::count(token.begin(), token.end(), '.') != 2) {
        caller.state = TokenState::malformed;
        return caller;
    }
    auto stmt = store.db.prepare(
        "SELECT t.user_id, u.email, t.session_id, t.expires_at FROM access_tokens t JOIN users u ON u.id = t.user_id "
        "WHERE t.token_hash = ?1");
    // Only SHA-256 hex digests are stored and matched, so the raw token never reaches the table.
    stmt.bind_text(1, crypto::sha256_hex(token));
    if (!stmt.step()) {
        caller.state = TokenState::unknown;
        return caller;
    }
    caller.user_id = stmt.text(0);
    caller.email = stmt.text(1);
    caller.session_id = stmt.text(2);
    // A token whose expires_at equals the current time already counts as expired.
    caller.state = stmt.integer(3) <= now_micros() ? TokenState::expired : TokenState::valid;
    return caller;
}

} // namespace ostrilo::devbackend
