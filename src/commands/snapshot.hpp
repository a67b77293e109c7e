/*
 * Declares the two snapshot commands: a local scan, and an upload taking user, device and machine
 * details plus an access token.
 */
#pragma once

#include "commands/context.hpp"

namespace ostrilo::commands {

CommandAnswer scan_snapshot(CommandContext context);
CommandAnswer upload_snapshot(CommandContext context, std::string user_id, std::string device_name,
                              std::string hostname, std::string operating_system, std::string access_token);

} // namespace ostrilo::commands
