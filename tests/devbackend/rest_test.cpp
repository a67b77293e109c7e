#include "stand_in.hpp"

namespace ostrilo::devbackend::testing {
namespace {

using nlohmann::json;

class Rest : public StandIn {
protected:
    void SetUp() override
    {
        StandIn::SetUp();
        ana = user("ana@example.com");
        bob = user("bob@example.com");
    }

    httplib::Result insert_snapshot(const TestUser& owner, const json& row)
    {
        return post("/rest/v1/snapshots", row.dump(), as(owner.access_token));
    }

    TestUser ana, bob;
};

TEST_F(Rest, InsertAnswersTheRowsOnlyWhenAskedTo)
{
    auto headers = as(ana.access_token);
    headers.emplace("Prefer", "return=representation");
    auto with = post("/rest/v1/devices", json{{"name", "Ana's Mac"}, {"user_id", ana.id}}.dump(), headers);
    ASSERT_TRUE(with);
    ASSERT_EQ(with->status, 201) << with->body;
    EXPECT_EQ(with->get_header_value("Content-Type"), "application/json; charset=utf-8");
    json rows = json_of(with);
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "Ana's Mac");
    EXPECT_EQ(rows[0]["user_id"], ana.id);
    EXPECT_EQ(rows[0]["id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(rows[0]["created_at"].is_string());

    auto without = post("/rest/v1/devices", json{{"name", "Other"}, {"user_id", ana.id}}.dump(), as(ana.access_token));
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 201);
    EXPECT_EQ(without->body, "");
}

TEST_F(Rest, RowsOfOtherUsersAreInvisibleAndCannotBeWritten)
{
    std::string ana_device = device(ana, "Mac");
    auto seen_by_bob = get("/rest/v1/devices?user_id=eq." + ana.id + "&select=id,user_id,name", as(bob.access_token));
    ASSERT_TRUE(seen_by_bob);
    EXPECT_EQ(seen_by_bob->status, 200);
    EXPECT_EQ(seen_by_bob->body, "[]");

    auto forged = post("/rest/v1/devices", json{{"name", "Mac"}, {"user_id", ana.id}}.dump(), as(bob.access_token));
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 403);
    EXPECT_EQ(json_of(forged), json({{"code", "42501"}, {"details", nullptr}, {"hint", nullptr},
                                     {"message", "new row violates row-level security policy for table \"devices\""}}));

    // A snapshot row of Bob's own that names Ana's device is refused too.
    auto foreign_device = insert_snapshot(bob, {{"device_id", ana_device}, {"size", 1}, {"storage_path", bob.id + "/x.json"}, {"user_id", bob.id}});
    ASSERT_TRUE(foreign_device);
    EXPECT_EQ(foreign_device->status, 403);
    EXPECT_EQ(json_of(foreign_device)["code"], "42501");

    for (const auto& method : {"PATCH", "DELETE"}) {
        httplib::Request request;
        request.method = method;
        request.path = "/rest/v1/devices?id=eq." + ana_device;
        request.headers = as(ana.access_token);
        request.body = R"({"name":"renamed"})";
        auto res = client->send(request);
        ASSERT_TRUE(res) << method;
        EXPECT_EQ(res->status, 403) << method;
        EXPECT_EQ(json_of(res)["message"], "permission denied for table devices") << method;
    }
}

TEST_F(Rest, CallersWithoutAUsableTokenAreRefused)
{
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
        const char* code;
    };
    backend->set_token_lifetime(std::chrono::seconds(0));
    TestUser expired = user("old@example.com");
    const Case cases[] = {
        {"no token", as(), 401, "42501"},
        {"the key as token", as(test_key), 401, "42501"},
        {"expired", as(expired.access_token), 401, "PGRST303"},
        {"unknown", as("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl"), 401, "PGRST301"},
        {"not a JWT", as("opaque"), 401, "PGRST301"},
    };
    for (const auto& c : cases) {
        auto res = get("/rest/v1/devices?select=id", c.headers);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << c.name;
        EXPECT_EQ(json_of(res)["code"], c.code) << c.name;
    }
    auto expired_res = get("/rest/v1/devices", as(expired.access_token));
    EXPECT_EQ(json_of(expired_res)["message"], "JWT expired");
    EXPECT_NE(expired_res->get_header_value("WWW-Authenticate").find("invalid_token"), std::string::npos);
}

TEST_F(Rest, SnapshotRowsComeNewestFirstWithLimitAndSelect)
{
    std::string mac = device(ana, "Mac");
    std::string other = device(ana, "Other");
    // Rows inserted back to back, well inside one second, must still order by creation.
    for (int i = 0; i < 5; ++i) {
        auto res = insert_snapshot(ana, {{"device_id", mac}, {"size", 100 + i}, {"storage_path", ana.id + "/mac/" + std::to_string(i) + ".json"}, {"user_id", ana.id}});
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 201) << res->body;
    }
    ASSERT_EQ(insert_snapshot(ana, {{"device_id", other}, {"size", 1}, {"storage_path", "elsewhere"}, {"user_id", ana.id}})->status, 201);

    auto res = get("/rest/v1/snapshots?device_id=eq." + mac +
                       "&select=id,device_id,storage_path,created_at&order=created_at.desc&limit=20",
                   as(ana.access_token));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json rows = json_of(res);
    ASSERT_EQ(rows.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i]["storage_path"], ana.id + "/mac/" + std::to_string(4 - i) + ".json") << i;
        EXPECT_EQ(rows[i].size(), 4u) << "only the selected columns";
        if (i > 0) {
            EXPECT_NE(rows[i]["created_at"], rows[i - 1]["created_at"]);
        }
    }
    EXPECT_EQ(nlohmann::ordered_json::parse(res->body)[0].begin().key(), "id") << "columns come in the order selected";

    auto limited = json_of(get("/rest/v1/snapshots?device_id=eq." + mac + "&order=created_at.asc&limit=2&select=size", as(ana.access_token)));
    EXPECT_EQ(limited, json::parse(R"([{"size":100},{"size":101}])"));
    auto filtered = json_of(get("/rest/v1/snapshots?size=gte.103&order=size.desc&select=size", as(ana.access_token)));
    EXPECT_EQ(filtered, json::parse(R"([{"size":104},{"size":103}])"));
}

TEST_F(Rest, LookupByNameReadsFormEncodedValues)
{
    std::string id = device(ana, "Ana's Mac");
    device(ana, "Ana's Mac Pro");
    // As the client encodes query pairs: a space as "+", the apostrophe as %27.
    auto res = get("/rest/v1/devices?user_id=eq." + ana.id + "&name=eq.Ana%27s+Mac", as(ana.access_token));
    ASSERT_TRUE(res);
    json rows = json_of(res);
    ASSERT_EQ(rows.size(), 1u) << res->body;
    EXPECT_EQ(rows[0]["id"], id);
    EXPECT_EQ(rows[0]["name"], "Ana's Mac");
    // Ids in another spelling of the same UUID still match.
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto upper_res = get("/rest/v1/devices?id=eq." + upper, as(ana.access_token));
    ASSERT_TRUE(upper_res) << httplib::to_string(upper_res.error());
    EXPECT_EQ(json_of(upper_res).size(), 1u) << upper_res->body;
}

TEST_F(Rest, MalformedRequestsGetPostgrestErrors)
{
    std::string mac = device(ana, "Mac");
    struct Case {
        const char* name;
        std::string method, target, body;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"id that is not a UUID", "GET", "/rest/v1/snapshots?device_id=eq.not-a-uuid", "", 400, "22P02"},
        {"unknown filter column", "GET", "/rest/v1/devices?colour=eq.red", "", 400, "42703"},
        {"unknown select column", "GET", "/rest/v1/devices?select=id,colour", "", 400, "42703"},
        {"filter without operator", "GET", "/rest/v1/devices?name=Mac", "", 400, "PGRST100"},
        {"bad order", "GET", "/rest/v1/devices?order=name.sideways", "", 400, "PGRST100"},
        {"bad limit", "GET", "/rest/v1/devices?limit=ten", "", 400, "PGRST100"},
        {"unknown table", "GET", "/rest/v1/users", "", 404, "PGRST205"},
        {"body not JSON", "POST", "/rest/v1/devices", "name=Mac", 400, "PGRST102"},
        {"unknown insert column", "POST", "/rest/v1/devices", R"({"name":"Mac","colour":"red"})", 400, "PGRST204"},
        {"missing not-null column", "POST", "/rest/v1/snapshots",
         json{{"device_id", mac}, {"storage_path", "p"}, {"user_id", ana.id}}.dump(), 400, "23502"},
        {"negative size", "POST", "/rest/v1/snapshots",
         json{{"device_id", mac}, {"size", -1}, {"storage_path", "p"}, {"user_id", ana.id}}.dump(), 400, "23514"},
        {"size that is not a number", "POST", "/rest/v1/snapshots",
         json{{"device_id", mac}, {"size", "big"}, {"storage_path", "p"}, {"user_id", ana.id}}.dump(), 400, "22P02"},
    };
    for (const auto& c : cases) {
        auto res = c.method == "GET" ? get(c.target, as(ana.access_token)) : post(c.target, c.body, as(ana.access_token));
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << c.name;
        json body = json_of(res);
        EXPECT_EQ(body["code"], c.code) << c.name;
        EXPECT_TRUE(body.contains("details") && body.contains("hint") && body["message"].is_string()) << c.name;
    }
    // Nothing of the refused inserts was stored.
    EXPECT_EQ(json_of(get("/rest/v1/snapshots", as(ana.access_token))), json::array());
}

TEST_F(Rest, InsertFillsUserAndKeysAndTakesArrays)
{
    auto headers = as(ana.access_token);
    headers.emplace("Prefer", "return=representation");
    auto res = post("/rest/v1/devices?select=name,user_id", R"([{"name":"One"},{"name":"Two"}])", headers);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
    EXPECT_EQ(json_of(res), json::parse("[{\"name\":\"One\",\"user_id\":\"" + ana.id + "\"},{\"name\":\"Two\",\"user_id\":\"" + ana.id + "\"}]"));
    auto mixed = post("/rest/v1/devices", R"([{"name":"One"},{"user_id":"x"}])", as(ana.access_token));
    EXPECT_EQ(json_of(mixed)["code"], "PGRST102");
}

TEST_F(Rest, SingleObjectAcceptHeaderNeedsExactlyOneRow)
{
    device(ana, "Mac");
    auto headers = as(ana.access_token);
    headers.emplace("Accept", "application/vnd.pgrst.object+json");
    auto one = get("/rest/v1/devices?name=eq.Mac&select=name", headers);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 200);
    EXPECT_EQ(json_of(one), json({{"name", "Mac"}}));
    auto none = get("/rest/v1/devices?name=eq.PC", headers);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 406);
    EXPECT_EQ(json_of(none)["code"], "PGRST116");
}

} // namespace
} // namespace ostrilo::devbackend::testing
