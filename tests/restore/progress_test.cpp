#include "restore/progress.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace ostrilo;
using namespace ostrilo::restore;

// Pairs a progress value with the exact text expected, so key order and spacing are checked as
// well as the values.
struct ProgressCase { RestoreProgress progress; std::string_view json; };

TEST(RestoreProgressJson, EveryKeyInOrderWithNulls)
{
    // The cases cover absent counts, zero counts, a total too large for 32 bits, bytes above ASCII
    // passed through unescaped, and a quote, tab and backslash written out as JSON escapes.
    const ProgressCase cases[] = {
        {{"fetch", "Downloading snapshot...", false, std::nullopt, std::nullopt},
         R"({"step":"fetch","message":"Downloading snapshot...","done":false,"current":null,"total":null})"},
        {{"brew", "Homebrew packages restored.", true, std::nullopt, std::nullopt},
         R"({"step":"brew","message":"Homebrew packages restored.","done":true,"current":null,"total":null})"},
        {{"apps", "No applications found in snapshot.", true, 0, 0},
         R"({"step":"apps","message":"No applications found in snapshot.","done":true,"current":0,"total":0})"},
        {{"apps", "\xE2\x9C\x93 Visual Studio Code already installed", false, 3, 18446744073709551615ull},
         "{\"step\":\"apps\",\"message\":\"\xE2\x9C\x93 Visual Studio Code already installed\",\"done\":false,"
         "\"current\":3,\"total\":18446744073709551615}"},
        {{"apps", "Installing \"Tab\"\t\\...", false, 1, 2},
         R"({"step":"apps","message":"Installing \"Tab\"\t\\...","done":false,"current":1,"total":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(restore_progress_json(c.progress), c.json);
}

TEST(EmitRestoreProgress, SendsOneEventUnderItsName)
{
    std::vector<std::pair<std::string, std::string>> sent;
    EventSink sink = [&](std::string_view name, std::string payload) { sent.emplace_back(name, std::move(payload)); };
    emit_restore_progress(sink, "git", "Restoring Git configuration...", false);
    // Omitted current and total become null, and given ones appear as numbers.
    emit_restore_progress(sink, "apps", "Preparing applications...", false, 0, 4);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "restore://progress");
    EXPECT_EQ(sent[0].second, R"({"step":"git","message":"Restoring Git configuration...","done":false,"current":null,"total":null})");
    EXPECT_EQ(sent[1].second, R"({"step":"apps","message":"Preparing applications...","done":false,"current":0,"total":4})");
}

TEST(EmitRestoreProgress, ALostEventNeverStopsTheCaller)
{
    // A default-constructed sink has no target, and the second sink throws on every call.
    EventSink nobody;
    EXPECT_NO_THROW(emit_restore_progress(nobody, "brew", "Installing Homebrew and packages...", false));
    EventSink broken = [](std::string_view, std::string) { throw std::runtime_error("window gone"); };
    EXPECT_NO_THROW(emit_restore_progress(broken, "brew", "Installing Homebrew and packages...", false));
}
