/*
 * Scans the system's information and answers it serialized, passing any scan error through
 * unchanged; the command context goes unused.
 */
#include "commands/system.hpp"

#include "scanner/snapshot.hpp"
#include "scanner/system.hpp"

namespace ostrilo::commands {

CommandAnswer scan_system(CommandContext)
{
    auto info = co_await scanner::scan_system_info();
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return scanner::serialize_system_info(*info);
}

} // namespace ostrilo::commands
