#pragma once

#include <sys/types.h>

#include <vector>

namespace ostrilo::testing {

// The WebKit web processes below this test's own process (WebKit may start them through a
// sandbox of its own, so they are found among all descendants, not only the children).
std::vector<pid_t> web_processes();

// Kills each of them at once, as a crash would end it; answers the ones it signalled.
std::vector<pid_t> kill_web_processes();

} // namespace ostrilo::testing
