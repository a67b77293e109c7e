#include "commands/auth.hpp"

namespace ostrilo::commands {

CommandAnswer login(CommandContext, std::string, std::string) { co_return fail("login is not built yet"); }
CommandAnswer register_user(CommandContext, std::string, std::string) { co_return fail("register is not built yet"); }
CommandAnswer logout(CommandContext) { co_return fail("logout is not built yet"); }

} // namespace ostrilo::commands
