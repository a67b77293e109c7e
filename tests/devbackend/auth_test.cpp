#include "stand_in.hpp"

#include "support/fixtures.hpp"

#include <fstream>
#include <iterator>

namespace ostrilo::devbackend::testing {
namespace {

using nlohmann::json;

class Gateway : public StandIn {};

TEST_F(Gateway, EveryServiceNeedsThePublishableKey)
{
    struct Case {
        const char* method;
        const char* target;
    };
    const Case routes[] = {{"POST", "/auth/v1/signup"},
                           {"POST", "/auth/v1/token?grant_type=password"},
                           {"GET", "/rest/v1/devices?select=id"},
                           {"GET", "/storage/v1/object/authenticated/snapshots/a/b.json"}};
    for (const auto& route : routes) {
        for (const auto& [headers, message] :
             {std::pair{httplib::Headers{}, "No API key found in request"},
              std::pair{httplib::Headers{{"apikey", "sb_publishable_other"}}, "Invalid API key"}}) {
            auto res = std::string(route.method) == "GET" ? client->Get(route.target, headers)
                                                          : client->Post(route.target, headers, "{}", "application/json");
            ASSERT_TRUE(res) << route.target;
            EXPECT_EQ(res->status, 401) << route.target;
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(json_of(res), json({{"message", message}})) << route.target;
        }
    }
}

TEST_F(Gateway, UnknownRoutesAreNotFoundWithOrWithoutKey)
{
    for (const auto& headers : {httplib::Headers{}, as()}) {
        auto res = client->Get("/functions/v1/hello", headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(json_of(res), json({{"message", "no Route matched with those values"}}));
    }
}

class Auth : public StandIn {
protected:
    httplib::Result signup(const std::string& email, const std::string& password, httplib::Headers headers = as())
    {
        return post("/auth/v1/signup", json{{"email", email}, {"password", password}}.dump(), headers);
    }
    httplib::Result login(const std::string& email, const std::string& password)
    {
        return post("/auth/v1/token?grant_type=password", json{{"email", email}, {"password", password}}.dump());
    }
};

TEST_F(Auth, SignupAnswersASessionAndLoginFindsTheAddressInAnyCase)
{
    auto res = signup("Ana@Example.COM", "secret1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json session = json_of(res);
    EXPECT_EQ(session["token_type"], "bearer");
    EXPECT_EQ(session["expires_in"], 3600);
    EXPECT_TRUE(session["access_token"].is_string());
    EXPECT_TRUE(session["refresh_token"].is_string());
    EXPECT_EQ(session["user"]["email"], "ana@example.com");
    EXPECT_EQ(session["user"]["aud"], "authenticated");

    auto again = login("ANA@example.com", "secret1");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body;
    json second = json_of(again);
    EXPECT_EQ(second["user"]["id"], session["user"]["id"]);
    EXPECT_EQ(second["user"]["email"], "ana@example.com");
    EXPECT_NE(second["access_token"], session["access_token"]);
}

TEST_F(Auth, SignupRefusalsCarryTheHostedCodes)
{
    ASSERT_EQ(signup("taken@example.com", "secret1")->status, 200);
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* error_code;
        const char* msg;
    };
    const Case cases[] = {
        {"existing address", json{{"email", "TAKEN@example.com"}, {"password", "secret2"}}.dump(), 422,
         "user_already_exists", "User already registered"},
        {"short password", json{{"email", "new@example.com"}, {"password", "12345"}}.dump(), 422, "weak_password",
         "Password should be at least 6 characters."},
        {"empty password", json{{"email", "new@example.com"}, {"password", ""}}.dump(), 422, "validation_failed",
         "Signup requires a valid password"},
        {"malformed address", json{{"email", " new@example.com"}, {"password", "secret1"}}.dump(), 400,
         "validation_failed", "Unable to validate email address: invalid format"},
        {"not JSON", "{", 400, "bad_json", nullptr},
    };
    for (const auto& c : cases) {
        auto res = post("/auth/v1/signup", c.body);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_EQ(res->get_header_value("X-Supabase-Api-Version"), "2024-01-01") << c.name;
        json body = json_of(res);
        EXPECT_EQ(body["code"], c.status) << c.name;
        EXPECT_EQ(body["error_code"], c.error_code) << c.name;
        if (c.msg) {
            EXPECT_EQ(body["msg"], c.msg) << c.name;
        }
    }
}

TEST_F(Auth, ClientsOfTheCurrentApiVersionGetCodeAndMessage)
{
    auto headers = as();
    headers.emplace("X-Supabase-Api-Version", "2024-01-01");
    auto res = signup("x@example.com", "123", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(json_of(res), json::parse(R"({"code":"weak_password","message":"Password should be at least 6 characters.",
                                             "weak_password":{"reasons":["length"]}})"));
}

TEST_F(Auth, LoginRefusalsDoNotTellUnknownAddressesApart)
{
    ASSERT_EQ(signup("ana@example.com", "secret1")->status, 200);
    auto wrong_password = login("ana@example.com", "secret2");
    auto unknown_address = login("bob@example.com", "secret1");
    ASSERT_TRUE(wrong_password && unknown_address);
    for (const auto* res : {&wrong_password, &unknown_address}) {
        EXPECT_EQ((*res)->status, 400);
        EXPECT_EQ(json_of(*res), json({{"code", 400}, {"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}}));
    }
    auto unsupported = post("/auth/v1/token?grant_type=magic", "{}");
    ASSERT_TRUE(unsupported);
    EXPECT_EQ(unsupported->status, 400);
}

TEST_F(Auth, WithConfirmationsSignupAnswersAUserAndLoginIsRefused)
{
    backend->set_email_confirmation(true);
    auto res = signup("ana@example.com", "secret1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json user = json_of(res);
    EXPECT_TRUE(user["id"].is_string());
    EXPECT_EQ(user["email"], "ana@example.com");
    EXPECT_FALSE(user.contains("access_token"));
    EXPECT_TRUE(user.contains("confirmation_sent_at"));

    auto refused = login("ana@example.com", "secret1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(json_of(refused)["error_code"], "email_not_confirmed");
    // A wrong password is still reported as such, not as an unconfirmed address.
    EXPECT_EQ(json_of(login("ana@example.com", "secret2"))["error_code"], "invalid_credentials");
}

TEST_F(Auth, ConfirmedAddressesGetADecoyUserWhenConfirmationsAreOn)
{
    TestUser ana = user("ana@example.com");
    backend->set_email_confirmation(true);
    auto res = signup("ana@example.com", "other-password");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    json decoy = json_of(res);
    EXPECT_NE(decoy["id"], ana.id);
    EXPECT_EQ(decoy["identities"], json::array());
    // The account and its password are unchanged.
    backend->set_email_confirmation(false);
    EXPECT_EQ(login("ana@example.com", "password-1")->status, 200);
    EXPECT_EQ(login("ana@example.com", "other-password")->status, 400);
}

TEST_F(Auth, RateLimitedSignupCreatesNoAccount)
{
    backend->set_email_rate_limited(true);
    auto limited = signup("ana@example.com", "secret1");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(json_of(limited), json({{"code", 429}, {"error_code", "over_email_send_rate_limit"}, {"msg", "email rate limit exceeded"}}));
    EXPECT_EQ(login("ana@example.com", "secret1")->status, 400);
    backend->set_email_rate_limited(false);
    EXPECT_EQ(signup("ana@example.com", "secret1")->status, 200);
}

TEST_F(Auth, RefreshTokensWorkOnceAndUserEndpointNeedsALiveSession)
{
    json session = json_of(signup("ana@example.com", "secret1"));
    std::string refresh = session["refresh_token"];
    auto refreshed = post("/auth/v1/token?grant_type=refresh_token", json{{"refresh_token", refresh}}.dump());
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->status, 200) << refreshed->body;
    auto reused = post("/auth/v1/token?grant_type=refresh_token", json{{"refresh_token", refresh}}.dump());
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->status, 400);
    EXPECT_EQ(json_of(reused)["error_code"], "refresh_token_not_found");

    std::string token = json_of(refreshed)["access_token"];
    auto me = get("/auth/v1/user", as(token));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_EQ(json_of(me)["id"], session["user"]["id"]);
    auto out = post("/auth/v1/logout", "", as(token));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 204);
    auto gone = get("/auth/v1/user", as(token));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 403);
    EXPECT_EQ(json_of(gone)["error_code"], "session_not_found");
}

TEST_F(Auth, TokensAreJwtShapedAndCarryTheUser)
{
    TestUser ana = user("ana@example.com");
    std::string token = ana.access_token;
    ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2);
    // The claims part is base64url JSON naming the user; clients that read claims rely on it.
    std::string part = token.substr(token.find('.') + 1);
    part = part.substr(0, part.find('.'));
    std::string decoded;
    int bits = 0, value = 0;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (char c : part) {
        value = (value << 6) | static_cast<int>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            decoded += static_cast<char>((value >> bits) & 0xff);
        }
    }
    json claims = json::parse(decoded);
    EXPECT_EQ(claims["sub"], ana.id);
    EXPECT_EQ(claims["role"], "authenticated");
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);
}

TEST(AuthStorage, PasswordsAndTokensAreNotStoredInClear)
{
    ostrilo::testing::TempDir data;
    std::string access, refresh;
    {
        auto backend = DevBackend::start({.data_dir = data.path(), .publishable_key = test_key, .password_iterations = 1000});
        ASSERT_TRUE(backend) << backend.error().message();
        httplib::Client client((*backend)->url());
        auto res = client.Post("/auth/v1/signup", {{"apikey", test_key}},
                               R"({"email":"ana@example.com","password":"a-very-particular-password"})", "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        json session = json::parse(res->body);
        access = session["access_token"];
        refresh = session["refresh_token"];
    }
    std::string stored;
    for (const auto& entry : std::filesystem::directory_iterator(data.path())) {
        std::ifstream in(entry.path(), std::ios::binary);
        stored.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(stored.find("ana@example.com"), std::string::npos) << "the database was not written";
    EXPECT_EQ(stored.find("a-very-particular-password"), std::string::npos);
    EXPECT_EQ(stored.find(access.substr(access.rfind('.') + 1)), std::string::npos);
    EXPECT_EQ(stored.find(refresh), std::string::npos);
}

TEST(AuthStorage, UsersSurviveARestartOnTheSameData)
{
    ostrilo::testing::TempDir data;
    Options options{.data_dir = data.path(), .publishable_key = test_key, .password_iterations = 1000};
    std::string token;
    {
        auto backend = DevBackend::start(options);
        ASSERT_TRUE(backend);
        auto ana = (*backend)->create_user("ana@example.com", "secret1");
        ASSERT_TRUE(ana);
        token = ana->access_token;
    }
    auto backend = DevBackend::start(options);
    ASSERT_TRUE(backend);
    httplib::Client client((*backend)->url());
    auto res = client.Get("/rest/v1/devices", {{"apikey", test_key}, {"Authorization", "Bearer " + token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "[]");
}

} // namespace
} // namespace ostrilo::devbackend::testing
