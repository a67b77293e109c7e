/*
 * Starts child processes with posix_spawnp and collects how they end, either blocking the calling
 * thread (run) or suspending a coroutine (run_async). Both paths share spawn, which builds the
 * pipes, file actions and signal attributes. Both end by reaping the child through wait_child and
 * decode_status. run reads the two pipes with poll in drain, while run_async hands the read ends
 * to Asio descriptors and waits for the child's end through a Linux process descriptor. Error
 * texts come from system_error_text.
 */
#include "core/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrilo::process {
namespace asio = boost::asio;
namespace {

// Maps a signal number to its constant's name for ExitStatus::text. Numbers not listed give null,
// and the text then shows only the number.
const char* signal_name(int signal)
{
    switch (signal) {
    case SIGHUP: return "SIGHUP";     case SIGINT: return "SIGINT";     case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";     case SIGTRAP: return "SIGTRAP";   case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";     case SIGFPE: return "SIGFPE";     case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";   case SIGSEGV: return "SIGSEGV";   case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";   case SIGALRM: return "SIGALRM";   case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";   case SIGCONT: return "SIGCONT";   case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";   case SIGTTIN: return "SIGTTIN";   case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";     case SIGXCPU: return "SIGXCPU";   case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM"; case SIGPROF: return "SIGPROF"; case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";       case SIGSYS: return "SIGSYS";
    default: return nullptr;
    }
}

// Turns a waitpid status into ExitStatus. wait_child passes no options, so stopped children are
// not reported, and every status that is not a signal death is read as a normal exit. A raw status
// from exit(3) gives kind exited, code 3.
ExitStatus decode_status(int raw)
{
    ExitStatus status;
    if (WIFSIGNALED(raw)) {
        status.kind = ExitStatus::Kind::signaled;
        status.signal = WTERMSIG(raw);
        status.core_dumped = WCOREDUMP(raw);
    } else {
        status.code = WEXITSTATUS(raw);
    }
    return status;
}

// Both ends of one pipe; -1 marks an end that is absent or already closed.
struct Pipe {
    int read = -1, write = -1;
};

// Resets the number to -1 after closing, so the cleanup lambda may run over the same ends more
// than once without closing a descriptor twice.
void close_fd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Spawned {
    pid_t pid = -1;
    int out = -1, err = -1; // read ends, when captured
};

// Starts the child. The pipes are close-on-exec in the parent so that children started at the
// same time by other tasks never hold our write ends open.
Result<Spawned> spawn(const Command& command)
{
    Pipe out, err;
    bool capture = command.output == Output::capture;
    // Closes every end still open; each failure path calls it before returning.
    auto cleanup = [&] { close_fd(out.read); close_fd(out.write); close_fd(err.read); close_fd(err.write); };
    if (capture) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
        out = {fds[0], fds[1]};
        // errno is saved before cleanup, since the close calls in it may overwrite it.
        if (::pipe2(fds, O_CLOEXEC) != 0) { int e = errno; cleanup(); return fail(system_error_text(e)); }
        err = {fds[0], fds[1]};
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With Stdin::inherit no action is added, and the child shares the parent's standard input.
    if (command.stdin_mode == Stdin::null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
        // dup2 in the child gives descriptors 1 and 2 without close-on-exec, so they survive the
        // exec while the original pipe ends are closed by it.
        posix_spawn_file_actions_adddup2(&actions, out.write, 1);
        posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal dispositions and an empty mask, whatever the
    // application or its GUI toolkit did to its own.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    // Room for the program name, which the child sees as argv[0], and the terminating null.
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH for a bare program name. It returns its error number directly
    // instead of setting errno, hence the use of rc below.
    int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its write ends: while one stays open, reading the child's output never
    // reaches end of file, even after the child has exited.
    close_fd(out.write);
    close_fd(err.write);
    if (rc != 0) {
        cleanup();
        return fail(system_error_text(rc));
    }
    // Without capture, both read ends are still -1.
    return Spawned{pid, out.read, err.read};
}

// Blocks until the child ends, retrying when a signal interrupts waitpid, and returns the raw
// status for decode_status.
Result<int> wait_child(pid_t pid)
{
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return fail(system_error_text(errno));
    }
    return raw;
}

// Reads both pipes to their end at the same time, so that a child that fills one of them never
// stalls while we wait on the other.
Result<void> drain(int out_fd, int err_fd, std::string& out, std::string& err)
{
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&out, &err};
    std::array<char, 65536> buffer;
    int open = 2;
    while (open > 0) {
        // Waits without a timeout; the loop ends only when both streams have given end of file, or
        // on an error.
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // POLLHUP and POLLERR also lead to a read, so a closed pipe yields its remaining bytes
            // and then 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0) {
                // poll ignores negative descriptors, so from the next round on a finished stream
                // drops out of the set.
                fds[i].fd = -1;
                --open;
            } else if (errno != EINTR && errno != EAGAIN) {
                return fail(system_error_text(errno));
            }
        }
    }
    return {};
}

using Descriptor = asio::posix::stream_descriptor;

// Reads one pipe until end of file. The bytes of each read are appended before its error is
// examined, and end of file is turned into success.
asio::awaitable<boost::system::error_code> read_to_end(Descriptor& pipe, std::string& sink)
{
    std::array<char, 65536> buffer;
    for (;;) {
        auto [ec, got] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        sink.append(buffer.data(), got);
        if (ec == asio::error::eof) co_return boost::system::error_code{};
        if (ec) co_return ec;
    }
}

} // namespace

std::string ExitStatus::text() const
{
    if (kind == Kind::exited) return "exit status: " + std::to_string(code);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = signal_name(signal)) text += std::string(" (") + name + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
}

std::string system_error_text(int error_number)
{
    char buffer[256];
    // The GNU form of strerror_r returns the text, which may point to a static string instead of
    // buffer.
    const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

Result<CommandOutput> run(const Command& command)
{
    // When spawning fails, no pipe is left open and no child exists, so the error passes straight
    // up.
    auto spawned = spawn(command);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    CommandOutput output;
    if (command.output == Output::capture) {
        auto drained = drain(spawned->out, spawned->err, output.stdout_bytes, output.stderr_bytes);
        ::close(spawned->out);
        ::close(spawned->err);
        // Even when reading fails, the child is waited for so that it does not linger. The wait's
        // own result is discarded in favour of the read error.
        if (!drained) {
            (void)wait_child(spawned->pid);
            return std::unexpected(std::move(drained.error()));
        }
    }
    auto raw = wait_child(spawned->pid);
    if (!raw) return std::unexpected(std::move(raw.error()));
    output.status = decode_status(*raw);
    return output;
}

asio::awaitable<Result<CommandOutput>> run_async(Command command)
{
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;

    // Output is captured here whatever command.output asks for, since the result is built from
    // both pipes.
    auto spawned = spawn(Command{command.program, command.args, command.stdin_mode, Output::capture});
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    pid_t pid = spawned->pid;
    // pidfd_open is made through syscall. The descriptor it returns is what the executor waits on
    // for the child's end.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // On failure, the pipes are closed and the child is reaped with a blocking wait before the
        // error is returned.
        int e = errno;
        ::close(spawned->out);
        ::close(spawned->err);
        (void)wait_child(pid);
        co_return fail(system_error_text(e));
    }
    ::fcntl(spawned->out, F_SETFL, O_NONBLOCK);
    ::fcntl(spawned->err, F_SETFL, O_NONBLOCK);
    // The read ends were just made non-blocking for Asio's reactor. Each descriptor object now
    // owns its file descriptor and closes it when destroyed.
    Descriptor out(executor, spawned->out), err(executor, spawned->err), exit_handle(executor, pidfd);

    CommandOutput output;
    // The && operator runs both reads concurrently and resumes only when both have finished,
    // giving their two error codes.
    auto [out_error, err_error] = co_await (read_to_end(out, output.stdout_bytes) && read_to_end(err, output.stderr_bytes));
    out.close();
    err.close();
    // The process descriptor becomes readable once the child has ended.
    auto [wait_error] = co_await exit_handle.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    // Once the process descriptor is readable the child has ended, so this waitpid returns without
    // blocking and reaps it.
    auto raw = wait_child(pid);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    // Read and wait errors are reported only after the child has been reaped: stdout first, then
    // stderr, then the wait.
    if (out_error) co_return fail(system_error_text(out_error.value()));
    if (err_error) co_return fail(system_error_text(err_error.value()));
    if (wait_error) co_return fail(system_error_text(wait_error.value()));
    output.status = decode_status(*raw);
    co_return output;
}

} // namespace ostrilo::process
