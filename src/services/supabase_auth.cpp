/*
 * Sends the password log-in and sign-up requests to the backend's authentication endpoints and
 * turns their answers into an `AuthSession` or a bare success. Both coroutines build one
 * `BackendClient` and post the credentials as a JSON body. They set no access token, so no
 * Authorization header goes out. They read the body whole before judging its status. The answer
 * records are declared once at namespace scope; `token_record` refers to `user_record`, so the
 * order of those definitions matters.
 */
#include "services/supabase_auth.hpp"

#include "core/json.hpp"

#include <boost/asio/this_coro.hpp>

namespace ostrilo::services {
namespace asio = boost::asio;
namespace {

const Record<SupabaseUser> user_record{"SupabaseUser",
                                       {text_field("id", &SupabaseUser::id), text_field("email", &SupabaseUser::email)}};

// `record_field` keeps a reference to `user_record`. Both are static objects of this file, defined
// in this order, so the nested record is built first and lives as long as this one.
const Record<SupabaseTokenResponse> token_record{
    "SupabaseTokenResponse",
    {text_field("access_token", &SupabaseTokenResponse::access_token),
     record_field("user", &SupabaseTokenResponse::user, user_record)}};

// It lists no fields, so any object passes with all of its members skipped, while an array passes
// only when it has zero elements.
const Record<SupabaseSignupResponse> signup_record{"SupabaseSignupResponse", {}};

// JsonBody sorts its keys, so the body is sent as {"email":…,"password":…} whichever order is
// written here.
JsonBody credentials(std::string email, std::string password)
{
    return JsonBody{{"email", std::move(email)}, {"password", std::move(password)}};
}

} // namespace

std::string auth_session_json(const AuthSession& session)
{
    // Concatenated by hand to keep this member order, with each value passed through
    // `json::quote`.
    return "{\"user_id\":" + json::quote(session.user_id) + ",\"email\":" + json::quote(session.email) +
           ",\"access_token\":" + json::quote(session.access_token) + "}";
}

Result<SupabaseTokenResponse> read_token_response(std::string_view text) { return read_record(text, token_record); }

Result<SupabaseSignupResponse> read_signup_response(std::string_view text) { return read_record(text, signup_record); }

asio::awaitable<Result<AuthSession>> password_login(Endpoint endpoint, std::string email, std::string password)
{
    BackendClient client(std::move(endpoint), co_await asio::this_coro::executor);
    BackendRequest request{
        .method = http::Method::post,
        .path = "/auth/v1/token?grant_type=password",
        .body = credentials(std::move(email), std::move(password)),
    };
    auto answer = co_await client.body_first(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The reason of a refusal is not told apart: a wrong password, an unknown address and a
    // server fault all read the same to the user.
    if (!answer->success()) co_return fail("Password or email is incorrect");
    auto token = read_token_response(answer->text);
    // A 2xx answer that lacks `access_token` or `user`, or holds a null text, ends here with the
    // reader's message.
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return AuthSession{
        .user_id = std::move(token->user.id),
        .email = std::move(token->user.email),
        .access_token = std::move(token->access_token),
    };
}

asio::awaitable<Result<void>> signup(Endpoint endpoint, std::string email, std::string password)
{
    BackendClient client(std::move(endpoint), co_await asio::this_coro::executor);
    BackendRequest request{
        .method = http::Method::post,
        .path = "/auth/v1/signup",
        .body = credentials(std::move(email), std::move(password)),
    };
    auto answer = co_await client.body_first(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Unlike the log-in, a refusal here passes on its body exactly as it came.
    if (!answer->success()) co_return fail("Supabase signup failed: " + answer->text);
    auto read = read_signup_response(answer->text);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return Result<void>{};
}

// Completes at once, without any I/O.
asio::awaitable<Result<void>> sign_out() { co_return Result<void>{}; }

} // namespace ostrilo::services
