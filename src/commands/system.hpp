/*
 * Declares the command that scans and reports the system's information.
 */
#pragma once

#include "commands/context.hpp"

namespace ostrilo::commands {

CommandAnswer scan_system(CommandContext context);

} // namespace ostrilo::commands
