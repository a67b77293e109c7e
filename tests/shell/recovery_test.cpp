// The count of a window's web process's ends, which decides whether the page is loaded anew or
// given up: the third end within the period of the first gives it up, and a page that stayed up
// for the period starts the count again.

#include "shell/gtk/app_gtk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

using namespace ostrilo;
using namespace std::chrono_literals;

namespace {

struct EndsCase {
    std::string_view name;
    // When each end comes, after the first.
    std::vector<std::chrono::milliseconds> ends;
    // What becomes of the page at each end.
    std::string_view decisions;
};

const EndsCase ends_cases[] = {
    {"three ends within the period", {0s, 20s, 59'999ms}, "reload reload give_up"},
    {"an end a period after the first counts as the first", {0s, 20s, 60s}, "reload reload reload"},
    {"the count started again runs from the end that started it", {0s, 30s, 70s, 80s, 129s},
     "reload reload reload reload give_up"},
};

TEST(ProcessEnds, ThePageIsGivenUpAtTheThirdEndWithinThePeriodOfTheFirst)
{
    const auto start = std::chrono::steady_clock::time_point() + 1h;
    for (const EndsCase& c : ends_cases) {
        shell::ProcessEnds ends;
        std::string decisions;
        for (auto end : c.ends) {
            auto decision = shell::count_process_end(ends, start + end, shell::default_process_end_period);
            if (!decisions.empty()) decisions += ' ';
            decisions += decision == shell::AfterProcessEnd::reload ? "reload" : "give_up";
        }
        EXPECT_EQ(decisions, c.decisions) << c.name;
    }
}

} // namespace
