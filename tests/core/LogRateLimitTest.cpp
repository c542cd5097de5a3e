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

// Lines keyed by the command they lead with: a flood of one command's lines
// hides no other command's, and keys past the bound share one limit.
TEST(LogRateLimit, ACommandsFloodHidesNoOtherCommandsLine) {
    zelvotest::LogCapture log(spdlog::level::info);
    zelvo::KeyedLogRateLimit limits;
    for (int i = 0; i < 100; ++i) zelvo::logLimitedByLead(limits, spdlog::level::err, "Cmd100b02: no screen " + std::to_string(i));
    zelvo::logLimitedByLead(limits, spdlog::level::err, "Cmd100b03: no screen 1");
    EXPECT_EQ(log.count("Cmd100b02"), size_t(zelvo::LogRateLimit::kBurst)) << log.text();
    EXPECT_EQ(log.count("Cmd100b03: no screen 1"), 1u) << log.text();
    EXPECT_EQ(zelvo::leadingWord(std::string(500, 'x') + ": y").size(), 64u) << "a key is never a long text";

    for (std::size_t i = 0; i < zelvo::KeyedLogRateLimit::kMaxKeys; ++i) limits.of("key" + std::to_string(i));
    EXPECT_EQ(&limits.of("past-1"), &limits.of("past-2")) << "keys past the bound share one limit";
    EXPECT_NE(&limits.of("Cmd100b02"), &limits.of("past-1"));
}

// Once the pace lets a line out again, it tells how many were held back: every
// call is either a line out or counted by the next one, however the calls fall
// across periods (a loaded machine may stretch the burst over several).
TEST(LogRateLimit, TheNextLineOfACauseCountsThoseLeftOut) {
    zelvotest::LogCapture log(spdlog::level::info);
    zelvo::LogRateLimit limit(20ms);
    int calls = 0;
    for (; calls < 100; ++calls) zelvo::logLimited(limit, spdlog::level::warn, "queue {} full", calls);
    EXPECT_LT(log.count("full"), 100u) << "a flood's lines were all let out";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (log.count("left out") == 0 && std::chrono::steady_clock::now() < deadline) {
        zelvo::logLimited(limit, spdlog::level::warn, "queue {} full", calls);
        ++calls;
    }
    ASSERT_GE(log.count("left out"), 1u) << log.text();
    int accounted = 0;
    for (const auto& line : log.find("full")) {
        accounted += 1;
        const auto open = line.text.find(" (");
        if (line.text.find("left out") != std::string::npos && open != std::string::npos)
            accounted += std::stoi(line.text.substr(open + 2));
    }
    EXPECT_EQ(accounted, calls) << log.text();
}

}  // namespace
