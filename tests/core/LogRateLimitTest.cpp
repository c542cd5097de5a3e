#include "core/LogRateLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/LogCapture.h"

using namespace std::chrono_literals;

namespace {

void refuseScreen(int screen) { ZELVO_LOG_LIMITED(spdlog::level::err, "{}: screen {} not found", "load", screen); }
void refuseLength(int length) { ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} payload bytes: refused", "cut", length); }

// A cause is its call site: lines that name a different item each time are
// held back all the same, and another cause is not held back by the first.
TEST(LogRateLimit, ACallSiteIsOneCauseWhateverItsLinesName) {
    zelvotest::LogCapture log(spdlog::level::info);
    for (int i = 0; i < 1000; ++i) refuseScreen(i);
    refuseLength(7);
    EXPECT_EQ(log.count("not found"), size_t(zelvo::LogRateLimit::kBurst)) << log.text();
    EXPECT_TRUE(log.contains("screen 0 not found")) << "the first lines go out at once";
    EXPECT_EQ(log.count("7 payload bytes"), 1u) << "another place that logs is another cause";
}

// Once the pace lets a line out again, it tells how many were held back.
TEST(LogRateLimit, TheNextLineOfACauseCountsThoseLeftOut) {
    zelvotest::LogCapture log(spdlog::level::info);
    zelvo::LogRateLimit limit(20ms);
    for (int i = 0; i < 100; ++i) zelvo::logLimited(limit, spdlog::level::warn, "queue {} full", i);
    ASSERT_EQ(log.count("full"), size_t(zelvo::LogRateLimit::kBurst));
    // The line that goes out next (after a period) carries the count.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int held = 100 - zelvo::LogRateLimit::kBurst;
    while (log.count("left out") == 0 && std::chrono::steady_clock::now() < deadline) {
        zelvo::logLimited(limit, spdlog::level::warn, "queue {} full", 100 + held);
        ++held;
    }
    const auto lines = log.find("left out");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].text.find("(" + std::to_string(held - 1) + " repeated lines left out)"), std::string::npos)
        << lines[0].text;
}

}  // namespace
