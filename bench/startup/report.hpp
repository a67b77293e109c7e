#pragma once

// What the start-up benchmark's two programs, the application's probe and the bare web view, say
// on standard output, measured and written the same way.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace startup_report {

using Clock = std::chrono::steady_clock;

// One whole line, flushed at once: the benchmark reads it as it comes.
inline void line(const std::string& text)
{
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The median time between one call's arrival and the next one's, which is one full round trip
// page → program → page; 0 without two arrivals.
inline double median_interval_us(const std::vector<Clock::time_point>& arrivals)
{
    std::vector<double> intervals;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        intervals.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    if (intervals.empty()) return 0;
    std::sort(intervals.begin(), intervals.end());
    return intervals[intervals.size() / 2];
}

} // namespace startup_report
