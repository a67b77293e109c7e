#include "commands/system.hpp"

namespace ostrilo::commands {

CommandAnswer scan_system(CommandContext) { co_return fail("scan_system is not built yet"); }

} // namespace ostrilo::commands
