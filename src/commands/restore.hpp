/*
 * Declares the restore command, which takes a device id and an access token.
 */
#pragma once

#include "commands/context.hpp"

namespace ostrilo::commands {

CommandAnswer run_restore(CommandContext context, std::string device_id, std::string access_token);

} // namespace ostrilo::commands
