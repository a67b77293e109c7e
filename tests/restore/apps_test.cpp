/*
 * Tests the applications restore step and its helpers: mapping app names to cask names,
 * normalizing names into duplicate keys, progress texts, bundle lookup in a folder and under HOME,
 * and locating programs with which. AppsMachine builds a PATH holding only fake `which` and
 * `brew`, a temporary applications folder and a temporary HOME. The fake brew consults marker
 * files in its state folder, so a test decides which bundle an install or reinstall creates and
 * which verb fails. restore_apps runs through run_captured, which returns console output beside
 * the result, while EventLog collects each progress payload in order.
 */
#include "restore/restore_apps.hpp"

#include "restore/progress.hpp"
#include "restore_support.hpp"
#include "utils/shell.hpp"

using namespace ostrilo;
using namespace ostrilo::restore;
using namespace ostrilo::testing;
namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::vector<std::string>>;

// The payloads sent, in order.
struct EventLog {
    // Payloads in the order the sink received them; the event name is checked on each call rather
    // than kept.
    std::vector<std::string> payloads;
    EventSink sink()
    {
        // The lambda captures this, so the log must outlive every call to the sink; run keeps it
        // alive until restore_apps has finished.
        return [this](std::string_view name, std::string payload) {
            EXPECT_EQ(name, restore_progress_event);
            payloads.push_back(std::move(payload));
        };
    }
};

std::string app_event(std::uint64_t position, std::uint64_t total, const std::string& message)
{
    // Every app event here uses the step name apps and false for its flag; as the tests use it,
    // position is the 1-based entry index and total the number of entries passed, blanks and
    // repeats included.
    return restore_progress_json({"apps", message, false, position, total});
}

// A machine with an applications folder, a home folder and fake `which` and `brew`. `which`
// finds brew; `brew <verb> --cask <cask>` makes the bundle registered for that verb and cask, and
// fails for a pair registered as failing.
struct AppsMachine {
    // only_fakes keeps real tools off PATH, so only the fakes added here can be found.
    FakeTools tools{PathMode::only_fakes};
    TempDir applications, home;
    // Declared after home so that folder exists before HOME points at it; members are built in
    // declaration order.
    ScopedEnv home_env{"HOME", home.path().string()};

    AppsMachine()
    {
        // which reports a brew path, so restore_apps treats Homebrew as present.
        tools.add("which", {.out = "/opt/homebrew/bin/brew\n"});
        fs::create_directories(tools.root() / "brew");
        // The script reads $1 as the verb and $3 as the cask, matching `brew <verb> --cask
        // <cask>`; a fail marker is tested before a make marker, and the make marker's first line
        // names the bundle directory to create.
        tools.add_script("brew", "state=" + sh_quote((tools.root() / "brew").string()) + R"(
if [ -e "$state/fail-$1-$3" ]; then echo "Error: Cask '$3' is unavailable" >&2; exit 1; fi
if [ -e "$state/make-$1-$3" ]; then read -r bundle < "$state/make-$1-$3"; /bin/mkdir -p "$bundle"; fi
echo "==> Installing Cask $3")");
    }

    void present(const std::string& name) const { fs::create_directories(applications.path() / (name + ".app")); }
    void brew_makes(const std::string& verb, const std::string& cask, const fs::path& bundle) const
    {
        // The marker holds the bundle path; a later call with the same verb and cask overwrites
        // it.
        std::ofstream(tools.root() / "brew" / ("make-" + verb + "-" + cask)) << bundle.string() << "\n";
    }
    void brew_fails(const std::string& verb, const std::string& cask) const
    {
        // An empty file is enough, since the script only tests that the fail marker exists.
        std::ofstream(tools.root() / "brew" / ("fail-" + verb + "-" + cask)).flush();
    }

    struct Run {
        Result<AppRestoreCounts> result;
        std::vector<std::string> events;
        Console console;
    };
    // entries is moved into restore_apps; the result, the payloads and the console text come back
    // together.
    Run run(std::vector<std::string> entries) const
    {
        EventLog log;
        auto [result, console] = run_captured(restore_apps(log.sink(), std::move(entries), applications.path()));
        return {std::move(result), std::move(log.payloads), std::move(console)};
    }
};

} // namespace

TEST(CaskNameFromApp, FollowsTheSeparatorRules)
{
    struct Case { std::string_view name, cask; };
    // From these cases: ASCII letters and digits are kept and lowered, a hyphen directly between
    // letters is dropped, runs of other separators become one hyphen, non-ASCII characters vanish,
    // and separators at either end leave nothing, so a name with no ASCII letter or digit maps to
    // empty.
    const Case cases[] = {
        {"Visual Studio Code", "visual-studio-code"},
        {"Foo (Beta)", "foo-beta"},
        {"Foo - Bar", "foo-bar"},
        {"Foo-Bar", "foobar"},
        {"A & B", "a-b"},
        {"zoom.us", "zoom-us"},
        {"Café", "caf"},
        {"++", ""},
        {"  \u00a0Visual Studio Code\t ", "visual-studio-code"},
        {"(Beta) Foo", "beta-foo"},
        {"1Password 7", "1password-7"},
        {"a_/b", "a-b"},
        {"Ünïcödé", "ncd"},
        {"日本語", ""},
        {"", ""},
        {"-", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cask_name_from_app(c.name), c.cask) << "name: " << c.name;
}

TEST(NormalizeAppName, LowersAsciiAndDropsSpacesOnly)
{
    struct Case { std::string_view name, key; };
    // From these cases: whitespace at either end is trimmed, including non-ASCII spaces, interior
    // ASCII spaces are removed, other interior whitespace is kept, and only ASCII letters are
    // lowered.
    const Case cases[] = {
        {"Visual Studio Code", "visualstudiocode"},
        {"  VISUAL studio CODE\n", "visualstudiocode"},
        {"\u00a0Foo Bar\u2003", "foobar"},
        {"Foo\tBar", "foo\tbar"},
        {"Foo\u00a0Bar", "foo\u00a0bar"},
        {"ÉCLAIR", "Éclair"},
        {" \t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_app_name(c.name), c.key) << "name: " << c.name;
}

TEST(AppProgressMessage, TextsOfTheFourStatuses)
{
    EXPECT_EQ(app_progress_message(AppStatus::already_installed, "Slack"), "\xE2\x9C\x93 Slack already installed");
    EXPECT_EQ(app_progress_message(AppStatus::installing, "Slack"), "Installing Slack...");
    EXPECT_EQ(app_progress_message(AppStatus::installed, "Slack"), "\xE2\x9C\x93 Slack installed");
    EXPECT_EQ(app_progress_message(AppStatus::failed, "Slack"), "\xE2\x9C\x97 Slack failed");
}

TEST(AppBundleExists, LooksInTheFolderThenInHomeExactlyAsSet)
{
    TempDir applications, home;
    fs::create_directories(applications.path() / "Safari.app");
    fs::create_directories(home.path() / "Applications" / "Figma.app");
    std::ofstream(home.path() / "Applications" / "Notes.app").flush();  // any kind of entry counts
    // A dangling link, because its target is never created.
    fs::create_symlink(home.path() / "nowhere", home.path() / "Applications" / "Broken.app");
    ScopedEnv home_env("HOME", home.path().string());
    // The first lookup succeeds in the given folder, the next two only under HOME/Applications.
    EXPECT_TRUE(app_bundle_exists("Safari", applications.path()));
    EXPECT_TRUE(app_bundle_exists("Figma", applications.path()));
    EXPECT_TRUE(app_bundle_exists("Notes", applications.path()));
    EXPECT_FALSE(app_bundle_exists("Broken", applications.path()));  // links are followed
    // Matching is exact: a different letter case or a trailing space finds nothing.
    EXPECT_FALSE(app_bundle_exists("safari", applications.path()));
    EXPECT_FALSE(app_bundle_exists("Safari ", applications.path()));
    {
        // With HOME unset only the given folder is searched.
        ScopedEnv unset("HOME", std::nullopt);
        EXPECT_FALSE(app_bundle_exists("Figma", applications.path()));
        EXPECT_TRUE(app_bundle_exists("Safari", applications.path()));
    }
    {
        // A HOME with a trailing \xFF byte names no existing folder, and the lookup answers false
        // instead of an error.
        ScopedEnv invalid("HOME", home.path().string() + "\xFF");
        EXPECT_FALSE(app_bundle_exists("Figma", applications.path()));
    }
}

TEST(RestoreApps, EntriesWithTheSameKeyAreHandledOnce)
{
    AppsMachine machine;
    machine.present("Visual Studio Code");
    // All three entries normalize to one key, so only the first is checked and reported, and its
    // event still carries position 1 of total 3.
    auto run = machine.run({"Visual Studio Code", "visual studio code ", "  VISUAL Studio Code"});
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(*run.result, (AppRestoreCounts{.installed = 0, .already_installed = 1}));
    EXPECT_EQ(run.events, (Lines{app_event(1, 3, "\u2713 Visual Studio Code already installed")}));
    // which is asked for brew once per run, before any entry is looked at.
    EXPECT_EQ(args_of(machine.tools.calls("which")), (Calls{{"brew"}}));
    EXPECT_TRUE(machine.tools.calls("brew").empty());
    EXPECT_EQ(run.console.out, "");
    EXPECT_EQ(run.console.err, "");
}

TEST(RestoreApps, BlanksAndRepeatsCountInTheTotalOnly)
{
    AppsMachine machine;
    // The fake install then creates the bundle, so the check after installing finds it.
    machine.brew_makes("install", "slack", machine.applications.path() / "Slack.app");
    // The blank entry and the lowercase repeat produce no event and no brew call, yet the total
    // stays 3.
    auto run = machine.run({"Slack", " \t", "slack"});
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(*run.result, (AppRestoreCounts{.installed = 1, .already_installed = 0}));
    EXPECT_EQ(run.events, (Lines{app_event(1, 3, "Installing Slack..."), app_event(1, 3, "\u2713 Slack installed")}));
    EXPECT_EQ(args_of(machine.tools.calls("brew")), (Calls{{"install", "--cask", "slack"}}));
    // brew's own lines are captured, never shown.
    EXPECT_EQ(run.console.out, "");
    EXPECT_EQ(run.console.err, "");
}

TEST(RestoreApps, PresentApplicationWithoutABundleUnderItsStoredNameIsInstalled)
{
    AppsMachine machine;
    // A bundle exists under the trimmed name, but the stored entry has a trailing space and
    // lookups are exact, so that entry is installed; its cask name ignores the space.
    machine.present("Slack");
    machine.present("Safari");
    machine.brew_makes("install", "slack", machine.applications.path() / "Slack .app");
    auto run = machine.run({"Safari", "Slack "});
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(*run.result, (AppRestoreCounts{.installed = 1, .already_installed = 1}));
    // Messages keep the stored name with its space, which doubles the space before installed.
    EXPECT_EQ(run.events, (Lines{app_event(1, 2, "\u2713 Safari already installed"), app_event(2, 2, "Installing Slack ..."),
                                 app_event(2, 2, "\u2713 Slack  installed")}));
    EXPECT_EQ(args_of(machine.tools.calls("brew")), (Calls{{"install", "--cask", "slack"}}));
}

TEST(RestoreApps, BundleOnlyInTheHomeFolderCountsAsPresent)
{
    AppsMachine machine;
    // Nothing is placed in the applications folder; only HOME/Applications holds the bundle.
    fs::create_directories(machine.home.path() / "Applications" / "Figma.app");
    auto run = machine.run({"Figma"});
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(*run.result, (AppRestoreCounts{.installed = 0, .already_installed = 1}));
    EXPECT_EQ(run.events, (Lines{app_event(1, 1, "\u2713 Figma already installed")}));
    EXPECT_TRUE(machine.tools.calls("brew").empty());
}

TEST(RestoreApps, WithoutWhichBrewNothingIsLookedAt)
{
    // A failing which and an absent which give the same error with no cause, before any entry is
    // examined or reported.
    for (bool which_missing : {false, true}) {
        AppsMachine machine;
        if (which_missing) machine.tools.remove("which");
        else machine.tools.add("which", {.err = "brew not found\n", .exit_code = 1});
        machine.present("Safari");
        auto run = machine.run({"Safari"});
        ASSERT_FALSE(run.result) << "which missing: " << which_missing;
        EXPECT_EQ(run.result.error().message(), "Homebrew is required to restore applications");
        EXPECT_EQ(run.result.error().cause(), nullptr);
        EXPECT_TRUE(run.events.empty());
        EXPECT_TRUE(machine.tools.calls("brew").empty());
        EXPECT_EQ(run.console.out + run.console.err, "");
    }
}

TEST(RestoreApps, BundleMissingAfterInstallGetsOneReinstall)
{
    AppsMachine machine;
    // Only reinstall creates the first entry's bundle, so install leaves it missing and the single
    // reinstall supplies it; the second entry gets no bundle from either verb.
    machine.brew_makes("reinstall", "docker", machine.applications.path() / "Docker.app");
    auto run = machine.run({"Docker", "Zoom", "Later"});
    // The error ends the run, so the third entry is never reported or installed.
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "Zoom was reported installed by Homebrew but Zoom.app is missing from " +
                                                machine.applications.path().string());
    EXPECT_EQ(run.events, (Lines{app_event(1, 3, "Installing Docker..."), app_event(1, 3, "\u2713 Docker installed"),
                                 app_event(2, 3, "Installing Zoom..."), app_event(2, 3, "\u2717 Zoom failed")}));
    // Each missing bundle gets exactly one reinstall after its install.
    EXPECT_EQ(args_of(machine.tools.calls("brew")), (Calls{{"install", "--cask", "docker"}, {"reinstall", "--cask", "docker"},
                                                           {"install", "--cask", "zoom"}, {"reinstall", "--cask", "zoom"}}));
}

TEST(RestoreApps, FailuresEndTheStepAtTheirEntry)
{
    struct Case {
        std::string name;
        std::vector<std::string> entries;
        std::string failing_verb;  // the brew verb that fails for the entry's cask, if any
        std::string cask;
        Lines events;
        std::string message;
        std::string cause;  // "" when the error has none
        Calls brew;
    };
    const std::string brew_error = "Error: Cask 'zoom-us' is unavailable\n";
    // In every case the step stops at the first entry, and the second entry never shows up in
    // events or brew calls; the unmappable case fails before brew is called and carries no cause.
    const Case cases[] = {
        {"unmappable name", {"++", "zoom.us"}, "", "", {app_event(1, 2, "\u2717 ++ failed")},
         "Cannot map application `++` to a brew cask name", "", {}},
        {"install fails", {"zoom.us", "Later"}, "install", "zoom-us", {app_event(1, 2, "Installing zoom.us..."), app_event(1, 2, "\u2717 zoom.us failed")},
         "Failed to install missing app `zoom.us` (cask `zoom-us`)",
         "`brew install --cask zoom-us` exited with status exit status: 1: " + brew_error, {{"install", "--cask", "zoom-us"}}},
        {"reinstall fails", {"zoom.us", "Later"}, "reinstall", "zoom-us", {app_event(1, 2, "Installing zoom.us..."), app_event(1, 2, "\u2717 zoom.us failed")},
         "Failed to reinstall missing app `zoom.us` (cask `zoom-us`)",
         "`brew reinstall --cask zoom-us` exited with status exit status: 1: " + brew_error,
         {{"install", "--cask", "zoom-us"}, {"reinstall", "--cask", "zoom-us"}}},
    };
    for (const auto& c : cases) {
        AppsMachine machine;
        // The unmappable case registers no failure, as it never reaches brew.
        if (!c.failing_verb.empty()) machine.brew_fails(c.failing_verb, c.cask);
        auto run = machine.run(c.entries);
        ASSERT_FALSE(run.result) << c.name;
        EXPECT_EQ(run.result.error().message(), c.message) << c.name;
        const AppError* cause = run.result.error().cause();
        // A missing cause compares as an empty message.
        EXPECT_EQ(cause ? cause->message() : "", c.cause) << c.name;
        EXPECT_EQ(run.events, c.events) << c.name;
        EXPECT_EQ(args_of(machine.tools.calls("brew")), c.brew) << c.name;
        // brew's error text appears only inside the cause, never on the console.
        EXPECT_EQ(run.console.out + run.console.err, "") << c.name;
    }
}

TEST(LocateProgram, AnswersTheTrimmedPathOrTheRunnersError)
{
    FakeTools tools(PathMode::only_fakes);
    // which fails by default but answers brew with a padded path, which locate_program trims of
    // the spaces and newline.
    tools.add("which", {.err = "", .exit_code = 1}, {{"brew", {.out = "  /opt/homebrew/bin/brew\n"}}});
    EXPECT_EQ(run_now(shell_utils::locate_program("brew")).value(), "/opt/homebrew/bin/brew");
    auto missing = run_now(shell_utils::locate_program("nothing"));
    ASSERT_FALSE(missing);
    // A failing which yields the runner's exit message, ending with its empty stderr.
    EXPECT_EQ(missing.error().message(), "`which nothing` exited with status exit status: 1: ");
    tools.remove("which");
    auto no_which = run_now(shell_utils::locate_program("brew"));
    ASSERT_FALSE(no_which);
    // With which removed the spawn itself fails, and the error keeps the underlying cause.
    EXPECT_EQ(no_which.error().message(), "failed to spawn `which`");
    EXPECT_NE(no_which.error().cause(), nullptr);
}
