#include "commands/snapshot.hpp"

namespace ostrilo::commands {

CommandAnswer scan_snapshot(CommandContext) { co_return fail("scan_snapshot is not built yet"); }
CommandAnswer upload_snapshot(CommandContext, std::string, std::string, std::string, std::string, std::string)
{
    co_return fail("upload_snapshot is not built yet");
}

} // namespace ostrilo::commands
