#pragma once

#include "devbackend/database.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the three services of the stand-in (authentication, REST, storage) share: the parsed
// request, the answer, time texts, the data store and the caller's identity.
namespace ostrilo::devbackend {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One request as the services see it.
struct Call {
    const httplib::Request& request;
    std::string path;                  // the path as sent, not decoded
    std::vector<std::string> segments; // the path's segments, each percent-decoded
    Pairs query;                       // the query pairs in order, form-decoded ("+" is a space)

    // The first value of a header (names match without regard to case), or "" when absent.
    std::string header(const std::string& name) const { return request.get_header_value(name); }
    bool has_header(const std::string& name) const { return request.has_header(name); }
    // Every value of the query key, in order.
    std::vector<std::string> query_values(std::string_view key) const;
};

Call parse_call(const httplib::Request& request);

// One answer: status, body, content type and further headers.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type;
    Pairs headers;
};

inline constexpr const char* json_utf8 = "application/json; charset=utf-8";

Reply json_reply(int status, const nlohmann::ordered_json& body, std::string content_type = json_utf8);

// Percent-decoding; an escape that is not two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space);

std::int64_t now_micros();
// "2024-05-01T10:20:30.123456+00:00", as PostgreSQL writes a timestamptz in JSON (trailing
// zeros of the fraction dropped, no fraction for whole seconds).
std::string postgres_timestamp(std::int64_t micros);
// "2024-05-01T10:20:30.123456Z", as the authentication service writes its times.
std::string rfc3339(std::int64_t micros);
// "Wed, 01 May 2024 10:20:30 GMT".
std::string http_date(std::int64_t micros);
// Reads the timestamp texts PostgreSQL accepts for a timestamptz in the usual ISO forms:
// "2024-05-01", "2024-05-01T10:20", "2024-05-01 10:20:30.5Z", "...+02:00", "...-0130".
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// Accepts the UUID spellings PostgreSQL accepts (upper or lower case, with or without the
// hyphens, optionally in braces) and answers the canonical lower-case form.
std::optional<std::string> canonical_uuid(std::string_view text);

// The stand-in's data and switches. Every use of `db` holds `mutex`.
struct Store {
    explicit Store(Database database) : db(std::move(database)) {}

    Database db;
    std::mutex mutex;

    std::string publishable_key;
    std::string issuer; // the authentication service's own address, written into tokens
    int password_iterations = 600000;
    std::atomic<bool> email_confirmation{false};
    std::atomic<bool> email_rate_limited{false};
    std::atomic<std::int64_t> token_lifetime_seconds{3600};

    // A creation time for a new row: the current time in microseconds, made strictly larger
    // than every earlier one so that rows made in the same instant still order by creation.
    // Call with `mutex` held.
    std::int64_t next_created_at();

private:
    std::int64_t m_last_created_at = 0;
};

Result<void> create_tables(Database& db);

// Who makes a request, judged by its `Authorization: Bearer` token.
enum class TokenState {
    anonymous, // no bearer token, or the publishable key in its place
    valid,
    expired,
    malformed, // not shaped as a JSON Web Token
    unknown,   // shaped as one, but not a token this service issued
};

struct Caller {
    TokenState state = TokenState::anonymous;
    std::string user_id;
    std::string email;
    std::string session_id;
};

// Call with `store.mutex` held.
Caller identify(Store& store, const Call& call);

} // namespace ostrilo::devbackend
