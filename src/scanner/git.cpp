#include "scanner/git.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace ostrilo::scanner {
namespace {

// The whole file, or nothing when it cannot be opened or read (a folder fails the read).
std::optional<std::string> read_whole_file(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

} // namespace

boost::asio::awaitable<Result<GitInfo>> scan_git()
{
    GitInfo info;
    auto version = process::run({.program = "git", .args = {"--version"},
                                 .stdin_mode = process::Stdin::null, .output = process::Output::capture});
    if (version && version->status.success()) {
        std::string out = text::from_utf8_lossy(version->stdout_bytes);
        info.version = std::string(text::trim(out));
    }

    // Only HOME counts here, exactly as set; the user database is not asked.
    const char* home = std::getenv("HOME");
    if (!home || !text::is_valid_utf8(home)) co_return fail("HOME environment variable not found");

    auto content = read_whole_file(std::filesystem::path(home) / ".gitconfig");
    if (content && text::is_valid_utf8(*content) && !text::trim(*content).empty()) info.gitconfig = std::move(*content);
    co_return info;
}

} // namespace ostrilo::scanner
