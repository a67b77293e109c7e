#include "lib.hpp"

#include "config/context.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "dispatch.hpp"
#include "shell/platform_log.hpp"
#include "utils/shell.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace ostrilo {
namespace {

constexpr std::size_t config_stack_size = 8 * 1024 * 1024;

// Writes the message and aborts at once: nothing is cleaned up and no call in flight is answered.
[[noreturn]] void fatal(std::string_view message)
{
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

shell::AppContext context_from_thread()
{
    pthread_attr_t attributes;
    int status = pthread_attr_init(&attributes);
    if (status == 0) status = pthread_attr_setstacksize(&attributes, config_stack_size);
    config::ContextHandoff handoff;
    pthread_t thread{};
    if (status == 0) status = pthread_create(&thread, &attributes, &config::context_thread_main, &handoff);
    pthread_attr_destroy(&attributes);
    if (status != 0) fatal("unable to create thread with 8MiB stack: " + process::system_error_text(status));
    pthread_join(thread, nullptr);
    return std::move(*handoff.context);
}

// The dispatcher as the shell's handler: every call becomes a task on the runtime, with the
// build's settings and the application's event sink.
shell::InvokeHandler dispatcher(std::shared_ptr<Runtime> runtime)
{
    return [runtime = std::move(runtime), settings = build_settings()](const shell::AppHandle& app, std::string_view name,
                                                                        nlohmann::json args, shell::Respond respond) {
        return dispatch_command(runtime->executor(), {settings, app.event_sink()}, name, std::move(args),
                                [respond](CommandReply reply) { respond({reply.ok, std::move(reply.json)}); });
    };
}

} // namespace

void run() { run(StartupOptions{}); }

void run(StartupOptions options)
{
    log::init_from_env();
    shell::route_platform_logs();
    shell_utils::init_path();

    // The runtime lives as long as the process: its workers may still be running tasks when the
    // loop ends, and the process ends without waiting for them.
    auto runtime = std::make_shared<Runtime>();
    shell::InvokeHandler handler = dispatcher(runtime);
    if (options.wrap_handler) handler = options.wrap_handler(std::move(handler));
    shell::Builder builder;
    builder.invoke_handler(std::move(handler));
    for (std::string& script : options.user_scripts) builder.user_script(std::move(script));
    if (options.on_started) builder.on_started(std::move(options.on_started));

    shell::AppContext context = context_from_thread();

    auto app = builder.build(std::move(context));
    if (!app) fatal("error while running Kavenor: " + app.error().message());

    int exit_code = app->run();
    std::fflush(nullptr);
    // Command tasks may still hold workers; ending here skips destructors that would wait for
    // them or race with them.
    std::_Exit(exit_code);
}

} // namespace ostrilo
