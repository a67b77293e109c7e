/*
 * Tests the scanner's process helpers. brew_output and command_stdout return standard output
 * untouched, or an error carrying standard error. python3_stdout turns any failure into no value.
 * output_lines, next_output_line and collect_object_keys shape text and JSON results.
 */
#include "scanner/runners.hpp"

#include "support/fixtures.hpp"

#include <gtest/gtest.h>

using namespace ostrilo;
namespace support = ostrilo::testing;
using namespace ostrilo::scanner;
using support::FakeTools;
using support::PathMode;

TEST(Runners, MissingProgramGivesTheStartFailure)
{
    FakeTools tools(PathMode::only_fakes);
    auto brew = brew_output("list", "--formula");
    ASSERT_FALSE(brew);
    // A start failure is one flat message with no separate cause.
    EXPECT_EQ(brew.error().message(), "Failed to run brew: No such file or directory (os error 2)");
    EXPECT_EQ(brew.error().cause(), nullptr);

    auto node = command_stdout("node", {"-v"});
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message(), "Failed to run node: No such file or directory (os error 2)");
    EXPECT_EQ(command_run_error("brew", "Permission denied (os error 13)").message(),
              "Failed to run brew: Permission denied (os error 13)");
}

TEST(Runners, FailureCarriesTheUntrimmedStandardError)
{
    FakeTools tools;
    tools.add("npm", {.out = "partial\n", .err = "npm ERR! missing: x\n", .exit_code = 1});
    auto answer = command_stdout("npm", {"list", "-g"});
    ASSERT_FALSE(answer);
    // On a non-zero exit the message is the program name and its standard error verbatim; the
    // partial standard output is dropped.
    EXPECT_EQ(answer.error().message(), "npm failed: npm ERR! missing: x\n");
    EXPECT_EQ(answer.error().cause(), nullptr);
    ASSERT_EQ(tools.calls("npm").size(), 1u);
    EXPECT_EQ(tools.calls("npm")[0].args, (std::vector<std::string>{"list", "-g"}));

    tools.add("brew", {.err = "Error: \xFF broken\n", .exit_code = 2});
    auto brew = brew_output("list", "--cask");
    ASSERT_FALSE(brew);
    // An invalid UTF-8 byte in standard error becomes the replacement character.
    EXPECT_EQ(brew.error().message(), "brew failed: Error: \xEF\xBF\xBD broken\n");
}

TEST(Runners, SuccessAnswersTheUntrimmedStandardOutput)
{
    FakeTools tools;
    tools.add("brew", {.out = "  git\n\nnode \n", .err = "warning\n"});
    tools.add("node", {.out = "\nv20.1.0\n"});
    // Leading spaces, blank lines and trailing newlines are all kept.
    EXPECT_EQ(brew_output("list", "--formula").value(), "  git\n\nnode \n");
    EXPECT_EQ(command_stdout("node", {"-v"}).value(), "\nv20.1.0\n");
    EXPECT_EQ(tools.calls("brew")[0].args, (std::vector<std::string>{"list", "--formula"}));
}

TEST(Runners, Python3AnswersNothingForEmptyFailedOrMissing)
{
    {
        FakeTools tools(PathMode::only_fakes);
        EXPECT_EQ(python3_stdout({"--version"}), std::nullopt);
    }
    struct Case { const char* name; support::FakeResponse response; std::optional<std::string> answer; };
    const Case cases[] = {
        {"version", {.out = " Python 3.12.3 \n"}, "Python 3.12.3"},
        {"only white space", {.out = " \n\t\n"}, std::nullopt},
        {"nothing", {}, std::nullopt},
        {"failure", {.out = "Python 3.12.3\n", .exit_code = 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeTools tools;
        tools.add("python3", c.response);
        // Output is trimmed. Empty or white-space-only output, a non-zero exit or a missing
        // python3 all give nullopt, even when a version was printed.
        EXPECT_EQ(python3_stdout({"--version"}), c.answer) << c.name;
    }
}

TEST(Runners, OutputLinesTrimAndDropBlankLines)
{
    using V = std::vector<std::string>;
    // Each line is trimmed of white space, including carriage returns, tabs and the non-ASCII
    // space, and dropped if empty; a last line without a line feed still counts.
    EXPECT_EQ(output_lines("git\n\n   \n node \r\n\tjq\r\n\xC2\xA0\nlast"), (V{"git", "node", "jq", "last"}));
    EXPECT_EQ(output_lines(""), V{});
    EXPECT_EQ(output_lines("\n\n"), V{});

    std::string_view rest = "\n  a  \n\nb\n";
    // next_output_line consumes rest up to the returned line, skipping blank lines, and gives
    // nullopt once nothing but blanks remains.
    EXPECT_EQ(next_output_line(rest), "a");
    EXPECT_EQ(next_output_line(rest), "b");
    EXPECT_EQ(next_output_line(rest), std::nullopt);
}

TEST(Runners, ObjectKeysComeInByteOrderOnce)
{
    using V = std::vector<std::string>;
    // Keys are sorted by byte value, so 'B' precedes 'a' and the two-byte e-acute sorts after 'z';
    // a repeated key is listed once.
    EXPECT_EQ(collect_object_keys(nlohmann::json::parse(R"({"b":1,"a":2,"B":3})")), (V{"B", "a", "b"}));
    EXPECT_EQ(collect_object_keys(nlohmann::json::parse(R"({"\u00e9":1,"z":2,"a":1,"a":2})")), (V{"a", "z", "\xC3\xA9"}));
    EXPECT_EQ(collect_object_keys(nlohmann::json::object()), V{});
}
