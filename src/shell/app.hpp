#pragma once

#include "core/error.hpp"
#include "core/events.hpp"
#include "shell/context.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The web-view application shell: the application, its windows, the page bridge, events and the
// permission check. The platform backend lives in src/shell/gtk/.
namespace ostrilo::shell {

// One answer to one page call: `json` is the value as compact JSON text when `ok`, else the
// error text as a JSON string.
struct Reply {
    bool ok = false;
    std::string json;
};

// Answers a page call, from any thread; only the first call counts. A call whose every copy of
// its `Respond` is dropped unanswered is answered with an error, so the page never waits forever.
using Respond = std::function<void(Reply)>;

class AppCore;

// A handle on the running application, cheap to copy, usable from any thread.
class AppHandle {
public:
    // Sends an event to every window that listens for it. Any thread; never waits for the page;
    // an event nobody listens for is dropped.
    void emit(std::string_view event, std::string payload_json) const;
    EventSink event_sink() const;
    // Runs `task` on the main thread, after everything posted before it.
    void post(std::function<void()> task) const;
    // Ends the event loop; `App::run` answers `exit_code`. Any thread.
    void quit(int exit_code) const;

    const AppContext& context() const;
    AppCore& core() const { return *m_core; }

private:
    friend class App;
    friend class AppCore;
    explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
    std::shared_ptr<AppCore> m_core;
};

// Takes a page call of a command that is not the shell's own. Runs on the main thread and must
// not block it: it starts the work and answers through `respond` later. Returns false, without
// answering, when it does not know the name; the shell answers "Command {} not found".
using InvokeHandler = std::function<bool(const AppHandle& app, std::string_view name, nlohmann::json args, Respond respond)>;

class App;

// Collects what the application is made of; `build` makes it.
class Builder {
public:
    Builder() = default;

    Builder& invoke_handler(InvokeHandler handler);
    // A script injected into the application's pages after the bridge, before the page's own
    // scripts (for instance a measuring probe).
    Builder& user_script(std::string source);
    // Runs on the main thread once the windows of the configuration exist.
    Builder& on_started(std::function<void(const AppHandle&)> hook);

    // Fails when the window system cannot be reached or the configuration cannot be shown.
    Result<App> build(AppContext context);

private:
    InvokeHandler m_handler;
    std::vector<std::string> m_scripts;
    std::function<void(const AppHandle&)> m_on_started;
};

class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    // Runs the event loop on the calling (main) thread until the application quits, and answers
    // the loop's exit code. The windows are created once the loop has started.
    int run();

    // Starts the application and creates its windows without entering the loop; the caller then
    // iterates the default main context itself (tests).
    Result<void> start();

    AppHandle handle() const;

private:
    friend class Builder;
    explicit App(std::shared_ptr<AppCore> core);
    std::shared_ptr<AppCore> m_core;
};

} // namespace ostrilo::shell
