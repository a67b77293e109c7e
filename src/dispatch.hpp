#pragma once

#include "commands/context.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace ostrilo {

// One answer to one call: `json` is the command's value as compact JSON text when `ok`, else the
// error message as a JSON string.
struct CommandReply {
    bool ok = false;
    std::string json;
};

// Answers a call once, from the worker thread on which its task ended.
using Responder = std::function<void(CommandReply)>;

// The eight command names, exactly as the page sends them.
bool is_command_name(std::string_view name);

// Starts the named command as a new task on `executor` and answers through `respond` when it
// ends. Returns false, without starting anything or answering, when the name is none of the
// eight; the caller then answers with `command_not_found`. Never blocks.
bool dispatch_command(boost::asio::any_io_executor executor, commands::CommandContext context,
                      std::string_view name, nlohmann::json args, Responder respond);

// "Command {} not found".
std::string command_not_found(std::string_view name);

} // namespace ostrilo
