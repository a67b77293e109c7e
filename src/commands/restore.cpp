#include "commands/restore.hpp"

namespace ostrilo::commands {

CommandAnswer run_restore(CommandContext, std::string, std::string) { co_return fail("run_restore is not built yet"); }

} // namespace ostrilo::commands
