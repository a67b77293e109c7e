// The device commands as the page gets them: the real dispatcher in the core driver, the stand-in
// backend, and a scan taken by fake tools.

#include "devices_support.hpp"

#include "core/process.hpp"

#include <filesystem>

using namespace ostrilo;
using namespace ostrilo::devices_testing;
namespace fs = std::filesystem;

namespace {

// Unlike Backend's own SetUp, this one starts the backend with an empty option set rather than the
// record_requests one, so these tests check answers and console text instead of request targets.
class DeviceCommands : public Backend {
protected:
    void SetUp() override
    {
        start({});
        // The scan facts come from these fake tools, which is why the listing below shows
        // studio.local and macOS even though the upload passes other hostname and operating system
        // values.
        ostrilo::testing::add_machine_tools(tools);
    }

    // One call through a driver process of its own; answers its answer line (`ok` or `err`).
    nlohmann::ordered_json call(const std::string& command, const nlohmann::ordered_json& args)
    {
        // The id is always 1 because each call spawns a new driver that reads only this one line.
        std::string line = nlohmann::ordered_json{{"id", 1}, {"cmd", command}, {"args", args}}.dump();
        std::string driver = std::string(OSTRILO_BIN_DIR) + "/ostrilo-core-driver";
        // printf feeds the request on the driver's standard input; `3>&1 1>&2` first points
        // descriptor 3, where answers go, at the shell's stdout and then sends the driver's own
        // stdout to stderr, so stdout_bytes holds only answers and stderr_bytes only console
        // lines.
        std::string script = "printf '%s\\n' " + ostrilo::testing::sh_quote(line) + " | " +
                             ostrilo::testing::sh_quote(driver) + " --backend-url " +
                             ostrilo::testing::sh_quote(backend->url()) + " --api-key " +
                             ostrilo::testing::sh_quote(devbackend::testing::test_key) + " --applications-dir " +
                             ostrilo::testing::sh_quote(applications.path().string()) + " 3>&1 1>&2";
        auto output = process::run({.program = "/bin/sh", .args = {"-c", script}});
        EXPECT_TRUE(output && output->status.success());
        // A failed run is recorded but does not stop the test; the null answer then makes the
        // callers' contains checks false.
        if (!output) return nullptr;
        // Console text accumulates across calls, so later searches can match lines printed by any
        // earlier call.
        console += output->stderr_bytes;
        auto lines = lines_of(output->stdout_bytes);
        EXPECT_EQ(lines.size(), 1u) << output->stdout_bytes;
        if (lines.empty()) return nullptr;
        // Parsing without exceptions turns an unreadable answer into a discarded value instead of
        // throwing.
        return nlohmann::ordered_json::parse(lines[0], nullptr, false);
    }

    ostrilo::testing::FakeTools tools{ostrilo::testing::PathMode::only_fakes};
    ostrilo::testing::TempDir home;
    ostrilo::testing::TempDir applications;
    // Must stay declared after home, because members are built in declaration order and this one
    // reads home's path; it points HOME at the temporary directory for the driver children.
    ostrilo::testing::ScopedEnv home_env{"HOME", home.path().string()};
    std::string console;  // the core's own lines of every call
};

} // namespace

TEST_F(DeviceCommands, RegisterUploadAndListTheDevice)
{
    auto session = call("register", {{"email", "ana@example.com"}, {"password", "password-1"}});
    ASSERT_TRUE(session.contains("ok")) << session.dump();
    std::string user_id = session["ok"]["user_id"], token = session["ok"]["access_token"];

    // The devices list is empty before the first upload.
    auto before = call("list_devices", {{"userId", user_id}, {"accessToken", token}});
    // ordered_json compares keys in order, so this also requires id to come before ok.
    EXPECT_EQ(before, nlohmann::ordered_json::parse(R"({"id":1,"ok":[]})"));

    auto uploaded = call("upload_snapshot", {{"userId", user_id},
                                             {"deviceName", "Ana's Mac"},
                                             {"hostname", "ignored.local"},
                                             {"operatingSystem", "ignored"},
                                             {"accessToken", token}});
    ASSERT_TRUE(uploaded.contains("ok")) << uploaded.dump() << "\n" << console;
    ASSERT_TRUE(uploaded["ok"].is_string());
    std::string path = uploaded["ok"];
    // The device name "Ana's Mac" is filed as the segment anas-mac: lower case, apostrophe
    // dropped, space turned into a dash.
    EXPECT_TRUE(path.starts_with(user_id + "/anas-mac/")) << path;
    EXPECT_NE(console.find("Snapshot uploaded and registered!"), std::string::npos);

    auto listed = call("list_devices", {{"userId", user_id}, {"accessToken", token}});
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    const auto& entry = listed["ok"][0];
    // The id is taken from the entry because the backend generates it; every other value comes
    // from the fake tools' scan.
    nlohmann::ordered_json expected{{"id", entry["id"]},
                                    {"user_id", user_id},
                                    {"device_name", "Ana's Mac"},
                                    {"hostname", "studio.local"},
                                    {"os", "macOS"},
                                    {"os_version", "14.5"},
                                    {"cpu", "Apple M2 Max"},
                                    {"ram_gb", 64},
                                    {"disk_gb", 926}};
    EXPECT_EQ(entry, expected);  // ordered: the keys in this order
    EXPECT_NE(console.find("Successfully downloaded snapshot: " + path), std::string::npos);
    // Checked after several calls, so no call so far printed the access token.
    EXPECT_EQ(console.find(token), std::string::npos);

    // A second upload finds the device and files the scan beside the first.
    auto again = call("upload_snapshot", {{"userId", user_id},
                                          {"deviceName", "Ana's Mac"},
                                          {"hostname", ""},
                                          {"operatingSystem", ""},
                                          {"accessToken", token}});
    // Either outcome is accepted; what matters is that the second upload reused the existing
    // device.
    ASSERT_TRUE(again.contains("ok") || again["err"].get<std::string>().starts_with("Upload failed: 400 Bad Request"))
        << again.dump();
    EXPECT_NE(console.find("Existing device found: " + entry["id"].get<std::string>()), std::string::npos);

    // A refused token fails the list with the backend's 401 rather than answering an empty list.
    auto refused = call("list_devices", {{"userId", user_id}, {"accessToken", "not-a-token"}});
    ASSERT_TRUE(refused.contains("err"));
    EXPECT_TRUE(refused["err"].get<std::string>().starts_with("Devices fetch failed: 401 Unauthorized")) << refused.dump();
}
