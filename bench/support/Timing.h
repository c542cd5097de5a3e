#pragma once
// Timing shared by the benchmarks: a steady clock, samples of a timed call
// and their summary (median, p99, max, mean), printed in one row format.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start);
double usSince(Clock::time_point start);

struct Summary {
    std::size_t runs = 0;
    double min = 0, p50 = 0, p99 = 0, max = 0, mean = 0;
};

// The sample at quantile q (0..1) of an ascending list, nearest rank.
double percentile(const std::vector<double>& sorted, double q);

// Sorts the samples and summarises them; all zero for none.
Summary summarize(std::vector<double> samples);

// Runs `call` n times; the milliseconds each run took.
std::vector<double> timeRuns(int n, const std::function<void()>& call);

// "  <label padded to width>  p50 x unit  p99 x unit  max x unit"
void printSummary(const std::string& label, const Summary& s, const char* unit = "ms", int width = 34);

}  // namespace bench
