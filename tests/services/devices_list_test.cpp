// The device list: rows in the backend's order, each with its newest snapshot's facts or the
// placeholders, and the two failures of the list itself.

#include "devices_support.hpp"

#include "commands/devices.hpp"
#include "services/device_service.hpp"

using namespace ostrilo;
using namespace ostrilo::devices_testing;

namespace {

class DeviceList : public Backend {
protected:
    // Without a token argument the owner's own access token is used.
    std::pair<Result<std::vector<services::DeviceSummary>>, Console> list(const devbackend::TestUser& owner,
                                                                          std::optional<std::string> token = std::nullopt)
    {
        return run_captured(services::list_device_summaries(endpoint(), owner.id, token.value_or(owner.access_token)));
    }
};

// Texts become "-" and the numbers keep their defaults, which device_summaries_json writes as 0.
services::DeviceSummary placeholders(std::string id, std::string user_id, std::string name)
{
    return {.id = std::move(id), .user_id = std::move(user_id), .device_name = std::move(name),
            .hostname = "-", .os = "-", .os_version = "-", .cpu = "-"};
}

} // namespace

TEST_F(DeviceList, AUserWithoutDevicesGetsAnEmptyListAndNoDownload)
{
    auto ana = user("ana@example.com");
    // Cleared so that targets holds only the listing's own requests.
    backend->clear_requests();
    auto [summaries, console] = list(ana);
    ASSERT_TRUE(summaries) << summaries.error().message();
    EXPECT_TRUE(summaries->empty());
    EXPECT_EQ(services::device_summaries_json(*summaries), "[]");
    // A single query with the user filter; with no devices nothing else is fetched, and nothing is
    // printed.
    EXPECT_EQ(targets(), Lines{"GET /rest/v1/devices?user_id=eq." + ana.id + "&select=id,user_id,name"});
    EXPECT_EQ(console.out, "");
}

TEST_F(DeviceList, EachDeviceCarriesItsNewestSnapshotsFactsOrPlaceholders)
{
    auto ana = user("ana@example.com");
    auto bob = user("bob@example.com");
    std::string studio = device(ana, "Studio");
    std::string empty = device(ana, "Empty");
    std::string broken = device(ana, "Broken");
    // Bob's device must not appear in Ana's list, since the query filters on her user id.
    device(bob, "Bob's Mac");

    // The snapshot's own device name differs from the row's; the row's is listed.
    auto facts = sample_snapshot("studio.local");
    facts.system.device_name = "Something Else";
    // A stored zero is listed as 0, the same value the placeholders carry.
    facts.system.disk_gb = 0;
    stored_snapshot(ana, studio, ana.id + "/studio/a.json", scanner::serialize_snapshot(facts));
    // This row points at a document that was never stored, so its download fails and the device
    // gets placeholders; "Empty" has no row at all and prints nothing.
    snapshot_row(ana, broken, ana.id + "/broken/missing.json");

    auto [summaries, console] = list(ana);
    ASSERT_TRUE(summaries) << summaries.error().message();
    std::vector<services::DeviceSummary> expected{
        {.id = studio, .user_id = ana.id, .device_name = "Studio", .hostname = "studio.local", .os = "macOS",
         .os_version = "14.5", .cpu = "Apple M2 Max", .ram_gb = 64, .disk_gb = 0},
        placeholders(empty, ana.id, "Empty"),
        placeholders(broken, ana.id, "Broken"),
    };
    // Rows keep the backend's order, here the order of creation.
    EXPECT_EQ(*summaries, expected);
    // The listing adds nothing of its own to the downloads' lines.
    EXPECT_EQ(console.err_lines().size(), 1u);
    // Position 0 means the only error line opens the error text.
    EXPECT_EQ(console.err.find("Failed to download snapshot " + ana.id + "/broken/missing.json: "), 0u);

    // The key order is fixed, and the placeholders' numbers are written as 0.
    EXPECT_EQ(services::device_summaries_json({expected[0], expected[1]}),
              R"([{"id":")" + studio + R"(","user_id":")" + ana.id +
                  R"(","device_name":"Studio","hostname":"studio.local","os":"macOS","os_version":"14.5","cpu":"Apple M2 Max","ram_gb":64,"disk_gb":0},)"
                  R"({"id":")" + empty + R"(","user_id":")" + ana.id +
                  R"(","device_name":"Empty","hostname":"-","os":"-","os_version":"-","cpu":"-","ram_gb":0,"disk_gb":0}])");
}

TEST_F(DeviceList, TheListItselfCanFail)
{
    auto ana = user("ana@example.com");
    device(ana, "Studio");
    backend->clear_requests();
    // The message carries the status and the backend's body verbatim.
    auto [refused, console] = list(ana, "not-a-token");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              R"(Devices fetch failed: 401 Unauthorized {"code":"PGRST301","details":null,"hint":null,"message":"Expected 3 parts in JWT; got 1"})");
    // One request only: after a failed list no snapshot is fetched.
    EXPECT_EQ(targets().size(), 1u);

    struct Case {
        std::string body, reader_text;
    };
    // Each body arrives with status 200 but cannot be read; the message adds the reader's text and
    // then the body in parentheses, so an empty body ends in "()".
    const Case cases[] = {
        {R"([{"id":"d1","user_id":"u1","name":null}])", "invalid type: null, expected a string at line 1 column 38"},
        {R"([{"id":"d1","name":"Mac"}])", "missing field `user_id` at line 1 column 25"},
        {R"({"id":"d1"})", "invalid type: map, expected a sequence at line 1 column 11"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        // Faults are cleared per case so only this case's body answers the list query.
        backend->clear_faults();
        backend->clear_requests();
        backend->inject_fault({.method = "GET", .path_prefix = "/rest/v1/devices", .status = 200, .body = c.body});
        auto [summaries, output] = list(ana);
        ASSERT_FALSE(summaries) << c.body;
        EXPECT_EQ(summaries.error().message(), "Devices response decode failed: " + c.reader_text + " (" + c.body + ")");
        // A decode failure also stops before any snapshot request.
        EXPECT_EQ(targets().size(), 1u) << c.body;
    }
}

TEST_F(DeviceList, TheCommandAnswersTheArray)
{
    auto ana = user("ana@example.com");
    std::string id = device(ana, "Studio");
    Settings settings{.backend_url = backend->url(), .api_key = devbackend::testing::test_key};
    auto [answer, console] = run_captured(commands::list_devices({.settings = settings}, ana.id, ana.access_token));
    ASSERT_TRUE(answer) << answer.error().message();
    // Both sides are parsed into nlohmann::json, which does not keep key order, so only content is
    // compared.
    EXPECT_EQ(nlohmann::json::parse(*answer),
              nlohmann::json::parse(services::device_summaries_json({placeholders(id, ana.id, "Studio")})));
    auto [refused, ignored] = run_captured(commands::list_devices({.settings = settings}, ana.id, "not-a-token"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("Devices fetch failed: 401 Unauthorized"));
}
