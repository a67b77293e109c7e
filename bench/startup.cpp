// Start-up benchmark of the windowed application against a bare WebKitGTK program that shows the
// same page, measured in the same run, under the display in DISPLAY or a private Xvfb.
//
//   first frame   process start to the page's first frame after it loaded (a double
//                 requestAnimationFrame reported by a probe), median of several runs
//   memory        the summed proportional set size of the program and all its processes (the
//                 web and network processes) once the page has loaded, median of the runs
//   round trip    2,000 sequential `logout` calls from the page, the median time from one call's
//                 arrival to the next one's; the bare program's page makes the same calls in the
//                 same form and has each answered at once
//   events        1,000 events from a worker thread until the page has them all
//
// The ratios come last: "startup_first_frame: <r> (target <= 1.1)",
// "startup_memory: <r> (target <= 1.1)", "startup_round_trip: <r> (target <= 1.25)".

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int runs = 5;
constexpr auto settle = std::chrono::milliseconds(2500);

[[noreturn]] void die(const std::string& message)
{
    std::cerr << "startup: " << message << '\n';
    std::exit(1);
}

// A child with its standard output on a pipe that the benchmark reads line by line.
class Child {
public:
    explicit Child(const fs::path& program)
    {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own process group, so that everything it starts can be stopped with it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        started = Clock::now();
        int status = posix_spawn(&m_pid, path.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(pipe_fds[1]);
        if (status != 0) die("cannot start " + path + ": " + std::strerror(status));
        m_out = pipe_fds[0];
    }

    ~Child() { stop(); }

    // The next line, or nothing when the child ends or the time runs out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout)
    {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd fd{m_out, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t got = ::read(m_out, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void signal(int number) { ::kill(m_pid, number); }
    pid_t pid() const { return m_pid; }

    void stop()
    {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
        // The web processes may sit in process groups of their own: wait until they are gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (m_out >= 0) ::close(m_out);
        m_out = -1;
    }

    Clock::time_point started;

private:
    pid_t m_pid = 0;
    int m_out = -1;
    std::string m_buffer;
};

// The processes below `root`, found through the parent links of /proc.
std::vector<pid_t> process_tree(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, ppid] : parent)
            if (ppid == tree[i]) tree.push_back(pid);
    return tree;
}

// Summed PSS in KiB.
long summed_pss_kib(pid_t root)
{
    long total = 0;
    for (pid_t pid : process_tree(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        long value = 0;
        std::string unit;
        while (in >> key) {
            if (key == "Pss:") {
                in >> value >> unit;
                total += value;
                break;
            }
            std::string skip;
            std::getline(in, skip);
        }
    }
    return total;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Run {
    double first_frame_ms = 0;
    double pss_mib = 0;
    std::optional<double> round_trip_us;
    std::optional<double> events_ms;
};

enum class Program { bare, application };

Run measure(const fs::path& program, Program kind)
{
    Child child(program);
    std::optional<std::string> line;
    while ((line = child.read_line(std::chrono::seconds(30))) && *line != "first_frame") {}
    if (!line) die(program.filename().string() + " showed no first frame");
    Run run;
    run.first_frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - child.started).count();
    std::this_thread::sleep_for(settle);
    run.pss_mib = static_cast<double>(summed_pss_kib(child.pid())) / 1024.0;
    // The application reports its events after its round trips; the bare program has no events.
    child.signal(SIGUSR1);
    while ((line = child.read_line(std::chrono::seconds(60)))) {
        if (line->starts_with("round_trip_median_us ")) {
            run.round_trip_us = std::stod(line->substr(21));
            if (kind == Program::bare) break;
        }
        if (line->starts_with("events_ms ")) {
            run.events_ms = std::stod(line->substr(10));
            break;
        }
    }
    if (!run.round_trip_us || (kind == Program::application && !run.events_ms))
        die(program.filename().string() + " did not report its round trips" + (kind == Program::application ? " and events" : ""));
    return run;
}

// A private X server when there is no display.
struct Display {
    pid_t xvfb = 0;
    ~Display()
    {
        if (xvfb > 0) {
            ::kill(xvfb, SIGTERM);
            ::waitpid(xvfb, nullptr, 0);
        }
    }
    void ensure()
    {
        if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) return;
        std::string number = std::to_string(100 + ::getpid() % 800);
        std::string display = ":" + number;
        const char* argv[] = {"Xvfb", display.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        int status = posix_spawnp(&xvfb, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0) die("there is no display and Xvfb cannot be started");
        for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + number); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::setenv("DISPLAY", display.c_str(), 1);
    }
};

} // namespace

int main()
{
    fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    fs::path application = bin / "ostrilo-startup-probe";
    fs::path bare = bin / "ostrilo-startup-bare";
    if (!fs::exists(application) || !fs::exists(bare)) die("the windowed application is not built (OSTRILO_BUILD_SHELL is off)");

    Display display;
    display.ensure();
    char scratch_pattern[] = "/tmp/ostrilo-startup-XXXXXX";
    if (!::mkdtemp(scratch_pattern)) die("mkdtemp failed");
    fs::path scratch = scratch_pattern;
    fs::create_directories(scratch / "runtime");
    ::chmod((scratch / "runtime").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("KAVENOR_LOG", "error", 1);

    // One warm-up of each, then the runs alternate so that both see the same machine.
    measure(bare, Program::bare);
    measure(application, Program::application);
    std::vector<double> app_frame, bare_frame, app_pss, bare_pss, app_round_trip, bare_round_trip, events;
    for (int i = 0; i < runs; ++i) {
        Run b = measure(bare, Program::bare);
        Run a = measure(application, Program::application);
        bare_frame.push_back(b.first_frame_ms);
        bare_pss.push_back(b.pss_mib);
        bare_round_trip.push_back(*b.round_trip_us);
        app_frame.push_back(a.first_frame_ms);
        app_pss.push_back(a.pss_mib);
        app_round_trip.push_back(*a.round_trip_us);
        events.push_back(*a.events_ms);
        std::printf("run %d: first frame %.0f ms (bare %.0f ms), memory %.1f MiB (bare %.1f MiB), round trip %.1f us "
                    "(bare %.1f us), 1,000 events %.1f ms\n",
                    i + 1, a.first_frame_ms, b.first_frame_ms, a.pss_mib, b.pss_mib, *a.round_trip_us, *b.round_trip_us,
                    *a.events_ms);
        std::fflush(stdout);
    }
    fs::remove_all(scratch);

    double frame_ratio = median(app_frame) / median(bare_frame);
    double memory_ratio = median(app_pss) / median(bare_pss);
    double round_trip_ratio = median(app_round_trip) / median(bare_round_trip);
    std::printf("first frame: %.0f ms, bare %.0f ms\n", median(app_frame), median(bare_frame));
    std::printf("memory: %.1f MiB, bare %.1f MiB\n", median(app_pss), median(bare_pss));
    std::printf("round trip: %.3f ms, bare %.3f ms\n", median(app_round_trip) / 1000.0, median(bare_round_trip) / 1000.0);
    std::printf("1,000 events delivered in %.1f ms\n", median(events));
    std::printf("startup_first_frame: %.3f (target <= 1.1)\n", frame_ratio);
    std::printf("startup_memory: %.3f (target <= 1.1)\n", memory_ratio);
    std::printf("startup_round_trip: %.3f (target <= 1.25)\n", round_trip_ratio);
    return frame_ratio <= 1.1 && memory_ratio <= 1.1 && round_trip_ratio <= 1.25 ? 0 : 1;
}
