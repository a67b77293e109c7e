#pragma once

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace ostrilo::commands {

// What every command handler gets besides its arguments. Handlers take it by value: a coroutine
// must own what it uses.
struct CommandContext {
    Settings settings;
    EventSink emit;
};

// A handler's answer: its value as compact JSON text, or the error whose outermost message the
// page receives.
using CommandAnswer = boost::asio::awaitable<Result<std::string>>;

} // namespace ostrilo::commands
