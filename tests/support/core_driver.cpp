// The core without a window: reads one JSON call per line on standard input and writes one JSON
// line per answer or event to file descriptor 3, so that tests can drive the real dispatcher from
// outside. The core's own console lines stay on standard output and standard error.
//
//   in:  {"id":1,"cmd":"scan_system","args":{}}
//   out: {"id":1,"ok":<answer>}  {"id":1,"err":"<text>"}  {"event":"<name>","payload":<value>}

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "dispatch.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

std::mutex output_mutex;

void write_line(std::string line)
{
    line += '\n';
    std::lock_guard lock(output_mutex);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(3, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            std::perror("ostrilo-core-driver: write to fd 3");
            std::abort();
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

int usage()
{
    std::cerr << "usage: ostrilo-core-driver [--backend-url URL] [--api-key KEY] [--installer-url URL]\n"
                 "                           [--installer-digest HEX] [--applications-dir DIR]\n"
                 "Reads calls on stdin, writes answers and events to fd 3.\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    ostrilo::Settings settings = ostrilo::build_settings();
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (option == "--backend-url") settings.backend_url = value;
        else if (option == "--api-key") settings.api_key = value;
        else if (option == "--installer-url") settings.installer_url = value;
        else if (option == "--installer-digest") settings.installer_digest = value;
        else if (option == "--applications-dir") settings.applications_dir = value;
        else return usage();
    }
    if (::fcntl(3, F_GETFD) < 0) {
        std::cerr << "ostrilo-core-driver: file descriptor 3 is not open\n";
        return 2;
    }

    ostrilo::commands::CommandContext context{
        .settings = settings,
        .emit = [](std::string_view name, std::string payload) {
            write_line("{\"event\":" + ostrilo::json::quote(name) + ",\"payload\":" + payload + "}");
        },
    };

    ostrilo::Runtime runtime;
    std::mutex pending_mutex;
    std::condition_variable all_answered;
    std::size_t pending = 0;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
        std::string id = "null";
        if (call.is_object() && call.contains("id")) id = ostrilo::json::dump(call["id"]);
        if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
            write_line("{\"id\":" + id + ",\"err\":" + ostrilo::json::quote("malformed call: " + line) + "}");
            continue;
        }
        std::string name = call["cmd"].get<std::string>();
        nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
        {
            std::lock_guard lock(pending_mutex);
            ++pending;
        }
        auto respond = [id, &pending_mutex, &pending, &all_answered](ostrilo::CommandReply reply) {
            write_line("{\"id\":" + id + (reply.ok ? ",\"ok\":" : ",\"err\":") + reply.json + "}");
            std::lock_guard lock(pending_mutex);
            if (--pending == 0) all_answered.notify_all();
        };
        if (!ostrilo::dispatch_command(runtime.executor(), context, name, std::move(args), respond))
            respond({false, ostrilo::json::quote(ostrilo::command_not_found(name))});
    }

    std::unique_lock lock(pending_mutex);
    all_answered.wait(lock, [&] { return pending == 0; });
    lock.unlock();
    runtime.join();
    return 0;
}
