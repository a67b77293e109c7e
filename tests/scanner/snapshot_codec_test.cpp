/*
 * Tests the snapshot codec. serialize_snapshot and serialize_system_info must write compact JSON
 * with every member in a fixed order. deserialize_snapshot must read that text back into an equal
 * Snapshot, or fail with an exact message that ends with a line and column. Most read cases start
 * from one full valid document built from the fact and own member fragments and change a single
 * value with `replaced`, so each failure has exactly one cause. The read tests cover the accepted
 * and refused date forms, ignored unknown members, array forms of nested records, the unsigned
 * 32-bit size range, syntax faults, the nesting limit and which fault is reported first.
 */
#include "scanner/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ostrilo::scanner {
namespace {

// 2024-05-01T10:00:00Z
constexpr std::int64_t may_first_ten = 1'714'557'600;

// Fills every field with a distinct non-default value, except pip_version, which is left absent so
// the null path is written too. The fraction of 120'000'000 nanoseconds is what produces ".120" in
// sample_text. The write test and the read test use this value together with sample_text, one in
// each direction.
Snapshot sample_snapshot()
{
    Snapshot s;
    s.system = {.device_name = "Ana's Mac",
                .os = "macOS",
                .os_version = "14.4.1",
                .hostname = "ana.local",
                .cpu = "Apple M2",
                .ram_gb = 16,
                .disk_gb = 460};
    s.applications = {"Safari", "Visual Studio Code"};
    s.brew_packages = {"git", "wget"};
    s.brew_casks = {"iterm2"};
    s.vscode_extensions = {"ms-python.python"};
    s.git = {.version = "git version 2.44.0", .gitconfig = "[user]\n\tname = Ana\n"};
    s.node = {.node_version = "v20.11.1", .npm_version = "10.2.4", .global_packages = {"npm", "typescript"}};
    s.python = {.python_version = "Python 3.12.2", .pip_version = std::nullopt, .packages = {"requests==2.31.0"}};
    s.created_at = {may_first_ten, 120'000'000};
    return s;
}

// The exact output of serialize_snapshot(sample_snapshot()): no whitespace, machine facts first,
// then the own members. docker is written as two nulls and configs as an empty list because the
// sample leaves them default. The raw strings keep the backslashes, so the gitconfig newline and
// tab appear as the two-character escapes that the writer must emit.
constexpr std::string_view sample_text =
    R"({"device_name":"Ana's Mac","os":"macOS","os_version":"14.4.1","hostname":"ana.local","cpu":"Apple M2",)"
    R"("ram_gb":16,"disk_gb":460,"applications":["Safari","Visual Studio Code"],"brew_packages":["git","wget"],)"
    R"("brew_casks":["iterm2"],"vscode_extensions":["ms-python.python"],)"
    R"("git":{"version":"git version 2.44.0","gitconfig":"[user]\n\tname = Ana\n"},)"
    R"("node":{"node_version":"v20.11.1","npm_version":"10.2.4","global_packages":["npm","typescript"]},)"
    R"("python":{"python_version":"Python 3.12.2","pip_version":null,"packages":["requests==2.31.0"]},)"
    R"("docker":{"docker_version":null,"compose_version":null},"configs":[],"created_at":"2024-05-01T10:00:00.120Z"})";

// The ten own members, valid, in written order; `created_at` last.
constexpr std::string_view own_members =
    R"("applications":[],"brew_packages":[],"brew_casks":[],"vscode_extensions":[],)"
    R"("git":{"version":null,"gitconfig":null},"node":{"node_version":null,"npm_version":null,"global_packages":[]},)"
    R"("python":{"python_version":null,"pip_version":null,"packages":[]},)"
    R"("docker":{"docker_version":null,"compose_version":null},"configs":[],"created_at":"2024-05-01T10:00:00Z")";

// The seven machine-fact members, valid and in written order. Joined to own_members with a comma,
// they make the full document that with_value edits. Each value is unique in that document, so
// `replaced` hits the intended member.
constexpr std::string_view fact_members =
    R"("device_name":"Mac","os":"macOS","os_version":"14.4","hostname":"mac.local","cpu":"M2","ram_gb":16,"disk_gb":460)";

// Only adds the braces; callers must put the commas between fragments themselves.
std::string document(std::string_view members) { return "{" + std::string(members) + "}"; }

// Only the first occurrence is replaced. A fragment that is absent records a non-fatal failure
// naming it, and the text comes back unchanged, so a mistyped fragment cannot quietly turn a fault
// case into a valid read.
std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A full, valid document with one member's value replaced.
std::string with_value(std::string_view key_and_value, std::string_view replacement)
{
    // The key_and_value fragment must occur once in the full document for the intended member to
    // change. For example, `"ram_gb":16` appears only in fact_members.
    return replaced(document(std::string(fact_members) + "," + std::string(own_members)), key_and_value, replacement);
}

// Returns a fixed sentence on success, so that EXPECT_EQ against an expected message fails with
// readable output instead of calling error() on a successful result.
std::string read_error(std::string_view text)
{
    auto result = deserialize_snapshot(text);
    if (result) return "read without error";
    return result.error().message();
}

// ---- writing -----------------------------------------------------------------------------------

TEST(SnapshotWrite, WritesEveryMemberCompactlyInOrder)
{
    // The comparison is byte for byte, so any change to spacing, key order, number form or
    // escaping fails here.
    EXPECT_EQ(serialize_snapshot(sample_snapshot()), sample_text);
}

TEST(SnapshotWrite, WritesTheMachineFactsAloneForScanSystem)
{
    // The facts alone form their own object, with the same member names and order as the front of
    // a full snapshot.
    EXPECT_EQ(serialize_system_info(sample_snapshot().system),
              R"({"device_name":"Ana's Mac","os":"macOS","os_version":"14.4.1","hostname":"ana.local",)"
              R"("cpu":"Apple M2","ram_gb":16,"disk_gb":460})");
    // Fields left at their defaults write as empty strings and 0. The largest unsigned 32-bit
    // value is written as a plain integer, with no wrap and no float form.
    EXPECT_EQ(serialize_system_info({.ram_gb = 4294967295u}),
              R"({"device_name":"","os":"","os_version":"","hostname":"","cpu":"","ram_gb":4294967295,"disk_gb":0})");
}

TEST(SnapshotWrite, WritesTheTimeWithTheShortestExactFraction)
{
    struct Case {
        UtcTime time;
        std::string_view text;
    };
    // The fraction is cut to 3, 6 or 9 digits, the fewest that stay exact: 120'000'000 ns fits in
    // three digits (".120"), 1'000 ns needs six, 1 ns needs nine, and a zero fraction is left out.
    // A negative second count with positive nanoseconds is half a second before the epoch. Years
    // outside four digits get a sign. A nanosecond count of at least one billion writes second 60,
    // and anything above one billion (250'000'000 here) becomes the fraction.
    const Case cases[] = {
        {{may_first_ten, 0}, "2024-05-01T10:00:00Z"},
        {{may_first_ten, 120'000'000}, "2024-05-01T10:00:00.120Z"},
        {{may_first_ten, 1'000}, "2024-05-01T10:00:00.000001Z"},
        {{may_first_ten, 1}, "2024-05-01T10:00:00.000000001Z"},
        {{may_first_ten, 999'999'999}, "2024-05-01T10:00:00.999999999Z"},
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
        {{-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
        {{-62'198'755'200, 0}, "-0001-01-01T00:00:00Z"},
        {{253'402'300'799, 0}, "9999-12-31T23:59:59Z"},
        {{253'402'300'800, 0}, "+10000-01-01T00:00:00Z"},
        {{951'868'799, 1'000'000'000}, "2000-02-29T23:59:60Z"},  // a leap second
        {{951'868'799, 1'250'000'000}, "2000-02-29T23:59:60.250Z"},
    };
    // Each time goes into an otherwise default snapshot. created_at is the last member, so only
    // the end of the text is checked.
    for (const Case& c : cases) {
        Snapshot s;
        s.created_at = c.time;
        const std::string text = serialize_snapshot(s);
        const std::string expected = ",\"created_at\":\"" + std::string(c.text) + "\"}";
        EXPECT_TRUE(text.ends_with(expected)) << text;
        // The read must restore the exact UtcTime, including a nanosecond count of one billion or
        // more for the leap second, and not merely an equal instant.
        auto back = deserialize_snapshot(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->created_at, c.time) << c.text;
    }
}

TEST(SnapshotWrite, EscapesOnlyWhatJsonRequires)
{
    struct Case {
        std::string_view text, written;
    };
    const Case cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\Users", R"("C:\\Users")"},
        {"a\nb", R"("a\nb")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/usr/local/bin", R"("/usr/local/bin")"},
        {"\x7f", "\"\x7f\""},
        {"Zoë – 日本 😀", "\"Zoë – 日本 😀\""},
        // Not UTF-8: each maximal ill-formed part becomes U+FFFD, so the text still reads back.
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xe6\x97", "\"\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xf0\x9f\x98", "\"\xef\xbf\xbd\""},
    };
    for (const Case& c : cases) {
        Snapshot s;
        s.applications = {std::string(c.text)};
        const std::string text = serialize_snapshot(s);
        // Matching with the surrounding `,"applications":[` and `],` pins the whole array. This
        // proves there is exactly one element and no extra escaping.
        EXPECT_NE(text.find(",\"applications\":[" + std::string(c.written) + "],"), std::string::npos)
            << "text: " << c.text;
        // Text with ill-formed input reads back only because the writer replaced it; without that
        // replacement the reader would report an invalid code point.
        EXPECT_TRUE(deserialize_snapshot(text)) << "text: " << c.text;
    }
}

TEST(SnapshotWrite, AbsentAndEmptyTextsStayApartThroughAReadBack)
{
    // An absent text writes null and an empty text writes "". The read back must keep these two
    // apart, and docker, never touched, must stay as two nulls.
    Snapshot s;
    s.git.version = "";
    s.node.npm_version = "";
    const std::string text = serialize_snapshot(s);
    EXPECT_NE(text.find(R"("git":{"version":"","gitconfig":null})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("docker":{"docker_version":null,"compose_version":null})"), std::string::npos);
    auto back = deserialize_snapshot(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
    // Checked one by one as well, so a failure names which of the two distinctions was lost.
    EXPECT_EQ(back->git.version, std::optional<std::string>(""));
    EXPECT_EQ(back->git.gitconfig, std::nullopt);
}

// ---- reading -----------------------------------------------------------------------------------

TEST(SnapshotRead, ReadsWhatItWrote)
{
    // The counterpart of the byte-for-byte write test: the same text must read back to the same
    // value.
    auto back = deserialize_snapshot(sample_text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, sample_snapshot());
}

TEST(SnapshotRead, MachineFactsMayStandAnywhere)
{
    // The facts reversed and placed after every own member, to show that neither their order nor
    // their position matters.
    const std::string reversed =
        R"("disk_gb":460,"ram_gb":16,"cpu":"M2","hostname":"mac.local","os_version":"14.4","os":"macOS","device_name":"Mac")";
    auto written_order = deserialize_snapshot(document(std::string(fact_members) + "," + std::string(own_members)));
    auto last_reversed = deserialize_snapshot(document(std::string(own_members) + "," + reversed));
    // Inserts the facts after configs and before created_at, so they sit inside the run of own
    // members.
    auto between = deserialize_snapshot(
        replaced(document(own_members), R"("configs":[],)", R"("configs":[],)" + std::string(fact_members) + ","));
    ASSERT_TRUE(written_order) << written_order.error().message();
    ASSERT_TRUE(last_reversed) << last_reversed.error().message();
    ASSERT_TRUE(between) << between.error().message();
    EXPECT_EQ(*last_reversed, *written_order);
    EXPECT_EQ(*between, *written_order);
    EXPECT_EQ(written_order->system.hostname, "mac.local");
    EXPECT_EQ(written_order->system.disk_gb, 460u);
}

TEST(SnapshotRead, IgnoresUnlistedMembersAtEveryLevel)
{
    // Unlisted keys may repeat ("extra" twice) and may hold any JSON value. "Applications" differs
    // from an own key only in case, is ignored, and leaves applications empty.
    std::string text = document(R"("extra":{"deep":[1,2.5e3,null,{"a":"b"}]},"extra":true,"Applications":["x"],)" +
                                std::string(fact_members) + "," + std::string(own_members));
    // Unknown members placed around a known one inside a nested record, including a repeated
    // unknown key, must not disturb reading "version".
    text = replaced(text, R"("git":{"version":null,)", R"("git":{"future":[1],"version":"2.44","future":{},)");
    text = replaced(text, R"("docker":{)", R"("docker":{"engine":"x",)");
    auto snapshot = deserialize_snapshot(text);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_TRUE(snapshot->applications.empty());
    EXPECT_EQ(snapshot->git.version, "2.44");
}

TEST(SnapshotRead, NestedRecordsAsArraysOrWithOmittedTexts)
{
    // A nested record may be an array with its fields in order: git as [version, gitconfig] and
    // node as [node_version, npm_version, global_packages].
    std::string text = with_value(R"("git":{"version":null,"gitconfig":null})", R"("git":[null,"[user]"])");
    text = replaced(text, R"("node":{"node_version":null,"npm_version":null,"global_packages":[]})",
                    R"("node":["v20",null,["npm"]])");
    // In object form, members may come in any order and optional texts may be left out;
    // python_version then reads as absent and docker {} reads as both absent. Lists still cannot
    // be left out.
    text = replaced(text, R"("python":{"python_version":null,"pip_version":null,"packages":[]})",
                    R"("python":{"packages":["pip"],"pip_version":"24.0"})");
    text = replaced(text, R"("docker":{"docker_version":null,"compose_version":null})", R"("docker":{})");
    auto snapshot = deserialize_snapshot(text);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->git, (GitInfo{std::nullopt, "[user]"}));
    EXPECT_EQ(snapshot->node, (NodeInfo{"v20", std::nullopt, {"npm"}}));
    EXPECT_EQ(snapshot->python, (PythonInfo{std::nullopt, "24.0", {"pip"}}));
    EXPECT_EQ(snapshot->docker, DockerInfo{});
}

TEST(SnapshotRead, ReadsTheLooseDateFormsAsUtc)
{
    struct Case {
        std::string_view written, utc;
    };
    // The offset is applied to reach UTC, and can move the day back. Also accepted: a space or
    // lower-case separator, the suffixes "UTC", "utc" and "z", single-digit fields, spaces between
    // parts, a Unicode minus sign as the offset sign, an offset without a colon, and a doubled
    // colon. Fraction digits past nine are cut, not rounded (1234567891234 keeps 123456789).
    // Signed and one-digit years also read.
    const Case cases[] = {
        {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
        {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00UTC", "2024-05-01T10:00:00Z"},
        {"2024-05-01t10:00:00utc", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00z", "2024-05-01T10:00:00Z"},
        {"2024-5-1T9:5:7Z", "2024-05-01T09:05:07Z"},
        {" 2024 - 05 - 01T 10 : 00 : 00 Z ", "2024-05-01T10:00:00Z"},
        {"2024-05-01T05:30:00-04:30", "2024-05-01T10:00:00Z"},
        {"2024-05-01T05:30:00\u22120430", "2024-05-01T10:00:00Z"},
        {"2024-05-01T12:00:00+02 :: 00", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
        {"2024-05-01T10:00:00.1234567891234Z", "2024-05-01T10:00:00.123456789Z"},
        {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
        {"-0044-03-15T12:00:00Z", "-0044-03-15T12:00:00Z"},
        {"+12024-05-01T10:00:00Z", "+12024-05-01T10:00:00Z"},
        {"0-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        // Only the created_at member of the full document changes, so any failure comes from the
        // date alone.
        auto snapshot =
            deserialize_snapshot(with_value(R"("created_at":"2024-05-01T10:00:00Z")",
                                            "\"created_at\":\"" + std::string(c.written) + "\""));
        ASSERT_TRUE(snapshot) << c.written << ": " << snapshot.error().message();
        // The read instant is compared through format_rfc3339, so each loose form must land on the
        // same UTC instant as its canonical text.
        EXPECT_EQ(format_rfc3339(snapshot->created_at), c.utc) << c.written;
    }
}

TEST(SnapshotRead, RefusesDatesWithTheDateLibrarysMessages)
{
    struct Case {
        std::string_view written, message;
    };
    // A missing offset or a cut offset ends the input early. A bare dot, another separator, an
    // unsigned five-digit year or a "GMT" suffix count as invalid characters. Anything after a
    // complete date is trailing input. Month 13, a day that the month or year lacks, hour 24,
    // minute 60, second 61, offset minute 60, offset hour 24 and a huge year are out of range.
    const Case cases[] = {
        {"2024-05-01T10:00:00", "premature end of input"},
        {"2024-05-01", "premature end of input"},
        {"", "premature end of input"},
        {"2024-05-01T10:00:00+02", "premature end of input"},
        {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
        {"2024-05-01X10:00:00Z", "input contains invalid characters"},
        {"20245-05-01T10:00:00Z", "input contains invalid characters"},
        {"2024-05-01T10:00:00GMT", "input contains invalid characters"},
        {"2024-05-01T10:00:00Z.", "trailing input"},
        {"2024-05-01T10:00:00+02:00:00", "trailing input"},
        {"2024-13-01T10:00:00Z", "input is out of range"},
        {"2023-02-29T10:00:00Z", "input is out of range"},
        {"2024-04-31T10:00:00Z", "input is out of range"},
        {"2024-05-01T24:00:00Z", "input is out of range"},
        {"2024-05-01T10:60:00Z", "input is out of range"},
        {"2024-05-01T10:00:61Z", "input is out of range"},
        {"2024-05-01T10:00:00+01:60", "input is out of range"},
        {"2024-05-01T10:00:00+24:00", "input is out of range"},
        {"+999999999999-01-01T00:00:00Z", "input is out of range"},
    };
    for (const Case& c : cases) {
        const std::string text = with_value(R"("created_at":"2024-05-01T10:00:00Z")",
                                            "\"created_at\":\"" + std::string(c.written) + "\"");
        const std::string message = read_error(text);
        // The fault is placed right after the string.
        const auto column = text.find("\"created_at\":\"") + 14 + c.written.size() + 1;
        EXPECT_EQ(message, std::string(c.message) + " at line 1 column " + std::to_string(column)) << c.written;
    }
}

// Faults of the record: each case names the document and the whole message.
struct ReadCase {
    std::string_view name;
    // Held as std::string because several cases are built at run time from the shared fragments.
    std::string text;
    std::string message;
};

TEST(SnapshotRead, NamesTheFirstFaultOfTheRecord)
{
    // The full valid member list; closing below is one more than its length for the brace that
    // opens the document and one more for the brace that ends it.
    const std::string all = std::string(fact_members) + "," + std::string(own_members);
    // The trailing comma goes with the member, so the remaining fragment still joins cleanly.
    const std::string no_docker =
        replaced(std::string(own_members), R"("docker":{"docker_version":null,"compose_version":null},)", "");
    const std::string no_configs = replaced(std::string(own_members), R"("configs":[],)", "");
    const std::string os_twice = R"("os":"macOS",)" + std::string(fact_members);
    const std::size_t closing = all.size() + 2;  // just after the closing brace of a full document
    // A missing member is reported at the closing brace, for example column 2 in "{}".
    // Fact+comma+fragment+braces gives the +3 used below. Removing `"cpu":"M2",` takes 11
    // characters off that brace's column. A repeated own key fails at once where it is read, while
    // a repeated fact waits for the brace. A nested array that is too short reports its length,
    // and one that is too long reports trailing characters.
    const ReadCase cases[] = {
        {"empty object", "{}", "missing field `applications` at line 1 column 2"},
        {"no machine facts", document(own_members),
         "missing field `device_name` at line 1 column " + std::to_string(own_members.size() + 2)},
        {"no docker", document(std::string(fact_members) + "," + no_docker),
         "missing field `docker` at line 1 column " + std::to_string(fact_members.size() + no_docker.size() + 3)},
        {"no configs", document(std::string(fact_members) + "," + no_configs),
         "missing field `configs` at line 1 column " + std::to_string(fact_members.size() + no_configs.size() + 3)},
        // Own members are judged before the machine facts, whatever their order in the text.
        {"os twice without configs", document(os_twice + "," + no_configs),
         "missing field `configs` at line 1 column " + std::to_string(os_twice.size() + no_configs.size() + 3)},
        {"os twice", document(os_twice + "," + std::string(own_members)),
         "duplicate field `os` at line 1 column " + std::to_string(os_twice.size() + own_members.size() + 3)},
        {"no cpu", document(replaced(all, R"("cpu":"M2",)", "")),
         "missing field `cpu` at line 1 column " + std::to_string(closing - 11)},
        {"capitalised own key", document(replaced(all, R"("applications")", R"("Applications")")),
         "missing field `applications` at line 1 column " + std::to_string(closing)},
        {"own key twice", "{\"configs\":[],\"configs\" :[]}", "duplicate field `configs` at line 1 column 24"},
        {"nested field twice", R"({"git":{"version":null,"version":"x"}})",
         "duplicate field `version` at line 1 column 32"},
        {"array document", "[]", "invalid type: sequence, expected struct Snapshot at line 1 column 0"},
        {"array document after space", "  [{}]", "invalid type: sequence, expected struct Snapshot at line 1 column 2"},
        {"string document", R"("x")", "invalid type: string \"x\", expected struct Snapshot at line 1 column 3"},
        {"null document", "null", "invalid type: null, expected struct Snapshot at line 1 column 4"},
        {"git empty array", R"({"git":[]})",
         "invalid length 0, expected struct GitInfo with 2 elements at line 1 column 9"},
        {"node short array", R"({"node":[null,null]})",
         "invalid length 2, expected struct NodeInfo with 3 elements at line 1 column 19"},
        {"git long array", R"({"git":[null,null,null]})", "trailing characters at line 1 column 19"},
        {"git array trailing comma", R"({"git":[null,"x",]})", "trailing comma at line 1 column 18"},
        {"docker array unended", R"({"docker":[null,null)", "EOF while parsing a list at line 1 column 20"},
        {"git null", R"({"git":null})", "invalid type: null, expected struct GitInfo at line 1 column 11"},
        {"python string", R"({"python":"3.12"})",
         "invalid type: string \"3.12\", expected struct PythonInfo at line 1 column 16"},
        {"node empty object", R"({"node":{}})", "missing field `global_packages` at line 1 column 10"},
        {"python without packages", R"({"python":{"pip_version":"24"}})",
         "missing field `packages` at line 1 column 30"},
        {"list null", R"({"applications":null})", "invalid type: null, expected a sequence at line 1 column 20"},
        {"list object", R"({"applications":{}})", "invalid type: map, expected a sequence at line 1 column 16"},
        {"list element null", R"({"brew_casks":["a",null]})", "invalid type: null, expected a string at line 1 column 23"},
        {"list element number", R"({"configs":[1.5]})",
         "invalid type: floating point `1.5`, expected a string at line 1 column 15"},
        {"list element array", R"({"configs":[[]]})", "invalid type: sequence, expected a string at line 1 column 12"},
        {"optional text number", R"({"git":{"version":2}})", "invalid type: integer `2`, expected a string at line 1 column 19"},
        {"optional text boolean", R"({"docker":[true,null]})",
         "invalid type: boolean `true`, expected a string at line 1 column 15"},
        {"created_at number", R"({"created_at":17})",
         "invalid type: integer `17`, expected an RFC 3339 formatted date and time string at line 1 column 16"},
        {"created_at null", R"({"created_at":null})",
         "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 18"},
        {"fault reported on its line", "{\n  \"configs\": [\n    7\n  ]\n}",
         "invalid type: integer `7`, expected a string at line 3 column 5"},
    };
    // The whole message, position included, must match, so a shifted column fails as surely as
    // different wording.
    for (const ReadCase& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.name << "\n" << c.text;
}

TEST(SnapshotRead, ReadsSizesAsUnsigned32BitIntegers)
{
    struct Case {
        std::string_view value, message;  // empty message: reads
    };
    // 0 and the unsigned 32-bit maximum read. Larger or negative integers are invalid values. Any
    // number with a fraction or exponent, even an integral one such as 16.0 or 1e3, and "-0" and
    // integers beyond 64 bits, read as floating point and are refused by type, with the float
    // printed (1e3 shows as 1000.0). Non-numbers are refused by type.
    const Case cases[] = {
        {"0", ""},
        {"4294967295", ""},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32"},
        {"16.0", "invalid type: floating point `16.0`, expected u32"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32"},
        {"-0", "invalid type: floating point `-0.0`, expected u32"},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u32"},
        {"1.5e-7", "invalid type: floating point `0.00000015`, expected u32"},
        {"\"16\"", "invalid type: string \"16\", expected u32"},
        {"true", "invalid type: boolean `true`, expected u32"},
        {"null", "invalid type: null, expected u32"},
        {"[16]", "invalid type: sequence, expected u32"},
        {"{}", "invalid type: map, expected u32"},
    };
    for (const Case& c : cases) {
        const std::string text = with_value(R"("ram_gb":16)", "\"ram_gb\":" + std::string(c.value));
        auto result = deserialize_snapshot(text);
        if (c.message.empty()) {
            ASSERT_TRUE(result) << c.value << ": " << result.error().message();
            // Printing the read value must give back the literal, which shows that 4294967295
            // neither wrapped nor lost digits.
            EXPECT_EQ(std::to_string(result->system.ram_gb), c.value);
            continue;
        }
        // Machine-fact faults are placed after the object's closing brace.
        EXPECT_EQ(read_error(text), std::string(c.message) + " at line 1 column " + std::to_string(text.size()))
            << c.value;
    }
    // A wrong type in a fact string is also reported at the closing brace, just as a wrong size
    // value is.
    const std::string text_fact = with_value(R"("cpu":"M2")", R"("cpu":null)");
    EXPECT_EQ(read_error(text_fact),
              "invalid type: null, expected a string at line 1 column " + std::to_string(text_fact.size()));
}

TEST(SnapshotRead, WordsSyntaxFaultsLikeTheJsonReader)
{
    // A byte order mark is not skipped. In "{} x" the missing field is reported before the
    // trailing text is looked at. A NUL byte is not white space. A lone low surrogate and a high
    // surrogate followed by a non-surrogate both report a lone leading surrogate, while a high
    // surrogate followed by plain text reports the end of the hex escape.
    const ReadCase cases[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"white space only", " \n\t", "EOF while parsing a value at line 2 column 1"},
        {"byte order mark", "\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"text after object", "{} x", "missing field `applications` at line 1 column 2"},
        {"unended object", "{", "EOF while parsing an object at line 1 column 1"},
        {"unended member", R"({"x":)", "EOF while parsing a value at line 1 column 5"},
        {"missing colon", R"({"x" 1})", "expected `:` at line 1 column 6"},
        {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
        {"object trailing comma", R"({"x":1,})", "trailing comma at line 1 column 8"},
        {"object missing comma", R"({"x":1 "y":2})", "expected `,` or `}` at line 1 column 8"},
        {"array trailing comma", R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        {"array missing comma", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {"array leading comma", R"({"x":[,1]})", "expected value at line 1 column 7"},
        {"unended array", R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        {"bad literal", R"({"x":nul})", "expected ident at line 1 column 9"},
        {"cut literal", R"({"x":tru)", "EOF while parsing a value at line 1 column 8"},
        {"bare word", R"({"x":yes})", "expected value at line 1 column 6"},
        {"leading zero", R"({"x":01})", "invalid number at line 1 column 7"},
        {"leading zero in list", R"({"configs":[-01]})", "invalid number at line 1 column 15"},
        {"bare minus", R"({"x":-})", "invalid number at line 1 column 7"},
        {"no fraction digits", R"({"x":1.})", "invalid number at line 1 column 8"},
        {"overflowing float", R"({"x":1e400})", "number out of range at line 1 column 10"},
        {"unended string", R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
        {"bad escape", R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        {"short unicode escape", R"({"x":"\u12"})", "invalid escape at line 1 column 11"},
        {"lone low surrogate", R"({"x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
        {"lone high surrogate", R"({"x":"\ud800x"})", "unexpected end of hex escape at line 1 column 13"},
        {"high surrogate and no low one", R"({"x":"\ud800\u0041"})",
         "lone leading surrogate in hex escape at line 1 column 18"},
        {"raw control character", "{\"x\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"not UTF-8", "{\"x\":\"a\xff\"}", "invalid unicode code point at line 1 column 9"},
        {"not UTF-8 in a key", "{\"\xc3\":1}", "invalid unicode code point at line 1 column 4"},
        {"NUL byte between tokens", std::string("{\"x\":[\0]}", 9), "expected value at line 1 column 7"},
    };
    for (const ReadCase& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.name;

    const std::string full = document(std::string(fact_members) + "," + std::string(own_members));
    EXPECT_EQ(read_error(full + " \n x"), "trailing characters at line 2 column 2");
    EXPECT_EQ(read_error(full + std::string("\0", 1)),
              "trailing characters at line 1 column " + std::to_string(full.size() + 1));
    // Leading and trailing white space, including a carriage return, is accepted around the
    // document.
    EXPECT_TRUE(deserialize_snapshot(" \r\n\t" + full + " \n"));
}

TEST(SnapshotRead, LimitsNestingTo128Levels)
{
    // The snapshot object is the first level.
    const std::string deepest = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_EQ(read_error(deepest), "missing field `applications` at line 1 column " + std::to_string(deepest.size()));
    const std::string too_deep = R"({"x":)" + std::string(128, '[') + std::string(128, ']') + "}";
    // The five characters `{"x":` put the 128th '[' at column 133; that bracket opens the 129th
    // level and is where reading stops.
    EXPECT_EQ(read_error(too_deep), "recursion limit exceeded at line 1 column 133");
    // The second '{' at column 7 fails because a key must be a string, before depth is ever
    // reached.
    EXPECT_EQ(read_error(R"({"x":)" + std::string(1'000'000, '{')), "key must be a string at line 1 column 7");
    // A million '[' still stops at column 133, so reading halts at the limit and never scans to
    // the end of the input.
    EXPECT_EQ(read_error(R"({"x":)" + std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 133");
}

TEST(SnapshotRead, FaultsInOwnMembersComeBeforeWhatIsMissing)
{
    // A fault in an own member's value ends the read at once, even with everything else missing.
    EXPECT_EQ(read_error(R"({"ram_gb":-1,"git":[]})"),
              "invalid length 0, expected struct GitInfo with 2 elements at line 1 column 21");
    // A fact's fault waits for the object's end, and a syntax fault before that end comes first.
    EXPECT_EQ(read_error(R"({"ram_gb":-1,"x":[1 2]})"), "expected `,` or `]` at line 1 column 21");
}

} // namespace
} // namespace ostrilo::scanner
