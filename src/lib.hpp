#pragma once

#include "shell/app.hpp"

#include <functional>
#include <string>
#include <vector>

namespace ostrilo {

// Start-up after the `.env` file: the logger, the search path, the command dispatcher, the
// configuration (built on a thread with an 8 MiB stack), the application and its event loop on
// the calling (main) thread. Never returns: the process ends with the loop's exit code, or
// aborts with a fatal error.
[[noreturn]] void run();

// What a measuring build adds to the application; the delivered program adds nothing.
struct StartupOptions {
    std::vector<std::string> user_scripts;
    // Wraps the dispatcher, to see or take calls before it does.
    std::function<shell::InvokeHandler(shell::InvokeHandler dispatcher)> wrap_handler;
    std::function<void(const shell::AppHandle&)> on_started;
};

[[noreturn]] void run(StartupOptions options);

} // namespace ostrilo
