#include "commands/restore.hpp"

#include "restore/restore.hpp"

namespace ostrilo::commands {

CommandAnswer run_restore(CommandContext context, std::string device_id, std::string access_token)
{
    restore::RestoreContext restore_context{.settings = std::move(context.settings), .emit = std::move(context.emit)};
    auto restored = co_await restore::restore_device_snapshot(std::move(restore_context), std::move(device_id),
                                                              std::move(access_token));
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    co_return std::string("null");
}

} // namespace ostrilo::commands
