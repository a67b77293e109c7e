#pragma once

#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// The page side of the bridge and the texts that cross it.
//
// The injected script gives the page `window.__OSTRILO__ = { invoke(name, args), listen(event,
// handler) }`. A call travels as the page's key followed by the JSON text {"cmd":name,"args":args}
// to the script message handler `bridge_handler_name`; the answer comes back as one text, the
// message of the reply's error (the only form of reply that carries no JavaScript value): "1" and
// the value as JSON, or "0" and the error text as a JSON string. Events are delivered by running
// `window.__OSTRILO_EVENT__(name, payload)` in the page.
//
// Every frame of every origin sees `bridge_handler_name`, and the web view does not say which
// frame sent a message; what tells the page's calls apart is the key that it makes at each load
// and hands to the shell once through `key_handler_name`, which exists only in the script world
// `bridge_world_name`, entered only by the top frame's `bridge_world_script`.
namespace ostrilo::shell {

inline constexpr std::string_view bridge_handler_name = "ostrilo";
inline constexpr std::string_view key_handler_name = "ostrilo_bridge";
inline constexpr std::string_view bridge_world_name = "ostrilo";
// 32 random bytes in lower-case hexadecimal.
inline constexpr std::size_t page_key_length = 64;

// The scripts injected at document start into the top frame of the application's pages: one in
// the page's own world, one in the bridge's world.
std::string_view bridge_page_script();
std::string_view bridge_world_script();

// Whether `text` has the form of a page key.
bool is_page_key(std::string_view text);
// Compares two page keys in a time that does not depend on where they differ; false unless both
// have the key's length.
bool same_key(std::string_view a, std::string_view b);

struct PageCall {
    std::string name;
    nlohmann::json args;
};

// Reads one message of the page. Fails with a text fit for the page when it is not a call.
Result<PageCall> parse_page_call(std::string_view message);

// The reply text of one answer.
std::string reply_text(bool ok, std::string_view json);

// Event names: letters, digits, '-', '/', ':' and '_', not empty.
bool is_valid_event_name(std::string_view name);

// Appends one event delivery to a script that runs in the page.
void append_event_delivery(std::string& script, std::string_view event, std::string_view payload_json);

// "plugin:window|title" into family "window" and command "title"; false for other names.
bool split_shell_command(std::string_view name, std::string_view& family, std::string_view& command);

} // namespace ostrilo::shell
