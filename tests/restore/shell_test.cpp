/*
 * Tests the search-path helpers and the console line writers. search_path_value puts a fixed list
 * of directories first and then appends each old PATH entry not already present. init_path writes
 * that value into PATH and prints it. The line writers emit whole lines, so a child's inherited
 * output interleaves in call order.
 */
#include "utils/shell.hpp"

#include "restore_support.hpp"

#include <cstdlib>

using namespace ostrilo;
using namespace ostrilo::shell_utils;
using namespace ostrilo::testing;

namespace {

// The fixed directories, in the order every computed PATH starts with.
const std::string fixed = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin";

struct PathCase {
    std::string_view name;
    std::optional<std::string> old_path;
    std::string expected;
};

} // namespace

TEST(SearchPath, FixedDirectoriesLeadAndOldEntriesFollowOnce)
{
    const PathCase cases[] = {
        {"unset gives one empty entry", std::nullopt, fixed + ":"},
        {"empty gives one empty entry", "", fixed + ":"},
        {"only fixed directories, any order", "/usr/bin:/bin:/usr/sbin:/sbin", fixed},
        {"a repeated entry around a fixed one", "/opt/tools:/usr/bin:/opt/tools", fixed + ":/opt/tools"},
        {"empty entries keep their first place", "/a::/b:", fixed + ":/a::/b"},
        {"leading empty entry", ":/a", fixed + "::/a"},
        {"comparison is byte for byte", "/usr/bin/:/usr/local/bin", fixed + ":/usr/bin/"},
        {"old order is kept", "/z:/y:/x", fixed + ":/z:/y:/x"},
    };
    // Worked case: '/opt/tools:/usr/bin:/opt/tools' drops /usr/bin as fixed and the second
    // /opt/tools as a repeat, giving the fixed list plus ':/opt/tools'. An empty entry is kept at
    // its first place, so an unset or empty PATH yields a trailing colon.
    for (const auto& c : cases) {
        std::optional<std::string_view> old;
        if (c.old_path) old = *c.old_path;
        EXPECT_EQ(search_path_value(old), c.expected) << c.name;
    }
}

TEST(InitPath, SetsPathAndPrintsIt)
{
    ScopedEnv path("PATH", "/opt/tools:/usr/bin:/opt/tools");
    Console console = capture_console([] { init_path(); });
    EXPECT_EQ(std::getenv("PATH"), fixed + ":/opt/tools");
    EXPECT_EQ(console.out, "Kavenor PATH initialized:\n" + fixed + ":/opt/tools\n");
    EXPECT_EQ(console.err, "");
}

TEST(InitPath, UnsetOrInvalidPathCountsAsEmpty)
{
    // An unset PATH and one holding an invalid UTF-8 byte both count as empty, giving the fixed
    // list plus one empty entry.
    for (std::optional<std::string> old : {std::optional<std::string>(), std::optional<std::string>("/opt/\xFF:/x")}) {
        ScopedEnv path("PATH", old);
        Console console = capture_console([] { init_path(); });
        EXPECT_EQ(std::getenv("PATH"), fixed + ":");
        EXPECT_EQ(console.out, "Kavenor PATH initialized:\n" + fixed + ":\n");
    }
}

TEST(ConsoleLines, AreWrittenWholeBetweenInheritedOutput)
{
    Console console = capture_console([] {
        console_line("before");
        // The child writes to the inherited stdout, so its line lands between the two console
        // lines only if each line was written out before the next step.
        std::system("echo from-a-child");
        console_error_line("problem");
        console_line("after");
    });
    EXPECT_EQ(console.out, "before\nfrom-a-child\nafter\n");
    EXPECT_EQ(console.err, "problem\n");
}
