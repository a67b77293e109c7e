#pragma once

#include "core/error.hpp"
#include "restore/runners.hpp"
#include "scanner/snapshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace ostrilo::restore {

// Whether a pip entry ("name==version") names ndiff: the part before the first "==", trimmed and
// lower-cased. Such an entry that pip cannot install is restored through Homebrew's nmap.
bool is_ndiff_entry(std::string_view entry);

// Makes sure Python 3 is present (installing the Homebrew formula "python" when it is missing),
// keeps the private virtual environment `.kavenor/python-venv` in the home directory, updates its
// pip and installs every package of the snapshot into it. A package that cannot be installed is
// reported (to `passed_over` too, once, with what decided it), listed in the summary and passed
// over. Fails when Python 3 is missing and cannot be
// installed, when there is no home directory, or when the environment cannot be created. Blocks
// its worker while each tool runs; `snapshot` must outlive the awaiting.
boost::asio::awaitable<Result<void>> restore_python(const scanner::Snapshot& snapshot, PassedOverSink passed_over = {});

} // namespace ostrilo::restore
