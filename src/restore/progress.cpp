#include "restore/progress.hpp"

#include "core/json.hpp"

namespace ostrilo::restore {
namespace {

// An absent count is written as the JSON literal null; for example nullopt gives "null" and 12
// gives "12".
std::string count_json(const std::optional<std::uint64_t>& count)
{
    return count ? std::to_string(*count) : std::string("null");
}

} // namespace

std::string restore_progress_json(const RestoreProgress& progress)
{
    std::string text = "{\"step\":";
    text += json::quote(progress.step);
    text += ",\"message\":";
    text += json::quote(progress.message);
    text += ",\"done\":";
    text += progress.done ? "true" : "false";
    text += ",\"current\":";
    text += count_json(progress.current);
    text += ",\"total\":";
    text += count_json(progress.total);
    text += '}';
    return text;
}

void emit_restore_progress(const EventSink& sink, std::string_view step, std::string_view message, bool done,
                           std::optional<std::uint64_t> current, std::optional<std::uint64_t> total)
{
    if (!sink) return;
    RestoreProgress progress{std::string(step), std::string(message), done, current, total};
    // The catch covers both the JSON building and the sink call.
    try {
        sink(restore_progress_event, restore_progress_json(progress));
    } catch (...) {
        // A page that cannot be reached never stops the restore.
    }
}

} // namespace ostrilo::restore
