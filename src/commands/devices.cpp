/*
 * Answers the device list command with the user's device summaries as JSON text, fetched through
 * an endpoint built from the settings; errors pass on unchanged.
 */
#include "commands/devices.hpp"

#include "services/device_service.hpp"

namespace ostrilo::commands {

CommandAnswer list_devices(CommandContext context, std::string user_id, std::string access_token)
{
    auto summaries = co_await services::list_device_summaries(services::Endpoint::from(context.settings),
                                                              std::move(user_id), std::move(access_token));
    if (!summaries) co_return std::unexpected(std::move(summaries.error()));
    co_return services::device_summaries_json(*summaries);
}

} // namespace ostrilo::commands
