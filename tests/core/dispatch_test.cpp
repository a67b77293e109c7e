/*
 * Tests the command dispatcher. `call` dispatches one call on a `Runtime` and blocks on a promise
 * until the reply callback fills it. A refused name returns nullopt at once, without any waiting.
 * The first test checks that the eight exact names are known and that near misses are refused with
 * the not-found text. The second checks that bad arguments give an error naming the key, the
 * command and the JSON type that was found.
 */
#include "core/runtime.hpp"
#include "dispatch.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace ostrilo;

namespace {

// Dispatches one call and waits for its reply; nullopt when the name was refused.
std::optional<CommandReply> call(Runtime& runtime, std::string_view name, nlohmann::json args)
{
    // Shared, so every copy of the reply callback sets the same promise that `future` waits on.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    // Fresh settings for each call, and an `emit` that drops every event.
    commands::CommandContext context{.settings = build_settings(), .emit = [](std::string_view, std::string) {}};
    if (!dispatch_command(runtime.executor(), context, name, std::move(args), [promise](CommandReply r) { promise->set_value(std::move(r)); }))
        return std::nullopt;
    // Blocks until the dispatched command has answered through the callback.
    return future.get();
}

} // namespace

TEST(Dispatch, OnlyTheEightNamesAreKnown)
{
    for (std::string_view name : {"login", "register", "logout", "scan_system", "scan_snapshot", "list_devices", "upload_snapshot", "run_restore"})
        EXPECT_TRUE(is_command_name(name)) << name;
    // Two workers, so a dispatched command can run while the test thread waits on its future.
    Runtime runtime(2);
    // Near misses that must be refused: other case, a hyphen, a trailing space, the empty name, an
    // extra letter, and a prefix.
    for (std::string_view name : {"Login", "run-restore", "LOGIN", "login ", "", "scan_systems", "scan"}) {
        EXPECT_FALSE(call(runtime, name, nlohmann::json::object())) << name;
        // The name is put in verbatim, so "login " gives "Command login  not found".
        EXPECT_EQ(command_not_found(name), "Command " + std::string(name) + " not found");
    }
}

struct ArgumentCase {
    std::string_view command;
    const char* args;
    std::string_view error;
};
// Each error names the key and the kind of value found ("integer `5`", "map", "sequence", "boolean
// `true`", "floating point `1.5`"). A key spelled `device_id` does not count as `deviceId`, so
// `deviceId` is reported as missing.
const ArgumentCase argument_cases[] = {
    {"login", R"({"email":"a@b.c"})", "invalid args `password` for command `login`: command login missing required key password"},
    {"login", R"({"email":5})", "invalid args `email` for command `login`: invalid type: integer `5`, expected a string"},
    {"register", R"({"email":"x","password":null})", "invalid args `password` for command `register`: invalid type: null, expected a string"},
    {"upload_snapshot", R"({"userId":"u","deviceName":"d","hostname":null,"operatingSystem":"o","accessToken":"t"})",
     "invalid args `hostname` for command `upload_snapshot`: invalid type: null, expected a string"},
    {"list_devices", R"({"userId":{},"accessToken":"t"})", "invalid args `userId` for command `list_devices`: invalid type: map, expected a string"},
    {"run_restore", R"({"deviceId":["x"]})", "invalid args `deviceId` for command `run_restore`: invalid type: sequence, expected a string"},
    {"run_restore", R"({"deviceId":true})", "invalid args `deviceId` for command `run_restore`: invalid type: boolean `true`, expected a string"},
    {"run_restore", R"({"deviceId":1.5})", "invalid args `deviceId` for command `run_restore`: invalid type: floating point `1.5`, expected a string"},
    {"run_restore", R"({"device_id":"d","accessToken":"t"})", "invalid args `deviceId` for command `run_restore`: command run_restore missing required key deviceId"},
};

TEST(Dispatch, ArgumentsAreReadInOrderAndNamed)
{
    Runtime runtime(2);
    for (const auto& c : argument_cases) {
        auto reply = call(runtime, c.command, nlohmann::json::parse(c.args));
        ASSERT_TRUE(reply) << c.args;
        EXPECT_FALSE(reply->ok) << c.args;
        // `reply->json` holds the error as a JSON string, so it is parsed before being compared
        // with the plain text.
        EXPECT_EQ(nlohmann::json::parse(reply->json), c.error) << c.args;
    }
}
