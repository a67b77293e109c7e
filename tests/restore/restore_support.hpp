#pragma once

#include "scanner/snapshot.hpp"
#include "support/fixtures.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ostrilo::testing {

// Runs an operation to its end on a private io_context of the calling thread.
template <typename T>
T run_now(boost::asio::awaitable<T> operation)
{
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, std::move(operation), boost::asio::use_future);
    context.run();
    return future.get();
}

// What reached file descriptors 1 and 2 while a call ran, the output of the tools that inherited
// them included.
struct Console {
    std::string out;
    std::string err;
    std::vector<std::string> out_lines() const { return lines(out); }
    std::vector<std::string> err_lines() const { return lines(err); }

    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> result;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            result.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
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

// Runs a step and captures its console.
template <typename T>
std::pair<T, Console> run_captured(boost::asio::awaitable<T> step)
{
    std::optional<T> result;
    Console console = capture_console([&] { result.emplace(run_now(std::move(step))); });
    return {std::move(*result), std::move(console)};
}

using Lines = std::vector<std::string>;

inline std::vector<std::vector<std::string>> args_of(const std::vector<FakeCall>& calls)
{
    std::vector<std::vector<std::string>> result;
    for (const auto& call : calls) result.push_back(call.args);
    return result;
}

} // namespace ostrilo::testing
