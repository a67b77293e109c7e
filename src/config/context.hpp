#pragma once

#include "shell/context.hpp"

#include <optional>

namespace ostrilo::config {

// The application context compiled into the program: identity, version, the main window, the
// front end, security, packaging, icons, package information, the embedded files and the page
// permissions. Every value is fixed; it cannot fail.
shell::AppContext build_context();

// Where the configuration thread leaves its result for the main thread, which waits for the
// thread to end before taking it.
struct ContextHandoff {
    std::optional<shell::AppContext> context;
};

// The body of the configuration thread (a pthread start routine): builds the context into the
// `ContextHandoff` it is given and ends.
void* context_thread_main(void* handoff);

} // namespace ostrilo::config
