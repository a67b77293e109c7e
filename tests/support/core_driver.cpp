// The core without a window: reads one JSON call per line on standard input and writes one JSON
// line per answer or event to file descriptor 3, so that tests can drive the real dispatcher from
// outside. The core's own console lines stay on standard output and standard error.
//
//   in:  {"id":1,"cmd":"scan_system","args":{}}
//   out: {"id":1,"ok":<answer>}  {"id":1,"err":"<text>"}  {"event":"<name>","payload":<value>}

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "dispatch.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// Held for each whole line, so answers and events written from different callbacks never
// interleave on fd 3.
std::mutex output_mutex;

void write_line(std::string line)
{
    line += '\n';
    std::lock_guard lock(output_mutex);
    const char* data = line.data();
    std::size_t left = line.size();
    // write may take fewer bytes than asked, so the loop resumes where it stopped; an interrupted
    // call is retried, and any other failure aborts the driver.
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

// The id of a line that does not parse, where its top-level "id" came before the fault and is
// one that can be echoed.
class IdReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // The top-level "id" value as JSON text, ready to paste into an answer; empty when none could
    // be kept.
    std::optional<std::string> id;

    bool null() override { return value(nullptr); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t number) override { return value(number); }
    bool number_unsigned(number_unsigned_t number) override { return value(number); }
    bool number_float(number_float_t number, const string_t&) override { return value(number); }
    bool string(string_t& text) override { return value(text); }
    bool binary(binary_t&) override { return other(); }
    bool start_object(std::size_t) override { return open(); }
    // An array at the top level is not a call, so parsing stops there, while a top-level object
    // always opens.
    bool start_array(std::size_t) override { return m_depth > 0 && open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override
    {
        // Only keys of the outermost object count, so an "id" nested inside "args" is ignored.
        m_id_next = m_depth == 1 && name == "id";
        return true;
    }
    // Returning false stops at the fault and keeps whatever id was read before it: {"id":7,"cmd":
    // leaves id as 7.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value(const nlohmann::json& found)
    {
        if (m_depth == 0) return false;  // not a call at all
        if (m_id_next) id = ostrilo::json::dump(found);
        m_id_next = false;
        return true;
    }
    bool other()
    {
        if (m_id_next) id.reset();  // a later "id" wins, even one that cannot be echoed
        m_id_next = false;
        return m_depth > 0;
    }
    bool open()
    {
        // An object or array given as the id clears it, since only scalars are echoed; other()'s
        // false at depth 0 is ignored so the outer object can open.
        other();
        ++m_depth;
        return true;
    }
    bool close()
    {
        --m_depth;
        return true;
    }

    std::size_t m_depth = 0;
    // Set by a top-level "id" key and consumed by the next value or container.
    bool m_id_next = false;
};

// The start of a line, short enough to answer whatever the line's size.
std::string excerpt(std::string_view line)
{
    constexpr std::size_t most = 80;
    if (line.size() <= most) return ostrilo::text::from_utf8_lossy(line);
    std::size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    return ostrilo::text::from_utf8_lossy(line.substr(0, cut)) + "\u2026";
}

std::string refusal(std::string_view id, std::string_view reason, std::string_view line)
{
    // id is already JSON text (7, "a" with its quotes, or null) and goes in unquoted; only the
    // message is quoted.
    return "{\"id\":" + std::string(id) + ",\"err\":" + ostrilo::json::quote("malformed call: " + std::string(reason) + excerpt(line)) + "}";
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
        // Every option takes a value, so a last option without one is refused.
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (option == "--backend-url") settings.backend_url = value;
        else if (option == "--api-key") settings.api_key = value;
        else if (option == "--installer-url") settings.installer_url = value;
        else if (option == "--installer-digest") settings.installer_digest = value;
        else if (option == "--applications-dir") settings.applications_dir = value;
        else return usage();
    }
    // F_GETFD fails on a closed descriptor, so the run ends here with a message instead of
    // aborting in write_line at the first answer.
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
    // Calls dispatched but not yet answered; main waits for zero before joining, which keeps the
    // references captured by respond valid.
    std::size_t pending = 0;

    std::string line;
    while (std::getline(std::cin, line)) {
        // Lines of only spaces, tabs and carriage returns get no answer.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Values nested deeper than the stack allows are only ever moved: copying or writing one
        // out recurses.
        nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
        // With exceptions off, bad JSON comes back discarded; a second SAX pass recovers an id
        // read before the fault, else the refusal carries null.
        if (call.is_discarded()) {
            IdReader reader;
            nlohmann::json::sax_parse(line, &reader, nlohmann::json::input_format_t::json, true, false);
            write_line(refusal(reader.id.value_or("null"), "", line));
            continue;
        }
        // Valid JSON that is not an object, such as [1] or 42, is refused with a null id.
        if (!call.is_object()) {
            write_line(refusal("null", "", line));
            continue;
        }
        std::string id = "null";
        if (auto found = call.find("id"); found != call.end()) {
            // A missing id answers as null; an object, array or boolean id is refused, also with
            // null, since it cannot be echoed.
            if (!found->is_number() && !found->is_string() && !found->is_null()) {
                write_line(refusal("null", "id is not a number, a text or null: ", line));
                continue;
            }
            id = ostrilo::json::dump(*found);
        }
        auto command = call.find("cmd");
        if (command == call.end() || !command->is_string()) {
            write_line(refusal(id, "", line));
            continue;
        }
        std::string name = command->get<std::string>();
        // Without "args" the command gets an empty object; any other args value is passed on as it
        // is.
        nlohmann::json args = nlohmann::json::object();
        if (auto found = call.find("args"); found != call.end()) args = std::move(*found);
        {
            std::lock_guard lock(pending_mutex);
            // Counted before dispatch, so an answer given before dispatch_command returns still
            // finds its own count.
            ++pending;
        }
        // id is copied because a reply may come after the loop has moved on; reply.json is already
        // JSON text.
        auto respond = [id, &pending_mutex, &pending, &all_answered](ostrilo::CommandReply reply) {
            write_line("{\"id\":" + id + (reply.ok ? ",\"ok\":" : ",\"err\":") + reply.json + "}");
            std::lock_guard lock(pending_mutex);
            if (--pending == 0) all_answered.notify_all();
        };
        // A false return means no command has that name; answering here still gives the call a
        // reply and balances pending.
        if (!ostrilo::dispatch_command(runtime.executor(), context, name, std::move(args), respond))
            respond({false, ostrilo::json::quote(ostrilo::command_not_found(name))});
    }

    // At the end of standard input, every dispatched call is answered before the runtime is joined
    // and the driver exits 0.
    std::unique_lock lock(pending_mutex);
    all_answered.wait(lock, [&] { return pending == 0; });
    lock.unlock();
    runtime.join();
    return 0;
}
