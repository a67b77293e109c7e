// The restore as the page runs it: `run_restore` through the real dispatcher in the core driver,
// against the stand-in backend and fake tools; and the one-restore-at-a-time rule of the driver.

#include "restore/restore.hpp"

#include "core/process.hpp"
#include "core/text.hpp"
#include "devbackend/stand_in.hpp"
#include "driver_support.hpp"
#include "restore/progress.hpp"
#include "restore_support.hpp"
#include "scanner/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

using namespace ostrilo;
using namespace ostrilo::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Builds an expected payload the way the restore does, by sending the fields through
// `restore_progress_json` and parsing the result, so comparisons match field for field; `current`
// and `total` stay unset unless given.
Json progress(std::string step, std::string message, bool done, std::optional<std::uint64_t> current = std::nullopt,
              std::optional<std::uint64_t> total = std::nullopt)
{
    return Json::parse(restore::restore_progress_json({std::move(step), std::move(message), done, current, total}));
}

// The first event of any restore whose arguments parse; a restore that fails at the download or on
// the document sends this event alone.
const Json fetch_start = progress("fetch", "Downloading snapshot...", false);

// The framing events of a successful restore around its applications' events.
std::vector<Json> successful_restore(std::vector<Json> apps)
{
    // Each step sends a start event (`done` false) and an end event (`done` true), in the order
    // fetch, brew, git, then the applications, then vscode, node, python and a final "done"; the
    // seven events after the applications bring the frame to 13.
    std::vector<Json> events{
        fetch_start,
        progress("fetch", "Snapshot downloaded successfully.", true),
        progress("brew", "Installing Homebrew and packages...", false),
        progress("brew", "Homebrew packages restored.", true),
        progress("git", "Restoring Git configuration...", false),
        progress("git", "Git configuration restored.", true),
    };
    // The applications' events go between the git end event and the VS Code start event. For
    // example, three apps events make 13 + 3 = 16 events.
    events.insert(events.end(), apps.begin(), apps.end());
    // Elements of an initializer list are const, so each is copied into `event` before being moved
    // into the vector.
    for (Json event : {progress("vscode", "Restoring VS Code and extensions...", false),
                       progress("vscode", "VS Code restoration complete.", true),
                       progress("node", "Restoring Node.js and npm packages...", false),
                       progress("node", "Node.js restoration complete.", true),
                       progress("python", "Restoring Python and packages...", false),
                       progress("python", "Python restoration complete.", true),
                       progress("done", "Restore completed successfully.", true)})
        events.push_back(std::move(event));
    return events;
}

// What came out of file descriptor 3: the events' payloads and the answers, each with its line
// number so that their order can be checked.
struct DriverRun {
    // Every line read from descriptor 3, parsed, in the order the driver wrote them.
    std::vector<Json> lines;
    // Returns the payloads of lines that carry "event", in order; any other event name fails the
    // test but is still collected.
    std::vector<Json> events() const
    {
        std::vector<Json> payloads;
        for (const auto& line : lines)
            if (line.contains("event")) {
                EXPECT_EQ(line["event"], "restore://progress");
                payloads.push_back(line["payload"]);
            }
        return payloads;
    }
    // Returns the lines that carry "id", which are the answers to calls.
    std::vector<Json> answers() const
    {
        std::vector<Json> result;
        for (const auto& line : lines)
            if (line.contains("id")) result.push_back(line);
        return result;
    }
    // Position of the first line equal to `line`, or `lines.size()` when no line matches.
    std::size_t index_of(const Json& line) const
    {
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }
};

// One item for each kind the steps restore, so that every step has work; `applications` is the
// only part a test chooses.
scanner::Snapshot small_snapshot(std::vector<std::string> applications)
{
    scanner::Snapshot snapshot;
    snapshot.system.device_name = "Ana's MacBook Pro";
    snapshot.system.os = "macOS";
    snapshot.applications = std::move(applications);
    snapshot.brew_packages = {"wget"};
    snapshot.brew_casks = {"firefox"};
    snapshot.vscode_extensions = {"ms-python.python"};
    snapshot.git.gitconfig = "[user]\n\tname = Ana\n";
    snapshot.node.global_packages = {"typescript"};
    snapshot.python.packages = {"requests==2.31.0"};
    return snapshot;
}

// A user with one device on the stand-in, and a Mac of fake tools on which every step succeeds:
// Homebrew (whose `install --cask` makes the bundle registered for the cask), `which`, VS Code,
// Node.js with npm, Python 3 and its private environment.
class RestoreCommand : public devbackend::testing::StandIn {
protected:
    // The base class's setup runs first, since `backend` and `user` are used right after it; a
    // failed device insert stops the setup.
    void SetUp() override
    {
        StandIn::SetUp();
        owner = user("ana@example.com");
        auto id = add_device(*backend, owner, "Ana's MacBook Pro");
        ASSERT_TRUE(id) << id.error().message();
        device_id = *id;

        fs::create_directories(tools.root() / "brew");
        // Fake Homebrew keyed by its whole argument string (`$*`, joined with spaces): a
        // `fail-<args>` file makes that call print an error and exit 1, and a `make-<args>` file
        // holds a bundle path that the call creates. Any other call exits 0.
        tools.add_script("brew", "state=" + sh_quote((tools.root() / "brew").string()) + R"(
if [ -e "$state/fail-$*" ]; then echo "Error: $* failed" >&2; exit 1; fi
if [ -e "$state/make-$*" ]; then read -r bundle < "$state/make-$*"; /bin/mkdir -p "$bundle"; fi
exit 0)");
        // `which` reports a Homebrew path; the tests count its calls to see whether the
        // applications step ran.
        tools.add("which", {.out = "/opt/homebrew/bin/brew\n"});
        for (const char* tool : {"code", "node", "npm", "python3"}) tools.add(tool);
        // The Python step runs the interpreter of the private environment under HOME, so a copy of
        // the fake `python3` is placed there; `pip_refuses` later rewrites this copy.
        fs::path venv_bin = home.path() / ".kavenor" / "python-venv" / "bin";
        fs::create_directories(venv_bin);
        fs::copy_file(tools.bin() / "python3", venv_bin / "python3");
    }

    // The fake reads only the first line of this file, so the path is written with a newline after
    // it.
    void brew_makes(const std::string& args, const fs::path& bundle) const
    {
        std::ofstream(tools.root() / "brew" / ("make-" + args)) << bundle.string() << "\n";
    }
    // An empty file is enough; `flush` makes sure it is created before the temporary stream is
    // destroyed.
    void brew_fails(const std::string& args) const { std::ofstream(tools.root() / "brew" / ("fail-" + args)).flush(); }

    // The object path is `<user id>/anas-macbook-pro/<name>`; the name is only text here, and
    // which document counts as newest follows the order of the `store` calls.
    void store(const std::string& name, const std::string& document)
    {
        auto stored = add_snapshot(*backend, owner, device_id, owner.id + "/anas-macbook-pro/" + name, document);
        ASSERT_TRUE(stored) << stored.error().message();
    }

    // One call as the page sends it: an id, the command name and the device and token arguments.
    std::string restore_call(int id) const
    {
        return Json{{"id", id}, {"cmd", "run_restore"}, {"args", {{"deviceId", device_id}, {"accessToken", owner.access_token}}}}
            .dump();
    }

    // Feeds `calls` to the driver's standard input through `printf`; calls already joined by
    // newlines arrive as separate lines. `3>&1 1>file` must stay in this order: descriptor 3 takes
    // the shell's captured stdout first, then the driver's own stdout goes to the console file. If
    // the shell cannot be run, the run is empty.
    DriverRun run_driver(const std::string& calls)
    {
        std::string driver = std::string(OSTRILO_BIN_DIR) + "/ostrilo-core-driver";
        std::string script = "printf '%s\\n' " + sh_quote(calls) + " | " + sh_quote(driver) + " --backend-url " +
                             sh_quote(backend->url()) + " --api-key " + sh_quote(backend->publishable_key()) +
                             " --applications-dir " + sh_quote(applications.path().string()) + " 3>&1 1>" +
                             sh_quote(console_out.string());
        auto output = process::run({.program = "/bin/sh", .args = {"-c", script}});
        EXPECT_TRUE(output && output->status.success()) << (output ? output->stderr_bytes : output.error().message());
        DriverRun run;
        if (!output) return run;
        console_err = output->stderr_bytes;
        // Standard output is kept in the file and standard error is appended after it, so searches
        // cover both, although their interleaving is lost.
        console = read_file(console_out) + console_err;
        // Each line on descriptor 3 must be JSON; parsing any other line throws.
        for (std::string_view line : text::split_lines(output->stdout_bytes)) run.lines.push_back(Json::parse(line));
        return run;
    }

    FakeTools tools{PathMode::only_fakes};
    TempDir home, applications;
    // HOME points at the temporary home for the whole test; `home` is declared before `home_env`
    // and is therefore built first.
    ScopedEnv home_env{"HOME", home.path().string()};
    devbackend::TestUser owner;
    std::string device_id;
    TempDir scratch;
    // Depends on `scratch`, declared just above, which is built first.
    fs::path console_out = scratch.path() / "stdout";
    std::string console;      // the driver's standard output, then its standard error
    std::string console_err;  // its standard error alone
};

} // namespace

// Three entries, but the blank one and the lower-case repeat send no line of their own: one
// "already installed" line at 1/3, and the end event reports 3/3 with one app found.
TEST_F(RestoreCommand, SuccessfulRestoreSendsEveryEventThenAnswersNull)
{
    fs::create_directories(applications.path() / "Safari.app");
    store("2024-05-01T10-00-00Z.json", scanner::serialize_snapshot(small_snapshot({"Safari", " ", "safari"})));

    auto run = run_driver(restore_call(1));
    auto events = run.events();
    EXPECT_EQ(events, successful_restore({
        progress("apps", "Preparing applications...", false, 0, 3),
        progress("apps", "\u2713 Safari already installed", false, 1, 3),
        progress("apps", "Applications complete. Installed: 0. Already installed: 1.", true, 3, 3),
    }));
    // The 13 framing events plus the 3 application events.
    EXPECT_EQ(events.size(), 15u + 1u);
    ASSERT_FALSE(run.lines.empty());
    // The answer comes after every event, as the last line.
    EXPECT_EQ(run.lines.back(), Json::parse(R"({"id":1,"ok":null})"));
    EXPECT_EQ(run.answers().size(), 1u);
    EXPECT_EQ(read_file(home.path() / ".gitconfig"), "[user]\n\tname = Ana\n");
    // The steps' own console text goes to the driver's standard output, not to descriptor 3.
    EXPECT_NE(console.find("===== PYTHON RESTORE ====="), std::string::npos);
}

TEST_F(RestoreCommand, SnapshotWithoutApplicationsSendsOneAppsEvent)
{
    store("2024-05-01T10-00-00Z.json", scanner::serialize_snapshot(small_snapshot({})));
    auto run = run_driver(restore_call(1));
    auto events = run.events();
    // With no applications, the step sends a single end event counted 0 of 0, and `which` is never
    // run.
    EXPECT_EQ(events, successful_restore({progress("apps", "No applications found in snapshot.", true, 0, 0)}));
    EXPECT_EQ(events.size(), 14u);
    EXPECT_TRUE(tools.calls("which").empty());
    EXPECT_EQ(run.lines.back(), Json::parse(R"({"id":1,"ok":null})"));
}

TEST_F(RestoreCommand, FailedDownloadSendsOnlyTheFirstEvent)
{
    // Nothing is stored, so the download finds no rows; the error names the device and the last
    // error, and no tool runs.
    auto run = run_driver(restore_call(4));
    EXPECT_EQ(run.events(), (std::vector<Json>{fetch_start}));
    EXPECT_EQ(run.answers(), (std::vector<Json>{
        {{"id", 4}, {"err", "No valid snapshot found for device " + device_id + ". Last error: no snapshots found"}}}));
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(RestoreCommand, InvalidNewestDocumentEndsBeforeAnyStep)
{
    // The older document is valid and the newer one is not ("os" is a number). The restore fails
    // on the newest document with the reader's own message rather than falling back to the older
    // one.
    store("2024-05-01T10-00-00Z.json", scanner::serialize_snapshot(small_snapshot({"Safari"})));
    const std::string broken = R"({"device_name":"Ana's MacBook Pro","os":7})";
    store("2024-05-02T10-00-00Z.json", broken);
    auto reader = scanner::deserialize_snapshot(broken);
    ASSERT_FALSE(reader);

    auto run = run_driver(restore_call(2));
    EXPECT_EQ(run.events(), (std::vector<Json>{fetch_start}));
    EXPECT_EQ(run.answers(), (std::vector<Json>{{{"id", 2}, {"err", reader.error().message()}}}));
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_FALSE(fs::exists(home.path() / ".gitconfig"));
}

TEST_F(RestoreCommand, NodeFailureEndsAtTheNodeStartEvent)
{
    // With `node` gone, the Node step turns to Homebrew, whose `install node` fails and ends the
    // whole restore; the Slack cask install creates the bundle, so the applications step counts
    // one install.
    tools.remove("node");
    brew_fails("install node");
    brew_makes("install --cask slack", applications.path() / "Slack.app");
    store("2024-05-01T10-00-00Z.json", scanner::serialize_snapshot(small_snapshot({"Slack"})));

    auto run = run_driver(restore_call(3));
    auto events = run.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), progress("node", "Restoring Node.js and npm packages...", false));
    auto expected = successful_restore({
        progress("apps", "Preparing applications...", false, 0, 1),
        progress("apps", "Installing Slack...", false, 1, 1),
        progress("apps", "\u2713 Slack installed", false, 1, 1),
        progress("apps", "Applications complete. Installed: 1. Already installed: 0.", true, 1, 1),
    });
    // Drops the node end, python start, python end and done events.
    expected.resize(expected.size() - 4);  // up to and including the "node" start event
    EXPECT_EQ(events, expected);
    EXPECT_EQ(run.answers(), (std::vector<Json>{
        {{"id", 3}, {"err", R"(brew ["install", "node"] failed with status exit status: 1)"}}}));
    // No step after the failing one runs its tools.
    EXPECT_TRUE(tools.calls("npm").empty());
    EXPECT_TRUE(tools.calls("python3").empty());
}

TEST_F(RestoreCommand, FailedCaskInstallEndsItsLineAndLeavesHomebrewsTextOnTheConsole)
{
    // Slack's install fails and ends the restore at its "✗" line; Zoom, listed after Slack, sends
    // no event at all.
    brew_fails("install --cask slack");
    store("2024-05-01T10-00-00Z.json", scanner::serialize_snapshot(small_snapshot({"Slack", "Zoom"})));

    auto run = run_driver(restore_call(4));
    auto expected = successful_restore({});
    // Keeps the fetch, brew and git start and end pairs.
    expected.resize(6);  // up to and including the "git" end event
    for (Json event : {progress("apps", "Preparing applications...", false, 0, 2),
                       progress("apps", "Installing Slack...", false, 1, 2), progress("apps", "\u2717 Slack failed", false, 1, 2)})
        expected.push_back(std::move(event));
    EXPECT_EQ(run.events(), expected);
    const std::string message = "Failed to install missing app `Slack` (cask `slack`)";
    EXPECT_EQ(run.answers(), (std::vector<Json>{{{"id", 4}, {"err", message}}}));
    // The page gets the step's message; standard error has Homebrew's own words beneath it.
    EXPECT_NE(console_err.find("Restore failed: " + message +
                               "\n\nCaused by:\n    `brew install --cask slack` exited with status exit status: 1: "
                               "Error: install --cask slack failed\n"),
              std::string::npos)
        << console_err;
}

TEST_F(RestoreCommand, MissingDeviceIdSendsNothingAndFetchesNothing)
{
    start({.record_requests = true});
    const std::string call = Json{{"id", 5}, {"cmd", "run_restore"}, {"args", {{"accessToken", "token"}}}}.dump();
    auto run = run_driver(call);
    EXPECT_TRUE(run.events().empty());
    EXPECT_EQ(run.answers(), (std::vector<Json>{
        {{"id", 5}, {"err", "invalid args `deviceId` for command `run_restore`: command run_restore missing required key deviceId"}}}));
    // The missing key is refused while the arguments are parsed: no event, no backend request and
    // no tool call.
    EXPECT_TRUE(backend->requests().empty());
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(RestoreCommand, SecondRestoreWhileOneRunsIsRefusedAtOnce)
{
    // The one restore that runs installs Slack; the delay holds back only the first listing of
    // snapshot rows.
    brew_makes("install --cask slack", applications.path() / "Slack.app");
    store("2024-05-01T10-00-00Z.json", scanner::serialize_snapshot(small_snapshot({"Slack"})));
    // The first restore to start waits a second for its rows, long past the second call.
    backend->inject_fault({.method = "GET", .path_prefix = "/rest/v1/snapshots", .delay_ms = 1000, .times = 1});

    // Both calls reach the driver on one standard input, one per line.
    auto run = run_driver(restore_call(1) + "\n" + restore_call(2));
    // Only one full set of events appears, because the refused call sends none.
    EXPECT_EQ(run.events(), successful_restore({
        progress("apps", "Preparing applications...", false, 0, 1),
        progress("apps", "Installing Slack...", false, 1, 1),
        progress("apps", "\u2713 Slack installed", false, 1, 1),
        progress("apps", "Applications complete. Installed: 1. Already installed: 0.", true, 1, 1),
    }));
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 2u);
    // Either call may be the one that starts first; the other is refused before the download ends.
    const Json& refused = answers[0];
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"], "A restore is already running.");
    EXPECT_EQ(answers[1], (Json{{"id", refused["id"] == 1 ? 2 : 1}, {"ok", nullptr}}));
    // The refusal is written before the successful download event, while the first restore is
    // still waiting for its rows.
    EXPECT_LT(run.index_of(refused), run.index_of({{"event", "restore://progress"},
                                                   {"payload", progress("fetch", "Snapshot downloaded successfully.", true)}}));
    // Only one restore reaches the applications step.
    EXPECT_EQ(tools.calls("which").size(), 1u);
}

// The claim on the machine is given back however a restore ends: after a failure, and when its
// task is dropped while a tool of the applications step runs.
TEST_F(RestoreCommand, EndedOrDroppedRestoreReleasesTheClaim)
{
    std::vector<std::string> payloads;
    // Calls the restore directly, without the driver; every payload is kept and the event name is
    // ignored.
    restore::RestoreContext context{.settings = build_settings(), .emit = [&](std::string_view, std::string payload) {
                                        payloads.push_back(std::move(payload));
                                    }};
    context.settings.backend_url = backend->url();
    context.settings.api_key = backend->publishable_key();
    context.settings.applications_dir = applications.path();
    // Starts a restore on `io` and answers a future that holds its result once `io` has run it.
    auto start_restore = [&](boost::asio::io_context& io) {
        return boost::asio::co_spawn(io, restore::restore_device_snapshot(context, device_id, owner.access_token),
                                     boost::asio::use_future);
    };
    // Runs one restore to the end on a fresh context, with the console captured.
    auto attempt = [&] {
        Result<void> result;
        capture_console([&] {
            boost::asio::io_context io;
            auto answer = start_restore(io);
            io.run();
            result = answer.get();
        });
        return result;
    };

    // No snapshot yet: the download fails, twice over, each time from the start.
    const std::string no_rows = "No valid snapshot found for device " + device_id + ". Last error: no snapshots found";
    // If a failure kept the claim, the second round would answer "A restore is already running."
    // instead of the download error.
    for (int round = 0; round < 2; ++round) {
        auto result = attempt();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), no_rows) << "round " << round;
    }
    // Each failed round sent only the fetch start event.
    EXPECT_EQ(payloads.size(), 2u);

    // A restore whose cask install hangs is dropped while it waits; meanwhile a second is refused.
    store("2024-05-01T10-00-00Z.json", scanner::serialize_snapshot(small_snapshot({"Slack"})));
    // Brew now sleeps three seconds for any call except the three listed, which answer at once, so
    // the Homebrew step ends quickly while the Slack cask install hangs.
    tools.add("brew", {.sleep_seconds = 3}, {{"update", {}}, {"list --formula wget", {}}, {"list --cask firefox", {}}});
    const std::string installing = restore::restore_progress_json({"apps", "Installing Slack...", false, 1, 1});
    capture_console([&] {
        boost::asio::io_context io;
        auto dropped = start_restore(io);
        // Runs the context in 50 ms slices, at most 100 times, until the last payload is the
        // install event.
        for (int i = 0; i < 100 && (payloads.empty() || payloads.back() != installing); ++i)
            io.run_for(std::chrono::milliseconds(50));
        ASSERT_EQ(payloads.back(), installing);
        // A second restore on its own context finishes at once with a refusal and adds no payload,
        // while the first is suspended in the fake tool.
        boost::asio::io_context other;
        auto refused = start_restore(other);
        other.run();
        auto answer = refused.get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "A restore is already running.");
        EXPECT_EQ(payloads.back(), installing);
    });  // the waiting restore's task goes with its context

    // The claim is free again: a new restore starts (and ends at the download, now refused).
    backend->inject_fault({.method = "GET", .path_prefix = "/rest/v1/snapshots", .status = 500, .body = "{}"});
    // Starts counting again, so the single payload below belongs to the new restore.
    payloads.clear();
    auto after = attempt();
    ASSERT_FALSE(after);
    // The error comes from the download, not from the claim, so the dropped restore no longer
    // holds it.
    EXPECT_EQ(after.error().message(), "Snapshot metadata request failed: 500 Internal Server Error {}");
    EXPECT_EQ(payloads.size(), 1u);
}

// ---- items that the steps pass over -------------------------------------------------------------

namespace {

// Declared ahead so that a case's `arrange` can take the fixture by reference.
class RestorePassingOver;

// A Mac on which some installs fail, and the events that say so, in the order the steps meet them.
struct PassedOverCase {
    // Used as the test's name suffix and printed by `PrintTo`.
    const char* name;
    // Edits the default snapshot and sets up the fake tools before the document is stored.
    std::function<void(RestorePassingOver&, scanner::Snapshot&)> arrange;
    // Expected items that were passed over, in step order; it is given the interpreter path
    // because pip's messages contain it.
    std::function<std::vector<Json>(const std::string& interpreter)> passed_over;
    const char* final_message;
};

// Lets Google Test print a case by its name.
void PrintTo(const PassedOverCase& c, std::ostream* out) { *out << c.name; }

// What the fake interpreter writes to standard error when it refuses an entry.
const std::string pip_refusal = "ERROR: No matching distribution found\n";

// The message pip's refusal produces: the command with the interpreter's full path, an empty
// stdout, then the refusal text.
std::string pip_failure(const std::string& interpreter, const std::string& entry)
{
    return "pip could not install " + entry + ": Command failed: " + interpreter + " -m pip install " + entry +
           "\nstdout: \nstderr: " + pip_refusal;
}

// A successful restore's events without applications, with each passed-over event just before
// the end event of its step, and `final_message` last.
std::vector<Json> restore_passing_over(const std::vector<Json>& passed_over, const std::string& final_message)
{
    // Walks the no-applications frame, stops at "done" and inserts each passed-over item just
    // before the end event of its own step, keeping their order. For example, the two brew
    // failures come right before "Homebrew packages restored.".
    std::vector<Json> events;
    for (const Json& event : successful_restore({progress("apps", "No applications found in snapshot.", true, 0, 0)})) {
        if (event["step"] == "done") break;
        if (event["done"] == true)
            for (const Json& item : passed_over)
                if (item["step"] == event["step"]) events.push_back(item);
        events.push_back(event);
    }
    events.push_back(progress("done", final_message, true));
    return events;
}

// The using-declarations make these protected members public, so that the cases' lambdas can reach
// them.
class RestorePassingOver : public RestoreCommand, public ::testing::WithParamInterface<PassedOverCase> {
public:
    using RestoreCommand::brew_fails;
    using RestoreCommand::tools;

    // The same interpreter path that `SetUp` fills with a copy of the fake `python3`.
    fs::path interpreter() const { return home.path() / ".kavenor" / "python-venv" / "bin" / "python3"; }

    // The environment's interpreter refuses `-m pip install {entry}` the way pip does. With
    // `Homebrew::goes_away`, Homebrew is gone from the machine once pip has been upgraded.
    enum class Homebrew { stays, goes_away };
    // Rewrites the interpreter as a script that compares its whole argument string: only `-m pip
    // install <entry>` fails, and every other call exits 0. `goes_away` deletes the fake brew
    // during the pip upgrade call, so later Homebrew calls find nothing.
    void pip_refuses(const std::string& entry, Homebrew homebrew = Homebrew::stays) const
    {
        std::ofstream script(interpreter());
        script << "#!/bin/sh\n";
        if (homebrew == Homebrew::goes_away)
            script << "[ \"$*\" = '-m pip install --upgrade pip' ] && /bin/rm -f " << sh_quote((tools.bin() / "brew").string()) << "\n";
        script << "if [ \"$*\" = " << sh_quote("-m pip install " + entry) << " ]; then printf '%s' "
               << sh_quote(pip_refusal) << " >&2; exit 1; fi\nexit 0\n";
        script.close();
        // The rewritten script must be executable again.
        fs::permissions(interpreter(), fs::perms::owner_all);
    }
};

const PassedOverCase passed_over_cases[] = {
    {"EveryKindOfInstallFails",
     [](RestorePassingOver& test, scanner::Snapshot& snapshot) {
         // Five items, one of each kind: the brew listings fail, so wget and firefox are installed
         // and fail; `code` fails on a.b, every `npm` call fails, and pip refuses requests. Node
         // stays present, so Homebrew is never asked for it.
         snapshot.vscode_extensions = {"a.b"};
         snapshot.node.global_packages = {"zod"};
         snapshot.python.packages = {"requests==2.32.3"};
         for (const char* args : {"list --formula wget", "install wget", "list --cask firefox", "install --cask firefox"})
             test.brew_fails(args);
         test.tools.add("code", {}, {{"--install-extension a.b", {.exit_code = 1}}});
         test.tools.add("npm", {.exit_code = 1});
         test.pip_refuses("requests==2.32.3");
     },
     [](const std::string& interpreter) {
         return std::vector<Json>{
             progress("brew", R"(Failed to install Homebrew package wget: brew ["install", "wget"] failed with status exit status: 1)", false),
             progress("brew", R"(Failed to install cask firefox: brew ["install", "--cask", "firefox"] failed with status exit status: 1)", false),
             progress("vscode", "Failed to install a.b. Exit status: exit status: 1", false),
             progress("node", R"(Failed to install npm package zod: npm ["install", "-g", "zod"] failed with status exit status: 1)", false),
             progress("python", pip_failure(interpreter, "requests==2.32.3"), false),
         };
     },
     "Restore completed, but 5 of its items could not be installed."},
    {"VsCodeThatCannotStartForItsExtensions",
     [](RestorePassingOver& test, scanner::Snapshot& snapshot) {
         // The blank extension is skipped and is not counted; each of the other two fails because
         // `code` cannot be found, which gives the OS error text for a missing file.
         snapshot.vscode_extensions = {"ms-python.python", " ", "esbenp.prettier-vscode"};
         test.tools.remove("code");  // the cask installs, yet leaves no `code` on the search path
     },
     [](const std::string&) {
         return std::vector<Json>{
             progress("vscode", "Could not run VS Code CLI for ms-python.python: No such file or directory (os error 2)", false),
             progress("vscode", "Could not run VS Code CLI for esbenp.prettier-vscode: No such file or directory (os error 2)", false),
         };
     },
     "Restore completed, but 2 of its items could not be installed."},
    {"NdiffWhoseHomebrewRepairFails",
     [](RestorePassingOver& test, scanner::Snapshot& snapshot) {
         // Pip refuses ndiff, so the restore tries Homebrew's nmap, whose install fails; requests
         // installs, so one item is passed over.
         snapshot.python.packages = {"ndiff==2.1", "requests==2.31.0"};
         test.pip_refuses("ndiff==2.1");
         test.brew_fails("install nmap");
     },
     [](const std::string&) {
         return std::vector<Json>{progress(
             "python", "Could not restore ndiff==2.1 through Nmap/Homebrew: Command failed: brew install nmap\nstdout: \nstderr: Error: install nmap failed\n",
             false)};
     },
     "Restore completed, but 1 of its items could not be installed."},
    {"NdiffWithoutHomebrew",
     [](RestorePassingOver& test, scanner::Snapshot& snapshot) {
         snapshot.python.packages = {"ndiff==2.1"};
         // Homebrew disappears after the pip upgrade, before the ndiff refusal, so the step
         // reports that it cannot repair ndiff instead of trying.
         test.pip_refuses("ndiff==2.1", RestorePassingOver::Homebrew::goes_away);
     },
     [](const std::string&) {
         return std::vector<Json>{progress("python", "Homebrew is unavailable. Cannot restore ndiff==2.1 automatically.", false)};
     },
     "Restore completed, but 1 of its items could not be installed."},
    {"NdiffRepairedThroughHomebrewIsNotPassedOver",
     [](RestorePassingOver& test, scanner::Snapshot& snapshot) {
         snapshot.python.packages = {"ndiff==2.1"};
         // Pip refuses ndiff, but the fake brew's `install nmap` exits 0, so the item counts as
         // restored and the final message is plain success.
         test.pip_refuses("ndiff==2.1");
     },
     [](const std::string&) { return std::vector<Json>{}; },
     "Restore completed successfully."},
};

} // namespace

TEST_P(RestorePassingOver, EachItemPassedOverIsAnEventOfItsStepAndTheLastEventCountsThem)
{
    const PassedOverCase& c = GetParam();
    scanner::Snapshot snapshot = small_snapshot({});
    // The case starts from the default snapshot with no applications, which is why the expected
    // frame has the single empty apps event.
    c.arrange(*this, snapshot);
    store("2024-05-01T10-00-00Z.json", scanner::serialize_snapshot(snapshot));

    auto run = run_driver(restore_call(1));
    const auto passed_over = c.passed_over(interpreter().string());
    EXPECT_EQ(run.events(), restore_passing_over(passed_over, c.final_message)) << console;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), Json::parse(R"({"id":1,"ok":null})"));
    // The console keeps its own lines; the events add to them.
    for (const Json& event : passed_over)
        if (event["step"] != "python")
            EXPECT_NE(console.find(event["message"].get<std::string>() + "\n"), std::string::npos) << event["message"];
}

// Test names take each case's `name`.
INSTANTIATE_TEST_SUITE_P(Restore, RestorePassingOver, ::testing::ValuesIn(passed_over_cases),
                         [](const ::testing::TestParamInfo<PassedOverCase>& info) { return std::string(info.param.name); });
