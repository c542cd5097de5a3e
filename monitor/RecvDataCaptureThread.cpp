/*
 * Polls the receiving cards in passes. captureLoop runs capturePass and then waits; capturePass
 * gets the ports and their card counts from getDeviceAllOutPort and probes them in index order.
 * What a port yields is sent as progress at once, then moved into a table that is handed on only
 * when the pass reaches its end. Other threads steer the next pass through the custom list,
 * guarded by its mutex, and the process-wide detect flag.
 */
#include "monitor/RecvDataCaptureThread.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>

#include "core/LogRateLimit.h"
#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "monitor/MonitorDataCaptureManager.h"
#include "monitor/MonitorDataHandingManager.h"
#include "monitor/MonitorLog.h"
#include "monitor/MonitorManager.h"
#include "platform/RcvCardLibrary.h"

namespace {

constexpr std::chrono::seconds kRecvCapturePeriod{10};
constexpr int32_t kDevice = 0;
constexpr int32_t kSearchHow = 16;
constexpr int32_t kPortKind = 1;

std::atomic<bool> g_detectBoardAgain{true};

// Card counts of a custom list may be anything: sums stay in range.
int32_t saturated(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

}  // namespace

RecvDataCaptureThread::RecvDataCaptureThread(MonitorDataCaptureManager* owner)
    : IDataCaptureBase(owner, MonitorDataCaptureManager::kRecvCaptureThread) {}

// The thread runs this class's captureLoop and uses its members, so it is stopped here; by the
// time the base destructor runs, the list and its mutex are already gone.
RecvDataCaptureThread::~RecvDataCaptureThread() { stopThread(); }

void RecvDataCaptureThread::setCustomCaptureRecvInfo(std::vector<SCustomRecvInfo> list) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} setCustomCaptureRecvInfo customRecvInfos:{}", "setCustomCaptureRecvInfo",
                      list.size());
    std::lock_guard<std::mutex> lock(m_customMutex);
    // A pass that has taken its copy of the old list finishes with it; the new list counts from
    // the next pass.
    m_customRecvInfo = std::move(list);
}

void RecvDataCaptureThread::setDetectBoardAgain(bool again) { g_detectBoardAgain = again; }

bool RecvDataCaptureThread::isDetectBoardAgain() { return g_detectBoardAgain; }

void RecvDataCaptureThread::getDeviceAllOutPort(std::map<int32_t, int32_t>& ports) {
    IRcvCardLibrary& library = platform::rcvCardLibrary();
    if (g_detectBoardAgain) {
        library.VekSetIsUseLoopbackIP(1);
        library.VekSearchAllDeviceWithObject(kSearchHow);
        const int32_t devices = library.VekGetDeviceCounts();
        if (devices < 1) {
            MONITOR_LOG_LIMITED(spdlog::level::err, "%s VekGetDeviceCounts:%d", "getDeviceAllOutPort", devices);
            // The flag stays set and `ports` stays as it came in. capturePass hands in an empty
            // map, so its pass ends without replacing the stored table, and the search is tried
            // again after the wait.
            return;
        }
        library.VekProcessorVDetectBoardCountInfo(kDevice);
        library.VekProcessorVDetectAllOutputPortInfo(kDevice);
        g_detectBoardAgain = false;
    }
    ports.clear();
    std::vector<SCustomRecvInfo> custom;
    {
        // Copied so that the library calls below run without the mutex and a caller setting a new
        // list does not wait for them.
        std::lock_guard<std::mutex> lock(m_customMutex);
        custom = m_customRecvInfo;
    }
    for (const SCustomRecvInfo& entry : custom) {
        int32_t index = 0;
        const int32_t result = library.VekProcessorVGetAbsPortIndexByPortMark(
            kDevice, SRcvPortKey{entry.boardId, entry.interfaceId}, &index);
        if (result < 0) {
            MONITOR_LOG_LIMITED(spdlog::level::err,
                                "VekProcessorVGetAbsPortIndexByPortMark error:%d portMark boardId:%d interfaceId:%d",
                                result, entry.boardId, entry.interfaceId);
            continue;
        }
        // Two entries that resolve to the same index leave one port, with the count of the later
        // entry.
        ports[index] = entry.recvCount;
    }
    // Also reached when a custom list was given but none of its entries could be resolved: every
    // port is probed then.
    if (ports.empty()) {
        const int32_t count = library.VekProcessorVGetPortCount(kDevice, kPortKind);
        for (int32_t i = 0; i < count; ++i) ports[i] = kCardsPerPort;
    }
    const int portCount = static_cast<int>(ports.size());
    if (portCount == m_loggedPortCount) return;
    m_loggedPortCount = portCount;
    MONITOR_LOG_LIMITED(spdlog::level::info, "RecvDataCaptureThread getDeviceAllOutPort portcount:%d", portCount);
}

bool RecvDataCaptureThread::capturePass() {
    std::map<int32_t, int32_t> ports;
    getDeviceAllOutPort(ports);
    // No ports still counts as a finished pass, so captureLoop waits before it asks again.
    if (ports.empty()) return true;

    IRcvCardLibrary& library = platform::rcvCardLibrary();
    const std::string progressTopic = getMessageTopic(EMessageTopic_MonitorInfoRecvDetectProgress);
    const int32_t portCount = static_cast<int32_t>(ports.size());
    int64_t totalRecvCount = 0;
    for (const auto& [index, count] : ports) totalRecvCount += count;
    // The whole pass is held once: each card goes into its port's progress
    // record and then moves on into the table, which is sized for the pass
    // up front (6364 bytes a card: growing by doubling would copy megabytes).
    std::vector<SRcvCardEntry> table;
    int64_t probesInPass = 0;
    // Clamped on both sides, unlike the total above: counts of 500, -3 and 40 reserve 128 + 0 + 40
    // = 168 entries, while totalRecvCount becomes 537.
    for (const auto& [index, count] : ports) probesInPass += std::clamp(count, 0, kCardsPerPort);
    table.reserve(static_cast<size_t>(probesInPass));
    int32_t portOrdinal = 0;
    int64_t recvCountThroughPort = 0;

    for (const auto& [index, count] : ports) {
        SRcvPortMark mark{};
        const int32_t result = library.VekProcessorVGetPortMarkByAbsPortIndex(kDevice, index, &mark);
        if (result < 0) {
            MONITOR_LOG_LIMITED(spdlog::level::err, "VekProcessorVGetPortMarkByAbsPortIndex error:%d portIndex:%d",
                                result, index);
            // A skipped port sends no progress and takes no ordinal, yet it stays in portCount and
            // totalRecvCount: with one of three ports skipped, the last record says port 2 of 3.
            continue;
        }
        MonitorMessage::tagMonitorRecvDetectProgress progress;
        // A custom count may ask for more; the table stays at most 128 cards a port.
        const int32_t probes = std::min(count, kCardsPerPort);
        for (int32_t card = 0; card < probes; ++card) {
            // Checked before each card, so a stop waits for one probe at most. The cards gathered
            // so far are dropped and the stored table stays that of the last complete pass.
            if (!isRunning()) return false;
            const void* record = nullptr;
            // The first card that does not answer ends the port: when card 5 fails, cards 0 to 4
            // are kept and those after it are not tried.
            if (library.VekReceiverDetectOneFast(kDevice, index, card, &record) < 0 || !record) break;
            progress.cards.push_back(SRcvCardEntry{SRcvCardInfo::fromLibrary(record), mark});
        }
        ++portOrdinal;
        recvCountThroughPort += count;
        progress.portCount = portCount;
        progress.totalRecvCount = saturated(totalRecvCount);
        progress.portOrdinal = portOrdinal;
        progress.recvCountThroughPort = saturated(recvCountThroughPort);
        // This port's cards are not in the table yet, so both sizes count: 10 in the table and 4
        // here give 14.
        progress.detectedRecvCount = static_cast<int32_t>(table.size() + progress.cards.size());
        progress.portMark = mark;
        // Must come before the move below, which takes the contents out of the record's cards.
        SelfMessager::send(progressTopic, progress);
        table.insert(table.end(), std::make_move_iterator(progress.cards.begin()),
                     std::make_move_iterator(progress.cards.end()));
    }
    // Cards that did not answer leave room that the stored table need not keep.
    if (table.capacity() - table.size() > table.size()) table.shrink_to_fit();

    MONITOR_LOG_LIMITED(spdlog::level::info, "RecvDataCaptureThread portcount:%d recvCount:%d", portCount,
                        static_cast<int>(table.size()));
    // Reached only after the last port; the table is handed over even when no card was found.
    if (MonitorDataCaptureManager* manager = owner()) {
        MonitorManager* monitor = manager->getMonitorManager();
        if (MonitorDataHandingManager* handing = monitor ? monitor->getHandingManager() : nullptr)
            handing->handleRecvInfo(std::move(table));
    }
    return true;
}

void RecvDataCaptureThread::captureLoop() {
    // A stopped pass returns without the wait.
    if (!capturePass()) return;
    waitNextPass(kRecvCapturePeriod);
}
