// Giving freed memory back is held while the FPGA's parameter link is busy: every
// request of a long job is folded into one release, made once the link has
// been quiet for the period.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/MemoryRelease.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test runs with a release callback that records the time in place of the real release, and
// with a quiet period of 1.5 seconds.
class MemoryRelease : public ::testing::Test {
protected:
    void SetUp() override {
        zelvo::setMemoryReleaseForTesting(
            [this] {
                // The callback may run on another thread than the test, so the mutex guards the
                // list here and in releases().
                std::lock_guard<std::mutex> lock(m_mutex);
                m_releases.push_back(Clock::now());
            },
            kQuiet);
    }
    // The callback holds a pointer to this fixture, so it is replaced before the mutex and the
    // list are destroyed.
    void TearDown() override { zelvo::setMemoryReleaseForTesting({}); }

    std::vector<Clock::time_point> releases() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_releases;
    }

    static constexpr std::chrono::milliseconds kQuiet{1500};
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_releases;
};

TEST_F(MemoryRelease, RequestsDuringLinkWorkAreFoldedIntoOneReleaseOnceTheLinksAreQuiet) {
    Clock::time_point lastWork;
    const auto workEnds = Clock::now() + 1s;
    for (int frame = 0; Clock::now() < workEnds; ++frame) {
        zelvo::noteOutputWork();
        lastWork = Clock::now();
        // One frame in ten asks, so a second of 10 ms frames makes about ten requests.
        if (frame % 10 == 0) zelvo::releaseFreedMemory();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(releases().empty()) << "released while the link was busy";

    ASSERT_TRUE(zelvotest::waitUntil([&] { return !releases().empty(); }, 30s));
    // Another full period passes, so that a second release would show up in the count.
    std::this_thread::sleep_for(kQuiet);
    const auto made = releases();
    EXPECT_EQ(made.size(), 1u);
    // The period runs from the last work. A timer started by frame 0's request would fire about
    // half a second after the work ended and fail here.
    EXPECT_GE(made.front() - lastWork, kQuiet);
}

TEST_F(MemoryRelease, ARequestAloneIsReleasedAfterThePeriod) {
    const auto asked = Clock::now();
    zelvo::releaseFreedMemory();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return !releases().empty(); }, 30s));
    EXPECT_GE(releases().front() - asked, kQuiet);
}

}  // namespace
