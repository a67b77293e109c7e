/*
 * Maps the page's command names to handlers and runs each call as a coroutine on the runtime's
 * executor. dispatch_command finds the name in command_table and then co_spawns bridge. bridge
 * reads the string arguments named by the entry's keys, in order, and passes them as a vector to
 * the entry's handler. The handler's result, or an argument error, reaches the responder from the
 * spawn's completion handler, either as compact JSON or as a quoted error message.
 */
#include "dispatch.hpp"

#include "commands/auth.hpp"
#include "commands/devices.hpp"
#include "commands/restore.hpp"
#include "commands/snapshot.hpp"
#include "commands/system.hpp"
#include "core/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <span>
#include <vector>

namespace ostrilo {
namespace {

using commands::CommandAnswer;
using commands::CommandContext;
using Arguments = std::vector<std::string>;
using Handler = CommandAnswer (*)(CommandContext, Arguments);

// One command: its argument keys, and a captureless lambda, converted to a plain function pointer,
// that moves the read arguments into the command function by position.
struct CommandSpec {
    std::string_view name;
    std::span<const std::string_view> keys;  // argument keys, in the order they are read
    Handler handler;
};

constexpr std::array<std::string_view, 2> credentials_keys{"email", "password"};
constexpr std::array<std::string_view, 2> list_keys{"userId", "accessToken"};
constexpr std::array<std::string_view, 5> upload_keys{"userId", "deviceName", "hostname", "operatingSystem", "accessToken"};
constexpr std::array<std::string_view, 2> restore_keys{"deviceId", "accessToken"};

// Each handler indexes the argument vector by the position of the key in its spec, so reordering a
// key array changes which value reaches which parameter. An empty keys list, as for logout, gives
// an empty vector.
const CommandSpec command_table[] = {
    {"login", credentials_keys, [](CommandContext c, Arguments a) { return commands::login(std::move(c), std::move(a[0]), std::move(a[1])); }},
    {"register", credentials_keys, [](CommandContext c, Arguments a) { return commands::register_user(std::move(c), std::move(a[0]), std::move(a[1])); }},
    {"logout", {}, [](CommandContext c, Arguments) { return commands::logout(std::move(c)); }},
    {"scan_system", {}, [](CommandContext c, Arguments) { return commands::scan_system(std::move(c)); }},
    {"scan_snapshot", {}, [](CommandContext c, Arguments) { return commands::scan_snapshot(std::move(c)); }},
    {"list_devices", list_keys, [](CommandContext c, Arguments a) { return commands::list_devices(std::move(c), std::move(a[0]), std::move(a[1])); }},
    {"upload_snapshot", upload_keys, [](CommandContext c, Arguments a) {
         return commands::upload_snapshot(std::move(c), std::move(a[0]), std::move(a[1]), std::move(a[2]), std::move(a[3]), std::move(a[4]));
     }},
    {"run_restore", restore_keys, [](CommandContext c, Arguments a) { return commands::run_restore(std::move(c), std::move(a[0]), std::move(a[1])); }},
};

// Linear search over the table; names compare exactly, including case.
const CommandSpec* find_command(std::string_view name)
{
    for (const auto& spec : command_table)
        if (spec.name == name) return &spec;
    return nullptr;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason)
{
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return text;
}

// Reads the arguments in the table's order; the first that is missing or not a string ends the
// call with a text that names it.
Result<Arguments> read_arguments(const CommandSpec& spec, const nlohmann::json& args)
{
    Arguments values;
    values.reserve(spec.keys.size());
    for (std::string_view key : spec.keys) {
        const nlohmann::json* member = nullptr;
        // Arguments that are not a JSON object are treated as if every key were missing.
        if (args.is_object()) {
            auto it = args.find(key);
            if (it != args.end()) member = &*it;
        }
        // For login without email the text is: invalid args `email` for command `login`: command
        // login missing required key email.
        if (!member) {
            std::string reason = "command ";
            reason.append(spec.name).append(" missing required key ").append(key);
            return fail(invalid_args(key, spec.name, reason));
        }
        // Numbers, null and other non-string values are rejected rather than converted.
        if (!member->is_string())
            return fail(invalid_args(key, spec.name, "invalid type: " + json::unexpected_value_text(*member) + ", expected a string"));
        values.push_back(member->get<std::string>());
    }
    return values;
}

CommandAnswer bridge(const CommandSpec* spec, CommandContext context, nlohmann::json args)
{
    auto arguments = read_arguments(*spec, args);
    // An argument error becomes the task's result without calling the handler.
    if (!arguments) co_return std::unexpected(std::move(arguments.error()));
    // g++ 12 destroys temporaries of an awaited call's arguments twice: make the call a statement
    // of its own and await the named task.
    auto task = spec->handler(std::move(context), std::move(*arguments));
    co_return co_await std::move(task);
}

} // namespace

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

std::string command_not_found(std::string_view name)
{
    std::string text = "Command ";
    text.append(name).append(" not found");
    return text;
}

bool dispatch_command(boost::asio::any_io_executor executor, CommandContext context, std::string_view name,
                      nlohmann::json args, Responder respond)
{
    const CommandSpec* spec = find_command(name);
    if (!spec) return false;
    // The completion handler runs on the worker where the task ended. Unless the task threw, it
    // answers once, either with the command's value or with its error message quoted as a JSON
    // string.
    boost::asio::co_spawn(executor, bridge(spec, std::move(context), std::move(args)),
                          [respond = std::move(respond)](std::exception_ptr error, Result<std::string> answer) {
                              // An exception escaping a handler is a fault of the program, not an
                              // answer: it ends the process like any other fatal error.
                              if (error) std::rethrow_exception(error);
                              if (answer) respond({true, std::move(*answer)});
                              else respond({false, json::quote(answer.error().message())});
                          });
    return true;
}

} // namespace ostrilo
