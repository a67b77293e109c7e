#pragma once

#include "support/fixtures.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <utility>

namespace ostrilo::testing {

// Runs a scanner operation to its end on a private io_context of the calling thread.
template <typename T>
T run_now(boost::asio::awaitable<T> operation)
{
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, std::move(operation), boost::asio::use_future);
    context.run();
    return future.get();
}

// The answers of a plausible Mac, one fake per tool the full scan runs.
inline void add_machine_tools(FakeTools& tools)
{
    tools.add("hostname", {.out = "studio.local\n"});
    tools.add("scutil", {.out = "Ana's Mac Studio\n"});
    tools.add("sw_vers", {.out = "14.5\n"});
    tools.add("sysctl", {}, {
        {"-n machdep.cpu.brand_string", {.out = "Apple M2 Max\n"}},
        {"-n hw.memsize", {.out = "68719476736\n"}},
    });
    tools.add("df", {.out = "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                            "/dev/disk3s1s1 971350180 10000 500000 3% /\n"});
}

inline void add_developer_tools(FakeTools& tools)
{
    tools.add("brew", {.out = "Homebrew 4.3.0\n"}, {
        {"list --formula", {.out = "git\nnode\n"}},
        {"list --cask", {.out = "firefox\n"}},
    });
    tools.add("git", {.out = "git version 2.45.1\n"});
    tools.add("code", {.out = "ms-python.python\nesbenp.prettier-vscode\n"});
    tools.add("node", {.out = "v20.11.0\n"});
    tools.add("npm", {.out = "10.2.4\n"}, {
        {"list -g --depth=0 --json", {.out = R"({"name":"lib","dependencies":{"typescript":{"version":"5.4.5"},"npm":{"version":"10.2.4"}}})"}},
    });
    tools.add("python3", {}, {
        {"--version", {.out = "Python 3.12.3\n"}},
        {"-m pip --version", {.out = "pip 24.0 from /usr/lib/python3/dist-packages/pip (python 3.12)\n"}},
        {"-m pip list --format=freeze", {.out = "requests==2.31.0\nsix==1.16.0\n"}},
    });
}

} // namespace ostrilo::testing
