#pragma once

// Running an asynchronous operation to its end from a plain test, and capturing what reached
// file descriptors 1 and 2 meanwhile (the output of the tools that inherited them included).

#include "support/fixtures.hpp"
#include "support/run_now.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ostrilo::testing {

using Lines = std::vector<std::string>;

// The lines of a text, without their line feeds; a last line without one counts too.
inline Lines lines_of(const std::string& text)
{
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// What reached file descriptors 1 and 2 while a call ran.
struct Console {
    std::string out;
    std::string err;
    Lines out_lines() const { return lines_of(out); }
    Lines err_lines() const { return lines_of(err); }
};

// Points descriptors 1 and 2 at files for the duration of `call` and answers what was written.
template <typename Call>
Console capture_console(Call&& call)
{
    TempDir folder;
    auto out_path = folder.path() / "out", err_path = folder.path() / "err";
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = ::dup(1), saved_err = ::dup(2);
    int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::close(out_fd);
    ::close(err_fd);
    std::forward<Call>(call)();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    return Console{read_file(out_path), read_file(err_path)};
}

// Runs an operation to its end with its console captured.
template <typename T>
std::pair<T, Console> run_captured(boost::asio::awaitable<T> operation)
{
    std::optional<T> result;
    Console console = capture_console([&] { result.emplace(run_now(std::move(operation))); });
    return {std::move(*result), std::move(console)};
}

} // namespace ostrilo::testing
