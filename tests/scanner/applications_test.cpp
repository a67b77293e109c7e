/*
 * Tests scan_applications, which takes the names of entries ending in .app, first directly inside
 * a given system folder and then inside the Applications folder of the user's home. Also tests
 * user_home_directory, which takes HOME when it is set and non-empty and otherwise the home from
 * the user database. Most tests point HOME at a temporary folder; the fallback tests compare
 * against the real user-database home.
 */
#include "scanner/applications.hpp"

#include "scan_support.hpp"
#include "scanner/home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <pwd.h>
#include <unistd.h>

using namespace ostrilo;
namespace support = ostrilo::testing;
using namespace ostrilo::scanner;
using support::ScopedEnv;
using support::TempDir;
namespace fs = std::filesystem;

namespace {

// Directory listing order is unspecified, so comparisons sort the names first.
std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(Applications, NamesFollowTheBundleRules)
{
    TempDir system_dir, home;
    ScopedEnv home_env("HOME", home.path().string());
    fs::create_directories(system_dir.path() / "Safari.app" / "Contents");
    fs::create_directories(system_dir.path() / "Tool.app.app");
    fs::create_directories(system_dir.path() / ".app");
    fs::create_directories(system_dir.path() / "Notes.APP");
    fs::create_directories(system_dir.path() / "app");
    fs::create_directories(system_dir.path() / "Utilities" / "Terminal.app");
    system_dir.write("Widget.app", "a plain file");
    fs::create_symlink("/nowhere", system_dir.path() / "Link.app");
    system_dir.write("Bad\xFF.app", "");
    fs::create_directories(home.path() / "Applications");

    auto names = support::run_now(scan_applications(system_dir.path()));
    // Only the exact lowercase .app suffix counts and only the top level is read, so Notes.APP,
    // app and Utilities/Terminal.app are left out. A plain file, a dangling link and the bare name
    // .app (giving an empty name) are kept. Tool.app.app loses both endings, and an invalid UTF-8
    // byte becomes the replacement character.
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"", "Bad\xEF\xBF\xBD", "Link", "Safari", "Tool", "Widget"}));
}

TEST(Applications, SystemFolderComesFirstAndDuplicatesStay)
{
    TempDir system_dir, home;
    ScopedEnv home_env("HOME", home.path().string());
    fs::create_directories(system_dir.path() / "Xcode.app");
    fs::create_directories(system_dir.path() / "Slack.app");
    fs::create_directories(home.path() / "Applications" / "Slack.app");

    auto names = support::run_now(scan_applications(system_dir.path()));
    // System entries come first, and a name found in both folders is listed twice.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(sorted({names[0], names[1]}), (std::vector<std::string>{"Slack", "Xcode"}));
    EXPECT_EQ(names[2], "Slack");
}

TEST(Applications, UnreadableFoldersAreSkipped)
{
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    fs::create_directories(home.path() / "Applications" / "Mine.app");
    // A missing system folder, or a path that is not a folder, is skipped without error, leaving
    // only the home's applications.
    EXPECT_EQ(support::run_now(scan_applications(home.path() / "missing")), (std::vector<std::string>{"Mine"}));
    EXPECT_EQ(support::run_now(scan_applications(home.path() / "Applications" / "Mine.app" / "x")),
              (std::vector<std::string>{"Mine"}));

    TempDir empty_home;
    ScopedEnv other_home("HOME", empty_home.path().string());
    // With neither folder present the answer is empty, not an error.
    EXPECT_EQ(support::run_now(scan_applications(empty_home.path() / "missing")), std::vector<std::string>{});
}

TEST(Applications, EmptyHomeFallsBackToTheUserDatabase)
{
    passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    fs::path database_home = entry->pw_dir;
    TempDir work;
    fs::create_directories(work.path() / "Applications" / "Relative.app");
    fs::path old_cwd = fs::current_path();
    fs::current_path(work.path());

    // An empty HOME does not resolve against the working directory, which holds a Relative.app
    // that must not appear.
    ScopedEnv home_env("HOME", "");
    auto names = support::run_now(scan_applications(work.path() / "missing"));
    fs::current_path(old_cwd);

    // The database's home is used, not the working directory's "Applications".
    std::error_code ignored;
    std::vector<std::string> expected;
    // The expectation is built from the database home's real Applications folder, stripping one
    // .app suffix; a missing folder leaves it empty through the ignored error code.
    for (const auto& entry : fs::directory_iterator(database_home / "Applications", ignored)) {
        std::string name = entry.path().filename().string();
        if (name.ends_with(".app")) expected.push_back(name.substr(0, name.size() - 4));
    }
    EXPECT_EQ(sorted(names), sorted(expected));
    EXPECT_EQ(std::count(names.begin(), names.end(), "Relative"), 0);
}

TEST(Applications, HomeIsTheEnvironmentWhenSetAndNotEmpty)
{
    passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    {
        ScopedEnv home_env("HOME", "/some/where");
        EXPECT_EQ(user_home_directory(), fs::path("/some/where"));
    }
    // Both an empty and an unset HOME fall back to the user database.
    for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv home_env("HOME", value);
        EXPECT_EQ(user_home_directory(), fs::path(entry->pw_dir));
    }
}
