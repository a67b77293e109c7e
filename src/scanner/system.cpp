/*
 * Gathers facts about the machine by running command-line tools one after another and reading what
 * they print, stopping at the first tool that cannot be started. trimmed_stdout captures each
 * tool's output, decodes it leniently as UTF-8 and trims it. Sizes are read with parse_u64 and
 * shifted down to whole gibibytes.
 */
#include "scanner/system.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

#include <limits>

namespace ostrilo::scanner {
namespace {

// Whole gibibytes, computed in 64 bits and kept in the low 32 bits.
std::uint32_t low_bits(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

} // namespace

Result<std::string> trimmed_stdout(std::string program, std::vector<std::string> args)
{
    auto output = process::run({.program = std::move(program), .args = std::move(args),
                                .stdin_mode = process::Stdin::null, .output = process::Output::capture});
    // Only a failure to start the program ends up here; a non-zero exit status still yields
    // whatever was printed.
    if (!output) return std::unexpected(std::move(output.error()));
    std::string out = text::from_utf8_lossy(output->stdout_bytes);
    return std::string(text::trim(out));
}

Result<std::uint64_t> parse_u64(std::string_view text)
{
    if (text.empty()) return fail("cannot parse integer from empty string");
    // Only one leading '+' is dropped, so a '-' or a second '+' fails as an invalid digit, and "+"
    // alone fails just below.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail("invalid digit found in string");
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    // The first fault in reading order decides the message.
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        auto digit = static_cast<std::uint64_t>(c - '0');
        // This is checked before multiplying so the value never wraps. With value
        // 1844674407370955161, digit 5 passes because (max - 5) / 10 equals the value, and the
        // result is exactly the maximum. Digit 6 fails because (max - 6) / 10 is one smaller.
        if (value > (max - digit) / 10) return fail("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

Result<std::uint32_t> disk_gb_from_df(std::string_view df_output)
{
    auto lines = text::split_lines(df_output);
    // The first line is df's header, so fewer than two lines means there is no size to read.
    if (lines.size() < 2) return 0u;
    auto fields = text::split_whitespace(lines[1]);
    if (fields.size() < 2) return 0u;
    auto blocks = parse_u64(fields[1]);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    // Blocks are 1024 bytes, so shifting by 20 gives gibibytes and drops the remainder: 488245288
    // blocks become 465.
    return low_bits(*blocks >> 20);
}

boost::asio::awaitable<Result<SystemInfo>> scan_system_info()
{
    SystemInfo info;
    auto hostname = trimmed_stdout("hostname", {});
    if (!hostname) co_return std::unexpected(std::move(hostname.error()));
    info.hostname = std::move(*hostname);

    auto device_name = trimmed_stdout("scutil", {"--get", "ComputerName"});
    if (!device_name) co_return std::unexpected(std::move(device_name.error()));
    info.device_name = std::move(*device_name);

    info.os = "macOS";

    auto os_version = trimmed_stdout("sw_vers", {"-productVersion"});
    if (!os_version) co_return std::unexpected(std::move(os_version.error()));
    info.os_version = std::move(*os_version);

    auto cpu = trimmed_stdout("sysctl", {"-n", "machdep.cpu.brand_string"});
    if (!cpu) co_return std::unexpected(std::move(cpu.error()));
    info.cpu = std::move(*cpu);

    auto memsize = trimmed_stdout("sysctl", {"-n", "hw.memsize"});
    if (!memsize) co_return std::unexpected(std::move(memsize.error()));
    auto memory_bytes = parse_u64(*memsize);
    if (!memory_bytes) co_return std::unexpected(std::move(memory_bytes.error()));
    // Shifting by 30 turns bytes into whole gibibytes, for example 17179869184 becomes 16.
    info.ram_gb = low_bits(*memory_bytes >> 30);

    auto df = trimmed_stdout("df", {"-k", "/"});
    if (!df) co_return std::unexpected(std::move(df.error()));
    auto disk_gb = disk_gb_from_df(*df);
    if (!disk_gb) co_return std::unexpected(std::move(disk_gb.error()));
    info.disk_gb = *disk_gb;

    co_return info;
}

} // namespace ostrilo::scanner
