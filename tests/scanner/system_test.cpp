/*
 * Runs the system scan against fake command-line tools and checks what it makes of their output:
 * RAM and disk sizes in whole GiB from sysctl and df, trimmed texts, the fixed order of its six
 * tool calls, and which failures end the scan. Each test builds a fresh FakeTools with the default
 * machine tools and overrides some answers. It then runs scan() to completion and inspects the
 * result and the recorded calls.
 */
#include "scanner/system.hpp"

#include "scan_support.hpp"

#include <gtest/gtest.h>

using namespace ostrilo;
using namespace ostrilo::scanner;
namespace support = ostrilo::testing;
using support::FakeResponse;
using support::FakeTools;
using support::PathMode;

namespace {

Result<SystemInfo> scan() { return support::run_now(scan_system_info()); }

// The first line of df -k output. The cases show that the size is taken from the second field of
// the line after it, counted in 1024-byte blocks.
const std::string df_header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";

} // namespace

struct SizeCase {
    const char* name;
    std::string memsize;   // what `sysctl -n hw.memsize` prints
    std::string df;        // what `df -k /` prints
    std::uint32_t ram_gb, disk_gb;
    const char* error;     // the scan's message, or nullptr
};

// Sizes are floored: 17179869184 bytes / 2^30 = 16, 487587840 KiB / 2^20 = 465, and 488636415 KiB,
// one below 466 GiB, still gives 465. Only the low 32 bits survive, so 2^64-1 bytes (2^34-1 GiB)
// is kept as 4294967295. Surrounding white space, CR and one leading plus are accepted. A df with
// no data line or no second field gives 0, while any other bad digit or a value of 2^64 or more
// fails the scan.
const SizeCase size_cases[] = {
    {"16 GiB", "17179869184\n", df_header + "/dev/disk3s1 487587840 1 2 1% /\n", 16, 465, nullptr},
    {"just below 1 GiB", "1073741823", df_header + "/dev/disk3s1 1048575 1 2 1% /\n", 0, 0, nullptr},
    {"465 GiB and a bit", "\n  68719476736  \n", df_header + "  /dev/disk3s1   488636415 x\n", 64, 465, nullptr},
    {"plus sign", "+17179869184", df_header + "/dev/disk3s1 +487587840\n", 16, 465, nullptr},
    {"low 32 bits kept", "18446744073709551615", df_header + "d 18446744073709551615\n", 4294967295u, 4294967295u, nullptr},
    {"df single line", "17179869184", df_header, 16, 0, nullptr},
    {"df empty", "17179869184", "", 16, 0, nullptr},
    {"df one field", "17179869184", df_header + "/dev/disk3s1\n", 16, 0, nullptr},
    {"df carriage returns", "17179869184", df_header + "/dev/disk3s1 487587840\r\n", 16, 465, nullptr},
    {"df letter", "17179869184", df_header + "/dev/disk3s1 48758681a6\n", 0, 0, "invalid digit found in string"},
    {"df minus", "17179869184", df_header + "/dev/disk3s1 -5\n", 0, 0, "invalid digit found in string"},
    {"memsize empty", "", df_header, 0, 0, "cannot parse integer from empty string"},
    {"memsize white space", " \n\t", df_header, 0, 0, "cannot parse integer from empty string"},
    {"memsize lone plus", "+", df_header, 0, 0, "invalid digit found in string"},
    {"memsize lone minus", "-", df_header, 0, 0, "invalid digit found in string"},
    {"memsize two plus", "++1", df_header, 0, 0, "invalid digit found in string"},
    {"memsize with unit", "16 GB", df_header, 0, 0, "invalid digit found in string"},
    {"memsize 2^64", "18446744073709551616", df_header, 0, 0, "number too large to fit in target type"},
    {"df 2^64", "17179869184", df_header + "d 99999999999999999999\n", 0, 0, "number too large to fit in target type"},
};

TEST(SystemInfo, SizesComeFromSysctlAndDf)
{
    for (const auto& c : size_cases) {
        FakeTools tools;
        support::add_machine_tools(tools);
        // sysctl answers according to its arguments, so the CPU brand and the memory size are set
        // separately.
        tools.add("sysctl", {}, {{"-n machdep.cpu.brand_string", {.out = "Apple M2\n"}}, {"-n hw.memsize", {.out = c.memsize}}});
        tools.add("df", {.out = c.df});
        auto info = scan();
        // Messages are compared whole, so their exact wording is part of the scan's result.
        if (c.error) {
            ASSERT_FALSE(info) << c.name;
            EXPECT_EQ(info.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(info) << c.name << ": " << info.error().message();
            EXPECT_EQ(info->ram_gb, c.ram_gb) << c.name;
            EXPECT_EQ(info->disk_gb, c.disk_gb) << c.name;
        }
    }
}

TEST(SystemInfo, TextsAreTrimmedAndToolsRunInOrder)
{
    FakeTools tools;
    support::add_machine_tools(tools);
    tools.add("sw_vers", {.out = "\n\n  14.5 \t\n\n"});
    // hostname's stderr and exit code 3 are ignored, and its trimmed stdout is still used.
    tools.add("hostname", {.out = "studio.local\r\n", .err = "ignored\n", .exit_code = 3});
    auto info = scan();
    ASSERT_TRUE(info) << info.error().message();
    // Fields not overridden in this test come from the answers add_machine_tools registers.
    EXPECT_EQ(*info, (SystemInfo{.device_name = "Ana's Mac Studio", .os = "macOS", .os_version = "14.5",
                                 .hostname = "studio.local", .cpu = "Apple M2 Max", .ram_gb = 64, .disk_gb = 926}));

    using Args = std::vector<std::string>;
    auto calls = tools.calls();
    // Checked first because expected holds exactly six entries and the loop below indexes it by
    // the call count.
    ASSERT_EQ(calls.size(), 6u);
    const std::pair<std::string, Args> expected[] = {
        {"hostname", {}}, {"scutil", {"--get", "ComputerName"}}, {"sw_vers", {"-productVersion"}},
        {"sysctl", {"-n", "machdep.cpu.brand_string"}}, {"sysctl", {"-n", "hw.memsize"}}, {"df", {"-k", "/"}},
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].tool, expected[i].first) << i;
        EXPECT_EQ(calls[i].args, expected[i].second) << i;
    }
}

TEST(SystemInfo, MissingToolStopsTheScan)
{
    FakeTools tools(PathMode::only_fakes);
    support::add_machine_tools(tools);
    // Under PathMode::only_fakes, removing sw_vers makes its start fail with the system's ENOENT
    // text. scutil, which runs before it, has been called once, and sysctl and df are never
    // called.
    tools.remove("sw_vers");
    auto info = scan();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(tools.calls("sysctl").empty());
    EXPECT_TRUE(tools.calls("df").empty());
    EXPECT_EQ(tools.calls("scutil").size(), 1u);
}

TEST(SystemInfo, FailingScutilGivesAnEmptyName)
{
    FakeTools tools;
    support::add_machine_tools(tools);
    // A failing scutil is not fatal: the device name becomes empty and the scan still goes on to
    // df.
    tools.add("scutil", {.err = "ComputerName: not set\n", .exit_code = 1});
    auto info = scan();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->device_name, "");
    EXPECT_EQ(tools.calls("df").size(), 1u);
}

TEST(SystemInfo, NotExecutableToolGivesItsSystemError)
{
    FakeTools tools(PathMode::only_fakes);
    support::add_machine_tools(tools);
    // With only read and write bits left, df cannot be executed, so the scan reports the system's
    // EACCES text.
    std::filesystem::permissions(tools.bin() / "df", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto info = scan();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "Permission denied (os error 13)");
}
