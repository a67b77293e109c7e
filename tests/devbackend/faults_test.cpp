#include "stand_in.hpp"

#include "core/process.hpp"

#include <future>
#include <thread>

namespace ostrilo::devbackend::testing {
namespace {

using nlohmann::json;

class Faults : public StandIn {};

TEST_F(Faults, AFaultAnswersItsStatusAndBodyForItsCount)
{
    backend->inject_fault({.method = "GET",
                           .path_prefix = "/rest/v1/devices?user_id",
                           .status = 503,
                           .body = "upstream down",
                           .content_type = "text/plain; charset=iso-8859-1",
                           .times = 2});
    TestUser ana = user("ana@example.com");
    for (int i = 0; i < 2; ++i) {
        auto res = get("/rest/v1/devices?user_id=eq." + ana.id, as(ana.access_token));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 503);
        EXPECT_EQ(res->body, "upstream down");
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=iso-8859-1");
    }
    EXPECT_EQ(get("/rest/v1/devices?user_id=eq." + ana.id, as(ana.access_token))->status, 200) << "used up";
}

TEST_F(Faults, MethodAndPrefixChooseTheRequests)
{
    backend->inject_fault({.method = "POST", .path_prefix = "/auth/v1/token", .status = 500});
    EXPECT_EQ(post("/auth/v1/token?grant_type=password", R"({"email":"a@b.c","password":"x"})")->status, 500);
    EXPECT_EQ(post("/auth/v1/signup", R"({"email":"a@b.c","password":"secret1"})")->status, 200);
    EXPECT_EQ(get("/auth/v1/token")->status, 405);
    backend->clear_faults();
    EXPECT_EQ(post("/auth/v1/token?grant_type=password", R"({"email":"a@b.c","password":"secret1"})")->status, 200);
}

TEST_F(Faults, FaultsComeBeforeTheGateway)
{
    backend->inject_fault({.path_prefix = "/rest/", .status = 302, .headers = {{"Location", "/rest/v1/elsewhere"}}});
    auto res = client->Get("/rest/v1/devices");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/rest/v1/elsewhere");
    EXPECT_EQ(res->body, "");
}

TEST_F(Faults, ADroppedConnectionGetsNoAnswer)
{
    backend->inject_fault({.path_prefix = "/auth/v1/signup", .drop_connection = true, .times = 1});
    auto res = post("/auth/v1/signup", R"({"email":"a@b.c","password":"secret1"})");
    EXPECT_FALSE(res);
    // The server itself is unharmed.
    EXPECT_EQ(post("/auth/v1/signup", R"({"email":"a@b.c","password":"secret1"})")->status, 200);
}

TEST_F(Faults, ATruncatedBodyCannotBeRead)
{
    backend->inject_fault({.path_prefix = "/storage/", .status = 400, .body = R"({"statusCode":"409"})", .truncate_body = true, .times = 1});
    // Without a status of its own the fault cuts the usual answer short.
    backend->inject_fault({.path_prefix = "/auth/v1/signup", .truncate_body = true, .times = 1});
    EXPECT_FALSE(post("/storage/v1/object/snapshots/a/b.json", "{}"));
    EXPECT_FALSE(post("/auth/v1/signup", R"({"email":"a@b.c","password":"secret1"})"));
    // The sign-up itself went through before its answer was cut.
    EXPECT_EQ(post("/auth/v1/signup", R"({"email":"a@b.c","password":"secret1"})")->status, 422);
}

TEST_F(Faults, ADelayedRequestIsAnsweredAsUsualAfterwards)
{
    backend->inject_fault({.path_prefix = "/rest/", .delay_ms = 50});
    auto res = get("/rest/v1/devices");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(json_of(res)["code"], "42501");
}

TEST_F(Faults, StoppingCutsALongDelayShort)
{
    backend->inject_fault({.path_prefix = "/rest/", .delay_ms = 10 * 60 * 1000});
    auto pending = std::async(std::launch::async, [url = backend->url()] {
        httplib::Client slow(url);
        return static_cast<bool>(slow.Get("/rest/v1/devices", {{"apikey", test_key}}));
    });
    // Give the request time to reach the server; a stop before it arrives proves nothing but
    // also fails nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    backend->stop();
    pending.wait();
    SUCCEED();
}

TEST_F(Faults, RequestsAreRecordedOnlyWhenAskedFor)
{
    EXPECT_EQ(post("/auth/v1/signup", R"({"email":"a@b.c","password":"secret1"})")->status, 200);
    EXPECT_TRUE(backend->requests().empty());

    start({.record_requests = true});
    auto headers = as("token-text");
    headers.emplace("Prefer", "return=representation");
    post("/rest/v1/devices?x=1", R"({"name":"  Mac "})", headers);
    auto log = backend->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, "/rest/v1/devices?x=1");
    EXPECT_EQ(log[0].body, R"({"name":"  Mac "})");
    EXPECT_EQ(log[0].header("APIKEY"), test_key);
    EXPECT_EQ(log[0].header("authorization"), "Bearer token-text");
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(log[0].has_header("REMOTE_ADDR"));
    backend->clear_requests();
    EXPECT_TRUE(backend->requests().empty());
}

class Admin : public StandIn {
protected:
    void SetUp() override { start({.admin_token = "admin-secret"}); }
    httplib::Result admin(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& token = "admin-secret")
    {
        httplib::Request request;
        request.method = method;
        request.path = path;
        request.headers = {{"Authorization", "Bearer " + token}};
        request.body = body;
        return client->send(request);
    }
};

TEST_F(Admin, RoutesNeedTheAdminToken)
{
    EXPECT_EQ(admin("POST", "/__admin/faults", R"({"status":500})", "guess")->status, 401);
    EXPECT_EQ(get("/rest/v1/devices")->status, 401) << "no fault was added";
    StandIn::start({});
    EXPECT_EQ(admin("POST", "/__admin/faults", R"({"status":500})")->status, 404) << "off without a token";
}

TEST_F(Admin, FaultsAndSwitchesCanBeSetFromOutside)
{
    auto added = admin("POST", "/__admin/faults",
                       R"([{"method":"GET","path_prefix":"/rest/","status":418,"body":"teapot","times":1},
                           {"path_prefix":"/auth/v1/signup","status":500,"headers":{"X-Why":"test"}}])");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 200);
    EXPECT_EQ(json_of(added), json({{"faults", 2}}));
    EXPECT_EQ(get("/rest/v1/devices")->body, "teapot");
    auto failing = post("/auth/v1/signup", "{}");
    EXPECT_EQ(failing->status, 500);
    EXPECT_EQ(failing->get_header_value("X-Why"), "test");
    EXPECT_EQ(admin("DELETE", "/__admin/faults", "")->status, 200);
    EXPECT_EQ(admin("POST", "/__admin/faults", R"({"status":"soon"})")->status, 400);

    auto settings = admin("POST", "/__admin/settings", R"({"email_confirmation":true,"token_lifetime_seconds":60})");
    ASSERT_TRUE(settings);
    EXPECT_EQ(json_of(settings), json::parse(R"({"email_confirmation":true,"email_rate_limited":false,"token_lifetime_seconds":60})"));
    auto signup = post("/auth/v1/signup", R"({"email":"a@b.c","password":"secret1"})");
    EXPECT_FALSE(json_of(signup).contains("access_token"));
    EXPECT_EQ(admin("POST", "/__admin/settings", R"({"token_lifetime_seconds":-1})")->status, 400);
}

TEST(Lifecycle, ATakenPortIsReportedAndAFreedOneCanBeReused)
{
    auto first = DevBackend::start({.publishable_key = test_key});
    ASSERT_TRUE(first) << first.error().message();
    const int port = (*first)->port();
    auto second = DevBackend::start({.publishable_key = test_key, .port = port});
    ASSERT_FALSE(second) << "two servers on port " << port;
    EXPECT_NE(second.error().message().find(std::to_string(port)), std::string::npos);

    (*first)->stop();
    auto again = DevBackend::start({.publishable_key = test_key, .port = port});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)->port(), port);
}

TEST(Program, StartsOnAFreePortAndSaysWhere)
{
    // Starts the program, waits for its first line, asks it something, and stops it.
    const std::string bin = std::string(OSTRILO_BIN_DIR) + "/ostrilo-devbackend";
    const std::string script = R"(
out=$(mktemp); "$0" --port 0 --publishable-key k --password-iterations 1000 >"$out" & pid=$!
for i in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
head -n 1 "$out"; kill -TERM $pid; wait $pid; echo "exit $?"; rm -f "$out")";
    auto run = process::run({.program = "sh", .args = {"-c", script, bin}});
    ASSERT_TRUE(run) << run.error().message();
    const std::string& out = run->stdout_bytes;
    ASSERT_TRUE(out.starts_with("listening on 127.0.0.1:")) << out << run->stderr_bytes;
    int port = std::stoi(out.substr(std::string("listening on 127.0.0.1:").size()));
    EXPECT_GT(port, 0);
    EXPECT_NE(port, 54321);
    EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
}

TEST(Program, RefusesBadArguments)
{
    const std::string bin = std::string(OSTRILO_BIN_DIR) + "/ostrilo-devbackend";
    for (const auto& args : {std::vector<std::string>{"--port", "0"},
                             std::vector<std::string>{"--publishable-key", "k", "--port", "70000"},
                             std::vector<std::string>{"--publishable-key", "k", "--colour", "red"}}) {
        auto run = process::run({.program = bin, .args = args});
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_EQ(run->status.code, 2) << args.back();
        EXPECT_NE(run->stderr_bytes.find("usage: ostrilo-devbackend"), std::string::npos);
    }
}

} // namespace
} // namespace ostrilo::devbackend::testing
