/*
 * Tests for restore_python run it against fake python3, brew and in-environment interpreter
 * scripts, with HOME pointed at a temporary directory, and compare console lines, error lines, the
 * result and the recorded calls. The step checks for Python 3 and installs it through brew when it
 * is absent. It then creates the environment under HOME/.kavenor/python-venv unless a working
 * interpreter is already there, upgrades pip, and installs each package with that interpreter. A
 * failed upgrade or a failed package only prints warnings, and an entry named ndiff is retried by
 * installing nmap through brew. Missing Python without brew, a failed brew install or a failed
 * venv creation end the step with an error.
 */
#include "restore/restore_python.hpp"

#include "core/process.hpp"
#include "restore_support.hpp"

#include <pwd.h>
#include <unistd.h>

using namespace ostrilo;
using namespace ostrilo::restore;
using namespace ostrilo::testing;
namespace fs = std::filesystem;

namespace {

const std::string banner = "===== PYTHON RESTORE =====";
// Fifty dashes separate the packages and the summary sections, and twenty-six equals signs close a
// finished step.
const std::string dashes(50, '-');
const std::string closing(26, '=');

// The versions default to absent, which leaves both version lines out of the summary.
scanner::Snapshot with_packages(std::vector<std::string> packages, std::optional<std::string> python_version = std::nullopt,
                                std::optional<std::string> pip_version = std::nullopt)
{
    scanner::Snapshot snapshot;
    snapshot.python.python_version = std::move(python_version);
    snapshot.python.pip_version = std::move(pip_version);
    snapshot.python.packages = std::move(packages);
    return snapshot;
}

// `python3 -m venv DIR` makes DIR/bin/python3, a fake interpreter whose pip fails for the names
// listed in PIP_FAILS (separated by spaces) and for the upgrade when PIP_UPGRADE_FAILS is set.
void add_fake_python(FakeTools& tools)
{
    // The interpreter is called as -m pip install X, so $4 is the package or --upgrade. An empty
    // $4 fails the way pip does without a requirement, and any name not listed in PIP_FAILS
    // succeeds.
    tools.add_script("venv-python", R"(
if [ "$4" = --upgrade ]; then [ -z "$PIP_UPGRADE_FAILS" ] || { echo "no index" >&2; exit 1; }; exit 0; fi
for name in $PIP_FAILS; do [ "$4" = "$name" ] && { echo "ERROR: No matching distribution found for $4" >&2; exit 1; }; done
[ -n "$4" ] || { echo "ERROR: You must give at least one requirement" >&2; exit 1; }
echo "Successfully installed $4")");
    // python3 exits 0 for anything but -m venv DIR, so other calls succeed. For venv it removes
    // any existing bin/python3, a dangling link included, before copying the fake interpreter in,
    // and sh_quote keeps the fakes' path as one word.
    tools.add_script("python3", "[ \"$1 $2\" = \"-m venv\" ] || exit 0\n/bin/mkdir -p \"$3/bin\" && /bin/rm -f \"$3/bin/python3\" && /bin/cp " +
                                    sh_quote((tools.bin() / "venv-python").string()) + " \"$3/bin/python3\"");
}

// Points HOME at a temporary directory; home must be declared before env because env's initializer
// reads home.path().
struct PythonHome {
    TempDir home;
    ScopedEnv env{"HOME", home.path().string()};
    // The location restore_python is expected to use under HOME.
    fs::path venv() const { return home.path() / ".kavenor" / "python-venv"; }
    std::string interpreter() const { return (venv() / "bin" / "python3").string(); }
};

} // namespace

TEST(IsNdiffEntry, NameBeforeTheFirstDoubleEqualsTrimmedAndLowered)
{
    struct Case { std::string_view entry; bool ndiff; };
    // Only the text before the first == is trimmed, lowercased and compared with ndiff, so
    // NDIFF==1==2 matches, while an inner space, a suffix or an empty entry does not.
    const Case cases[] = {
        {"ndiff==7.94", true}, {"ndiff", true}, {"  NDiff  ==1.0", true}, {"NDIFF==1==2", true},
        {"ndiffx==1.0", false}, {"ndiff-tools", false}, {"ndiff extra", false}, {"nd iff==1", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ndiff_entry(c.entry), c.ndiff) << c.entry;
}

TEST(RestorePython, EnvironmentIsCreatedOnceAndReused)
{
    FakeTools tools(PathMode::only_fakes);
    add_fake_python(tools);
    PythonHome home;
    auto snapshot = with_packages({"requests==2.31.0"}, "Python 3.12.3", "pip 24.0");

    auto [first, console] = run_captured(restore_python(snapshot));
    ASSERT_TRUE(first) << first.error().message();
    const std::string venv = home.venv().string();
    // The version lines appear because the snapshot gives both, and each command is echoed as a
    // Running: line before it runs.
    EXPECT_EQ(console.out_lines(), (Lines{
        banner, "Python 3 is already installed.",
        "Creating Kavenor Python virtual environment at " + venv, "Running: python3 -m venv " + venv,
        "Updating pip inside Kavenor virtual environment...", "Running: " + home.interpreter() + " -m pip install --upgrade pip",
        "Restoring 1 Python packages...", dashes, "Installing Python package: requests==2.31.0",
        "Running: " + home.interpreter() + " -m pip install requests==2.31.0", "Successfully installed: requests==2.31.0",
        dashes, "Snapshot Python version: Python 3.12.3", "Snapshot pip version: pip 24.0", dashes,
        "Python packages successfully restored: 1", "Python packages skipped: 0",
        "Python environment restored to: " + venv, "Python restore completed.", closing}));
    EXPECT_EQ(console.err, "");

    auto [second, again] = run_captured(restore_python(snapshot));
    ASSERT_TRUE(second) << second.error().message();
    // On the second run, line index 2 reports reuse, yet pip is still upgraded.
    EXPECT_EQ(again.out_lines()[2], "Kavenor Python virtual environment already exists.");
    EXPECT_EQ(again.out_lines()[3], "Updating pip inside Kavenor virtual environment...");
    EXPECT_EQ(tools.calls("python3").size(), 1u);  // the presence checks run `sh`; one venv creation
    // Four interpreter calls: one pip upgrade and one install in each of the two runs.
    EXPECT_EQ(tools.calls("venv-python").size(), 4u);
}

TEST(RestorePython, FolderWithoutAWorkingInterpreterIsHandedToVenvAgain)
{
    // A bin folder with no python3, and one whose python3 link points nowhere, both count as
    // having no environment, so venv is run again.
    for (bool dangling : {false, true}) {
        FakeTools tools(PathMode::only_fakes);
        add_fake_python(tools);
        PythonHome home;
        fs::create_directories(home.venv() / "bin");
        if (dangling) fs::create_symlink(home.home.path() / "gone" / "python3.12", home.venv() / "bin" / "python3");
        auto snapshot = with_packages({});
        auto [result, console] = run_captured(restore_python(snapshot));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(console.out_lines()[2], "Creating Kavenor Python virtual environment at " + home.venv().string()) << dangling;
    }
}

TEST(RestorePython, FailuresAreListedAndNdiffIsRepairedThroughHomebrew)
{
    FakeTools tools(PathMode::only_fakes);
    add_fake_python(tools);
    tools.add("brew", {.out = "==> Pouring nmap\n"});
    PythonHome home;
    // The pip upgrade fails and the two listed entries fail to install, while every other name
    // succeeds.
    ScopedEnv upgrade("PIP_UPGRADE_FAILS", "1");
    ScopedEnv fails("PIP_FAILS", "ndiff==7.94 nosuch==1.0");
    // Five entries: one that succeeds, ndiff repaired through brew, a plain failure, an empty
    // entry that still reaches pip, and an option-like entry refused before pip runs.
    auto snapshot = with_packages({"six==1.16.0", "ndiff==7.94", "nosuch==1.0", "", "--index-url=http://evil.example/"});
    auto [result, console] = run_captured(restore_python(snapshot));
    ASSERT_TRUE(result) << result.error().message();
    const std::string py = home.interpreter();
    // Restored: 2 counts six and the ndiff repair. The 3 skipped are the failures, listed in
    // snapshot order with the empty one as a bare dash, and the option-like entry gets no Running
    // line.
    EXPECT_EQ(console.out_lines(), (Lines{
        banner, "Python 3 is already installed.",
        "Creating Kavenor Python virtual environment at " + home.venv().string(), "Running: python3 -m venv " + home.venv().string(),
        "Updating pip inside Kavenor virtual environment...", "Running: " + py + " -m pip install --upgrade pip",
        "Restoring 5 Python packages...",
        dashes, "Installing Python package: six==1.16.0", "Running: " + py + " -m pip install six==1.16.0",
        "Successfully installed: six==1.16.0",
        dashes, "Installing Python package: ndiff==7.94", "Running: " + py + " -m pip install ndiff==7.94",
        "Package ndiff==7.94 could not be installed through pip.", "Trying to restore ndiff==7.94 through Nmap/Homebrew...",
        "Running: brew install nmap", "Successfully restored ndiff==7.94 through Nmap/Homebrew.",
        dashes, "Installing Python package: nosuch==1.0", "Running: " + py + " -m pip install nosuch==1.0",
        dashes, "Installing Python package: ", "Running: " + py + " -m pip install ",
        dashes, "Installing Python package: --index-url=http://evil.example/",
        dashes, dashes,
        "Python packages successfully restored: 2", "Python packages skipped: 3",
        "Packages that could not be restored:", "  - nosuch==1.0", "  - ", "  - --index-url=http://evil.example/",
        "Python environment restored to: " + home.venv().string(), "Python restore completed.", closing}));
    // Each captured stderr ends in a newline, so an empty line follows every stderr line, and
    // ndiff gets no WARNING because brew restored it.
    EXPECT_EQ(console.err_lines(), (Lines{
        "Warning: could not upgrade pip: Command failed: " + py + " -m pip install --upgrade pip", "stdout: ", "stderr: no index", "",
        "Continuing with the existing pip installation...",
        "pip could not install ndiff==7.94.",
        "pip error: Command failed: " + py + " -m pip install ndiff==7.94", "stdout: ",
        "stderr: ERROR: No matching distribution found for ndiff==7.94", "",
        "pip could not install nosuch==1.0.",
        "pip error: Command failed: " + py + " -m pip install nosuch==1.0", "stdout: ",
        "stderr: ERROR: No matching distribution found for nosuch==1.0", "",
        "WARNING: Could not restore nosuch==1.0.", "Continuing with the remaining Python packages...",
        "pip could not install .",
        "pip error: Command failed: " + py + " -m pip install ", "stdout: ", "stderr: ERROR: You must give at least one requirement", "",
        "WARNING: Could not restore .", "Continuing with the remaining Python packages...",
        "pip could not install --index-url=http://evil.example/.",
        "pip error: refused: the entry begins with \"-\" and would be read as an option",
        "WARNING: Could not restore --index-url=http://evil.example/.", "Continuing with the remaining Python packages..."}));
    // The option-like entry never reached pip.
    for (const auto& call : tools.calls("venv-python")) EXPECT_NE(call.args.back(), "--index-url=http://evil.example/");
}

TEST(RestorePython, NdiffWithoutARepair)
{
    struct Case { std::string_view name; bool brew_present; Lines out_tail; Lines err_tail; };
    // Uppercase NDIFF==1 still takes the ndiff path. Without brew a message is printed, and with a
    // failing brew the command error is reported; either way the entry ends with a warning and
    // stays in the unrestored list.
    const Case cases[] = {
        {"brew missing", false,
         {"Package NDIFF==1 could not be installed through pip.", "Homebrew is unavailable. Cannot restore NDIFF==1 automatically."},
         {"WARNING: Could not restore NDIFF==1.", "Continuing with the remaining Python packages..."}},
        {"nmap fails", true,
         {"Package NDIFF==1 could not be installed through pip.", "Trying to restore NDIFF==1 through Nmap/Homebrew...",
          "Running: brew install nmap"},
         {"Could not restore NDIFF==1 through Nmap/Homebrew: Command failed: brew install nmap", "stdout: ", "stderr: ",
          "WARNING: Could not restore NDIFF==1.", "Continuing with the remaining Python packages..."}},
    };
    for (const auto& c : cases) {
        FakeTools tools(PathMode::only_fakes);
        add_fake_python(tools);
        if (c.brew_present) tools.add("brew", {.exit_code = 1});
        PythonHome home;
        ScopedEnv fails("PIP_FAILS", "NDIFF==1");
        auto snapshot = with_packages({"NDIFF==1"});
        auto [result, console] = run_captured(restore_python(snapshot));
        ASSERT_TRUE(result) << c.name;
        auto out = console.out_lines(), err = console.err_lines();
        // The check starts at this entry's pip command because the lines before it are not under
        // test.
        auto pip_line = std::find(out.begin(), out.end(), "Running: " + home.interpreter() + " -m pip install NDIFF==1");
        ASSERT_NE(pip_line, out.end()) << c.name;
        // Compares the lines right after the pip command with the case's expected continuation.
        EXPECT_EQ(Lines(pip_line + 1, pip_line + 1 + static_cast<long>(c.out_tail.size())), c.out_tail) << c.name;
        // The last lines of the error stream must match, so the warning and the continue notice
        // end it.
        EXPECT_EQ(Lines(err.end() - static_cast<long>(c.err_tail.size()), err.end()), c.err_tail) << c.name;
        EXPECT_NE(std::find(out.begin(), out.end(), "  - NDIFF==1"), out.end()) << c.name;
    }
}

TEST(RestorePython, NoPackagesAndNoVersionsGiveTheBareSummary)
{
    FakeTools tools(PathMode::only_fakes);
    add_fake_python(tools);
    PythonHome home;
    auto snapshot = with_packages({});
    auto [result, console] = run_captured(restore_python(snapshot));
    ASSERT_TRUE(result) << result.error().message();
    auto out = console.out_lines();
    // The first six lines are the banner, the presence line, and the venv and pip-upgrade steps
    // with their commands; with no versions given, the two separators sit next to each other.
    Lines tail(out.begin() + 6, out.end());
    EXPECT_EQ(tail, (Lines{"No Python packages found in snapshot.", dashes, dashes, "Python packages successfully restored: 0",
                           "Python packages skipped: 0", "Python environment restored to: " + home.venv().string(),
                           "Python restore completed.", closing}));
}

TEST(RestorePython, MissingPythonIsInstalledThroughHomebrewOrEndsTheStep)
{
    {
        // With no python3 and no brew on PATH, the step fails right after reporting Python
        // missing.
        FakeTools tools(PathMode::only_fakes);
        PythonHome home;
        auto snapshot = with_packages({});
        auto [result, console] = run_captured(restore_python(snapshot));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Python 3 is not installed and Homebrew is unavailable.");
        EXPECT_EQ(console.out_lines(), (Lines{banner, "Python 3 is not installed."}));
    }
    {
        FakeTools tools(PathMode::only_fakes);
        // brew's output is not echoed to the console but appears in the error message, whose
        // stdout part keeps its trailing newline.
        tools.add("brew", {.out = "==> Pouring python\n", .exit_code = 1});
        PythonHome home;
        auto snapshot = with_packages({});
        auto [result, console] = run_captured(restore_python(snapshot));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Command failed: brew install python\nstdout: ==> Pouring python\n\nstderr: ");
        EXPECT_EQ(console.out_lines(), (Lines{banner, "Python 3 is not installed.", "Installing Python through Homebrew...",
                                              "Running: brew install python"}));
    }
}

TEST(RestorePython, EnvironmentThatCannotBeCreatedEndsTheStep)
{
    FakeTools tools(PathMode::only_fakes);
    // The python3 fake passes the presence check but fails venv creation, so the error carries the
    // command and both streams, and the output ends at the Running line.
    tools.add("python3", {.err = "Error: ensurepip is not available\n", .exit_code = 1});
    PythonHome home;
    auto snapshot = with_packages({"six==1.16.0"});
    auto [result, console] = run_captured(restore_python(snapshot));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Command failed: python3 -m venv " + home.venv().string() +
                                            "\nstdout: \nstderr: Error: ensurepip is not available\n");
    EXPECT_EQ(console.out_lines().back(), "Running: python3 -m venv " + home.venv().string());
}

TEST(RestorePython, EmptyHomeFallsBackToTheUserDatabase)
{
    passwd* entry = ::getpwuid(::getuid());
    // The test needs a home directory from the user database to compare against.
    if (!entry || !entry->pw_dir || !*entry->pw_dir) GTEST_SKIP() << "no home directory in the user database";
    FakeTools tools(PathMode::only_fakes);
    // venv fails, so nothing is created in the real home directory.
    tools.add("python3", {.exit_code = 1});
    // An empty HOME makes restore_python take the home directory from the user database instead.
    ScopedEnv env("HOME", "");
    auto snapshot = with_packages({});
    auto [result, console] = run_captured(restore_python(snapshot));
    ASSERT_FALSE(result);
    std::string venv = (fs::path(entry->pw_dir) / ".kavenor" / "python-venv").string();
    // The real home may already hold an environment, so either outcome is accepted, each tied to
    // that path.
    if (fs::exists(fs::path(venv) / "bin" / "python3")) {
        EXPECT_EQ(console.out_lines()[2], "Kavenor Python virtual environment already exists.");
    } else {
        EXPECT_EQ(console.out_lines()[2], "Creating Kavenor Python virtual environment at " + venv);
    }
}

TEST(RestorePython, RealVenvWithoutAPackageIndex)
{
    // Skipped unless python3 can import both venv and ensurepip.
    auto python = process::run({.program = "python3", .args = {"-c", "import venv, ensurepip"}});
    if (!python || !python->status.success()) GTEST_SKIP() << "python3 with venv and ensurepip is not on this machine";
    PythonHome home;
    // No index: pip fails at once instead of waiting on the network.
    ScopedEnv no_index("PIP_NO_INDEX", "1");
    ScopedEnv no_config("PIP_CONFIG_FILE", "/dev/null");  // nor the machine's local wheel folders
    ScopedEnv no_links("PIP_FIND_LINKS", std::nullopt);
    // Turning off pip's version check keeps pip from looking up its own newer release.
    ScopedEnv no_check("PIP_DISABLE_PIP_VERSION_CHECK", "1");
    auto snapshot = with_packages({"kavenor-no-such-package==1.0"}, "Python 3.11.7");
    auto [result, console] = run_captured(restore_python(snapshot));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(fs::exists(home.venv() / "bin" / "python3"));
    // Whether pip's upgrade fails without an index depends on its version; the package cannot install.
    EXPECT_NE(console.err.find("pip could not install kavenor-no-such-package==1.0.\n"), std::string::npos) << console.err;
    auto out = console.out_lines();
    EXPECT_NE(std::find(out.begin(), out.end(), "  - kavenor-no-such-package==1.0"), out.end()) << console.out;
    // The failed package counts as skipped, and the step still succeeds.
    EXPECT_NE(std::find(out.begin(), out.end(), "Python packages skipped: 1"), out.end());

    // The second restore reuses the environment.
    auto [again, again_console] = run_captured(restore_python(snapshot));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again_console.out_lines()[2], "Kavenor Python virtual environment already exists.");
}
