/*
 * Scans the configured applications folder into a snapshot and answers it serialized, or passes
 * the scan's error through unchanged.
 */
#include "commands/snapshot.hpp"

#include "scanner/build_snapshot.hpp"
#include "scanner/snapshot.hpp"

namespace ostrilo::commands {

CommandAnswer scan_snapshot(CommandContext context)
{
    auto snapshot = co_await scanner::build_snapshot(std::move(context.settings.applications_dir));
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    co_return scanner::serialize_snapshot(*snapshot);
}

} // namespace ostrilo::commands
