#include "commands/restore.hpp"

#include "restore/restore.hpp"
#include "utils/shell.hpp"

namespace ostrilo::commands {

CommandAnswer run_restore(CommandContext context, std::string device_id, std::string access_token)
{
    restore::RestoreContext restore_context{.settings = std::move(context.settings), .emit = std::move(context.emit)};
    auto restored = co_await restore::restore_device_snapshot(std::move(restore_context), std::move(device_id),
                                                              std::move(access_token));
    if (!restored) {
        // The page gets the step's message alone; the console keeps what lies beneath it, such as
        // the text that Homebrew wrote when a cask would not install.
        shell_utils::console_error_line("Restore failed: " + restored.error().detailed());
        co_return std::unexpected(std::move(restored.error()));
    }
    co_return std::string("null");
}

} // namespace ostrilo::commands
