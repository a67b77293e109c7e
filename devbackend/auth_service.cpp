/*
 * Serves the sign-up, password and refresh-token grants, current-user and logout endpoints of a
 * development back end, answering in the hosted auth service's reply and error shapes.
 * `handle_auth` picks the endpoint from the third path segment and the method. Each endpoint
 * checks the JSON body through `read_body` and `text_member`, works on the users, sessions and
 * access_tokens tables of `store.db`, and answers through `auth_reply` or `auth_error`.
 * `store.mutex` guards the database: `issue_tokens` and `require_user` expect it held, and
 * password hashing runs before it is taken. Tokens are stored only as their hashes, and
 * `create_confirmed_user` makes a signed-in account without a request.
 */
#include "devbackend/auth_service.hpp"

#include "devbackend/crypto.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ostrilo::devbackend {

namespace {

using ordered_json = nlohmann::ordered_json;

// Sent on every reply and compared with the client's announced version to pick the error shape.
constexpr const char* api_version = "2024-01-01";
// Counted in bytes, not characters: "abcde" (5) is refused as weak, and so is a two-letter word in
// a script whose letters take three bytes each.
constexpr std::size_t minimum_password_length = 6;
constexpr std::size_t maximum_email_length = 255;
// The size handed to `crypto::random_token` for each new refresh token.
constexpr std::size_t refresh_token_bytes = 16;
// How many random bytes form the third, signature-like part of an access token.
constexpr std::size_t signature_bytes = 32;

// One users row. The timestamps are microseconds from `now_micros`. An empty optional stands for a
// NULL column, and `user_metadata` holds the JSON text of the user's data.
struct UserRow {
    std::string id;
    std::string email;
    std::string password_hash;
    std::string user_metadata;
    std::string identity_id;
    std::optional<std::int64_t> email_confirmed_at;
    std::optional<std::int64_t> confirmation_sent_at;
    std::optional<std::int64_t> last_sign_in_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// The column order that `read_user` reads by index (0 to 9) and `insert_user` binds as ?1 to ?10.
// Reordering it means changing both.
constexpr const char* user_columns = "id, email, password_hash, user_metadata, identity_id, email_confirmed_at, "
                                     "confirmation_sent_at, last_sign_in_at, created_at, updated_at";

// A NULL column reads as no value rather than 0, so an unconfirmed user keeps no
// `email_confirmed_at`.
std::optional<std::int64_t> optional_integer(const Statement& stmt, int column)
{
    if (stmt.is_null(column)) return std::nullopt;
    return stmt.integer(column);
}

UserRow read_user(const Statement& stmt)
{
    return UserRow{.id = stmt.text(0),
                   .email = stmt.text(1),
                   .password_hash = stmt.text(2),
                   .user_metadata = stmt.text(3),
                   .identity_id = stmt.text(4),
                   .email_confirmed_at = optional_integer(stmt, 5),
                   .confirmation_sent_at = optional_integer(stmt, 6),
                   .last_sign_in_at = optional_integer(stmt, 7),
                   .created_at = stmt.integer(8),
                   .updated_at = stmt.integer(9)};
}

// Exact match on the stored text. Callers pass the lowered address, because every address is
// stored lowered.
std::optional<UserRow> find_user_by_email(Store& store, const std::string& email)
{
    auto stmt = store.db.prepare(std::string("SELECT ") + user_columns + " FROM users WHERE email = ?1");
    stmt.bind_text(1, email);
    if (!stmt.step()) return std::nullopt;
    return read_user(stmt);
}

std::optional<UserRow> find_user_by_id(Store& store, const std::string& id)
{
    auto stmt = store.db.prepare(std::string("SELECT ") + user_columns + " FROM users WHERE id = ?1");
    stmt.bind_text(1, id);
    if (!stmt.step()) return std::nullopt;
    return read_user(stmt);
}

// Lowers ASCII letters only, through `std::tolower` on each byte; bytes of other scripts keep
// their case.
std::string lower_ascii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The address rule of the hosted service's validator: a local part of letters, digits and
// !#$%&'*+/=?^_`{|}~.- and a domain of dot-separated labels of letters, digits and inner hyphens.
bool valid_email(std::string_view email)
{
    std::size_t at = email.find('@');
    // A missing '@', or one in first place, refuses the address. Later '@' characters land in the
    // domain and fail the label check.
    if (at == std::string_view::npos || at == 0) return false;
    for (char c : email.substr(0, at))
        if (!is_alnum(c) && !std::strchr(".!#$%&'*+/=?^_`{|}~-", c)) return false;
    std::string_view domain = email.substr(at + 1);
    // "a@" fails here. "a@b." fails in the loop, because its last label is empty.
    if (domain.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = domain.find('.', start);
        std::string_view label = domain.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Each label must be 1 to 63 bytes long and start and end with a letter or digit. "a@b..c"
        // fails on the empty label and "a@-b.c" on the leading hyphen.
        if (label.empty() || label.size() > 63 || !is_alnum(label.front()) || !is_alnum(label.back())) return false;
        for (char c : label)
            if (!is_alnum(c) && c != '-') return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

// Clients that announce API version 2024-01-01 or later get `{"code":"<error code>","message"}`;
// older ones the legacy `{"code":<status>,"error_code","msg"}`.
bool wants_current_errors(const Call& call)
{
    std::string version = call.header("X-Supabase-Api-Version");
    // The plain string comparison is correct only for the fixed YYYY-MM-DD form, so the length and
    // dash positions are checked first. "2024-05-01" gets the current shape and "2023-12-31" the
    // legacy one. A missing or odd header also gets the legacy one.
    return version.size() == 10 && version[4] == '-' && version[7] == '-' && version >= api_version;
}

Reply auth_reply(int status, const ordered_json& body)
{
    Reply reply = json_reply(status, body, "application/json");
    reply.headers.emplace_back("X-Supabase-Api-Version", api_version);
    return reply;
}

Reply auth_error(const Call& call, int status, std::string_view code, std::string_view message,
                 const ordered_json& extra = ordered_json::object())
{
    ordered_json body;
    if (wants_current_errors(call)) {
        body["code"] = code;
        body["message"] = message;
    } else {
        body["code"] = status;
        body["error_code"] = code;
        body["msg"] = message;
    }
    // Extra members are added after the standard ones and overwrite them on a clash, as with the
    // weak_password reasons on sign-up.
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return auth_reply(status, body);
}

Reply invalid_credentials(const Call& call)
{
    return auth_error(call, 400, "invalid_credentials", "Invalid login credentials");
}

// The request body as a JSON object, or the hosted service's bad_json refusal.
std::expected<nlohmann::json, Reply> read_body(const Call& call)
{
    // Parsing without exceptions turns bad JSON into a discarded value instead of a throw.
    nlohmann::json body = nlohmann::json::parse(call.request.body, nullptr, false);
    if (body.is_discarded())
        return std::unexpected(
            auth_error(call, 400, "bad_json", "Could not parse request body as JSON: invalid JSON text"));
    // Valid JSON that is not an object, such as `[]`, gets the hosted service's wording with the
    // type's name, here "array".
    if (!body.is_object())
        return std::unexpected(auth_error(call, 400, "bad_json",
                                          "Could not parse request body as JSON: json: cannot unmarshal " +
                                              std::string(body.type_name()) + " into Go value of type object"));
    return body;
}

// A text member of the body: absent or null reads as "", any other kind is a bad_json refusal.
std::expected<std::string, Reply> text_member(const Call& call, const nlohmann::json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    // A number, for example, yields "cannot unmarshal number into Go struct field .email of type
    // string".
    if (!it->is_string())
        return std::unexpected(auth_error(call, 400, "bad_json",
                                          std::string("Could not parse request body as JSON: json: cannot unmarshal ") +
                                              it->type_name() + " into Go struct field ." + key + " of type string"));
    return it->get<std::string>();
}

ordered_json time_or_null(const std::optional<std::int64_t>& micros)
{
    if (!micros) return nullptr;
    return rfc3339(*micros);
}

ordered_json user_json(const UserRow& user)
{
    bool confirmed = user.email_confirmed_at.has_value();
    ordered_json identity_data;
    identity_data["email"] = user.email;
    identity_data["email_verified"] = confirmed;
    identity_data["phone_verified"] = false;
    identity_data["sub"] = user.id;

    // Stored metadata that no longer parses, or is not an object, falls back to {}. The identity's
    // own keys (email, email_verified, phone_verified, sub) then overwrite any user key of the
    // same name.
    ordered_json metadata = ordered_json::parse(user.user_metadata, nullptr, false);
    if (!metadata.is_object()) metadata = ordered_json::object();
    for (const auto& [key, value] : identity_data.items()) metadata[key] = value;

    ordered_json identity;
    identity["identity_id"] = user.identity_id;
    identity["id"] = user.id;
    identity["user_id"] = user.id;
    identity["identity_data"] = identity_data;
    identity["provider"] = "email";
    identity["last_sign_in_at"] = rfc3339(user.created_at);
    identity["created_at"] = rfc3339(user.created_at);
    identity["updated_at"] = rfc3339(user.created_at);
    identity["email"] = user.email;

    ordered_json out;
    out["id"] = user.id;
    out["aud"] = "authenticated";
    out["role"] = "authenticated";
    out["email"] = user.email;
    // The confirmation and sign-in times appear only when they are set. An unconfirmed user has
    // neither `email_confirmed_at` nor `confirmed_at`.
    if (confirmed) out["email_confirmed_at"] = rfc3339(*user.email_confirmed_at);
    out["phone"] = "";
    if (user.confirmation_sent_at) out["confirmation_sent_at"] = rfc3339(*user.confirmation_sent_at);
    if (confirmed) out["confirmed_at"] = rfc3339(*user.email_confirmed_at);
    if (user.last_sign_in_at) out["last_sign_in_at"] = time_or_null(user.last_sign_in_at);
    out["app_metadata"] = {{"provider", "email"}, {"providers", {"email"}}};
    out["user_metadata"] = metadata;
    out["identities"] = ordered_json::array({identity});
    out["created_at"] = rfc3339(user.created_at);
    out["updated_at"] = rfc3339(user.updated_at);
    out["is_anonymous"] = false;
    return out;
}

// What the hosted service answers, with confirmations on, for an address that already has a
// confirmed account: a user that looks new, so that sign-up does not reveal who has an account.
ordered_json decoy_user_json(const std::string& email)
{
    // Every call gives a fresh random id and the current time, and has no identities, so two
    // sign-ups for the same address do not look alike.
    std::int64_t now = now_micros();
    ordered_json out;
    out["id"] = crypto::random_uuid();
    out["aud"] = "authenticated";
    out["role"] = "authenticated";
    out["email"] = email;
    out["phone"] = "";
    out["confirmation_sent_at"] = rfc3339(now);
    out["app_metadata"] = {{"provider", "email"}, {"providers", {"email"}}};
    out["user_metadata"] = ordered_json::object();
    out["identities"] = ordered_json::array();
    out["created_at"] = rfc3339(now);
    out["updated_at"] = rfc3339(now);
    out["is_anonymous"] = false;
    return out;
}

// A token in the form of a JSON Web Token, so that clients that read its claims find them; the
// signature part is random, and the service recognises the token only by its stored hash.
std::string make_access_token(const Store& store, const UserRow& user, const std::string& session_id,
                              std::int64_t issued_at, std::int64_t expires_at)
{
    ordered_json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    ordered_json claims;
    claims["iss"] = store.issuer;
    claims["sub"] = user.id;
    claims["aud"] = "authenticated";
    claims["exp"] = expires_at;
    claims["iat"] = issued_at;
    claims["email"] = user.email;
    claims["phone"] = "";
    claims["app_metadata"] = {{"provider", "email"}, {"providers", {"email"}}};
    // Built through `user_json` so that the claim carries the same merged metadata that the
    // current-user endpoint returns.
    claims["user_metadata"] = user_json(user)["user_metadata"];
    claims["role"] = "authenticated";
    claims["aal"] = "aal1";
    claims["amr"] = ordered_json::array({{{"method", "password"}, {"timestamp", issued_at}}});
    claims["session_id"] = session_id;
    claims["is_anonymous"] = false;
    // The header and the claims are the base64url of their JSON text, and the third part is random
    // bytes, so the token carries no signature.
    return crypto::base64url(header.dump()) + "." + crypto::base64url(claims.dump()) + "." +
           crypto::base64url(crypto::random_bytes(signature_bytes));
}

// The JSON answer for the HTTP endpoints, and the same tokens as an `IssuedSession` for
// `create_confirmed_user`.
struct Issued {
    ordered_json body;
    IssuedSession session;
};

// Issues an access token (and, for a new session, a refresh token) for the user. Call with
// `store.mutex` held.
Result<Issued> issue_tokens(Store& store, UserRow user, std::optional<std::string> existing_session)
{
    std::int64_t now = now_micros();
    // A negative configured lifetime is clamped to 0, which gives a token that expires the moment
    // it is issued.
    std::int64_t lifetime = std::max<std::int64_t>(0, store.token_lifetime_seconds.load());
    std::string refresh_token = crypto::random_token(refresh_token_bytes);
    // Refreshing keeps the session id and gives it a new refresh token. A new sign-in gets a new
    // session.
    std::string session_id = existing_session.value_or(crypto::random_uuid());

    Transaction transaction(store.db);
    // The stored hash is replaced, so once this commits the old refresh token is no longer found
    // and only the new one works. Only a new session marks the user as signed in.
    if (existing_session) {
        auto stmt = store.db.prepare("UPDATE sessions SET refresh_token_hash = ?1 WHERE id = ?2");
        stmt.bind_text(1, crypto::sha256_hex(refresh_token)).bind_text(2, session_id);
        if (auto done = stmt.done(); !done) return std::unexpected(done.error());
    } else {
        auto stmt = store.db.prepare(
            "INSERT INTO sessions (id, user_id, refresh_token_hash, revoked, created_at) VALUES (?1, ?2, ?3, 0, ?4)");
        stmt.bind_text(1, session_id).bind_text(2, user.id).bind_text(3, crypto::sha256_hex(refresh_token)).bind_int(4, now);
        if (auto done = stmt.done(); !done) return std::unexpected(done.error());
        auto sign_in = store.db.prepare("UPDATE users SET last_sign_in_at = ?1, updated_at = ?1 WHERE id = ?2");
        sign_in.bind_int(1, now).bind_text(2, user.id);
        if (auto done = sign_in.done(); !done) return std::unexpected(done.error());
        user.last_sign_in_at = now;
        user.updated_at = now;
    }
    // The token's claims use whole seconds and the stored expiry microseconds. For example, with
    // now = 5,250,000 µs and a lifetime of 3600 s, `iat` is 5, `exp` is 3605 and the row's
    // expires_at is 3,605,250,000.
    std::int64_t issued_at = now / 1000000;
    std::int64_t expires_at = issued_at + lifetime;
    std::string access_token = make_access_token(store, user, session_id, issued_at, expires_at);
    auto token = store.db.prepare(
        "INSERT INTO access_tokens (token_hash, session_id, user_id, expires_at) VALUES (?1, ?2, ?3, ?4)");
    token.bind_text(1, crypto::sha256_hex(access_token))
        .bind_text(2, session_id)
        .bind_text(3, user.id)
        .bind_int(4, now + lifetime * 1000000);
    if (auto done = token.done(); !done) return std::unexpected(done.error());
    // Expired tokens are kept for a day so that they are still told apart from unknown ones.
    auto prune = store.db.prepare("DELETE FROM access_tokens WHERE expires_at < ?1");
    // The cutoff is now minus 86,400,000,000 µs. It runs in the same transaction as the insert, so
    // each issue also prunes the old rows.
    prune.bind_int(1, now - 86400LL * 1000000);
    if (auto done = prune.done(); !done) return std::unexpected(done.error());
    // The reply is built only after the commit, so a failed write returns an error and never
    // tokens that are not stored.
    if (auto committed = transaction.commit(); !committed) return std::unexpected(committed.error());

    ordered_json body;
    body["access_token"] = access_token;
    body["token_type"] = "bearer";
    body["expires_in"] = lifetime;
    body["expires_at"] = expires_at;
    body["refresh_token"] = refresh_token;
    body["user"] = user_json(user);
    // `body["user"]` shows the new last-sign-in time, because `user` was updated above for new
    // sessions.
    return Issued{.body = std::move(body),
                  .session = IssuedSession{.user_id = user.id,
                                           .email = user.email,
                                           .access_token = std::move(access_token),
                                           .refresh_token = std::move(refresh_token)}};
}

// Every database failure becomes a 500 with the database's message added after "Database error: ".
Reply internal_error(const Call& call, const AppError& error)
{
    return auth_error(call, 500, "unexpected_failure", "Database error: " + error.message());
}

// Runs no transaction of its own. `signup` wraps it in one, while `create_confirmed_user` inserts
// and then issues tokens in a separate transaction.
Result<void> insert_user(Store& store, const UserRow& user)
{
    auto stmt = store.db.prepare(std::string("INSERT INTO users (") + user_columns +
                                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    stmt.bind_text(1, user.id)
        .bind_text(2, user.email)
        .bind_text(3, user.password_hash)
        .bind_text(4, user.user_metadata)
        .bind_text(5, user.identity_id);
    auto bind_optional = [&](int index, const std::optional<std::int64_t>& value) {
        if (value) stmt.bind_int(index, *value);
        else stmt.bind_null(index);
    };
    bind_optional(6, user.email_confirmed_at);
    bind_optional(7, user.confirmation_sent_at);
    bind_optional(8, user.last_sign_in_at);
    stmt.bind_int(9, user.created_at).bind_int(10, user.updated_at);
    return stmt.done();
}

Reply signup(Store& store, const Call& call)
{
    auto body = read_body(call);
    if (!body) return body.error();
    auto email = text_member(call, *body, "email");
    if (!email) return email.error();
    auto password = text_member(call, *body, "password");
    if (!password) return password.error();
    std::string metadata = "{}";
    // A `data` member that is null or missing leaves the metadata as {}. Any other non-object is
    // refused with the hosted wording.
    if (auto it = body->find("data"); it != body->end() && !it->is_null()) {
        if (!it->is_object())
            return auth_error(call, 400, "bad_json",
                              "Could not parse request body as JSON: json: cannot unmarshal " +
                                  std::string(it->type_name()) + " into Go struct field .data of type map[string]interface {}");
        metadata = it->dump();
    }

    // The checks run in a fixed order, password first, so a request with both a short password and
    // a bad address gets the password error.
    if (password->empty()) return auth_error(call, 422, "validation_failed", "Signup requires a valid password");
    if (password->size() < minimum_password_length)
        return auth_error(call, 422, "weak_password", "Password should be at least 6 characters.",
                          {{"weak_password", {{"reasons", {"length"}}}}});
    if (email->empty()) return auth_error(call, 400, "validation_failed", "To signup, please provide your email");
    if (email->size() > maximum_email_length)
        return auth_error(call, 400, "validation_failed", "An email address is too long");
    if (!valid_email(*email))
        return auth_error(call, 400, "validation_failed", "Unable to validate email address: invalid format");
    // The address is lowered only after validation; the lookup and the stored row both use the
    // lowered form.
    std::string address = lower_ascii(*email);

    // Hashing is slow by design; it runs before the store is locked.
    std::string password_hash = crypto::hash_password(*password, store.password_iterations);

    std::lock_guard lock(store.mutex);
    bool confirmations = store.email_confirmation.load();
    auto existing = find_user_by_email(store, address);
    // A confirmed account is never overwritten. Without confirmations the address is refused
    // openly, and with them the client gets a decoy user.
    if (existing && existing->email_confirmed_at) {
        if (!confirmations) return auth_error(call, 422, "user_already_exists", "User already registered");
        return auth_reply(200, decoy_user_json(address));
    }
    // Checked only after the duplicate test, so a confirmed address gets its usual answer even
    // while the limit is on.
    if (store.email_rate_limited.load())
        return auth_error(call, 429, "over_email_send_rate_limit", "email rate limit exceeded");

    std::int64_t now = now_micros();
    // An unconfirmed existing row keeps its id, identity id and creation time, but takes the new
    // password and metadata.
    UserRow user = existing.value_or(UserRow{.id = crypto::random_uuid(),
                                             .email = address,
                                             .identity_id = crypto::random_uuid(),
                                             .created_at = now});
    user.password_hash = password_hash;
    user.user_metadata = metadata;
    user.updated_at = now;
    // With confirmations on, the user waits unconfirmed and gets no tokens. With them off, the
    // account is confirmed at once and signed in below.
    if (confirmations) user.confirmation_sent_at = now;
    else user.email_confirmed_at = now;

    {
        Transaction transaction(store.db);
        // The old unconfirmed row is deleted and the new one inserted in one transaction, so an
        // error in between leaves no half-written user.
        if (existing) {
            auto stmt = store.db.prepare("DELETE FROM users WHERE id = ?1");
            stmt.bind_text(1, user.id);
            if (auto done = stmt.done(); !done) return internal_error(call, done.error());
        }
        if (auto inserted = insert_user(store, user); !inserted) return internal_error(call, inserted.error());
        if (auto committed = transaction.commit(); !committed) return internal_error(call, committed.error());
    }
    if (confirmations) return auth_reply(200, user_json(user));
    auto issued = issue_tokens(store, user, std::nullopt);
    if (!issued) return internal_error(call, issued.error());
    return auth_reply(200, issued->body);
}

Reply password_grant(Store& store, const Call& call)
{
    auto body = read_body(call);
    if (!body) return body.error();
    auto email = text_member(call, *body, "email");
    if (!email) return email.error();
    auto password = text_member(call, *body, "password");
    if (!password) return password.error();
    // An empty password is not refused here; it falls through to the credential check like any
    // wrong password.
    if (email->empty()) return auth_error(call, 400, "validation_failed", "missing email or phone");

    // The lock covers only the lookup. It is released for the slow password check and taken again
    // to issue tokens.
    std::optional<UserRow> user;
    {
        std::lock_guard lock(store.mutex);
        user = find_user_by_email(store, lower_ascii(*email));
    }
    // An unknown address and a wrong password give the same `invalid_credentials` reply.
    if (!user) {
        // The same work as for a known address, so that the time taken tells nothing.
        static const std::string decoy = crypto::hash_password("decoy password", store.password_iterations);
        (void)crypto::verify_password(*password, decoy);
        return invalid_credentials(call);
    }
    if (!crypto::verify_password(*password, user->password_hash)) return invalid_credentials(call);
    // Confirmation is checked only after the password matches, so "Email not confirmed" is shown
    // only to someone who knows the password.
    if (!user->email_confirmed_at) return auth_error(call, 400, "email_not_confirmed", "Email not confirmed");

    std::lock_guard lock(store.mutex);
    auto issued = issue_tokens(store, *user, std::nullopt);
    if (!issued) return internal_error(call, issued.error());
    return auth_reply(200, issued->body);
}

Reply refresh_grant(Store& store, const Call& call)
{
    auto body = read_body(call);
    if (!body) return body.error();
    auto refresh_token = text_member(call, *body, "refresh_token");
    if (!refresh_token) return refresh_token.error();

    std::lock_guard lock(store.mutex);
    // Revoked sessions never match, so a refresh token stops working after a logout that covers
    // its session.
    auto stmt = store.db.prepare("SELECT id, user_id FROM sessions WHERE refresh_token_hash = ?1 AND revoked = 0");
    stmt.bind_text(1, crypto::sha256_hex(*refresh_token));
    // An empty token is refused here as not found, the same as an unknown one.
    if (refresh_token->empty() || !stmt.step())
        return auth_error(call, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    std::string session_id = stmt.text(0);
    auto user = find_user_by_id(store, stmt.text(1));
    // A session whose user row is gone is answered like an unknown token.
    if (!user) return auth_error(call, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    auto issued = issue_tokens(store, *user, session_id);
    if (!issued) return internal_error(call, issued.error());
    return auth_reply(200, issued->body);
}

// The checks of the endpoints that act for the signed-in user. Call with `store.mutex` held.
std::expected<Caller, Reply> require_user(Store& store, const Call& call)
{
    Caller caller = identify(store, call);
    switch (caller.state) {
    // With no Authorization header the reply is 401. A header that gives no identity is a 403
    // about the missing sub claim.
    case TokenState::anonymous:
        if (call.header("Authorization").empty())
            return std::unexpected(auth_error(call, 401, "no_authorization", "This endpoint requires a valid Bearer token"));
        return std::unexpected(auth_error(call, 403, "bad_jwt", "invalid claim: missing sub claim"));
    case TokenState::malformed:
        return std::unexpected(auth_error(call, 403, "bad_jwt",
                                          "invalid JWT: unable to parse or verify signature, token is malformed: token "
                                          "contains an invalid number of segments"));
    case TokenState::unknown:
        return std::unexpected(auth_error(call, 403, "bad_jwt",
                                          "invalid JWT: unable to parse or verify signature, token signature is "
                                          "invalid: signature is invalid"));
    case TokenState::expired:
        return std::unexpected(auth_error(call, 403, "bad_jwt",
                                          "invalid JWT: unable to parse or verify signature, token has invalid claims: "
                                          "token is expired"));
    case TokenState::valid: break;
    }
    // A token that is still valid is refused once its session is revoked or gone, which is how
    // logout ends access before the token expires.
    auto stmt = store.db.prepare("SELECT revoked FROM sessions WHERE id = ?1");
    stmt.bind_text(1, caller.session_id);
    if (!stmt.step() || stmt.integer(0) != 0)
        return std::unexpected(
            auth_error(call, 403, "session_not_found", "Session from session_id claim in JWT does not exist"));
    return caller;
}

Reply current_user(Store& store, const Call& call)
{
    std::lock_guard lock(store.mutex);
    auto caller = require_user(store, call);
    if (!caller) return caller.error();
    auto user = find_user_by_id(store, caller->user_id);
    if (!user) return auth_error(call, 403, "user_not_found", "User from sub claim in JWT does not exist");
    return auth_reply(200, user_json(*user));
}

Reply logout(Store& store, const Call& call)
{
    std::lock_guard lock(store.mutex);
    auto caller = require_user(store, call);
    if (!caller) return caller.error();
    // Without a scope, logout revokes every session of the user. "local" revokes only the caller's
    // session, "others" every other session, and any other value is refused.
    auto scopes = call.query_values("scope");
    std::string scope = scopes.empty() ? "global" : scopes.front();
    const char* sql = nullptr;
    if (scope == "global") sql = "UPDATE sessions SET revoked = 1 WHERE user_id = ?1";
    else if (scope == "local") sql = "UPDATE sessions SET revoked = 1 WHERE user_id = ?1 AND id = ?2";
    else if (scope == "others") sql = "UPDATE sessions SET revoked = 1 WHERE user_id = ?1 AND id <> ?2";
    else return auth_error(call, 400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
    auto stmt = store.db.prepare(sql);
    stmt.bind_text(1, caller->user_id);
    // Only the "local" and "others" statements have the ?2 placeholder for the caller's session.
    if (scope != "global") stmt.bind_text(2, caller->session_id);
    if (auto done = stmt.done(); !done) return internal_error(call, done.error());
    // A 204 reply has no body, so the version header is added here instead of through
    // `auth_reply`.
    Reply reply{.status = 204};
    reply.headers.emplace_back("X-Supabase-Api-Version", api_version);
    return reply;
}

} // namespace

Reply handle_auth(Store& store, const Call& call)
{
    const std::string method = call.request.method;
    // The endpoint is the third path segment. Any other number of segments gives an empty endpoint
    // and ends in 404.
    const std::string endpoint = call.segments.size() == 3 ? call.segments[2] : std::string();
    if (endpoint == "signup" && method == "POST") return signup(store, call);
    if (endpoint == "token" && method == "POST") {
        auto grants = call.query_values("grant_type");
        std::string grant = grants.empty() ? "" : grants.front();
        if (grant == "password") return password_grant(store, call);
        if (grant == "refresh_token") return refresh_grant(store, call);
        // A missing or unknown grant_type is a 400. Only the first grant_type value is looked at.
        return auth_error(call, 400, "validation_failed", "unsupported_grant_type");
    }
    // HEAD is answered by the same handler as GET.
    if (endpoint == "user" && (method == "GET" || method == "HEAD")) return current_user(store, call);
    if (endpoint == "logout" && method == "POST") return logout(store, call);
    // A known endpoint with the wrong method gets 405, and anything else gets 404.
    if (endpoint == "signup" || endpoint == "token" || endpoint == "user" || endpoint == "logout")
        return auth_error(call, 405, "method_not_allowed", "Method not allowed");
    return auth_error(call, 404, "not_found", "Not Found");
}

Result<IssuedSession> create_confirmed_user(Store& store, std::string email, std::string_view password)
{
    // Validates the address before the slow hash and checks for a duplicate under the lock, so an
    // existing address is never overwritten.
    if (!valid_email(email)) return fail("not an e-mail address: " + email);
    std::string password_hash = crypto::hash_password(password, store.password_iterations);
    std::lock_guard lock(store.mutex);
    std::string address = lower_ascii(std::move(email));
    if (find_user_by_email(store, address)) return fail("a user with this address exists: " + address);
    std::int64_t now = now_micros();
    // Made confirmed at once, so `issue_tokens` can sign it in right away without the confirmation
    // step.
    UserRow user{.id = crypto::random_uuid(),
                 .email = address,
                 .password_hash = password_hash,
                 .user_metadata = "{}",
                 .identity_id = crypto::random_uuid(),
                 .email_confirmed_at = now,
                 .created_at = now,
                 .updated_at = now};
    if (auto inserted = insert_user(store, user); !inserted) return std::unexpected(inserted.error());
    auto issued = issue_tokens(store, user, std::nullopt);
    if (!issued) return std::unexpected(issued.error());
    return issued->session;
}

} // namespace ostrilo::devbackend
