#pragma once

#include "support/fixtures.hpp"

namespace ostrilo::testing {

// The answers of a plausible Mac to the system facts scan, one fake per tool it runs.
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

} // namespace ostrilo::testing
