#pragma once

#include "core/events.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrilo::restore {

inline constexpr std::string_view restore_progress_event = "restore://progress";

// One progress event of a restore. Only the applications step gives counts; the others leave
// both absent, and they go out as null.
struct RestoreProgress {
    std::string step;
    std::string message;
    bool done = false;
    std::optional<std::uint64_t> current;
    std::optional<std::uint64_t> total;
};

// {"step":…,"message":…,"done":…,"current":…,"total":…}: every key, in this order, compact.
std::string restore_progress_json(const RestoreProgress& progress);

// Sends one "restore://progress" event through the sink. Never waits for the page and never
// fails the restore: a sink that is missing or throws loses the event without a trace. Runs on
// the restore task's worker thread.
void emit_restore_progress(const EventSink& sink, std::string_view step, std::string_view message, bool done,
                           std::optional<std::uint64_t> current = std::nullopt,
                           std::optional<std::uint64_t> total = std::nullopt);

} // namespace ostrilo::restore
