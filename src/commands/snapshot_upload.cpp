#include "commands/snapshot.hpp"

#include "core/json.hpp"
#include "services/supabase_storage.hpp"

namespace ostrilo::commands {

// `hostname` and `operating_system` are part of the call but not of the upload: the scan taken
// here records the machine's own facts.
CommandAnswer upload_snapshot(CommandContext context, std::string user_id, std::string device_name, std::string,
                              std::string, std::string access_token)
{
    services::SnapshotUpload upload{.user_id = std::move(user_id),
                                    .device_name = std::move(device_name),
                                    .access_token = std::move(access_token),
                                    .applications_dir = context.settings.applications_dir};
    auto stored = co_await services::upload_snapshot(services::Endpoint::from(context.settings), std::move(upload));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return json::quote(*stored);
}

} // namespace ostrilo::commands
