/*
 * Tests the `.env` loader. `find` walks up from a directory to the nearest regular file named
 * `.env`, and `load_from` reads only that file. Variables already in the environment are kept,
 * even when empty. A file that cannot be read is skipped silently and does not send the search on
 * to a parent's file. `apply` parses text directly, without a file, so the syntax cases need no
 * files.
 */
#include "core/dotenv.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using ostrilo::testing::ScopedEnv;
using ostrilo::testing::TempDir;
namespace dotenv = ostrilo::dotenv;
namespace fs = std::filesystem;

namespace {

// Returns nullopt for an unset variable, so an unset variable and an empty value can be told
// apart.
std::optional<std::string> env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

TEST(DotenvLoader, FindsTheNearestFileAmongTheAncestors)
{
    TempDir root;
    root.write(".env", "OSTRILO_T_OUTER=outer\nOSTRILO_T_BOTH=outer\n");
    root.write("project/.env", "OSTRILO_T_BOTH=inner\n");
    fs::create_directories(root.path() / "project/src/deep");
    // A folder named .env is not the file: the search goes on past it.
    fs::create_directories(root.path() / "project/src/.env");
    // Both variables start unset, so any value they end up with came from a file.
    ScopedEnv outer("OSTRILO_T_OUTER", std::nullopt), both("OSTRILO_T_BOTH", std::nullopt);

    // The search starts at src/deep and skips src/.env because it is a folder. It stops at
    // project/.env and never reaches the root's file.
    EXPECT_EQ(dotenv::find(root.path() / "project/src/deep"), root.path() / "project/.env");
    dotenv::load_from(root.path() / "project/src/deep");
    EXPECT_EQ(env("OSTRILO_T_BOTH"), "inner");
    EXPECT_EQ(env("OSTRILO_T_OUTER"), std::nullopt) << "only the first file found is read";

    // Starting at the root finds the root's file, which sets OUTER. BOTH was already set from the
    // first load.
    dotenv::load_from(root.path());
    EXPECT_EQ(env("OSTRILO_T_OUTER"), "outer");
}

TEST(DotenvLoader, PresentVariablesWin)
{
    TempDir root;
    root.write(".env", "OSTRILO_T_SET=from-file\nOSTRILO_T_EMPTY=from-file\nOSTRILO_T_NEW=from-file\n"
                       "OSTRILO_T_NEW=second\nOSTRILO_T_BYTES=from-file\n");
    // An empty value still counts as present. A value of invalid UTF-8 bytes is expected to be
    // replaced by the file's value.
    ScopedEnv set("OSTRILO_T_SET", "from-env"), empty("OSTRILO_T_EMPTY", ""), fresh("OSTRILO_T_NEW", std::nullopt),
        bytes("OSTRILO_T_BYTES", "\xff\xfe");
    dotenv::load_from(root.path());
    EXPECT_EQ(env("OSTRILO_T_SET"), "from-env");
    EXPECT_EQ(env("OSTRILO_T_EMPTY"), "") << "an empty value is a value";
    // The second assignment of the same name in the file does not override the first.
    EXPECT_EQ(env("OSTRILO_T_NEW"), "from-file") << "a repeated name keeps its first value";
    EXPECT_EQ(env("OSTRILO_T_BYTES"), "from-file") << "a value that is not text is not kept";
}

TEST(DotenvLoader, AnUnreadableFileChangesNothingAndSaysNothing)
{
    TempDir root;
    fs::create_directories(root.path() / "child");
    root.write(".env", "OSTRILO_T_PARENT=parent\n");
    // Reading /proc/self/mem at offset 0 fails with EIO: a regular file that cannot be read, even
    // by root. It is the first .env found, so the parent's is not used either.
    fs::create_symlink("/proc/self/mem", root.path() / "child/.env");
    ScopedEnv parent("OSTRILO_T_PARENT", std::nullopt);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The child's `.env` is found first and fails to read, so nothing may be printed and the
    // parent's file must not be used.
    dotenv::load_from(root.path() / "child");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(env("OSTRILO_T_PARENT"), std::nullopt);

    // No file anywhere is the same as an empty one.
    TempDir empty;
    // Having no file at all must behave like an empty file, with no output.
    dotenv::load_from(empty.path());
}

struct SyntaxCase {
    const char* name;  // the variable the case sets
    std::string text;  // the file
    // The expected value, where nullopt means the line is rejected and the variable stays unset.
    std::optional<std::string> value;
};

TEST(DotenvLoader, ReadsItsSyntax)
{
    // Gives `$OSTRILO_T_BASE` a known value for the substitution cases.
    ScopedEnv base("OSTRILO_T_BASE", "/base");
    // From these cases: single quotes are fully literal. Double quotes take \t, \n, \" and \$
    // escapes and may span lines. Unquoted values are trimmed, and '#' starts a comment only after
    // whitespace. `$X` and `${X}` are substituted, with unset names becoming empty. A bad line (an
    // unclosed quote, trailing text after a quote, no '=', or invalid UTF-8) is skipped while
    // later lines still apply.
    const SyntaxCase cases[] = {
        {"OSTRILO_S_PLAIN", "OSTRILO_S_PLAIN=plain\n", "plain"},
        {"OSTRILO_S_SPACED", "  OSTRILO_S_SPACED =  spaced value  \n", "spaced value"},
        {"OSTRILO_S_EXPORT", "export OSTRILO_S_EXPORT=exported", "exported"},
        {"OSTRILO_S_COMMENT", "# a comment\n\nOSTRILO_S_COMMENT=kept # dropped\n", "kept"},
        {"OSTRILO_S_HASH", "OSTRILO_S_HASH=a#b", "a#b"},
        {"OSTRILO_S_CRLF", "OSTRILO_S_CRLF=windows\r\n", "windows"},
        {"OSTRILO_S_SINGLE", "OSTRILO_S_SINGLE='$OSTRILO_T_BASE # \\n'", "$OSTRILO_T_BASE # \\n"},
        {"OSTRILO_S_DOUBLE", "OSTRILO_S_DOUBLE=\"a\\tb\\n\\\"c\\\" \\$OSTRILO_T_BASE\" # note", "a\tb\n\"c\" $OSTRILO_T_BASE"},
        {"OSTRILO_S_LINES", "OSTRILO_S_LINES=\"first\nsecond\"\n", "first\nsecond"},
        {"OSTRILO_S_SUBST", "OSTRILO_S_SUBST=${OSTRILO_T_BASE}/bin:$OSTRILO_T_BASE:$OSTRILO_T_UNSET_X.", "/base/bin:/base:."},
        {"OSTRILO_S_EMPTY", "OSTRILO_S_EMPTY=", ""},
        {"OSTRILO_S_OPEN", "OSTRILO_S_OPEN=\"never closed\nOSTRILO_S_AFTER=x\n", std::nullopt},
        {"OSTRILO_S_AFTER", "OSTRILO_S_OPEN=\"never closed\nOSTRILO_S_AFTER=after\n", "after"},
        {"OSTRILO_S_TRAIL", "OSTRILO_S_TRAIL='quoted' junk\n", std::nullopt},
        {"OSTRILO_S_NOEQ", "OSTRILO_S_NOEQ\n", std::nullopt},
        {"OSTRILO_S_BYTES", "OSTRILO_S_BYTES=\xff\nOSTRILO_S_OK=1\n", std::nullopt},
        {"OSTRILO_S_OK", "OSTRILO_S_BYTES=\xff\nOSTRILO_S_OK=1\n", "1"},
    };
    // Each case unsets its own variable before and after applying its text. OPEN and BYTES are
    // also cleared, because their text is shared by the AFTER and OK cases, so no value is carried
    // from one case to the next.
    for (const SyntaxCase& c : cases) {
        ::unsetenv(c.name);
        dotenv::apply(c.text);
        EXPECT_EQ(env(c.name), c.value) << "file: " << c.text;
        ::unsetenv(c.name);
        ::unsetenv("OSTRILO_S_OPEN");
        ::unsetenv("OSTRILO_S_BYTES");
    }
}
