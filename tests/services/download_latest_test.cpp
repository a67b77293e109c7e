// The newest snapshot of a device that can be fetched: rows, trace blocks, fallbacks, failures.

#include "devices_support.hpp"

#include "services/supabase_storage.hpp"

using namespace ostrilo;
using namespace ostrilo::devices_testing;

namespace {

TEST(EncodePathSegment, KeepsOnlyUnreservedBytes)
{
    struct Case {
        std::string segment, encoded;
    };
    const Case cases[] = {
        {"Az09-._~", "Az09-._~"},
        {"mac book", "mac%20book"},
        {"\xC3\xA9", "%C3%A9"},
        {"a+b?c#d%e&f=g'h", "a%2Bb%3Fc%23d%25e%26f%3Dg%27h"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(services::encode_path_segment(c.segment), c.encoded) << c.segment;
    // Leading slashes are dropped and each segment encoded, with the slashes between segments
    // kept.
    EXPECT_EQ(services::encode_storage_path("//u/mac book/x.json"), "u/mac%20book/x.json");
    // An inner empty segment and a trailing slash are kept as they are.
    EXPECT_EQ(services::encode_storage_path("u//x.json/"), "u//x.json/");
}

class Download : public Backend {
protected:
    void SetUp() override
    {
        Backend::SetUp();
        ana = user("ana@example.com");
        device_id = device(ana, "Mac");
        // Requests made while setting up are cleared so targets starts with the download's own.
        backend->clear_requests();
    }

    std::pair<Result<scanner::Snapshot>, Console> download(std::optional<std::string> token = std::nullopt)
    {
        return run_captured(services::download_latest_snapshot(endpoint(), device_id, token.value_or(ana.access_token)));
    }

    std::string rows_target() const
    {
        // Newest rows first, at most 20 of them; OnlyTheTwentyNewestRowsAreTried depends on the
        // limit.
        return "GET /rest/v1/snapshots?device_id=eq." + device_id +
               "&select=id,device_id,storage_path,created_at&order=created_at.desc&limit=20";
    }

    // The download block of one path, as printed.
    Lines block(const std::string& path, const std::string& encoded) const
    {
        // The block prints the token's length, never the token.
        return {"===== STORAGE DOWNLOAD =====",
                "Bucket: snapshots",
                "Path: " + path,
                "Encoded path: " + encoded,
                "URL: " + backend->url() + "/storage/v1/object/authenticated/snapshots/" + encoded,
                "Access token length: " + std::to_string(ana.access_token.size()),
                "============================"};
    }

    devbackend::TestUser ana;
    std::string device_id;
};

Lines joined(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace

TEST_F(Download, ADeviceWithoutRowsHasNoSnapshot)
{
    auto [snapshot, console] = download();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message(), "No valid snapshot found for device " + device_id + ". Last error: no snapshots found");
    // With no rows the header and footer are still printed, with nothing between them.
    EXPECT_EQ(console.out_lines(), (Lines{"===== SNAPSHOT ROWS =====", "========================="}));
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(targets(), Lines{rows_target()});
}

TEST_F(Download, TakesTheNewestAndTracesIt)
{
    std::string older = ana.id + "/mac/2026-03-07_09-05-02.json", newer = ana.id + "/mac/2026-03-08_10-00-00.json";
    stored_snapshot(ana, device_id, older, scanner::serialize_snapshot(sample_snapshot("older.local")));
    // Trailing whitespace after the document still reads as the same snapshot.
    stored_snapshot(ana, device_id, newer, scanner::serialize_snapshot(sample_snapshot("newer.local")) + " \n");
    backend->clear_requests();

    auto [snapshot, console] = download();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(*snapshot, sample_snapshot("newer.local"));
    auto out = console.out_lines();
    // 13 lines: header, two rows, footer, the Trying line, the seven-line block and the success
    // line.
    ASSERT_EQ(out.size(), 13u) << console.out;
    EXPECT_EQ(out[0], "===== SNAPSHOT ROWS =====");
    EXPECT_TRUE(out[1].starts_with("id=")) << out[1];
    // Rows are listed newest first, so the newer path is on the first row.
    EXPECT_NE(out[1].find(" | device_id=" + device_id + " | storage_path=" + newer + " | created_at=2"), std::string::npos)
        << out[1];
    EXPECT_NE(out[2].find("storage_path=" + older), std::string::npos);
    EXPECT_EQ(Lines(out.begin() + 3, out.end()),
              joined({{"=========================", "Trying snapshot: " + newer}, block(newer, newer),
                      {"Successfully downloaded snapshot: " + newer}}));
    EXPECT_EQ(console.err, "");
    // Only the newest document is fetched; the older one is never requested.
    EXPECT_EQ(targets(), (Lines{rows_target(), "GET /storage/v1/object/authenticated/snapshots/" + newer}));
    EXPECT_EQ(backend->requests()[1].header("Authorization"), "Bearer " + ana.access_token);
}

TEST_F(Download, AMissingNewestDocumentFallsBackToTheNextRow)
{
    std::string valid = ana.id + "/mac/valid.json", missing = ana.id + "/mac/missing.json";
    stored_snapshot(ana, device_id, valid, scanner::serialize_snapshot(sample_snapshot()));
    snapshot_row(ana, device_id, missing);
    auto [snapshot, console] = download();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(*snapshot, sample_snapshot());
    std::string not_found = R"({"statusCode":"404","error":"not_found","message":"Object not found"})";
    // The missing object is answered with 400 and the body as sent; the failure goes to stderr and
    // the next row is tried.
    EXPECT_EQ(console.err_lines(), Lines{"Failed to download snapshot " + missing + ": Snapshot download failed: bucket=snapshots, path=" +
                                         missing + " => 400 Bad Request " + not_found});
    auto out = console.out_lines();
    // The last nine lines are the Trying line, the block and the success line for the fallback.
    EXPECT_EQ(Lines(out.end() - 9, out.end()),
              joined({{"Trying snapshot: " + valid}, block(valid, valid), {"Successfully downloaded snapshot: " + valid}}));
}

TEST_F(Download, AnUnreadableNewestDocumentEndsTheDownload)
{
    std::string valid = ana.id + "/mac/valid.json", broken = ana.id + "/mac/broken.json";
    stored_snapshot(ana, device_id, valid, scanner::serialize_snapshot(sample_snapshot()));
    stored_snapshot(ana, device_id, broken, R"({"device_name":"Mac"})");
    auto [snapshot, console] = download();
    ASSERT_FALSE(snapshot);
    // An unreadable document ends the download with the reader's text alone, and the older valid
    // row is never tried.
    EXPECT_TRUE(snapshot.error().message().starts_with("missing field `")) << snapshot.error().message();
    EXPECT_EQ(console.out.find("Trying snapshot: " + valid), std::string::npos);
    EXPECT_EQ(console.out.find("Successfully"), std::string::npos);
    EXPECT_EQ(console.err, "");
}

TEST_F(Download, EveryDownloadFailingReportsTheLastError)
{
    snapshot_row(ana, device_id, ana.id + "/mac/first.json");
    snapshot_row(ana, device_id, ana.id + "/mac/second.json");
    auto [snapshot, console] = download();
    ASSERT_FALSE(snapshot);
    // The older row is tried last.
    EXPECT_EQ(snapshot.error().message(),
              "No valid snapshot found for device " + device_id + ". Last error: Snapshot download failed: bucket=snapshots, path=" +
                  ana.id + "/mac/first.json => 400 Bad Request " +
                  R"({"statusCode":"404","error":"not_found","message":"Object not found"})");
    // One error line per failed row.
    EXPECT_EQ(console.err_lines().size(), 2u);
}

TEST_F(Download, PathsAreTrimmedAndEncodedForTheRequestOnly)
{
    std::string stored = "/" + ana.id + "/mac book \xC3\xA9/x.json";
    std::string trimmed = ana.id + "/mac book \xC3\xA9/x.json";
    std::string encoded = ana.id + "/mac%20book%20%C3%A9/x.json";
    stored_snapshot(ana, device_id, stored, scanner::serialize_snapshot(sample_snapshot()));
    backend->clear_requests();
    auto [snapshot, console] = download();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    auto out = console.out_lines();
    // The Trying and success lines show the path as stored, while the block shows it trimmed of
    // its leading slash and then encoded.
    EXPECT_EQ(Lines(out.end() - 9, out.end()),
              joined({{"Trying snapshot: " + stored}, block(trimmed, encoded), {"Successfully downloaded snapshot: " + stored}}));
    EXPECT_EQ(targets().back(), "GET /storage/v1/object/authenticated/snapshots/" + encoded);
}

TEST_F(Download, RowsWithoutATextPathAreListedButNeverTried)
{
    std::string path = ana.id + "/mac/x.json";
    ASSERT_TRUE(backend->put_object(path, scanner::serialize_snapshot(sample_snapshot())));
    // Fields that are not text, such as a null path, a numeric id or an object for created_at, are
    // printed as "-", and a row that is not an object prints "-" everywhere.
    std::string rows = R"([{"id":"r1","device_id":"d","storage_path":null,"created_at":"t1"},)"
                       R"({"id":"r2","created_at":"t2"},)"
                       R"("not an object",)"
                       R"({"id":7,"device_id":"d","storage_path":")" + path + R"(","created_at":{"at":1}}])";
    backend->inject_fault({.method = "GET", .path_prefix = "/rest/v1/snapshots", .status = 200, .body = rows});
    auto [snapshot, console] = download();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    auto out = console.out_lines();
    ASSERT_GE(out.size(), 7u);
    EXPECT_EQ(Lines(out.begin(), out.begin() + 7),
              (Lines{"===== SNAPSHOT ROWS =====",
                     "id=r1 | device_id=d | storage_path=- | created_at=t1",
                     "id=r2 | device_id=- | storage_path=- | created_at=t2",
                     "id=- | device_id=- | storage_path=- | created_at=-",
                     "id=- | device_id=d | storage_path=" + path + " | created_at=-",
                     "=========================",
                     "Trying snapshot: " + path}));
    // Rows plus one object fetch: only the last row has a text path.
    EXPECT_EQ(targets().size(), 2u);

    backend->clear_faults();
    backend->inject_fault({.method = "GET", .path_prefix = "/rest/v1/snapshots", .status = 200,
                           .body = R"([{"id":"r1","storage_path":null},{"id":"r2"}])"});
    auto [none, ignored] = download();
    ASSERT_FALSE(none);
    // When no row has a text path, nothing is fetched and the message ends with "no snapshots
    // found".
    EXPECT_TRUE(none.error().message().ends_with("Last error: no snapshots found")) << none.error().message();
}

TEST_F(Download, TheRowsQueryFailures)
{
    auto [refused, first] = download("not-a-token");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("Snapshot metadata request failed: 401 Unauthorized {\"code\":\"PGRST301\""))
        << refused.error().message();
    // Nothing is printed when the rows query fails, since the header comes only after the rows are
    // read.
    EXPECT_EQ(first.out, "");

    struct Case {
        std::string body, message;
    };
    // Here the message is the reader's text alone, with no prefix and no body, unlike the device
    // list.
    const Case cases[] = {
        {R"({"id":"r1"})", "invalid type: map, expected a sequence at line 1 column 11"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        backend->clear_faults();
        backend->inject_fault({.method = "GET", .path_prefix = "/rest/v1/snapshots", .status = 200, .body = c.body});
        auto [snapshot, console] = download();
        ASSERT_FALSE(snapshot) << c.body;
        EXPECT_EQ(snapshot.error().message(), c.message) << c.body;
        EXPECT_EQ(console.out, "") << c.body;
    }
}

TEST_F(Download, OnlyTheTwentyNewestRowsAreTried)
{
    std::string oldest = ana.id + "/mac/oldest.json";
    stored_snapshot(ana, device_id, oldest, scanner::serialize_snapshot(sample_snapshot()));
    // Twenty newer rows without documents fill the limit, so the stored oldest one is never listed
    // or fetched.
    for (int i = 0; i < 20; ++i) snapshot_row(ana, device_id, ana.id + "/mac/missing-" + std::to_string(i) + ".json");
    auto [snapshot, console] = download();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(console.err_lines().size(), 20u);
    EXPECT_EQ(console.out.find(oldest), std::string::npos);
    // missing-0.json is the oldest of the twenty tried, so its error is the last one.
    EXPECT_TRUE(snapshot.error().message().find("missing-0.json") != std::string::npos) << snapshot.error().message();
}
