// Output-thread figures: frames per second through each output thread at
// interval 0, the latency a frame gains between the manager and its link on
// an idle thread, how closely intervals are kept, and what idle threads cost.
// Links are counting sinks, so the figures are those of the output path alone.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/support/Timing.h"
#include "core/FrameWrapper.h"
#include "fpga/CBaseOutputThread.h"
#include "fpga/COutputManager.h"
#include "fpga/COutputRawFrame.h"
#include "fpga/COutputSerialFrame.h"
#include "core/OutputLinks.h"

namespace {

using bench::Clock;

// Stands in for a link: an output thread delivers through sendData while the measuring thread
// blocks in waitFor. The count and the arrival times change under one mutex, so a waiter that sees
// a count of n also finds the n-th time stored.
class CountingSink : public COutputLinkSink {
public:
    void sendData(const FrameWrapperPtr& sfw) override {
        // Stamped before taking the lock, so time spent waiting for the mutex isn't counted as
        // output latency.
        int64_t now = CBaseOutputThread::elapsedUs();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
            m_lastAt = now;
            m_times.push_back(now);
        }
        // Notified after the lock is released, so a woken waiter doesn't run straight into a mutex
        // still held here.
        m_changed.notify_all();
    }
    // Call this only when the frames of the previous case have all arrived, because a late one
    // would count towards the next case. The cases here ensure that by waiting for their full
    // count before they return.
    void reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count = 0;
        m_times.clear();
    }
    // Waits until n frames arrived; the arrival time of the n-th.
    int64_t waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers frames that arrived before the wait began as well as spurious
        // wakeups. There is no timeout, so a lost frame blocks the benchmark here.
        m_changed.wait(lock, [&] { return m_count >= n; });
        // n must be at least 1. Later arrivals don't alter the result, since the n-th entry is
        // read rather than the last.
        return m_times[n - 1];
    }
    std::vector<int64_t> times() {
        // Returns a copy made under the lock, so the caller can walk it while the sink keeps
        // receiving.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_count = 0;
    int64_t m_lastAt = 0;
    std::vector<int64_t> m_times;
};

FrameWrapperPtr wrapper(int32_t channelType, uint16_t slot = 0xF0, uint8_t chip = 0, uint32_t intervalMs = 0) {
    FrameWrapperPtr sfw = makeFrameWrapper(true);
    sfw->channelType = channelType;
    sfw->slot = slot;
    sfw->boardType = Board_Main;
    sfw->chipIdx = chip;
    sfw->interval = intervalMs;
    sfw->allocData(64);
    return sfw;
}

// CPU time summed over all threads of the process; a sleeping thread adds practically nothing to
// it.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bench::Summary summaryOf(const std::vector<int64_t>& us) { return bench::summarize({us.begin(), us.end()}); }

// Frames queued one by one from a producer, as handlers do.
void throughput(COutputManager& manager, CountingSink& sink, const char* label, int32_t channelType, int count,
                int slots, int chips) {
    sink.reset();
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        uint16_t slot = static_cast<uint16_t>(i % slots);
        // The chip advances once per full round of slots. With 12 slots and 4 chips, i = 13 gives
        // slot 1, chip 1, and the 48 pairs repeat from i = 48.
        uint8_t chip = static_cast<uint8_t>((i / slots) % chips);
        manager.setOutputBaseFrame(std::make_shared<COutputRawFrame>(wrapper(channelType, slot, chip)));
    }
    // The clock stops only when the last frame has reached the sink, so the rate covers building,
    // queueing and delivery.
    sink.waitFor(count);
    double seconds = bench::msSince(start) / 1000;
    std::printf("%-44s %8d frames  %10.0f frames/s\n", label, count, count / seconds);
}

// One frame at a time on an idle thread: from setOutputBaseFrame to the link.
void latency(COutputManager& manager, CountingSink& sink, const char* label, int32_t channelType, int rounds) {
    sink.reset();
    std::vector<int64_t> added;
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the thread go idle
        // Read from the same clock as the sink's stamps, which makes the two subtractable.
        // Building the frame falls inside the measured time.
        int64_t queuedAt = CBaseOutputThread::elapsedUs();
        manager.setOutputBaseFrame(std::make_shared<COutputRawFrame>(wrapper(channelType)));
        // The sink isn't reset between rounds, so round i waits for a running total of i + 1.
        added.push_back(sink.waitFor(i + 1) - queuedAt);
    }
    const bench::Summary p = summaryOf(added);
    std::printf("%-44s median %6.0f us  p99 %6.0f us  max %6.0f us\n", label, p.p50, p.p99, p.max);
}

// A list of wrappers with an interval: how far apart they really leave.
void intervalKeeping(COutputManager& manager, CountingSink& sink, const char* label, int32_t channelType,
                     uint32_t intervalMs, int count) {
    sink.reset();
    std::vector<FrameWrapperPtr> list;
    for (int i = 0; i < count; ++i) list.push_back(wrapper(channelType, 1, 0, intervalMs));
    manager.setOutputBaseFrame(std::make_shared<COutputSerialFrame>(list));
    sink.waitFor(count);
    std::vector<int64_t> times = sink.times();
    std::vector<int64_t> lateness;
    // Each gap is compared with the interval in microseconds: 5120 us at 5 ms is 120 us late, and
    // a negative value means early. Starting at 1 yields 99 gaps for 100 frames.
    for (std::size_t i = 1; i < times.size(); ++i) lateness.push_back(times[i] - times[i - 1] - intervalMs * 1000);
    const bench::Summary p = summaryOf(lateness);
    std::printf("%-44s late by median %5.0f us  p99 %5.0f us  max %5.0f us\n", label, p.p50, p.p99, p.max);
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);
    auto host = std::make_shared<CountingSink>();
    auto spi = std::make_shared<CountingSink>();
    auto lan = std::make_shared<CountingSink>();
    OutputLinks::registerSink(EOutputLink::Host, host);
    OutputLinks::registerSink(EOutputLink::FpgaSpi, spi);
    OutputLinks::registerSink(EOutputLink::FpgaLan, lan);

    COutputManager manager;
    std::printf("== throughput at interval 0 ==\n");
    throughput(manager, *host, "base thread (host link)", FrameChannelType_ATH_LAN, 5000, 1, 1);
    throughput(manager, *spi, "SPI thread", FrameChannelType_ATF_SPI, 5000, 1, 1);
    throughput(manager, *lan, "LAN thread, one slot", FrameChannelType_ATF_LAN, 20000, 1, 1);
    // Same thread and frame count as the previous case, so only the spread over slots and chips
    // differs.
    throughput(manager, *lan, "LAN thread, 12 slots x 4 chips", FrameChannelType_ATF_LAN, 20000, 12, 4);

    std::printf("== added latency of one frame on an idle thread ==\n");
    latency(manager, *host, "base thread", FrameChannelType_ATH_LAN, 500);
    latency(manager, *spi, "SPI thread", FrameChannelType_ATF_SPI, 500);
    latency(manager, *lan, "LAN thread", FrameChannelType_ATF_LAN, 500);

    std::printf("== interval keeping (gap minus interval) ==\n");
    for (uint32_t ms : {2u, 5u, 10u}) {
        std::string label = "base thread, " + std::to_string(ms) + " ms";
        intervalKeeping(manager, *host, label.c_str(), FrameChannelType_ATH_LAN, ms, 100);
        label = "LAN thread, " + std::to_string(ms) + " ms";
        intervalKeeping(manager, *lan, label.c_str(), FrameChannelType_ATF_LAN, ms, 100);
    }

    std::printf("== idle cost ==\n");
    // Lets work left from the interval cases die down before the CPU reading starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpuUsed = cpuSeconds() - cpuBefore;
    // Seconds become milliseconds, then are divided by the 2 s slept: 0.004 s used prints as 2 ms
    // per second.
    std::printf("%-44s %8.3f ms CPU per second\n", "three idle output threads + timer thread", cpuUsed * 1000 / 2);

    for (int i = 0; i < kOutputLinkCount; ++i) OutputLinks::registerSink(static_cast<EOutputLink>(i), nullptr);
    return 0;
}
