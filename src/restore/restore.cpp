/*
 * Drives a whole restore of one device's snapshot. It takes a process-wide claim, downloads the
 * snapshot, then runs the Homebrew, Git, applications, VS Code, Node.js and Python steps in that
 * order, wrapping each step in start and end progress events. The claim is an atomic flag, held by
 * a RunningRestore that lives in the coroutine frame. Steps that pass over items report through
 * sinks made by PassedOverItems, which also counts those items for the final "done" message. A
 * failing step returns its error at once, and that step gets no end event.
 */
#include "restore/restore.hpp"

#include "restore/progress.hpp"
#include "restore/restore_apps.hpp"
#include "restore/restore_brew.hpp"
#include "restore/restore_git.hpp"
#include "restore/restore_node.hpp"
#include "restore/restore_python.hpp"
#include "restore/restore_vscode.hpp"
#include "services/supabase_storage.hpp"

#include <atomic>
#include <cstdint>

namespace ostrilo::restore {
namespace {

// True while some restore holds the claim; this is shared by every call in the process.
std::atomic<bool> restore_running{false};

// The process-wide claim of the one restore that may run. Lives in the restore's coroutine frame,
// so it is given back on every way out: an answer, a failure, or the task being dropped.
class RunningRestore {
public:
    // exchange sets the flag and returns the old value, so only the caller that saw false wins.
    // With two calls at once, the first turns false to true and runs, and the second sees true and
    // is refused.
    static bool claim() { return !restore_running.exchange(true, std::memory_order_acq_rel); }

    RunningRestore() = default;
    // Clears the flag unconditionally, so an object may be constructed only after claim() has
    // returned true.
    ~RunningRestore() { restore_running.store(false, std::memory_order_release); }
    RunningRestore(const RunningRestore&) = delete;
    RunningRestore& operator=(const RunningRestore&) = delete;
};

// A step's frame: its start event, the step, its end event only when it succeeded.
struct StepTexts {
    const char* step;
    const char* start;
    const char* end;
};

constexpr StepTexts brew_texts{"brew", "Installing Homebrew and packages...", "Homebrew packages restored."};
constexpr StepTexts git_texts{"git", "Restoring Git configuration...", "Git configuration restored."};
constexpr StepTexts vscode_texts{"vscode", "Restoring VS Code and extensions...", "VS Code restoration complete."};
constexpr StepTexts node_texts{"node", "Restoring Node.js and npm packages...", "Node.js restoration complete."};
constexpr StepTexts python_texts{"python", "Restoring Python and packages...", "Python restoration complete."};

void started(const EventSink& emit, const StepTexts& texts) { emit_restore_progress(emit, texts.step, texts.start, false); }
void finished(const EventSink& emit, const StepTexts& texts) { emit_restore_progress(emit, texts.step, texts.end, true); }

// The items that the steps passed over, each sent as an event of its step as the step meets it.
// Lives in the driver's frame; the steps hold a sink that points here only while they are awaited.
class PassedOverItems {
public:
    explicit PassedOverItems(const EventSink& emit) : m_emit(emit) {}

    PassedOverSink sink_for(const char* step)
    {
        // Captures `this` and `step`; `step` points at a string literal from the constexpr texts,
        // so only `this` limits the sink's lifetime. Each call counts one item and sends a
        // not-done event under that step.
        return [this, step](std::string_view message) {
            ++m_count;
            emit_restore_progress(m_emit, step, message, false);
        };
    }

    std::string final_message() const
    {
        if (m_count == 0) return "Restore completed successfully.";
        // For example, m_count 3 gives "Restore completed, but 3 of its items could not be
        // installed."
        return "Restore completed, but " + std::to_string(m_count) + " of its items could not be installed.";
    }

private:
    // Refers to `context.emit` in the driver's frame, which outlives this object.
    const EventSink& m_emit;
    std::uint64_t m_count = 0;
};

std::string apps_complete_message(const AppRestoreCounts& counts)
{
    return "Applications complete. Installed: " + std::to_string(counts.installed) +
           ". Already installed: " + std::to_string(counts.already_installed) + ".";
}

} // namespace

boost::asio::awaitable<Result<void>> restore_device_snapshot(RestoreContext context, std::string device_id,
                                                             std::string access_token)
{
    // Claim before constructing RunningRestore: a refused call must not run the destructor, which
    // would free the other restore's claim. A refused call returns before any event is sent.
    if (!RunningRestore::claim()) co_return fail(restore_running_message);
    RunningRestore claim;
    // `context` is a by-value parameter kept in the coroutine frame, so this reference stays valid
    // across every suspension.
    const EventSink& emit = context.emit;

    emit_restore_progress(emit, "fetch", "Downloading snapshot...", false);
    // Named locals: g++ 12 destroys temporaries in an awaited call's arguments twice.
    auto endpoint = services::Endpoint::from(context.settings);
    auto downloaded = co_await services::download_latest_snapshot(std::move(endpoint), std::move(device_id),
                                                                  std::move(access_token));
    // A failed download ends the restore after only the "fetch" start event.
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    // Kept const in the frame because the steps take it by reference and need it to outlive their
    // awaiting.
    const scanner::Snapshot snapshot = std::move(*downloaded);
    emit_restore_progress(emit, "fetch", "Snapshot downloaded successfully.", true);

    PassedOverItems passed_over(emit);

    started(emit, brew_texts);
    auto installer = homebrew_installer(context.settings);
    auto brew_passed_over = passed_over.sink_for(brew_texts.step);
    // A step's failing Result is returned unchanged, and its finished event is skipped.
    if (auto done = co_await restore_brew(snapshot, std::move(installer), std::move(brew_passed_over)); !done)
        co_return done;
    finished(emit, brew_texts);

    started(emit, git_texts);
    // The Git step passes nothing over, so it gets no sink.
    if (auto done = co_await restore_git(snapshot); !done) co_return done;
    finished(emit, git_texts);

    const std::uint64_t total = snapshot.applications.size();
    // An empty list never calls restore_apps, so no Homebrew check runs; a single done event
    // carries counts 0 of 0.
    if (total == 0) {
        emit_restore_progress(emit, "apps", "No applications found in snapshot.", true, 0, 0);
    } else {
        emit_restore_progress(emit, "apps", "Preparing applications...", false, 0, total);
        EventSink sink = emit;
        // Copied, because restore_apps takes its list by value and the snapshot is const.
        std::vector<std::string> applications = snapshot.applications;
        std::filesystem::path applications_dir = context.settings.applications_dir;
        auto counts = co_await restore_apps(std::move(sink), std::move(applications), std::move(applications_dir));
        if (!counts) co_return std::unexpected(std::move(counts.error()));
        // Counts {installed 2, already 3} with total 5 send "Applications complete. Installed: 2.
        // Already installed: 3." at 5 of 5.
        emit_restore_progress(emit, "apps", apps_complete_message(*counts), true, total, total);
    }

    started(emit, vscode_texts);
    auto vscode_passed_over = passed_over.sink_for(vscode_texts.step);
    if (auto done = co_await restore_vscode(snapshot, std::move(vscode_passed_over)); !done) co_return done;
    finished(emit, vscode_texts);

    started(emit, node_texts);
    auto node_passed_over = passed_over.sink_for(node_texts.step);
    if (auto done = co_await restore_node(snapshot, std::move(node_passed_over)); !done) co_return done;
    finished(emit, node_texts);

    started(emit, python_texts);
    auto python_passed_over = passed_over.sink_for(python_texts.step);
    if (auto done = co_await restore_python(snapshot, std::move(python_passed_over)); !done) co_return done;
    finished(emit, python_texts);

    // Counts the items passed over by the brew, VS Code, Node.js and Python sinks together.
    emit_restore_progress(emit, "done", passed_over.final_message(), true);
    co_return Result<void>{};
}

} // namespace ostrilo::restore
