// `list_devices` for users with 1, 10 and 100 devices, each with one snapshot of about 100 KiB, on
// the stand-in backend over loopback, compared with a shell loop of `curl` commands that sends the
// same requests (the device list, then per device the rows query and the document download) and
// throws the answers away. Both run in the same process, in alternating rounds; medians compared.
//
// Lines: the time per device of each size for both, then
//   "list_devices_growth: <ours per device at 100 / ours per device at 10> (target <= 1.2)"
//   "list_devices: <ours / curl loop at 100 devices> (target <= 0.5)"

#include "core/process.hpp"
#include "devbackend/devbackend.hpp"
#include "scanner/snapshot.hpp"
#include "services/device_service.hpp"
#include "services/supabase_storage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ostrilo;

namespace {

constexpr const char* key = "sb_publishable_bench_key";

// Takes the vector by value, so sorting leaves the caller's samples untouched. It returns the
// upper middle element: for 41 samples that is index 20, and for 4 samples it is index 2.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Duration in milliseconds as a double, so sub-millisecond times keep their fraction.
double elapsed_ms(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A plausible snapshot grown to about 100 KiB with package and application names.
scanner::Snapshot big_snapshot(int index)
{
    scanner::Snapshot snapshot;
    snapshot.system = {.device_name = "Mac " + std::to_string(index),
                       .os = "macOS",
                       .os_version = "14.5",
                       .hostname = "mac-" + std::to_string(index) + ".local",
                       .cpu = "Apple M2 Max",
                       .ram_gb = 64,
                       .disk_gb = 926};
    snapshot.git.version = "git version 2.45.1";
    snapshot.git.gitconfig = "[user]\n\tname = Ana\n\temail = ana@example.com\n";
    snapshot.node.node_version = "v20.11.0";
    snapshot.python.python_version = "Python 3.12.3";
    // Each pass adds 50 names to each of four lists, then serializes the whole snapshot again to
    // check its size. The loop stops at the first multiple of 50 per list whose text reaches
    // 102400 bytes, so every device's document is just over 100 KiB.
    for (int i = 0; scanner::serialize_snapshot(snapshot).size() < 100 * 1024; ++i) {
        for (int j = 0; j < 50; ++j) {
            std::string n = std::to_string(i * 50 + j);
            snapshot.brew_packages.push_back("formula-with-a-longer-name-" + n);
            snapshot.applications.push_back("Application Number " + n);
            snapshot.vscode_extensions.push_back("publisher.extension-" + n);
            snapshot.python.packages.push_back("package-" + n + "==1.2.3");
        }
    }
    return snapshot;
}

struct Account {
    std::string user_id;
    std::string token;
    std::vector<std::pair<std::string, std::string>> devices;  // id, storage path
};

// Stores `devices` devices for the account. Each device gets a row in `devices`, an uploaded
// document, and a row in `snapshots` that points at that document. The first non-201 answer or
// failed upload returns false, and the devices stored before it stay in `account.devices`.
bool fill(devbackend::DevBackend& backend, Account& account, int devices)
{
    httplib::Client client(backend.url());
    httplib::Headers headers{{"apikey", key}, {"Authorization", "Bearer " + account.token}};
    for (int i = 0; i < devices; ++i) {
        // `Prefer: return=representation` goes only on the device insert, so its answer carries
        // the created row. The snapshot insert below uses the plain headers.
        auto with_prefer = headers;
        with_prefer.emplace("Prefer", "return=representation");
        auto made = client.Post("/rest/v1/devices", with_prefer,
                                nlohmann::json{{"name", "Mac " + std::to_string(i)}, {"user_id", account.user_id}}.dump(),
                                "application/json");
        if (!made || made->status != 201) return false;
        // The representation is an array holding the new row, so the id is taken from element 0.
        // `at` throws if the body lacks it.
        std::string id = nlohmann::json::parse(made->body).at(0).at("id");
        // Every device uses the same file name under its own `mac-<i>` folder, for example
        // `<user>/mac-3/2026-03-07_09-05-02.json`.
        std::string path = account.user_id + "/mac-" + std::to_string(i) + "/2026-03-07_09-05-02.json";
        std::string document = scanner::serialize_snapshot(big_snapshot(i));
        if (!backend.put_object(path, document)) return false;
        auto row = client.Post("/rest/v1/snapshots", headers,
                               nlohmann::json{{"device_id", id},
                                              {"size", document.size()},
                                              {"storage_path", path},
                                              {"user_id", account.user_id}}
                                   .dump(),
                               "application/json");
        if (!row || row->status != 201) return false;
        account.devices.emplace_back(id, path);
    }
    return true;
}

// The same requests as the command, one `curl` each.
std::string curl_script(const std::string& url, const Account& account, const fs::path& list)
{
    // Writes the list the shell loop reads, one line per device: the id, a space, and the storage
    // path already passed through `encode_storage_path`. The loop puts each path straight into the
    // download URL without changing it.
    std::ofstream(list) << [&] {
        std::string lines;
        for (const auto& [id, path] : account.devices) lines += id + " " + services::encode_storage_path(path) + "\n";
        return lines;
    }();
    // The header values are single-quoted, so the shell passes them unchanged.
    std::string headers = "-H 'apikey: " + std::string(key) + "' -H 'Authorization: Bearer " + account.token + "'";
    // `-sSf` silences progress but still prints errors and fails on HTTP errors. `--noproxy '*'`
    // keeps the loopback requests off any configured proxy, and `-o /dev/null` throws the bodies
    // away.
    std::string curl = "curl -sSf --noproxy '*' -o /dev/null " + headers + " ";
    // One device-list request, then two requests per line of the list file, in the order the
    // command makes them. The loop URLs use double quotes so `$id` and `$path` expand.
    return curl + "'" + url + "/rest/v1/devices?user_id=eq." + account.user_id + "&select=id,user_id,name'\n" +
           "while read -r id path; do\n" +
           "  " + curl + "\"" + url +
           "/rest/v1/snapshots?device_id=eq.$id&select=id,device_id,storage_path,created_at&order=created_at.desc&limit=20\"\n" +
           "  " + curl + "\"" + url + "/storage/v1/object/authenticated/snapshots/$path\"\n" +
           "done < '" + list.string() + "'\n";
}

// Runs the listing with the core's console lines sent to the null device.
bool list_once(const services::Endpoint& endpoint, const Account& account)
{
    // Flushes stdout before redirecting it, so lines already printed by this benchmark reach the
    // real output and not the null device.
    std::fflush(stdout);
    int saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    // A fresh `io_context` per call. `run` drives the coroutine to completion, and the future then
    // holds its result or rethrows its exception.
    boost::asio::io_context context;
    auto answer = boost::asio::co_spawn(context, services::list_device_summaries(endpoint, account.user_id, account.token),
                                        boost::asio::use_future);
    context.run();
    auto result = answer.get();
    // Flushes what the listing printed into the null device before descriptor 1 is pointed back at
    // the saved copy.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    if (!result) {
        std::cerr << "list_devices failed: " << result.error().message() << "\n";
        return false;
    }
    // Every device must have been read from its snapshot.
    bool complete = result->size() == account.devices.size() &&
                    std::all_of(result->begin(), result->end(), [](const auto& s) { return s.hostname != "-"; });
    // A hostname of "-" marks a device whose summary did not come from its snapshot. Such a round
    // counts as a failure, as does a missing device.
    if (!complete) std::cerr << "list_devices answered placeholders\n";
    return complete;
}

// Runs the loop script with `sh` from PATH. On failure it reports the script's stderr, or the
// error from starting it.
bool script_once(const fs::path& script)
{
    auto output = process::run({.program = "sh", .args = {script.string()}});
    if (!output || !output->status.success()) {
        std::cerr << "curl loop failed: " << (output ? output->stderr_bytes : output.error().message()) << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The optional argument multiplies every round count. A missing, zero or non-numeric argument
    // gives 1, because `atoi` returns 0 and `max` raises it.
    int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    auto started = devbackend::DevBackend::start({.publishable_key = key, .password_iterations = 1000});
    if (!started) {
        std::cerr << "stand-in: " << started.error().message() << "\n";
        return 1;
    }
    auto& backend = **started;
    services::Endpoint endpoint{backend.url(), key};

    // `mkdtemp` replaces the `XXXXXX` in the string itself, so `pattern` then names the created
    // folder.
    std::string pattern = (fs::temp_directory_path() / "ostrilo-bench-devices-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path root = pattern;

    struct Size {
        int devices;
        int rounds;        // of the listing
        int curl_rounds;   // of the loop, whose every `curl` start costs far more than a request
        Account account;
        fs::path script;
        double ours_ms = 0, curl_ms = 0;
    };
    // All round counts are odd, so each median is a single sample. Larger sizes get fewer rounds
    // because each round makes more requests, and the loop gets fewer still because each `curl` is
    // a separate program start.
    std::vector<Size> sizes{{1, 41 * scale, 9 * scale}, {10, 21 * scale, 5 * scale}, {100, 11 * scale, 3 * scale}};
    for (auto& size : sizes) {
        // Each size gets its own user, so a listing sees only that size's devices.
        auto user = backend.create_user("user" + std::to_string(size.devices) + "@example.com", "password-1");
        if (!user) {
            std::cerr << "user: " << user.error().message() << "\n";
            return 1;
        }
        size.account = {.user_id = user->id, .token = user->access_token};
        if (!fill(backend, size.account, size.devices)) {
            std::cerr << "could not store the devices\n";
            return 1;
        }
        // The script and its list file are named by device count, so the three sizes do not
        // overwrite each other.
        size.script = root / ("loop-" + std::to_string(size.devices) + ".sh");
        std::ofstream(size.script) << curl_script(backend.url(), size.account,
                                                  root / ("devices-" + std::to_string(size.devices)));
    }

    for (auto& size : sizes) {
        // One untimed round of each checks that both work and warms caches.
        if (!list_once(endpoint, size.account) || !script_once(size.script)) {
            fs::remove_all(root);
            return 1;
        }
        std::vector<double> ours, curl;
        // Listing rounds and loop rounds alternate until both counts are reached. With 41 and 9,
        // the first 9 iterations time both and the other 32 time only the listing.
        for (int i = 0; i < std::max(size.rounds, size.curl_rounds); ++i) {
            if (i < size.rounds) {
                auto t0 = Clock::now();
                // Results are ignored in the timed rounds; the untimed round above already checked
                // both.
                list_once(endpoint, size.account);
                ours.push_back(elapsed_ms(t0, Clock::now()));
            }
            if (i < size.curl_rounds) {
                auto t0 = Clock::now();
                script_once(size.script);
                curl.push_back(elapsed_ms(t0, Clock::now()));
            }
        }
        // Medians per device: for example, a 50 ms median at 10 devices gives 5 ms/device.
        size.ours_ms = median(ours) / size.devices;
        size.curl_ms = median(curl) / size.devices;
        std::printf("%3d device(s): list_devices %.3f ms/device (median of %d), curl loop %.3f ms/device (median of %d)\n",
                    size.devices, size.ours_ms, size.rounds, size.curl_ms, size.curl_rounds);
    }
    fs::remove_all(root);

    // `sizes[2]` is the 100-device size and `sizes[1]` the 10-device one. A per-device 0.60 ms
    // against 0.50 ms prints 1.200, the limit.
    std::printf("list_devices_growth: %.3f (target <= 1.2)\n", sizes[2].ours_ms / sizes[1].ours_ms);
    // The listing against the curl loop at 100 devices. Below 1 means the listing is faster.
    std::printf("list_devices: %.3f (target <= 0.5)\n", sizes[2].ours_ms / sizes[2].curl_ms);
    return 0;
}
