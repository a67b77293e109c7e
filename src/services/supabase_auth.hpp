#pragma once

#include "core/error.hpp"
#include "services/backend.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

// The backend's authentication service: password log-in and sign-up by e-mail address. Nothing
// of a session is kept here; the page holds it and hands the access token to later commands.
namespace ostrilo::services {

struct SupabaseUser {
    std::string id;
    std::string email;
};

// The answer of the password log-in; every member but these two (refresh token, expiry, ...) is
// skipped.
struct SupabaseTokenResponse {
    std::string access_token;
    SupabaseUser user;
};

// The answer of the sign-up: any JSON object or an empty array; its content is never used.
struct SupabaseSignupResponse {};

// What `login` and `register` answer.
struct AuthSession {
    std::string user_id;
    std::string email;         // as the backend wrote it
    std::string access_token;
};

// `{"user_id":…,"email":…,"access_token":…}`, compact, in that order.
std::string auth_session_json(const AuthSession& session);

Result<SupabaseTokenResponse> read_token_response(std::string_view text);
Result<SupabaseSignupResponse> read_signup_response(std::string_view text);

// POST /auth/v1/token?grant_type=password with `email` and `password` exactly as given. Fails
// with the HTTP client's error text when the request cannot be sent or its body read, with
// "Password or email is incorrect" for every refusal whatever its reason, and with the JSON
// reader's text when the answer is not a token answer.
boost::asio::awaitable<Result<AuthSession>> password_login(Endpoint endpoint, std::string email, std::string password);

// POST /auth/v1/signup with `email` and `password` exactly as given. Fails with the HTTP client's
// error text, with "Supabase signup failed: {}" and the refusal's body exactly as received, or
// with the JSON reader's text when a 2xx answer is not a sign-up answer.
boost::asio::awaitable<Result<void>> signup(Endpoint endpoint, std::string email, std::string password);

// Ends nothing on the backend: the page forgets its session. Always succeeds, sends nothing.
boost::asio::awaitable<Result<void>> sign_out();

} // namespace ostrilo::services
