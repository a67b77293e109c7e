#pragma once

#include "core/error.hpp"
#include "scanner/snapshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrilo::scanner {

// Runs the program (found through PATH, null standard input, output captured) and answers its
// standard output as text, trimmed. Exit status and standard error are not looked at; only a
// program that cannot be started fails, with the system error's text. Blocks the calling thread.
Result<std::string> trimmed_stdout(std::string program, std::vector<std::string> args);

// An unsigned 64-bit decimal number: an optional "+", then digits only. Fails with
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
Result<std::uint64_t> parse_u64(std::string_view text);

// The start-up disk's size in whole gibibytes from the trimmed output of `df -k /`: the second
// field of the second line, in 1024-byte blocks. 0 when there is no such field; a field that is
// not a number fails with the parser's message.
Result<std::uint32_t> disk_gb_from_df(std::string_view df_output);

// The machine facts, from `hostname`, `scutil`, `sw_vers`, `sysctl` (twice) and `df`, run one
// after another; the first that cannot be started, or a size that is not a number, ends the scan
// with its message and no later tool runs. Finishes without suspending: the tools are waited for
// with blocking calls on the calling task's worker thread.
boost::asio::awaitable<Result<SystemInfo>> scan_system_info();

} // namespace ostrilo::scanner
