#pragma once

#include "support/fixtures.hpp"
#include "support/machine_tools.hpp"
#include "support/run.hpp"

namespace ostrilo::testing {

// The developer tools of the same Mac, one fake per tool the full scan runs after the system facts.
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
