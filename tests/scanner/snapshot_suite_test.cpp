// The reader against the public JSONTestSuite parsing cases, and written -> read -> written.
#include "scanner/snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrilo::scanner {
namespace {

// Built from the OSTRILO_SOURCE_DIR definition and one directory up. FolderIsThere checks that the
// folder exists, and directory_iterator throws when it is absent, so the other suite tests error
// out instead of passing over nothing.
const std::filesystem::path suite_folder =
    std::filesystem::path(OSTRILO_SOURCE_DIR) / ".." / "shared" / "testdata" / "JSONTestSuite" / "test_parsing";

struct SuiteFile {
    std::string name;
    std::string content;
};

// Keeps the cases whose names start with the outcome letter and an underscore, such as "y_" or
// "n_". Files are read in binary so NUL bytes, CR and invalid UTF-8 reach the reader unchanged.
// The list is sorted by name because directory order is unspecified, which keeps failure output
// stable.
std::vector<SuiteFile> suite_files(char outcome)
{
    std::vector<SuiteFile> files;
    for (const auto& entry : std::filesystem::directory_iterator(suite_folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 2 || name[0] != outcome || name[1] != '_') continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        files.push_back({name, content.str()});
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

// A complete, valid snapshot with the document as the value of an unlisted last member.
std::string embedded(std::string_view value)
{
    std::string written = serialize_snapshot(Snapshot{});
    // Drops the writer's closing brace so one more member can follow, which needs the output to
    // end in '}'. For the value 1 the result is the default members, then ,"unlisted":1}.
    written.pop_back();
    return written + ",\"unlisted\":" + std::string(value) + "}";
}

// The texts the reader may give for malformed JSON. is_syntax_message accepts only an exact match
// of one of these before the position suffix.
constexpr std::array<std::string_view, 20> syntax_messages = {
    "EOF while parsing a value",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "key must be a string",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "trailing comma",
    "trailing characters",
    "recursion limit exceeded",
};

bool is_syntax_message(std::string_view message)
{
    const auto place = message.rfind(" at line ");
    if (place == std::string_view::npos) return false;
    const std::string_view text = message.substr(0, place);
    return std::find(syntax_messages.begin(), syntax_messages.end(), text) != syntax_messages.end();
}

TEST(SnapshotJsonSuite, FolderIsThere)
{
    ASSERT_TRUE(std::filesystem::is_directory(suite_folder)) << suite_folder;
    // Lower bounds rather than exact counts, so an empty or wrong folder is caught without
    // depending on how many cases the suite holds.
    EXPECT_GT(suite_files('y').size(), 90u);
    EXPECT_GT(suite_files('n').size(), 180u);
}

TEST(SnapshotJsonSuite, EveryValidDocumentReadsAsAnUnlistedValue)
{
    for (const SuiteFile& file : suite_files('y')) {
        // Every valid document must also be accepted as the value of a member the snapshot does
        // not list, whatever its JSON shape.
        auto result = deserialize_snapshot(embedded(file.content));
        EXPECT_TRUE(result) << file.name << ": " << result.error().message();
    }
}

TEST(SnapshotJsonSuite, EveryInvalidDocumentFailsWithASyntaxMessage)
{
    for (const SuiteFile& file : suite_files('n')) {
        auto result = deserialize_snapshot(embedded(file.content));
        // ASSERT stops at the first accepted case, because error() is read below only on a failed
        // result.
        ASSERT_FALSE(result) << file.name;
        EXPECT_TRUE(is_syntax_message(result.error().message())) << file.name << ": " << result.error().message();
    }
}

TEST(SnapshotJsonSuite, ImplementationDefinedDocumentsNeitherCrashNorHang)
{
    // Cases marked 'i' may go either way, but a rejection must still carry a syntax message. The
    // bare file is then also read as a whole snapshot, with the outcome ignored, to show that the
    // reader returns.
    for (const SuiteFile& file : suite_files('i')) {
        auto result = deserialize_snapshot(embedded(file.content));
        if (!result) {
            EXPECT_TRUE(is_syntax_message(result.error().message())) << file.name;
        }
        (void)deserialize_snapshot(file.content);
    }
}

// ---- written -> read -> written ----------------------------------------------------------------

std::string random_text(std::mt19937_64& random)
{
    // Quote, backslash, slash, newline, tab, the control bytes 0x01 and 0x1f, DEL, two-, three-
    // and four-byte UTF-8, U+2028 and brackets. Together they exercise the writer's escaping and
    // multi-byte handling in varied orders.
    static constexpr std::string_view pieces[] = {"a",  "Z", "0",  " ",  "\"", "\\", "/",   "\n", "\t",
                                                  "\x01", "\x1f", "\x7f", "é", "日", "😀", "\u2028", "{", "]"};
    std::string text;
    // From 0 to 11 pieces, so empty strings are drawn too.
    const auto length = random() % 12;
    for (std::size_t i = 0; i < length; ++i) text += pieces[random() % std::size(pieces)];
    return text;
}

std::vector<std::string> random_list(std::mt19937_64& random)
{
    std::vector<std::string> list(random() % 4);
    for (auto& text : list) text = random_text(random);
    return list;
}

std::optional<std::string> random_optional(std::mt19937_64& random)
{
    if (random() % 3 == 0) return std::nullopt;
    return random_text(random);
}

Snapshot random_snapshot(std::mt19937_64& random)
{
    Snapshot s;
    s.system = {random_text(random), random_text(random), random_text(random), random_text(random),
                random_text(random), static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random())};
    s.applications = random_list(random);
    s.brew_packages = random_list(random);
    s.brew_casks = random_list(random);
    s.vscode_extensions = random_list(random);
    s.git = {random_optional(random), random_optional(random)};
    s.node = {random_optional(random), random_optional(random), random_list(random)};
    s.python = {random_optional(random), random_optional(random), random_list(random)};
    s.docker = {random_optional(random), random_optional(random)};
    s.configs = random_list(random);
    // Nanosecond parts from zero up to the largest in-range value, with varying numbers of
    // trailing zeros. The seconds take any 64-bit value, negatives included.
    static constexpr std::uint32_t fractions[] = {0, 1, 1'000, 1'000'000, 120'000'000, 999'999'999, 123'456'789};
    s.created_at.seconds = static_cast<std::int64_t>(random());
    s.created_at.nanoseconds = fractions[random() % std::size(fractions)];
    return s;
}

TEST(SnapshotRoundTrip, WrittenReadAndWrittenAgainGivesTheSameBytes)
{
    // A fixed seed keeps the 2000 snapshots the same on every run, so a failure printed with its
    // text can be reproduced.
    std::mt19937_64 random(20240501);
    for (int i = 0; i < 2000; ++i) {
        const Snapshot snapshot = random_snapshot(random);
        const std::string written = serialize_snapshot(snapshot);
        auto read = deserialize_snapshot(written);
        ASSERT_TRUE(read) << written << "\n" << read.error().message();
        // Equality checks the reader. Comparing the second write byte for byte checks that writing
        // the same snapshot is deterministic.
        EXPECT_EQ(*read, snapshot) << written;
        EXPECT_EQ(serialize_snapshot(*read), written);
    }
}

TEST(SnapshotRoundTrip, ExtremeTimesReadBack)
{
    // The smallest and largest seconds, the largest paired with the top nanosecond part, and a
    // negative value with a 1 ns fraction. Random draws are unlikely to hit these.
    for (const UtcTime time : {UtcTime{std::numeric_limits<std::int64_t>::min(), 0},
                               UtcTime{std::numeric_limits<std::int64_t>::max(), 999'999'999},
                               UtcTime{-62'198'755'201, 1}}) {
        Snapshot snapshot;
        snapshot.created_at = time;
        const std::string written = serialize_snapshot(snapshot);
        auto read = deserialize_snapshot(written);
        ASSERT_TRUE(read) << written << "\n" << read.error().message();
        EXPECT_EQ(read->created_at, time) << written;
    }
}

} // namespace
} // namespace ostrilo::scanner
