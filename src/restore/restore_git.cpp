#include "restore/restore_git.hpp"

#include "core/process.hpp"
#include "core/text.hpp"
#include "restore/runners.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrilo::restore {
namespace fs = std::filesystem;
namespace {

using shell_utils::console_line;

// Follows a chain of symbolic links to the path that finally names a file, or would name one:
// a link whose target is missing resolves to that target, which is then created.
std::expected<fs::path, int> final_target(fs::path path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) return path;
            return std::unexpected(errno);
        }
        if (!S_ISLNK(info.st_mode)) return path;
        std::error_code error;
        fs::path target = fs::read_symlink(path, error);
        if (error) return std::unexpected(error.value());
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return std::unexpected(ELOOP);
}

// A name beside the target that no other writer picks: the process id and a counter.
fs::path temporary_beside(const fs::path& target, int attempt)
{
    static std::atomic<unsigned> counter{0};
    std::string name(1, '.');
    name.append(target.filename().string()).append(".kavenor-").append(std::to_string(::getpid()));
    name.append("-").append(std::to_string(counter.fetch_add(1))).append("-").append(std::to_string(attempt));
    return target.parent_path() / name;
}

std::expected<void, int> write_all(int fd, std::string_view content)
{
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Empties the file and writes the text into it, creating it when missing: the file keeps its
// owner and permissions, but a failure part-way leaves it cut short.
std::expected<void, int> overwrite_in_place(const fs::path& target, std::string_view content)
{
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno);
    auto written = write_all(fd, content);
    if (written && ::fsync(fd) != 0) written = std::unexpected(errno);
    if (::close(fd) != 0 && written) written = std::unexpected(errno);
    return written;
}

} // namespace

AppError gitconfig_write_error(std::string_view system_error)
{
    return AppError("Failed to write ~/.gitconfig: " + std::string(system_error));
}

std::expected<void, int> replace_file_contents(const fs::path& path, std::string_view content)
{
    auto target = final_target(path);
    if (!target) return std::unexpected(target.error());

    struct stat existing {};
    bool exists = ::stat(target->c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) return std::unexpected(errno);
    if (exists) {
        if (S_ISDIR(existing.st_mode)) return std::unexpected(EISDIR);
        // Renaming would replace even a file this process may not write; such a file stays.
        if (::access(target->c_str(), W_OK) != 0) return std::unexpected(errno);
    }

    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = temporary_beside(*target, attempt);
        // 0666 and the umask: the default permissions of a new file.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // A folder that only its owner may write (a managed home, a dotfiles folder of root's)
        // can still hold a file that this user may: that file is overwritten where it stands.
        // Only then: a full disk or quota would cut the old file short.
        if (fd < 0 && (errno == EACCES || errno == EPERM)) return overwrite_in_place(*target, content);
        if (fd < 0 && errno != EEXIST) return std::unexpected(errno);
        if (fd < 0 && attempt >= 100) return std::unexpected(errno);
    }
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    };
    if (exists) {
        if (::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(errno);
        // Writing in place keeps the file's owner; so does the replacement, where it may.
        if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())
            (void)::fchown(fd, existing.st_uid, existing.st_gid);
    }
    if (auto written = write_all(fd, content); !written) return abandon(written.error());
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    if (::rename(temporary.c_str(), target->c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    return {};
}

boost::asio::awaitable<Result<void>> restore_git(const scanner::Snapshot& snapshot)
{
    const std::string closing(22, '=');
    console_line("===== GIT RESTORE =====");
    const auto& gitconfig = snapshot.git.gitconfig;
    if (!gitconfig) {
        console_line("No Git configuration found in snapshot.");
        console_line(closing);
        co_return Result<void>{};
    }
    if (is_blank_entry(*gitconfig)) {
        console_line("Git configuration is empty.");
        console_line(closing);
        co_return Result<void>{};
    }

    const char* home = std::getenv("HOME");
    if (!home || !text::is_valid_utf8(home)) co_return fail("HOME environment variable not found");
    fs::path target = fs::path(home) / ".gitconfig";
    console_line("Restoring Git configuration to: " + target.string());
    if (auto written = replace_file_contents(target, *gitconfig); !written)
        co_return std::unexpected(gitconfig_write_error(process::system_error_text(written.error())));
    console_line("Git configuration restored.");
    console_line(closing);
    co_return Result<void>{};
}

} // namespace ostrilo::restore
