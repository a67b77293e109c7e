#include "restore/restore_apps.hpp"

#include "core/text.hpp"
#include "restore/progress.hpp"
#include "scanner/applications.hpp"
#include "utils/shell.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <unordered_set>

namespace ostrilo::restore {
namespace fs = std::filesystem;
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_cask_separator(char c)
{
    switch (c) {
    case ' ': case '&': case '(': case ')': case '+': case '.': case '/': case '_': return true;
    default: return false;
    }
}

bool entry_exists(const fs::path& path)
{
    std::error_code error;
    return fs::exists(path, error);  // an error is an absence
}

std::string bundle_name(std::string_view name)
{
    std::string file(name);
    file += ".app";
    return file;
}

// `brew <verb> --cask <cask>` through the asynchronous runner.
boost::asio::awaitable<Result<std::string>> run_cask(std::string verb, std::string cask)
{
    // Named locals: g++ 12 destroys temporaries in an awaited call's arguments twice.
    std::vector<std::string> args{std::move(verb), "--cask", std::move(cask)};
    std::string program = "brew";
    co_return co_await shell_utils::run_command(std::move(program), std::move(args));
}

} // namespace

std::string normalize_app_name(std::string_view name)
{
    std::string key;
    for (char c : text::trim(name))
        if (c != ' ') key.push_back(ascii_lower(c));
    return key;
}

std::string cask_name_from_app(std::string_view name)
{
    std::string cask;
    bool after_dash = false;
    // Bytes of multi-byte UTF-8 characters are all >= 0x80 and fall into the dropped class, so
    // walking bytes drops whole non-ASCII characters.
    for (char raw : text::trim(name)) {
        char c = ascii_lower(raw);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            cask.push_back(c);
            after_dash = false;
        } else if (is_cask_separator(c) && !after_dash && !cask.empty()) {
            cask.push_back('-');
            after_dash = true;
        }
    }
    std::size_t first = cask.find_first_not_of('-');
    if (first == std::string::npos) return {};
    std::size_t last = cask.find_last_not_of('-');
    return cask.substr(first, last - first + 1);
}

bool app_bundle_exists(std::string_view name, const fs::path& applications_dir)
{
    const std::string file = bundle_name(name);
    if (entry_exists(applications_dir / file)) return true;
    const char* home = std::getenv("HOME");
    if (!home || !text::is_valid_utf8(home)) return false;
    // HOME exactly as set: an empty one leads to a path relative to the working directory.
    std::string in_home = std::string(home) + "/Applications/" + file;
    return entry_exists(in_home);
}

std::string app_progress_message(AppStatus status, std::string_view name)
{
    std::string text;
    switch (status) {
    case AppStatus::already_installed: text.append("\u2713 ").append(name).append(" already installed"); break;
    case AppStatus::installing: text.append("Installing ").append(name).append("..."); break;
    case AppStatus::installed: text.append("\u2713 ").append(name).append(" installed"); break;
    case AppStatus::failed: text.append("\u2717 ").append(name).append(" failed"); break;
    }
    return text;
}

void emit_app_progress(const EventSink& sink, std::uint64_t position, std::uint64_t total, std::string_view name,
                       AppStatus status)
{
    emit_restore_progress(sink, "apps", app_progress_message(status, name), false, position, total);
}

boost::asio::awaitable<Result<AppRestoreCounts>> restore_apps(EventSink sink, std::vector<std::string> applications,
                                                               fs::path applications_dir)
{
    // Homebrew first, even when every application turns out to be present; what `which` says
    // about why it is missing does not help the user and is dropped.
    std::string brew = "brew";
    if (auto located = co_await shell_utils::locate_program(std::move(brew)); !located)
        co_return fail("Homebrew is required to restore applications");

    fs::path scanned_dir = applications_dir;
    std::vector<std::string> present = co_await scanner::scan_applications(std::move(scanned_dir));
    std::unordered_set<std::string> installed_set;
    for (const std::string& name : present) installed_set.insert(normalize_app_name(name));

    const std::uint64_t total = applications.size();
    std::unordered_set<std::string> seen;
    std::uint64_t position = 0;
    AppRestoreCounts counts;
    for (const std::string& entry : applications) {
        std::string key = normalize_app_name(entry);
        if (key.empty() || seen.contains(key)) continue;
        seen.insert(key);
        ++position;

        // The key decides identity; the bundle test takes the entry as stored, so an entry that
        // only matches after normalising is installed rather than trusted.
        if (installed_set.contains(key) && app_bundle_exists(entry, applications_dir)) {
            emit_app_progress(sink, position, total, entry, AppStatus::already_installed);
            ++counts.already_installed;
            continue;
        }

        // Every entry's last event ends it: an entry the step fails at is "failed" on the page
        // too, never a line left saying "Installing".
        auto entry_fails = [&](std::unexpected<AppError> failure) {
            emit_app_progress(sink, position, total, entry, AppStatus::failed);
            return failure;
        };
        std::string cask = cask_name_from_app(entry);
        if (cask.empty()) co_return entry_fails(fail("Cannot map application `" + entry + "` to a brew cask name"));
        emit_app_progress(sink, position, total, entry, AppStatus::installing);

        std::string install_verb = "install", install_cask = cask;
        if (auto install = co_await run_cask(std::move(install_verb), std::move(install_cask)); !install)
            co_return entry_fails(fail_wrapped("Failed to install missing app `" + entry + "` (cask `" + cask + "`)",
                                               std::move(install.error())));
        if (!app_bundle_exists(entry, applications_dir)) {
            std::string reinstall_verb = "reinstall", reinstall_cask = cask;
            if (auto reinstall = co_await run_cask(std::move(reinstall_verb), std::move(reinstall_cask)); !reinstall)
                co_return entry_fails(fail_wrapped("Failed to reinstall missing app `" + entry + "` (cask `" + cask + "`)",
                                                   std::move(reinstall.error())));
            if (!app_bundle_exists(entry, applications_dir))
                co_return entry_fails(fail(entry + " was reported installed by Homebrew but " + entry + ".app is missing from " +
                                           text::from_utf8_lossy(applications_dir.string())));
        }
        emit_app_progress(sink, position, total, entry, AppStatus::installed);
        ++counts.installed;
    }
    co_return counts;
}

} // namespace ostrilo::restore
