/*
 * Tests the restore of the Git configuration, which writes the snapshot's config text to
 * `$HOME/.gitconfig` and prints its progress between a banner and a closing line. They also test
 * `replace_file_contents`, which replaces a file's bytes while keeping its mode, any symbolic
 * links leading to it, and a folder free of leftover files, and which fails with an errno. Each
 * test sets HOME through `ScopedEnv` and runs the step with `run_captured` to get its result and
 * console lines. The tests that give folders to a second user fork a child process that drops root
 * before writing.
 */
#include "restore/restore_git.hpp"

#include "core/process.hpp"
#include "restore_support.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrilo;
using namespace ostrilo::restore;
using namespace ostrilo::testing;
namespace fs = std::filesystem;

namespace {

// Printed first by every run.
const std::string banner = "===== GIT RESTORE =====";
// Printed last only when the step succeeds; failing runs end without it.
const std::string closing(22, '=');

// Sets only the Git part; `std::nullopt` stands for a snapshot without a config.
scanner::Snapshot with_gitconfig(std::optional<std::string> text)
{
    scanner::Snapshot snapshot;
    snapshot.git.version = "git version 2.45.1";
    snapshot.git.gitconfig = std::move(text);
    return snapshot;
}

// `fs::status` follows links, so for a link this is its target's mode.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

// Files in the folder other than the ones named: a temporary file left behind would show here.
std::vector<std::string> entries_of(const fs::path& folder)
{
    // Sorted, so that the listing compares the same way on every file system.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(RestoreGit, NothingToWriteLeavesHomeAlone)
{
    // Text made only of spaces, tabs and line ends, `\r` included, counts as empty.
    struct Case { std::string_view name; std::optional<std::string> text; std::string line; };
    const Case cases[] = {
        {"absent", std::nullopt, "No Git configuration found in snapshot."},
        {"blank", std::string(" \n\t\n  \r\n"), "Git configuration is empty."},
    };
    for (const auto& c : cases) {
        TempDir home;
        home.write(".gitconfig", "[user]\n\tname = Old\n");
        // HOME is not read at all when there is nothing to write.
        ScopedEnv unset("HOME", std::nullopt);
        auto snapshot = with_gitconfig(c.text);
        auto [result, console] = run_captured(restore_git(snapshot));
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(console.out_lines(), (Lines{banner, c.line, closing})) << c.name;
        EXPECT_EQ(read_file(home.path() / ".gitconfig"), "[user]\n\tname = Old\n") << c.name;
    }
}

TEST(RestoreGit, WritesTheTextExactlyAndReplacesALongerFile)
{
    TempDir home;
    // The old file is over 4 KiB and the new text is shorter, so a leftover tail of old bytes
    // would show in the comparison; its mode 0600 must survive.
    auto target = home.write(".gitconfig", std::string(4096, '#') + "\n[user]\n\tname = Old\n");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    ScopedEnv env("HOME", home.path().string() + "/");  // a trailing separator gives no second one
    // Leading blank lines, trailing spaces and UTF-8 bytes are all written unchanged, with nothing
    // trimmed.
    const std::string text = "\n\n[user]\n\tname = Ana \xC3\x81lvarez\n\temail = ana@example.com\n  \n";
    auto snapshot = with_gitconfig(text);
    auto [result, console] = run_captured(restore_git(snapshot));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(console.out_lines(),
              (Lines{banner, "Restoring Git configuration to: " + home.path().string() + "/.gitconfig", "Git configuration restored.", closing}));
    EXPECT_EQ(read_file(target), text);
    EXPECT_EQ(mode_of(target), fs::perms::owner_read | fs::perms::owner_write);
    // Only the target remains, so no temporary file was left behind.
    EXPECT_EQ(entries_of(home.path()), (std::vector<std::string>{".gitconfig"}));
}

TEST(RestoreGit, NewFileGetsTheDefaultPermissions)
{
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    // With a mask of 022, a new file gets 0644; the old mask is put back before any assertion can
    // return early.
    mode_t old_mask = ::umask(022);
    auto snapshot = with_gitconfig("[core]\n\teditor = vim\n");
    auto [result, console] = run_captured(restore_git(snapshot));
    ::umask(old_mask);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(home.path() / ".gitconfig"), "[core]\n\teditor = vim\n");
    EXPECT_EQ(mode_of(home.path() / ".gitconfig"),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(RestoreGit, EmptyHomeWritesBesideTheWorkingDirectory)
{
    TempDir work;
    auto old_cwd = fs::current_path();
    fs::current_path(work.path());
    // An empty HOME gives the relative path ".gitconfig", so the file lands in the working
    // directory, which is restored before the assertions.
    ScopedEnv env("HOME", "");
    auto snapshot = with_gitconfig("[user]\n");
    auto [result, console] = run_captured(restore_git(snapshot));
    fs::current_path(old_cwd);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(console.out_lines()[1], "Restoring Git configuration to: .gitconfig");
    EXPECT_EQ(read_file(work.path() / ".gitconfig"), "[user]\n");
}

TEST(RestoreGit, HomeUnsetOrNotTextFailsBeforeWriting)
{
    // Unset, and a value containing the byte 0xFF, which is not valid UTF-8: both give the same
    // error.
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("/tmp/\xFF")}) {
        ScopedEnv env("HOME", home);
        auto snapshot = with_gitconfig("[user]\n");
        auto [result, console] = run_captured(restore_git(snapshot));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "HOME environment variable not found");
        // Only the banner is printed; the step fails before the "Restoring" line.
        EXPECT_EQ(console.out_lines(), (Lines{banner}));
    }
}

TEST(RestoreGit, WriteFailuresNameTheSystemErrorAndLeaveNoTrace)
{
    TempDir home;
    // A folder named `.gitconfig` stands in the target's place for the second case.
    fs::create_directories(home.path() / "folder-home" / ".gitconfig");
    struct Case { std::string_view name; fs::path home; std::string error; };
    const Case cases[] = {
        {"missing folder", home.path() / "no-such-folder", process::system_error_text(ENOENT)},
        {"target is a folder", home.path() / "folder-home", process::system_error_text(EISDIR)},
    };
    for (const auto& c : cases) {
        ScopedEnv env("HOME", c.home.string());
        auto snapshot = with_gitconfig("[user]\n");
        auto [result, console] = run_captured(restore_git(snapshot));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), "Failed to write ~/.gitconfig: " + c.error) << c.name;
        // The target's path is printed before the write fails.
        EXPECT_EQ(console.out_lines(), (Lines{banner, "Restoring Git configuration to: " + (c.home / ".gitconfig").string()}));
    }
    // The folder in the target's place is still the only entry, so nothing was written beside it.
    EXPECT_EQ(entries_of(home.path() / "folder-home"), (std::vector<std::string>{".gitconfig"}));
}

TEST(RestoreGit, ReadOnlyFileIsNotReplaced)
{
    // Root's writes ignore file permissions, so the test would not fail for root.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
    TempDir home;
    auto target = home.write(".gitconfig", "[user]\n\tname = Old\n");
    fs::permissions(target, fs::perms::owner_read);
    ScopedEnv env("HOME", home.path().string());
    auto snapshot = with_gitconfig("[user]\n\tname = New\n");
    auto [result, console] = run_captured(restore_git(snapshot));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to write ~/.gitconfig: " + process::system_error_text(EACCES));
    EXPECT_EQ(read_file(target), "[user]\n\tname = Old\n");
}

TEST(ReplaceFileContents, ASymbolicLinkStaysALinkAndItsTargetIsReplaced)
{
    TempDir home;
    auto dotfiles = home.write("dotfiles/git/config", "old text that is longer than the new one\n");
    // The final target's mode 0640 must be kept.
    fs::permissions(dotfiles, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A relative link, as dotfile managers make them, through a second link.
    fs::create_symlink("dotfiles/git/config", home.path() / ".gitconfig-managed");
    fs::create_symlink(".gitconfig-managed", home.path() / ".gitconfig");
    // Goes through two relative links; the link name keeps its first link, and only the final
    // target's bytes change.
    ASSERT_TRUE(replace_file_contents(home.path() / ".gitconfig", "[user]\n"));
    EXPECT_TRUE(fs::is_symlink(home.path() / ".gitconfig"));
    EXPECT_EQ(fs::read_symlink(home.path() / ".gitconfig"), ".gitconfig-managed");
    EXPECT_EQ(read_file(dotfiles), "[user]\n");
    EXPECT_EQ(mode_of(dotfiles), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // No temporary file is left in the target's folder.
    EXPECT_EQ(entries_of(dotfiles.parent_path()), (std::vector<std::string>{"config"}));

    // A link whose target does not exist yet: the target is created, the link kept.
    fs::create_symlink(home.path() / "new-target", home.path() / "dangling");
    // A dangling link: its target is created and the link kept.
    ASSERT_TRUE(replace_file_contents(home.path() / "dangling", "x"));
    EXPECT_TRUE(fs::is_symlink(home.path() / "dangling"));
    EXPECT_EQ(read_file(home.path() / "new-target"), "x");

    // A loop of links fails without writing anything.
    fs::create_symlink("loop-b", home.path() / "loop-a");
    fs::create_symlink("loop-a", home.path() / "loop-b");
    auto loop = replace_file_contents(home.path() / "loop-a", "x");
    ASSERT_FALSE(loop);
    // The error is the errno value itself.
    EXPECT_EQ(loop.error(), ELOOP);
}

namespace {

// A user id that owns nothing here: the nobody of most systems.
constexpr uid_t other_user = 65534;

// Runs `replace_file_contents` in a child process that has given up root for `user`, so that
// folder and file permissions hold for it as for anyone; the test process itself stays root.
// Answers the errno that the write failed with, or 0.
int replace_as(uid_t user, const fs::path& path, std::string_view content)
{
    // The child drops supplementary groups, then the group, then the user; the user must go last,
    // because once it is gone the group can no longer be changed. Exit code 255 means the drop
    // failed.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(255);
        // `_exit` ends the child without running destructors or exit handlers, and its exit status
        // carries the errno.
        auto written = replace_file_contents(path, content);
        ::_exit(written ? 0 : written.error());
    }
    int status = 0;
    // Answers -1 if the fork or the wait fails or the child did not exit normally.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// `lchown` changes the link itself rather than its target; modes are set only on non-links,
// because `permissions` would follow the link.
void hand_to(const fs::path& path, uid_t user, fs::perms mode)
{
    // On failure, `ASSERT_EQ` returns only from this helper.
    ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
    if (!fs::is_symlink(path)) fs::permissions(path, mode);
}

} // namespace

TEST(ReplaceFileContents, AWritableFileInAFolderThatIsNotIsOverwrittenInPlace)
{
    // Giving folders and files to another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the folders and files to a second user";
    constexpr auto folder_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;  // 0755, owned by root
    constexpr auto file_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    const std::string old_text = std::string(300, '#') + "\n[user]\n\tname = Old\n";
    const std::string new_text = "[user]\n\tname = New\n";

    TempDir root;
    fs::permissions(root.path(), folder_mode);
    // A home folder that belongs to root, with a .gitconfig that belongs to the user.
    auto plain = root.write("plain/.gitconfig", old_text);
    fs::permissions(plain.parent_path(), folder_mode);
    hand_to(plain, other_user, file_mode);
    // The user's own home, whose .gitconfig leads into a folder of root's.
    auto linked_target = root.write("managed/gitconfig", old_text);
    fs::permissions(linked_target.parent_path(), folder_mode);
    hand_to(linked_target, other_user, file_mode);
    fs::create_directories(root.path() / "linked");
    fs::create_symlink(linked_target, root.path() / "linked/.gitconfig");
    hand_to(root.path() / "linked", other_user, folder_mode);
    // The mode is ignored, because the path is a link.
    hand_to(root.path() / "linked/.gitconfig", other_user, {});
    // Neither the folder nor the file the user's: nothing can be written.
    auto foreign = root.write("foreign/.gitconfig", old_text);
    fs::permissions(foreign.parent_path(), folder_mode);
    fs::permissions(foreign, file_mode);

    struct Case { std::string_view name; fs::path path, written; int error; };
    // In the two writable cases the folder refuses a new file but the file accepts writes, so the
    // content is overwritten in place. When neither folder nor file is writable, or there is no
    // file to write into, the result is EACCES.
    const Case cases[] = {
        {"home folder not writable", plain, plain, 0},
        {"link into a folder that is not writable", root.path() / "linked/.gitconfig", linked_target, 0},
        {"file not writable either", foreign, foreign, EACCES},
        {"no file to write in place", root.path() / "plain/.gitconfig-new", root.path() / "plain/.gitconfig-new", EACCES},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(replace_as(other_user, c.path, new_text), c.error) << c.name;
        if (c.error != 0) {
            // On failure, the file is either still missing or still holds the old text.
            EXPECT_TRUE(!fs::exists(c.written) || read_file(c.written) == old_text) << c.name;
            continue;
        }
        EXPECT_EQ(read_file(c.written), new_text) << c.name;
        struct stat info {};
        ASSERT_EQ(::stat(c.written.c_str(), &info), 0) << c.name;
        // Writing in place keeps the owner and the mode 0640 that were set with `file_mode`, and
        // leaves a single entry in the folder.
        EXPECT_EQ(info.st_uid, other_user) << c.name;
        EXPECT_EQ(info.st_mode & 07777, 0640u) << c.name;
        EXPECT_EQ(entries_of(c.written.parent_path()).size(), 1u) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(root.path() / "linked/.gitconfig"));
}

TEST(RestoreGit, RealGitReadsTheRestoredFile)
{
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    // Keeps the machine's system-wide config out of `--list`, so only the restored file is listed.
    ScopedEnv no_system("GIT_CONFIG_NOSYSTEM", "1");
    home.write(".gitconfig", "[user]\n\tname = Someone Else\n");
    auto snapshot = with_gitconfig("[user]\n\tname = Ana\n\temail = ana@example.com\n[alias]\n\tst = status\n");
    auto [result, console] = run_captured(restore_git(snapshot));
    ASSERT_TRUE(result) << result.error().message();
    auto git = process::run({.program = "git", .args = {"config", "--global", "--list"}});
    ASSERT_TRUE(git) << git.error().message();
    ASSERT_TRUE(git->status.success()) << git->stderr_bytes;
    // Git reads exactly the three keys, in file order; the older file's name is gone.
    EXPECT_EQ(git->stdout_bytes, "user.name=Ana\nuser.email=ana@example.com\nalias.st=status\n");
}
