/*
 * Drives the login, register and logout commands against a development backend started inside the
 * test process for each test, with every request it receives recorded. Commands run to completion
 * on a Runtime through run_task, with a CommandContext aimed at that backend. Tests then inspect
 * the recorded requests, or inject faults that replace the backend's answer for a method and path
 * prefix. Together these pin down request bodies and headers, the key order of the session JSON,
 * and the exact error texts.
 */
#include "commands/auth.hpp"
#include "core/runtime.hpp"
#include "devbackend/devbackend.hpp"
#include "http_raw_server.hpp"
#include "services/supabase_auth.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace ostrilo;
using namespace ostrilo::testing;
namespace asio = boost::asio;

namespace {

// Given to the backend as its publishable key and to every context as settings.api_key; requests
// must carry it in the apikey header.
constexpr std::string_view api_key = "sb_publishable_test_key";
// The one message every refused log-in yields, whatever the backend answered.
constexpr std::string_view refused = "Password or email is incorrect";

// The stand-in in this process, every request recorded, plus a runtime to call the commands on.
class AuthCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = devbackend::DevBackend::start(
            {.publishable_key = std::string(api_key), .password_iterations = 1000, .record_requests = true});
        // A fatal failure in SetUp skips the test body, so backend is always set when a test runs.
        ASSERT_TRUE(started) << started.error().message();
        backend = std::move(*started);
    }

    commands::CommandContext context(std::string url = {})
    {
        Settings settings = build_settings();
        // An empty url aims at the backend; tests pass another to reach a closed port. Emitted
        // events are dropped.
        settings.backend_url = url.empty() ? backend->url() : url;
        settings.api_key = api_key;
        return {.settings = settings, .emit = [](std::string_view, std::string) {}};
    }

    Result<std::string> login(std::string email, std::string password)
    {
        // Blocks until the command's task finishes on runtime and returns its Result.
        return run_task(runtime, commands::login(context(), std::move(email), std::move(password)));
    }
    Result<std::string> register_user(std::string email, std::string password)
    {
        return run_task(runtime, commands::register_user(context(), std::move(email), std::move(password)));
    }

    std::vector<devbackend::RecordedRequest> requests_to(std::string_view target_prefix) const
    {
        std::vector<devbackend::RecordedRequest> out;
        // Matches by prefix, so "/auth/v1/token" also finds the target that carries the
        // ?grant_type query.
        for (auto& r : backend->requests())
            if (r.target.starts_with(target_prefix)) out.push_back(r);
        return out;
    }

    void answer_log_in_with(int status, std::string body)
    {
        // Sets the status and body the backend gives to POSTs under /auth/v1/token; the loops
        // clear earlier faults first.
        backend->inject_fault({.method = "POST", .path_prefix = "/auth/v1/token", .status = status, .body = std::move(body)});
    }

    std::unique_ptr<devbackend::DevBackend> backend;
    Runtime runtime{2};
};

// The keys of a compact JSON object in their written order.
std::vector<std::string> keys_in_order(const std::string& text)
{
    std::vector<std::string> keys;
    // nlohmann::json keeps object members sorted, so their written order can only be seen while
    // parsing. The callback records key events at depth 1, the top-level members, and returning
    // true keeps every value.
    nlohmann::json::parser_callback_t collect = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) keys.push_back(value.get<std::string>());
        return true;
    };
    auto parsed = nlohmann::json::parse(text, collect);
    (void)parsed;
    return keys;
}

} // namespace

TEST_F(AuthCommands, LogInAnswersTheSessionAsTheBackendWroteIt)
{
    auto user = backend->create_user("ana@example.com", "correct horse");
    ASSERT_TRUE(user) << user.error().message();

    // The address goes out as typed; the session carries the backend's spelling of it.
    auto answer = login("Ana@Example.COM", "correct horse");
    ASSERT_TRUE(answer) << answer.error().message();
    // The session's keys come in this order, which only keys_in_order can check, not a parsed
    // object.
    EXPECT_EQ(keys_in_order(*answer), (std::vector<std::string>{"user_id", "email", "access_token"}));
    auto session = nlohmann::json::parse(*answer);
    EXPECT_EQ(session["user_id"], user->id);
    EXPECT_EQ(session["email"], "ana@example.com");
    std::string token = session["access_token"];
    EXPECT_FALSE(token.empty());

    auto sent = requests_to("/auth/v1/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/auth/v1/token?grant_type=password");
    // Compact JSON with email before password, the address not lower-cased.
    EXPECT_EQ(sent[0].body, R"({"email":"Ana@Example.COM","password":"correct horse"})");
    EXPECT_EQ(sent[0].header("apikey"), api_key);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // Log-in sends the api key only, with no bearer token and no User-Agent.
    EXPECT_FALSE(sent[0].has_header("Authorization"));
    EXPECT_FALSE(sent[0].has_header("User-Agent"));

    // The token is one that the backend accepts for this user.
    auto devices = run_task(runtime, [](services::Endpoint endpoint, std::string token, std::string user_id) -> asio::awaitable<int> {
        services::BackendClient client(endpoint, co_await asio::this_coro::executor);
        // Built member by member: g++ 12 mishandles temporaries inside aggregate initialisers in
        // coroutines.
        services::BackendRequest request;
        request.path = "/rest/v1/devices?user_id=eq.";
        // form_encode escapes the user id for the query string.
        request.path += services::form_encode(user_id);
        request.path += "&select=id,user_id,name";
        request.access_token = token;
        auto answer = co_await client.body_first(std::move(request));
        co_return answer ? answer->status : -1;
    }(services::Endpoint{backend->url(), std::string(api_key)}, token, user->id));
    EXPECT_EQ(devices, 200);
}

TEST_F(AuthCommands, EveryRefusedLogInReadsTheSame)
{
    ASSERT_TRUE(backend->create_user("ana@example.com", "correct horse"));
    EXPECT_EQ(login("ana@example.com", "wrong horse").error().message(), refused);
    EXPECT_EQ(login("nobody@example.com", "correct horse").error().message(), refused);
    EXPECT_EQ(login("", "").error().message(), refused);
    // Every status here gives the same refusal text, including 3xx and empty or non-JSON bodies,
    // so a wrong password cannot be told apart from a server error.
    for (auto [status, body] : std::vector<std::pair<int, std::string>>{
             {500, R"({"message":"internal"})"}, {429, R"({"code":429,"error_code":"over_request_rate_limit"})"}, {400, ""},
             {302, ""}, {300, "[]"}}) {
        backend->clear_faults();
        answer_log_in_with(status, body);
        EXPECT_EQ(login("ana@example.com", "correct horse").error().message(), refused) << status;
    }
}

TEST_F(AuthCommands, TokenAnswersAreReadStrictly)
{
    struct Case {
        std::string body;
        std::string_view result;
    };
    // A 200 token answer is read like a struct. Extra fields are ignored, and a positional array
    // ([token, [id, email]]) works. Missing, null or duplicate fields fail. Columns count bytes to
    // where the reader stopped: in the third case, column 37 is the inner closing brace where
    // email is found missing.
    const Case cases[] = {
        {R"({"access_token":"t","token_type":"bearer","expires_in":3600,"refresh_token":"r","user":{"id":"u","aud":"x","email":"e@x"}})",
         R"({"user_id":"u","email":"e@x","access_token":"t"})"},
        {R"(["t",["u","e@x"]])", R"({"user_id":"u","email":"e@x","access_token":"t"})"},
        {R"({"access_token":"t","user":{"id":"u"}})", "missing field `email` at line 1 column 37"},
        {R"({"access_token":"t","user":{"id":"u","email":null}})", "invalid type: null, expected a string at line 1 column 49"},
        {R"({"refresh_token":"r"})", "missing field `access_token` at line 1 column 21"},
        {R"({"access_token":"t","access_token":"t","user":["u","e"]})", "duplicate field `access_token` at line 1 column 34"},
        {"", "EOF while parsing a value at line 1 column 0"},
        // The JSON parser would take the NUL for the end of the text.
        {std::string(R"({"access_token":"t","user":{"id":"u","email":"e@x.org"}})") + '\0' + "junk",
         "trailing characters at line 1 column 57"},
    };
    for (const auto& c : cases) {
        backend->clear_faults();
        answer_log_in_with(200, c.body);
        auto answer = login("e@x", "pw");
        // Comparing either the session text or the error message lets success and failure cases
        // share one table.
        EXPECT_EQ(answer ? *answer : answer.error().message(), c.result) << c.body;
    }
}

TEST_F(AuthCommands, AnyObjectOrEmptyArrayFromTheSignUpLeadsToTheLogIn)
{
    ASSERT_TRUE(backend->create_user("ana@example.com", "correct horse"));
    // Objects with any members, even a null user, and empty arrays with white space around them
    // all count as an accepted sign-up, each followed by one log-in.
    for (std::string body : {"{}", R"({"id":"x","user":null,"session":[1,2]})", "[]", " [ ]\n"}) {
        backend->clear_faults();
        // Clearing the requests makes the token count below belong to this body alone.
        backend->clear_requests();
        backend->inject_fault({.method = "POST", .path_prefix = "/auth/v1/signup", .status = 200, .body = body});
        auto answer = register_user("ana@example.com", "correct horse");
        ASSERT_TRUE(answer) << body << ": " << answer.error().message();
        EXPECT_EQ(nlohmann::json::parse(*answer)["email"], "ana@example.com");
        EXPECT_EQ(requests_to("/auth/v1/token").size(), 1u) << body;
    }
    // Any other sign-up body fails with the reader's text, even under status 201, and no log-in is
    // tried. "[1]" shows that arrays are read as a struct with no elements.
    const std::pair<std::string, std::string_view> failing[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"("created")", "invalid type: string, expected struct SupabaseSignupResponse at line 1 column 9"},
        {"[1]", "invalid length 1, expected struct SupabaseSignupResponse with 0 elements at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
    };
    for (const auto& [body, message] : failing) {
        backend->clear_faults();
        backend->clear_requests();
        backend->inject_fault({.method = "POST", .path_prefix = "/auth/v1/signup", .status = 201, .body = body});
        EXPECT_EQ(register_user("ana@example.com", "correct horse").error().message(), message) << body;
        EXPECT_TRUE(requests_to("/auth/v1/token").empty()) << body;
    }
}

TEST_F(AuthCommands, RegisterSignsUpThenLogsIn)
{
    // A mixed-case address goes out as typed, and the session carries the lower-cased one.
    auto answer = register_user("New.User@Example.com", "long enough");
    ASSERT_TRUE(answer) << answer.error().message();
    auto session = nlohmann::json::parse(*answer);
    EXPECT_EQ(session["email"], "new.user@example.com");
    EXPECT_EQ(keys_in_order(*answer), (std::vector<std::string>{"user_id", "email", "access_token"}));
    auto sent = backend->requests();
    // Exactly two requests: the sign-up, then a password log-in with the same body.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/auth/v1/signup");
    EXPECT_EQ(sent[0].body, R"({"email":"New.User@Example.com","password":"long enough"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[0].has_header("Authorization"));
    EXPECT_EQ(sent[1].target, "/auth/v1/token?grant_type=password");
    EXPECT_EQ(sent[1].body, sent[0].body);

    // The account is there for later log-ins.
    auto again = login("new.user@example.com", "long enough");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(nlohmann::json::parse(*again)["user_id"], session["user_id"]);
}

TEST_F(AuthCommands, ARefusedSignUpQuotesTheBodyExactly)
{
    ASSERT_TRUE(backend->create_user("ana@example.com", "correct horse"));
    auto existing = register_user("ana@example.com", "correct horse");
    ASSERT_FALSE(existing);
    // An existing address is refused with the backend's body after a fixed prefix, and no log-in
    // follows.
    EXPECT_TRUE(existing.error().message().starts_with("Supabase signup failed: {")) << existing.error().message();
    EXPECT_NE(existing.error().message().find("user_already_exists"), std::string::npos) << existing.error().message();
    EXPECT_TRUE(requests_to("/auth/v1/token").empty());

    backend->set_email_rate_limited(true);
    auto limited = register_user("other@example.com", "correct horse");
    EXPECT_NE(limited.error().message().find("email rate limit exceeded"), std::string::npos) << limited.error().message();
    // Reset so the next sign-up in this test is not rate limited.
    backend->set_email_rate_limited(false);

    // The leading space and trailing newline stay in the message, so the body is quoted byte for
    // byte.
    std::string body = " {\"code\":422, \"msg\":\"Password should be at least 6 characters.\"}\n";
    backend->inject_fault({.method = "POST", .path_prefix = "/auth/v1/signup", .status = 422, .body = body});
    EXPECT_EQ(register_user("x@example.com", "short").error().message(), "Supabase signup failed: " + body);
}

TEST_F(AuthCommands, AnAcceptedSignUpWhoseLogInIsRefusedLeavesTheAccount)
{
    // .times = 1 makes the fault answer once. The sign-up succeeds, its log-in gets 503 and is
    // reported as refused, and the next log-in reaches the backend and finds the account.
    backend->inject_fault({.method = "POST", .path_prefix = "/auth/v1/token", .status = 503, .body = "{}", .times = 1});
    EXPECT_EQ(register_user("late@example.com", "correct horse").error().message(), refused);
    EXPECT_TRUE(login("late@example.com", "correct horse"));
}

TEST_F(AuthCommands, TextsGoOutAsTyped)
{
    // Spaces around both fields are sent untrimmed. The result is unused because only the outgoing
    // body is checked.
    auto answer = register_user("  Spaced@Example.com ", " pass word  ");
    ASSERT_EQ(requests_to("/auth/v1/signup").size(), 1u);
    EXPECT_EQ(requests_to("/auth/v1/signup")[0].body, R"({"email":"  Spaced@Example.com ","password":" pass word  "})");
    (void)answer;
    (void)login("Tab\there@example.com", "\"quoted\\\"");
    ASSERT_EQ(requests_to("/auth/v1/token").size(), 1u);
    // Tab, quote and backslash are escaped JSON-style in the body.
    EXPECT_EQ(requests_to("/auth/v1/token")[0].body, R"({"email":"Tab\there@example.com","password":"\"quoted\\\""})");
}

TEST_F(AuthCommands, NetworkAndBodyFailuresGiveTheClientsText)
{
    int port;
    {
        // Destroyed at the end of the block, so its port is expected to have no listener when the
        // commands connect.
        RawServer closed([](const RawRequest&) -> std::optional<std::string> { return std::nullopt; });
        port = closed.port();
    }
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto offline_login = run_task(runtime, commands::login(context(base), "a@b.c", "pw"));
    // The message names the full URL, query included, before the cause.
    EXPECT_TRUE(offline_login.error().message().starts_with("error sending request for url (" + base +
                                                            "/auth/v1/token?grant_type=password): "))
        << offline_login.error().message();
    auto offline_register = run_task(runtime, commands::register_user(context(base), "a@b.c", "pw"));
    EXPECT_TRUE(offline_register.error().message().starts_with("error sending request for url (" + base + "/auth/v1/signup): "))
        << offline_register.error().message();

    backend->inject_fault({.method = "POST", .path_prefix = "/auth/v1/token", .status = 200,
                           .body = R"({"access_token":"t","user":{"id":"u","email":"e"}})", .truncate_body = true});
    auto cut = login("e", "pw");
    EXPECT_TRUE(cut.error().message().starts_with("error reading response body from url (")) << cut.error().message();

    backend->clear_faults();
    // A dropped connection is reported as a sending failure.
    backend->inject_fault({.method = "POST", .path_prefix = "/auth/v1/token", .drop_connection = true});
    auto dropped = login("e", "pw");
    EXPECT_TRUE(dropped.error().message().starts_with("error sending request for url (")) << dropped.error().message();
}

TEST_F(AuthCommands, LogoutAnswersNullWithoutAnyTraffic)
{
    EXPECT_EQ(run_task(runtime, commands::logout(context())).value(), "null");
    // Even an address where nothing answers gives "null", and the backend records no request.
    EXPECT_EQ(run_task(runtime, commands::logout(context("http://127.0.0.1:1"))).value(), "null");
    EXPECT_TRUE(backend->requests().empty());
}
