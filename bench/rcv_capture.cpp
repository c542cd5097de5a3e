// Receiving-card capture figures at 8 ports x 128 cards (the most a pass
// probes without a custom list), through the PC stand-in of the library:
// one capture pass (every card record copied from the library into its
// port's progress record, then into the pass's table, which moves into the
// store) and one mode-0 query of the store (the whole table copied, as a
// reader that keeps the cards does; the web route and the metrics read the
// shared table instead). Prints milliseconds (median and worst of the
// rounds) and the megabytes each copies, and the peak memory.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/support/Process.h"
#include "bench/support/Timing.h"
#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "monitor/MonitorDataCaptureManager.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"
#include "monitor/RecvDataCaptureThread.h"
#include "platform/DeviceRoot.h"
#include "platform/RcvCardFileLibrary.h"

namespace {

using bench::Clock;
using Progress = MonitorMessage::tagMonitorRecvDetectProgress;
constexpr int kPorts = 8;
constexpr int kCardsPerPort = RecvDataCaptureThread::kCardsPerPort;
constexpr int kPassRounds = 20;
constexpr int kQueryRounds = 50;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void writeCards(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path);
    out << "{\"ports\":[";
    for (int p = 0; p < kPorts; ++p) {
        out << (p ? "," : "") << "{\"boardId\":" << p / 4 << ",\"boardType\":160,\"interfaceId\":" << p % 4
            << ",\"cards\":[";
        for (int c = 0; c < kCardsPerPort; ++c) {
            out << (c ? "," : "") << "{\"model\":7,\"voltage\":5.1,\"temperature\":35.5,\"powerStatus\":124,"
                << "\"networkPackets\":" << c * 1000 << ",\"fan1Speed\":1200}";
        }
        out << "]}";
    }
    out << "]}";
}

// Waits for the last port's progress record of a pass.
class PassEnd {
public:
    PassEnd() {
        SelfMessager::subscribe<Progress>(topic(), {1, 1, this, [this](Progress& p) {
                                                        if (p.portOrdinal != kPorts) return;
                                                        std::lock_guard<std::mutex> lock(m_mutex);
                                                        m_at = Clock::now();
                                                        m_cards = p.detectedRecvCount;
                                                        ++m_passes;
                                                        m_cond.notify_all();
                                                    }});
    }
    ~PassEnd() { SelfMessager::unsubscribe<Progress>(topic(), {1, 1, this, nullptr}); }
    // The time the pass after the first `seen` ended, and the cards it found.
    Clock::time_point waitAfter(int seen, int& cards) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return m_passes > seen; });
        cards = m_cards;
        return m_at;
    }
    int passes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_passes;
    }

private:
    static std::string topic() { return getMessageTopic(EMessageTopic_MonitorInfoRecvDetectProgress); }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    Clock::time_point m_at;
    int m_cards = 0;
    int m_passes = 0;
};

// One pass of a new capture thread: from its start to the last progress record.
double timePass(MonitorManager& monitor, PassEnd& end, int& cards) {
    MonitorDataCaptureManager* capture = monitor.getCaptureManager();
    capture->enableCaptureRecv(true);
    const int before = end.passes();
    const auto start = Clock::now();
    capture->enable(true);
    const Clock::time_point at = end.waitAfter(before, cards);
    capture->enableCaptureRecv(false);  // ends the wait after the pass
    return ms(at - start);
}

void printFigures(const char* label, std::vector<double> times, double megabytes) {
    const bench::Summary s = bench::summarize(std::move(times));
    printf("%-36s median %8.3f ms  worst %8.3f ms  copied %6.2f MB\n", label, s.p50, s.max, megabytes);
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);
    const bench::FreshDataRoot root("zelvo-bench-rcv");
    writeCards(platform::RcvCardFileLibrary::descriptionFile());

    const double entryMB = double(sizeof(SRcvCardEntry)) / 1e6;
    const int cards = kPorts * kCardsPerPort;
    printf("receiving-card capture: %d ports x %d cards, %zu bytes a card entry\n", kPorts, kCardsPerPort,
           sizeof(SRcvCardEntry));
    {
        MonitorManager monitor;
        PassEnd end;
        RecvDataCaptureThread::setDetectBoardAgain(true);
        int found = 0;
        const double first = timePass(monitor, end, found);
        printf("%-36s %8.3f ms (%d cards found)\n", "first pass, reads the file", first, found);

        std::vector<double> passes;
        for (int i = 0; i < kPassRounds; ++i) passes.push_back(timePass(monitor, end, found));
        // Each card: library -> progress record, progress record -> pass table.
        printFigures("one pass", passes, 2 * cards * entryMB);

        MonitorRecvInfoStore& store = *monitor.getStorageManager()->getRecvInfoStore();
        std::vector<double> queries;
        std::vector<SRcvCardEntry> out;
        for (int i = 0; i < kQueryRounds; ++i) {
            std::vector<SRcvCardEntry>().swap(out);  // a reader starts with an empty list
            const auto start = Clock::now();
            store.queryRecvInfos(SRecvInfoQuery{}, out);
            queries.push_back(ms(Clock::now() - start));
        }
        printFigures("one mode-0 query", queries, double(out.size()) * entryMB);
    }
    printf("peak memory %ld KiB\n", bench::peakKiB());
    return 0;
}
