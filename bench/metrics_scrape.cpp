// What the metrics and the one-second timer cost, in this process on a fresh
// data root:
//   - "/metrics" at the largest card layout, 8 net ports x 128 cards: one
//     scrape over loopback (time and size of the exposition), one refresh of
//     the exporter (the first of a layout makes its 2,000-odd gauges, the
//     later ones only set them);
//   - the timer thread "CTimerThread" ticking each second with fixture files
//     for every check: its run time (schedstat) and wakeups per second.
//
//   bench_metrics_scrape [--scrapes N] [--seconds N]
#include <httplib.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Loopback.h"
#include "bench/support/Process.h"
#include "bench/support/Timing.h"
#include "device/CHardwareMonitor.h"
#include "monitor/CPrometheusUpdateParamThread.h"
#include "monitor/CTimer1s.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"
#include "platform/DeviceRoot.h"

namespace {

constexpr int kPorts = 8;
constexpr int kCardsPerPort = 128;

// Maps the device's fixed path through devicePath, as "/proc/meminfo" in timerFigures, and makes
// the missing parent directories first, since an ofstream creates the file but not the directories
// above it. An existing file is replaced, not appended to.
void writeRootFile(const std::string& fixedPath, const std::string& text) {
    const std::filesystem::path path = platform::devicePath(fixedPath);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Streams to the end instead of asking for a size first, because files under /proc report a size
// of 0. A file that can't be opened gives an empty string, so in threadCost a thread that ends
// during the walk just fails the name match.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tests the condition before the clock, so one that already holds returns true without sleeping.
// After that it polls every 5 ms and gives false once the timeout has passed.
bool waitFor(const std::function<bool()>& holds, std::chrono::seconds timeout) {
    const auto until = bench::Clock::now() + timeout;
    while (!holds()) {
        if (bench::Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void scrapeFigures(int scrapes) {
    spdlog::set_level(spdlog::level::warn);
    MonitorManager monitor;
    std::vector<SRcvCardEntry> cards;
    // Ports count from 1 and card indexes from 0, so this makes 8 x 128 = 1024 entries.
    for (int port = 1; port <= kPorts; ++port) {
        for (uint32_t index = 0; index < kCardsPerPort; ++index) {
            SRcvCardEntry e;
            e.portMark.interfaceId = port;
            e.card.write(RcvCard_recvIndex, index);
            // Repeats every ten cards: index 0 gives 35.5, index 9 gives 44.5 and index 10 gives
            // 35.5 again.
            e.card.write(RcvCard_temperature, 35.5f + float(index % 10));
            e.card.write(RcvCard_batteryVoltage, 5.1f);
            cards.push_back(e);
        }
    }
    // Filled before the exporter starts, so that its first refresh already meets the full layout
    // and its time includes making the gauges.
    monitor.getStorageManager()->getRecvInfoStore()->set(cards);
    hardwareMonitor().setTempState(45000);

    CPrometheusUpdateParamThread exporter(0);
    exporter.setInterval(1);
    exporter.start("127.0.0.1");
    if (!exporter.waitUntilListening(30000) ||
        !waitFor([&] { return exporter.getRefreshCount() >= 1; }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the exporter did not serve\n");
        return;
    }
    const int port = exporter.listeningPort();
    // Read before the loop below, as getLastRefreshMicros tells of the latest refresh and a later
    // one would replace this figure.
    const double first = double(exporter.getLastRefreshMicros()) / 1000.0;
    std::vector<double> steady;
    // Takes one sample per refresh beyond the count at entry: with one refresh done, it waits for
    // the count to reach 2, 3, 4, 5 and 6.
    for (uint64_t seen = exporter.getRefreshCount(); steady.size() < 5; ++seen) {
        waitFor([&] { return exporter.getRefreshCount() > seen; }, std::chrono::seconds(10));
        steady.push_back(double(exporter.getLastRefreshMicros()) / 1000.0);
    }

    httplib::Client client("127.0.0.1", port);
    size_t bytes = 0;
    size_t series = 0;
    const std::vector<double> times = bench::timeRuns(scrapes, [&] {
        auto res = client.Get("/metrics");
        if (!res || res->status != 200) return;
        bytes = res->body.size();
        // Counts newlines, so comment lines of the exposition are included. Both figures are those
        // of the last scrape answered with 200.
        series = static_cast<size_t>(std::count(res->body.begin(), res->body.end(), '\n'));
    });
    exporter.stop();

    std::printf("metrics at %d net ports x %d cards: %zu bytes, %zu lines an exposition\n", kPorts, kCardsPerPort,
                bytes, series);
    bench::printSummary("one scrape (loopback, keep-alive)", bench::summarize(times));
    std::printf("  %-34s  %.3f ms\n", "first refresh (makes the gauges)", first);
    bench::printSummary("a later refresh (sets them)", bench::summarize(steady));
    std::printf("  peak memory %ld KiB\n", bench::peakKiB());
}

// Totals since the thread began, so a rate needs the difference of two readings. A runNs still at
// -1 means that no thread had the name.
struct ThreadCost {
    long long runNs = -1;
    long long wakeups = -1;
};

// Run time and voluntary switches of this process's thread called `name`.
ThreadCost threadCost(const std::string& name) {
    ThreadCost cost;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return cost;
    while (dirent* entry = ::readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        // The kernel ends comm with a newline, hence the one added here. It also cuts names to 15
        // characters, so a longer `name` would never match; CTimerThread has 12.
        if (entry->d_name[0] == '.' || readText(task + "/comm") != name + "\n") continue;
        // The first field of schedstat is the time on the CPU in nanoseconds; atoll stops at the
        // space after it.
        cost.runNs = std::atoll(readText(task + "/schedstat").c_str());
        const std::string status = readText(task + "/status");
        // The text also occurs inside "nonvoluntary_ctxt_switches:", but the kernel prints the
        // voluntary line first and find returns the first hit. The 24 below is the length of the
        // searched text, and atoll skips the tab that follows.
        const auto at = status.find("voluntary_ctxt_switches:");
        if (at != std::string::npos) cost.wakeups = std::atoll(status.c_str() + at + 24);
    }
    ::closedir(dir);
    return cost;
}

void timerFigures(double seconds) {
    spdlog::set_level(spdlog::level::warn);
    writeRootFile("/sys/devices/virtual/thermal/thermal_zone0/temp", "45000\n");
    writeRootFile("/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq", "1800000\n");
    writeRootFile("/proc/meminfo", "MemTotal:        8000000 kB\nMemFree:         5000000 kB\n");
    writeRootFile("/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
    writeRootFile("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    writeRootFile("/dev/pg_fan1_device", "1234");
    hardwareMonitor();  // the model, and with it the fan device, before the first tick

    CTimer1s* timer = CTimer1s::getInstance();
    timer->start(1000);
    // Two ticks pass before the first reading, which keeps the thread's start and its first checks
    // out of the window.
    waitFor([&] { return timer->getTicks() >= 2; }, std::chrono::seconds(10));
    const ThreadCost before = threadCost("CTimerThread");
    const uint64_t ticksBefore = timer->getTicks();
    const auto start = bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const ThreadCost after = threadCost("CTimerThread");
    // Uses the measured time, not `seconds`, because a sleep can last longer than asked.
    const double window = bench::msSince(start) / 1000.0;
    const uint64_t ticks = timer->getTicks() - ticksBefore;
    if (before.runNs < 0 || after.runNs < 0) {
        std::fprintf(stderr, "no thread CTimerThread (or no schedstat)\n");
        return;
    }
    const double runMs = double(after.runNs - before.runNs) / 1e6;
    std::printf("one-second timer over %.1f s, %llu ticks with every check reading its fixture\n", window,
                static_cast<unsigned long long>(ticks));
    // For example, 5 ms of run time over 10 ticks in 10 s prints 0.500 ms a tick and 0.0500 % of a
    // core. A window without a tick prints 0 rather than dividing by zero.
    std::printf("  %-34s  %.3f ms a tick, %.4f %% of a core\n", "CTimerThread run time", ticks ? runMs / ticks : 0.0,
                100.0 * runMs / 1000.0 / window);
    std::printf("  %-34s  %.2f /s\n", "CTimerThread wakeups", double(after.wakeups - before.wakeups) / window);
}

}  // namespace

int main(int argc, char** argv) {
    int scrapes = 50;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--scrapes" && i + 1 < argc) {
            // Text that is not a number reads as 0 and is raised to 1, so there is at least one
            // scrape to summarize.
            scrapes = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::max(1.0, std::atof(argv[++i]));
        } else {
            // An option given last without its value also ends here, as both branches above need a
            // following argument.
            std::fprintf(stderr, "usage: %s [--scrapes N] [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    // Each part in a child of its own: its own root, model and peak memory.
    bench::inChild([&] { scrapeFigures(scrapes); });
    bench::inChild([&] { timerFigures(seconds); });
    return 0;
}
