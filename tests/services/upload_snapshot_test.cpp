// The snapshot upload: slugs and paths, the document and its row, the refusals, and the whole
// command with a scan taken by fake tools.

#include "devices_support.hpp"

#include "core/error.hpp"
#include "services/device_service.hpp"
#include "services/supabase_storage.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace ostrilo;
using namespace ostrilo::devices_testing;
using services::device_slug;
namespace fs = std::filesystem;

namespace {

struct SlugCase {
    std::string name, slug;
};

// The expectations pin these rules. Runs of spaces, tabs, underscores, hyphens and the listed wide
// spaces become one hyphen, and edges are trimmed. Apostrophes and other symbols vanish without
// splitting words. Letters are lowercased and non-ASCII letters are dropped. A name that ends up
// empty becomes "device".
const SlugCase slug_cases[] = {
    {"Ana's MacBook Pro", "anas-macbook-pro"},
    {"  My_Mac--2  ", "my-mac-2"},
    {"a-!-b", "a-b"},
    {"\xC3\x9cn\xC3\xAF" "code", "ncode"},              // Ünïcode
    {"----", "device"},
    {"\xD0\x9C\xD0\xB0\xD0\xBA", "device"},           // Cyrillic only
    {"", "device"},
    {"Mac\xC2\xA0Studio\xE3\x80\x80X", "mac-studio-x"}, // no-break space, ideographic space
    {"Mac\tmini\n", "mac-mini"},
    {"Ana's\xE2\x80\x94Mac", "anasmac"},               // an em dash is no separator
    {"Mac \xFF Pro", "mac-pro"},                      // an invalid byte is dropped like a symbol
    {"MAC_PRO_2024", "mac-pro-2024"},
};

TEST(DeviceSlug, FollowsTheSeparatorRules)
{
    // Streaming the name shows which case failed, since all cases share one assertion.
    for (const auto& c : slug_cases) EXPECT_EQ(device_slug(c.name), c.slug) << "name: " << c.name;
}

TEST(StoragePath, IsUserSlugAndUtcTimeWithSecondsCut)
{
    // 2026-03-07T09:05:02.999Z
    scanner::UtcTime time{.seconds = 1772874302, .nanoseconds = 999'000'000};
    EXPECT_EQ(services::storage_path_for("u-1", "Ana's Mac", time), "u-1/anas-mac/2026-03-07_09-05-02.json");
    EXPECT_EQ(services::storage_path_for("u-1", "!!", time), "u-1/device/2026-03-07_09-05-02.json");
    EXPECT_EQ(services::storage_path_for("u-1", "Mac", {.seconds = 0}), "u-1/mac/1970-01-01_00-00-00.json");
}

// Adds an upload helper and a row query to Backend. Both act as the given owner with that owner's
// token. The fixed name "Ana's Mac" makes every path use the anas-mac slug.
class Upload : public Backend {
protected:
    // Uploads `snapshot` for a new device of `owner` at a fixed time.
    std::pair<Result<std::string>, Console> upload(const devbackend::TestUser& owner, const std::string& device_id,
                                                   const scanner::Snapshot& snapshot,
                                                   scanner::UtcTime time = {.seconds = 1772874302})
    {
        // Pairs the result with the Console output captured during the call, so tests can check
        // both.
        return run_captured(services::upload_snapshot_file(endpoint(),
                                                           {.user_id = owner.id,
                                                            .device_id = device_id,
                                                            .device_name = "Ana's Mac",
                                                            .access_token = owner.access_token,
                                                            .time = time},
                                                           snapshot));
    }

    // Only four columns are selected, so whole rows can be compared as exact JSON objects.
    nlohmann::json rows_of(const devbackend::TestUser& owner)
    {
        return json_of(get("/rest/v1/snapshots?user_id=eq." + owner.id + "&select=device_id,size,storage_path,user_id",
                           as(owner.access_token)));
    }
};

} // namespace

TEST_F(Upload, StoresTheDocumentAndItsRow)
{
    auto ana = user("ana@example.com");
    std::string device_id = device(ana, "Ana's Mac");
    // Drops the requests made while creating the user and device, so indices 0 and 1 below are the
    // upload's own calls.
    backend->clear_requests();
    auto snapshot = sample_snapshot();
    auto [path, console] = upload(ana, device_id, snapshot);
    ASSERT_TRUE(path) << path.error().message();

    std::string expected_path = ana.id + "/anas-mac/2026-03-07_09-05-02.json";
    EXPECT_EQ(*path, expected_path);
    EXPECT_EQ(console.out_lines(), Lines{"Snapshot uploaded and registered!"});
    EXPECT_EQ(console.err, "");

    // Taken before object and rows_of, which would add requests of their own.
    auto requests = backend->requests();
    std::string document = scanner::serialize_snapshot(snapshot);
    EXPECT_EQ(object(ana, expected_path), document);
    auto rows = rows_of(ana);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (nlohmann::json{{"device_id", device_id},
                                       {"size", document.size()},
                                       {"storage_path", expected_path},
                                       {"user_id", ana.id}}));
    // `size` counts bytes, not characters.
    auto characters = std::count_if(document.begin(), document.end(), [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_GT(document.size(), static_cast<std::size_t>(characters));
    EXPECT_NE(document.find("Caf\xC3\xA9"), std::string::npos);

    // Exactly two calls in order: the object upload, then the row that points at it.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /storage/v1/object/snapshots/" + expected_path);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + ana.access_token);
    // Without x-upsert an existing object is not overwritten, which the same-second test below
    // relies on.
    EXPECT_FALSE(requests[0].has_header("x-upsert"));
    EXPECT_EQ(requests[0].body, document);
    EXPECT_EQ(requests[1].target, "/rest/v1/snapshots");
    // Keys in alphabetical order and size as a bare number, so the body can be compared as exact
    // text.
    EXPECT_EQ(requests[1].body, R"({"device_id":")" + device_id + R"(","size":)" + std::to_string(document.size()) +
                                    R"(,"storage_path":")" + expected_path + R"(","user_id":")" + ana.id + R"("})");
}

TEST_F(Upload, ThePathIsEncodedInTheUrlOnly)
{
    // A user id that would reach another folder or add a query if it went into the URL as text.
    auto ana = user("ana@example.com");
    std::string device_id = device(ana, "Ana's Mac");
    backend->clear_requests();
    // The ?, = and # would start a query or fragment if the id reached the URL unencoded.
    std::string odd_id = ana.id + "?x=1#";
    auto [path, console] = run_captured(services::upload_snapshot_file(
        endpoint(),
        {.user_id = odd_id, .device_id = device_id, .device_name = "Mac", .access_token = ana.access_token,
         .time = scanner::UtcTime{.seconds = 0}},
        sample_snapshot()));
    ASSERT_FALSE(targets().empty());
    // Inside the first segment, ?, = and # are percent-encoded, while the slashes between segments
    // stay literal.
    EXPECT_EQ(targets()[0], "POST /storage/v1/object/snapshots/" + ana.id + "%3Fx%3D1%23/mac/1970-01-01_00-00-00.json");
    // The storage service reads the first segment back whole and refuses the name.
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().message().starts_with("Upload failed: 400 Bad Request ")) << path.error().message();
}

TEST_F(Upload, ASecondUploadInTheSameSecondIsRefused)
{
    auto ana = user("ana@example.com");
    std::string device_id = device(ana, "Ana's Mac");
    // Both uploads use the same fixed time and so the same path. Different hostnames let the
    // stored document be told apart.
    auto [first, ignored] = upload(ana, device_id, sample_snapshot("first.local"));
    ASSERT_TRUE(first) << first.error().message();
    auto [second, console] = upload(ana, device_id, sample_snapshot("second.local"));
    ASSERT_FALSE(second);
    std::string refusal = R"({"statusCode":"409","error":"Duplicate","message":"The resource already exists"})";
    // The HTTP status is 400 while the body carries statusCode 409. The message quotes the status
    // line and the body as they are.
    EXPECT_EQ(second.error().message(), "Upload failed: 400 Bad Request " + refusal);
    EXPECT_EQ(console.err_lines(), (Lines{"SUPABASE STATUS: 400 Bad Request", "SUPABASE RESPONSE: " + refusal}));
    EXPECT_EQ(console.out, "");
    // The first document stays, and only its row exists.
    EXPECT_NE(object(ana, *first)->find("first.local"), std::string::npos);
    EXPECT_EQ(rows_of(ana).size(), 1u);
}

TEST_F(Upload, ARefusalWhoseBodyCannotBeReadSaysSo)
{
    auto ana = user("ana@example.com");
    std::string device_id = device(ana, "Ana's Mac");
    // The expectation shows that a body which cannot be read in full is reported as "No response
    // body", not as partial text.
    backend->inject_fault({.method = "POST", .path_prefix = "/storage/", .status = 403,
                           .body = std::string(4096, 'x'), .truncate_body = true});
    auto [path, console] = upload(ana, device_id, sample_snapshot());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "Upload failed: 403 Forbidden No response body");
    EXPECT_EQ(console.err_lines(), (Lines{"SUPABASE STATUS: 403 Forbidden", "SUPABASE RESPONSE: No response body"}));
}

// Only the row insert fails, and the stored document is not removed afterwards, as the last two
// checks show.
TEST_F(Upload, ARefusedRowLeavesTheDocumentStored)
{
    auto ana = user("ana@example.com");
    std::string device_id = device(ana, "Ana's Mac");
    std::string refusal = R"({"code":"42501","details":null,"hint":null,"message":"no"})";
    backend->inject_fault({.method = "POST", .path_prefix = "/rest/v1/snapshots", .status = 403, .body = refusal});
    auto [path, console] = upload(ana, device_id, sample_snapshot());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "Snapshot database insert failed: " + refusal);
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(object(ana, ana.id + "/anas-mac/2026-03-07_09-05-02.json"), scanner::serialize_snapshot(sample_snapshot()));
    EXPECT_TRUE(rows_of(ana).empty());
}

TEST_F(Upload, ARowForAnotherUsersDeviceIsRefusedByTheBackend)
{
    auto ana = user("ana@example.com");
    auto bob = user("bob@example.com");
    std::string bobs_device = device(bob, "Bob's Mac");
    // The error names the insert, so the document upload into Ana's own folder got through. The
    // backend refuses only the row for Bob's device.
    auto [path, console] = upload(ana, bobs_device, sample_snapshot());
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().message().starts_with("Snapshot database insert failed: {\"code\":\"42501\""))
        << path.error().message();
}

// The .env sits in the parent of the working directory, so passing shows the lookup reaches above
// the current directory.
TEST_F(Upload, ReloadsTheEnvFileWithoutReplacingWhatIsSet)
{
    auto ana = user("ana@example.com");
    std::string device_id = device(ana, "Ana's Mac");
    ostrilo::testing::TempDir folder;
    folder.write(".env", "OSTRILO_TEST_ADDED=from-file\nOSTRILO_TEST_KEPT=from-file\n");
    fs::create_directories(folder.path() / "work");
    // ADDED starts absent and KEPT starts set. Only the file can supply the first, and the file
    // must not override the second.
    ostrilo::testing::ScopedEnv added("OSTRILO_TEST_ADDED", std::nullopt);
    ostrilo::testing::ScopedEnv kept("OSTRILO_TEST_KEPT", "from-environment");
    fs::path old_directory = fs::current_path();
    fs::current_path(folder.path() / "work");
    auto [path, console] = upload(ana, device_id, sample_snapshot());
    // Restored before any assertion, so a failure does not leave the process in the temporary
    // folder.
    fs::current_path(old_directory);
    ASSERT_TRUE(path) << path.error().message();
    ASSERT_NE(std::getenv("OSTRILO_TEST_ADDED"), nullptr);
    EXPECT_STREQ(std::getenv("OSTRILO_TEST_ADDED"), "from-file");
    EXPECT_STREQ(std::getenv("OSTRILO_TEST_KEPT"), "from-environment");
}

// ---- the whole command ------------------------------------------------------------------------

namespace {

// Drives the whole command: device lookup or creation, a scan through the fake tools, then the
// upload.
class UploadCommand : public Upload {
protected:
    void SetUp() override
    {
        Upload::SetUp();
        // The base setup runs first, then the fake machine tools the scan reads are installed.
        ostrilo::testing::add_machine_tools(tools);
    }

    std::pair<Result<std::string>, Console> upload_command(const devbackend::TestUser& owner, const std::string& name,
                                                           std::optional<std::string> token = std::nullopt)
    {
        // No device id or time is passed. The command registers the device and takes its own time,
        // so paths are checked only by prefix.
        return run_captured(services::upload_snapshot(endpoint(), {.user_id = owner.id,
                                                                   .device_name = name,
                                                                   .access_token = token.value_or(owner.access_token),
                                                                   .applications_dir = applications.path()}));
    }

    ostrilo::testing::FakeTools tools{ostrilo::testing::PathMode::only_fakes};
    ostrilo::testing::TempDir home;
    ostrilo::testing::TempDir applications;
    // Declared after home, so home is already built when its path is read here.
    ostrilo::testing::ScopedEnv home_env{"HOME", home.path().string()};
};

} // namespace

TEST_F(UploadCommand, RegistersScansAndStores)
{
    auto ana = user("ana@example.com");
    auto [path, console] = upload_command(ana, "Ana's Mac");
    ASSERT_TRUE(path) << path.error().message() << "\n" << console.err;
    auto devices = json_of(get("/rest/v1/devices?select=id,name", as(ana.access_token)));
    ASSERT_EQ(devices.size(), 1u);
    std::string device_id = devices[0]["id"];
    EXPECT_TRUE(path->starts_with(ana.id + "/anas-mac/")) << *path;

    // Only these opening lines and the last line are fixed. The scan's lines vary and sit between
    // them.
    Lines expected{"Created new device: " + device_id,
                   "===== upload_snapshot START =====",
                   "user_id: " + ana.id,
                   "device_id: " + device_id,
                   "device_name: Ana's Mac",
                   "access token length: " + std::to_string(ana.access_token.size()),
                   "Uploading..."};
    auto out = console.out_lines();
    ASSERT_GT(out.size(), expected.size());
    // The scan's own lines come between.
    EXPECT_EQ(Lines(out.begin(), out.begin() + expected.size()), expected);
    EXPECT_EQ(out.back(), "Snapshot uploaded and registered!");
    // Only the token's length is printed, never the token.
    EXPECT_EQ(console.out.find(ana.access_token), std::string::npos);

    auto document = object(ana, *path);
    ASSERT_TRUE(document);
    auto stored = scanner::deserialize_snapshot(*document);
    ASSERT_TRUE(stored) << stored.error().message();
    // These values come from the fake machine tools, not the host.
    EXPECT_EQ(stored->system.hostname, "studio.local");
    EXPECT_EQ(stored->system.cpu, "Apple M2 Max");
    EXPECT_EQ(stored->system.ram_gb, 64u);
    EXPECT_EQ(rows_of(ana)[0]["storage_path"], *path);
}

TEST_F(UploadCommand, OnlyTheStorageStepPrintsTheErrorBlock)
{
    auto ana = user("ana@example.com");

    // Registration fails: its message, nothing printed.
    auto [unregistered, registration] = upload_command(ana, "Mac", "not-a-token");
    ASSERT_FALSE(unregistered);
    EXPECT_TRUE(unregistered.error().message().starts_with("Device lookup failed: 401 Unauthorized"));
    EXPECT_EQ(registration.out, "");
    EXPECT_EQ(registration.err, "");

    // The scan fails: the start block, then nothing.
    tools.remove("sw_vers");
    auto [unscanned, scan] = upload_command(ana, "Mac");
    ASSERT_FALSE(unscanned);
    auto out = scan.out_lines();
    // Seven lines: the same opening block as above, creation line included, ending at
    // "Uploading...".
    ASSERT_EQ(out.size(), 7u) << scan.out;
    EXPECT_EQ(out.back(), "Uploading...");
    EXPECT_EQ(scan.err.find("UPLOAD ERROR"), std::string::npos);
    tools.add("sw_vers", {.out = "14.5\n"});

    // The document upload cannot be answered: the client's error, with its causes in the block.
    backend->inject_fault({.method = "POST", .path_prefix = "/storage/", .drop_connection = true});
    auto [unsent, storage] = upload_command(ana, "Mac");
    ASSERT_FALSE(unsent);
    auto err = storage.err_lines();
    ASSERT_GE(err.size(), 3u) << storage.err;
    EXPECT_EQ(err.front(), "========== UPLOAD ERROR ==========");
    EXPECT_EQ(err[1], unsent.error().message());
    // All of stderr is the banner, the detailed text and the closing rule, each ending in a
    // newline.
    EXPECT_EQ(storage.err, "========== UPLOAD ERROR ==========\n" + unsent.error().detailed() +
                               "\n==================================\n");

    // The row is refused: the message alone between the banners.
    backend->clear_faults();
    backend->inject_fault({.method = "POST", .path_prefix = "/rest/v1/snapshots", .status = 400, .body = "nope"});
    auto [unrowed, row] = upload_command(ana, "Mac");
    ASSERT_FALSE(unrowed);
    EXPECT_EQ(unrowed.error().message(), "Snapshot database insert failed: nope");
    // A refused row has no further causes, so only its message sits between the banners.
    EXPECT_EQ(row.err_lines(), (Lines{"========== UPLOAD ERROR ==========", "Snapshot database insert failed: nope",
                                      "=================================="}));
}
