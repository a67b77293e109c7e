/*
 * Declares the command that lists a user's devices using an access token.
 */
#pragma once

#include "commands/context.hpp"

namespace ostrilo::commands {

CommandAnswer list_devices(CommandContext context, std::string user_id, std::string access_token);

} // namespace ostrilo::commands
