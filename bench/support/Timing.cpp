/*
 * Turns steady-clock readings into sample lists and summaries: timeRuns() gives the milliseconds
 * that summarize() sorts and reduces, and printSummary() prints the p50, p99 and max of the
 * result.
 */
#include "bench/support/Timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace bench {

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double usSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    // Index on 0..size-1, halves rounded up: of 10 samples, 0.5 gives 4.5 and so index 5, and 0.99
    // gives 8.91 and so index 9, the largest.
    const auto i = static_cast<std::size_t>(std::lround(std::clamp(q, 0.0, 1.0) * double(sorted.size() - 1)));
    return sorted[std::min(i, sorted.size() - 1)];
}

Summary summarize(std::vector<double> samples) {
    Summary s;
    if (samples.empty()) return s;
    // percentile() and the min and max below rely on this order; samples is a by-value copy, so
    // the caller's list keeps its own.
    std::sort(samples.begin(), samples.end());
    s.runs = samples.size();
    s.min = samples.front();
    s.max = samples.back();
    s.p50 = percentile(samples, 0.50);
    s.p99 = percentile(samples, 0.99);
    s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / double(samples.size());
    return s;
}

std::vector<double> timeRuns(int n, const std::function<void()>& call) {
    std::vector<double> ms;
    ms.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        call();
        ms.push_back(msSince(start));
    }
    return ms;
}

void printSummary(const std::string& label, const Summary& s, const char* unit, int width) {
    std::printf("  %-*s p50 %8.3f %s  p99 %8.3f %s  max %8.3f %s\n", width, label.c_str(), s.p50, unit, s.p99, unit,
                s.max, unit);
}

}  // namespace bench
