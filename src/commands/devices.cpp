#include "commands/devices.hpp"

namespace ostrilo::commands {

CommandAnswer list_devices(CommandContext, std::string, std::string) { co_return fail("list_devices is not built yet"); }

} // namespace ostrilo::commands
