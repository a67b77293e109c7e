#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ostrilo {

// Delivers an event to the page: the event's name and its payload as compact JSON text. Called
// from any worker thread; it never waits for the page. The shell posts it to the UI thread; the
// core driver writes it as a line.
using EventSink = std::function<void(std::string_view name, std::string payload_json)>;

} // namespace ostrilo
