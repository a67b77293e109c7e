// The headless driver that the other suites drive the dispatcher through: whatever a line holds,
// it answers it in a line of bounded size and goes on to the next.

#include "core/process.hpp"
#include "support/fixtures.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

using namespace ostrilo;
using ostrilo::testing::read_file;
using ostrilo::testing::sh_quote;
using ostrilo::testing::TempDir;

namespace {

// Feeds the lines to the driver on standard input and answers the lines it wrote to descriptor 3.
std::vector<std::string> answers_to(const std::string& input)
{
    // The driver reads the input file on standard input, and the shell opens descriptor 3 on
    // `out`, so the answers land in their own file.
    TempDir folder;
    auto in = folder.write("in", input);
    auto out = folder.path() / "out";
    std::string driver = std::string(OSTRILO_BIN_DIR) + "/ostrilo-core-driver";
    // `/bin/sh -c` sets up both redirections. Each path is quoted with `sh_quote` so that spaces
    // in the temporary path survive.
    auto run = process::run({.program = "/bin/sh",
                             .args = {"-c", sh_quote(driver) + " < " + sh_quote(in.string()) + " 3> " + sh_quote(out.string())}});
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value. On failure the message shows the driver's standard error or the spawn error.
    EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_bytes : run.error().message());
    return ostrilo::testing::lines_of(read_file(out));
}

// `nested(2)` gives "[[]]": `depth` opening brackets, then as many closing ones. `nested(deep)` is
// therefore 200,000 bytes long.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

constexpr std::size_t deep = 100'000;
// Sent after every case. Its answer shows that the driver went on to the next line after the bad
// one.
const std::string not_found = R"({"id":9,"cmd":"no_such_command"})";
const nlohmann::json not_found_answer = {{"id", 9}, {"err", "Command no_such_command not found"}};

} // namespace

TEST(CoreDriver, DeeplyNestedArgumentsAreAnsweredLikeAnyOther)
{
    // Three lines: `logout` with a deep list as its args, which is answered ok; `login` with a
    // deep list as `email`, which is refused as a sequence; and an unknown command.
    const std::string input = R"({"id":1,"cmd":"logout","args":)" + nested(deep) + "}\n" +
                              R"({"id":2,"cmd":"login","args":{"email":)" + nested(deep) + R"(,"password":"p"}})" + "\n" +
                              not_found + "\n";
    // The commands answer from their tasks, in any order.
    std::map<int, nlohmann::json> answers;
    // Answers are keyed by id, since the order of the lines is not fixed.
    for (const auto& line : answers_to(input)) {
        auto answer = nlohmann::json::parse(line);
        answers[answer["id"].get<int>()] = answer;
    }
    // Exactly one answer for each of the three lines.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[1], (nlohmann::json{{"id", 1}, {"ok", nullptr}}));
    EXPECT_EQ(answers[2], (nlohmann::json{{"id", 2}, {"err", "invalid args `email` for command `login`: invalid type: sequence, expected a string"}}));
    EXPECT_EQ(answers[9], not_found_answer);
}

TEST(CoreDriver, AnIdThatIsNotANumberTextOrNullIsRefusedUnechoed)
{
    struct Case { std::string_view name; std::string id; };
    const Case cases[] = {
        {"deep list", nested(deep)},
        {"object", R"({"n":1})"},
        {"boolean", "true"},
    };
    for (const auto& c : cases) {
        // Each bad id goes on a `logout` line that is followed by the not-found line.
        auto answers = answers_to(R"({"id":)" + c.id + R"(,"cmd":"logout"})" + "\n" + not_found + "\n");
        ASSERT_EQ(answers.size(), 2u) << c.name;
        // The answer stays under 400 bytes even when the refused id alone is 200,000 bytes, so the
        // id is not echoed back.
        EXPECT_LT(answers[0].size(), 400u) << c.name;
        auto answer = nlohmann::json::parse(answers[0]);
        // A refused id is answered with a null id.
        EXPECT_EQ(answer["id"], nullptr) << c.name;
        EXPECT_TRUE(answer["err"].get<std::string>().starts_with("malformed call: id is not a number, a text or null: "))
            << c.name << ": " << answer["err"];
        EXPECT_EQ(nlohmann::json::parse(answers[1]), not_found_answer) << c.name;
    }
    // The ids that are echoed, as they were sent.
    auto answers = answers_to("{\"id\":\"a\\u00e9\",\"cmd\":\"logout\"}\n{\"id\":-1.5,\"cmd\":\"logout\"}\n{\"cmd\":\"logout\"}\n");
    ASSERT_EQ(answers.size(), 3u);
    // Sorted, because the three answers may come in any order.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"{\"id\":\"a\xC3\xA9\",\"ok\":null}", R"({"id":-1.5,"ok":null})", R"({"id":null,"ok":null})"}));
}

TEST(CoreDriver, AMalformedLineIsAnsweredWithAShortExcerptAndItsIdWhereReadable)
{
    // One million bytes, which makes the 400-byte bound on the answer meaningful.
    const std::string garbage(1'000'000, 'x');
    struct Case { std::string_view name; std::string line; nlohmann::json id; std::string_view excerpt; };
    // `excerpt` is the start of the error text that must follow "malformed call: ". An id is
    // recovered only from a top-level "id" read before the fault, so an "id" inside `args` gives
    // null. A complete object that lacks a command name is also malformed, but keeps its id 5.
    // Bytes that are not UTF-8 appear in the excerpt as lossy replacements.
    const Case cases[] = {
        {"long garbage", "garbage:" + garbage, nullptr, "garbage:xx"},
        {"id before the fault", R"({"cmd":"logout","id":7,"args":)" + garbage, 7, R"({"cmd":"logout","id":7,)"},
        {"text id before a cut", R"({"id":"call-3","cmd":)", "call-3", R"({"id":"call-3","cmd":)"},
        {"nested id is not the call's", R"({"args":{"id":4},)" + garbage, nullptr, R"({"args":{"id":4},)"},
        {"no command name", R"({"id":5,"args":{}})", 5, R"({"id":5,"args":{}})"},
        {"deep list", nested(deep), nullptr, "[[[["},
        {"not UTF-8", "\xff\xfe" + garbage, nullptr, "\xEF\xBF\xBD\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) {
        auto answers = answers_to(c.line + "\n" + not_found + "\n");
        ASSERT_EQ(answers.size(), 2u) << c.name;
        // The answer stays under 400 bytes even though the bad line is a million bytes long.
        EXPECT_LT(answers[0].size(), 400u) << c.name;
        auto answer = nlohmann::json::parse(answers[0]);
        EXPECT_EQ(answer["id"], c.id) << c.name;
        EXPECT_TRUE(answer["err"].get<std::string>().starts_with("malformed call: " + std::string(c.excerpt)))
            << c.name << ": " << answer["err"];
        EXPECT_EQ(nlohmann::json::parse(answers[1]), not_found_answer) << c.name;
    }
}
