#pragma once

#include "commands/context.hpp"

namespace ostrilo::commands {

CommandAnswer login(CommandContext context, std::string email, std::string password);
// The `register` command (`register` is a C++ keyword).
CommandAnswer register_user(CommandContext context, std::string email, std::string password);
CommandAnswer logout(CommandContext context);

} // namespace ostrilo::commands
