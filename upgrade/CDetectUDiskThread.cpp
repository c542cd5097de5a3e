/*
 * Notices a USB disk being plugged in or pulled out and tells the upgrade and receive file
 * managers. Kernel messages arrive on a socket served by a libevent loop in a detached thread; an
 * added disk leads through a wait for its partition to repeated looks at the mount table.
 * checkMounted takes the mount path from there and reports it. waitUDiskMounted runs the same
 * check from its caller's thread for a disk present at start-up, so m_reportMutex keeps reports
 * from the two sides apart.
 */
#include "upgrade/CDetectUDiskThread.h"

#include <event2/event.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "core/ApplicationParts.h"
#include "core/LibeventThreads.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CRcvFileManager.h"
#include "device/IUpgradeFileManager.h"
#include "platform/DeviceRoot.h"
#include "platform/UeventSocket.h"
#include "upgrade/CUpgradeFileManager.h"

namespace {

constexpr size_t kMessageBuffer = 4096;
constexpr timeval kPartitionWait{3, 0};
constexpr timeval kMountPollInterval{0, 500 * 1000};
constexpr int kMountPolls = 20;
constexpr int kStartupChecks = 20;
constexpr const char* kMountMark = "mnt/media_rw";

CRcvFileManager& rcvFileManager() {
    // The lock covers the lookup only; calls on the returned reference run after it is released.
    zelvo::ModelLock lock(zelvo::modelMutex());
    return CDeviceSimulatorHelper::getInstance()->getRcvFileManager();
}

// "\040" and the table's other octal escapes back to their bytes.
std::string unescapeMountField(const std::string& field) {
    // Tests the length first, so a backslash near the end of the field is copied as it stands.
    const auto octal = [&field](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            // "\040" gives 0, 4 and 0, so 4 << 3 = 32, a space.
            out.push_back(static_cast<char>((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

}  // namespace

EUeventKind classifyUevent(const std::string& text) {
    static const std::regex diskAdded("^add@.*/block/sda$");
    static const std::regex partitionAdded("^add@.*/block/sda/sda1$");
    static const std::regex diskRemoved("^remove@.*/block/sda$");
    // The patterns must match the whole text: ".../block/sda" is the disk, ".../block/sda/sda1"
    // its first partition, and other names such as sdb end up as Other.
    if (std::regex_match(text, diskAdded)) return EUeventKind::DiskAdded;
    if (std::regex_match(text, partitionAdded)) return EUeventKind::PartitionAdded;
    if (std::regex_match(text, diskRemoved)) return EUeventKind::DiskRemoved;
    return EUeventKind::Other;
}

std::optional<std::string> uDiskMountPointOf(const std::string& line) {
    if (line.find(kMountMark) == std::string::npos) return std::nullopt;
    // The mount point is the second field. It is cut out before unescaping, because a space in a
    // disk's name is written as an escape: "/dev/x /mnt/media_rw/A\040B vfat" gives
    // "/mnt/media_rw/A B".
    const size_t first = line.find(' ');
    if (first == std::string::npos) return std::nullopt;
    const size_t second = line.find(' ', first + 1);
    const std::string field = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (field.empty()) return std::nullopt;
    return unescapeMountField(field);
}

CDetectUDiskThread* CDetectUDiskThread::getInstance() {
    // Never destroyed: its detached thread waits on the base until exit.
    static CDetectUDiskThread* instance = new CDetectUDiskThread;
    return instance;
}

CDetectUDiskThread::CDetectUDiskThread() {
    // Libevent gives locks only to bases made after its thread support is switched on, so this has
    // to precede event_base_new in start().
    zelvo::enableLibeventThreads();
    platform::preparePcMountTable();
}

void CDetectUDiskThread::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // One loop for the process: a base that exists already marks a repeated call, which is logged
    // and otherwise ignored.
    if (m_base) {
        spdlog::error("{} event_base_new repeated call error", m_name);
        return;
    }
    m_base = event_base_new();
    if (!m_base) {
        spdlog::error("{} event_base_new error", m_name);
        return;
    }
    // Listening before start() returns, so that the device, ready after it,
    // hears a disk plugged in at once (messages sent meanwhile queue up).
    if (!openUeventSocket(m_base)) return;
    std::thread([this, base = m_base] { threadMain(base); }).detach();
    m_started = true;
}

void CDetectUDiskThread::threadMain(event_base* base) {
    // Blocks while events are pending; the persistent socket event keeps it running. The clean-up
    // below frees the events before the socket and base they refer to.
    event_base_dispatch(base);
    event_free(m_ueventEvent);
    event_free(m_partitionTimer);
    event_free(m_mountPollTimer);
    m_ueventEvent = m_partitionTimer = m_mountPollTimer = nullptr;
    ::close(m_socket);
    m_socket = -1;
    event_base_free(base);
}

bool CDetectUDiskThread::openUeventSocket(event_base* base) {
    const platform::UeventSocketResult opened = platform::openUeventSocket();
    if (opened.fd < 0) {
        if (std::strcmp(opened.failedStep, "socket") == 0)
            spdlog::error("error getting socket: {}", std::strerror(opened.error));
        else
            spdlog::error("bind failed:{}", std::strerror(opened.error));
        return false;
    }
    m_socket = opened.fd;
    // EV_PERSIST keeps the event armed after each message; without it only the first would be
    // heard. The two timers are created here but armed later by the handlers.
    m_ueventEvent = event_new(base, m_socket, EV_READ | EV_PERSIST, &CDetectUDiskThread::onUevent, this);
    m_partitionTimer = evtimer_new(base, &CDetectUDiskThread::onPartitionTimeout, this);
    m_mountPollTimer = evtimer_new(base, &CDetectUDiskThread::onMountPoll, this);
    event_add(m_ueventEvent, nullptr);
    return true;
}

void CDetectUDiskThread::onUevent(int fd, short, void* self) {
    char buffer[kMessageBuffer];
    const ssize_t n = platform::receiveUevent(fd, buffer, sizeof buffer);
    if (n < 0) {
        spdlog::error("that shouldn't have happened!");
        return;
    }
    if (n == 0) return;  // not from the kernel
    // The string ends at the first zero byte. A kernel message starts with "action@path" and
    // continues with zero-separated KEY=value strings, so just the part classifyUevent matches is
    // kept.
    static_cast<CDetectUDiskThread*>(self)->handleUevent(std::string(buffer));
}

void CDetectUDiskThread::handleUevent(const std::string& text) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "rcvString = {}", text);
    switch (classifyUevent(text)) {
        case EUeventKind::DiskAdded:
            // The partition's own message normally follows; if none comes within 3 seconds,
            // onPartitionTimeout starts the polling instead.
            m_waitingForPartition = true;
            evtimer_add(m_partitionTimer, &kPartitionWait);
            spdlog::info("detect a uDisk, match string is: {}", text);
            break;
        case EUeventKind::PartitionAdded:
            // The timer is cancelled so that it cannot start a second round of polling for the
            // same disk.
            if (m_waitingForPartition) {
                m_waitingForPartition = false;
                evtimer_del(m_partitionTimer);
            }
            spdlog::info("start mounting a uDisk, match string is: {}", text);
            startMountPolling();
            break;
        case EUeventKind::DiskRemoved: {
            if (m_waitingForPartition) {
                m_waitingForPartition = false;
                evtimer_del(m_partitionTimer);
            }
            // Stopped before the lists are cleared, so no pending poll looks for the disk that has
            // just gone.
            stopMountPolling();
            spdlog::info("uDisk didn't exist, match string is: {}", text);
            // Waits for a report that the start-up check may be making, so the removal is not
            // mixed into a listing.
            std::lock_guard<std::mutex> lock(m_reportMutex);
            if (CUpgradeFileManager* files = CUpgradeFileManager::fromModel()) files->onUDiskRemoved();
            rcvFileManager().clearUdiskRcvFileList();
            break;
        }
        case EUeventKind::Other:
            break;
    }
}

void CDetectUDiskThread::onPartitionTimeout(int, short, void* self) {
    auto* detector = static_cast<CDetectUDiskThread*>(self);
    // A disk formatted as a whole has no partition message.
    if (!detector->m_waitingForPartition) return;
    detector->m_waitingForPartition = false;
    spdlog::info("overtime! start mounting a uDisk");
    detector->startMountPolling();
}

void CDetectUDiskThread::startMountPolling() {
    // Twenty polls half a second apart allow about 10 seconds for the mount. A new call starts the
    // count afresh.
    m_pollsLeft = kMountPolls;
    evtimer_add(m_mountPollTimer, &kMountPollInterval);
}

void CDetectUDiskThread::stopMountPolling() {
    m_pollsLeft = 0;
    evtimer_del(m_mountPollTimer);
}

void CDetectUDiskThread::onMountPoll(int, short, void* self) {
    auto* detector = static_cast<CDetectUDiskThread*>(self);
    // Covers a poll that was already due when polling was stopped.
    if (detector->m_pollsLeft <= 0) return;
    --detector->m_pollsLeft;
    if (detector->checkMounted()) {
        detector->m_pollsLeft = 0;
        return;
    }
    // The timer fires once per arming, so it is set again here while polls remain; after the last
    // one the search ends without a report.
    if (detector->m_pollsLeft > 0) evtimer_add(detector->m_mountPollTimer, &kMountPollInterval);
}

bool CDetectUDiskThread::checkMounted() {
    // The start-up wait and the hot-plug messages may both find one disk.
    std::lock_guard<std::mutex> lock(m_reportMutex);
    std::ifstream mounts(platform::devicePath("/proc/mounts"));
    if (!mounts.is_open()) {
        spdlog::error("Failed to open /proc/mounts");
        return false;
    }
    std::string line;
    while (std::getline(mounts, line)) {
        const std::optional<std::string> mountPoint = uDiskMountPointOf(line);
        // Only the first matching line counts: the function returns from there, whether the disk
        // is new or listed already.
        if (!mountPoint) continue;
        ZELVO_LOG_LIMITED(spdlog::level::info, "string match mnt/media_rw: {}\n", line);
        // The table names the disk as the system sees it; opened under the data root.
        const std::string path = platform::devicePath(*mountPoint);
        // Listed once a plug: a second listing would start the disk's
        // lists and results over under a job that reads them.
        if (isUDiskIn() && rcvFileManager().getUDiskMountPath() == path) {
            spdlog::info("{}: uDisk {} listed already", m_name, path);
            return true;
        }
        // The upgrade manager may be absent and is then skipped; the receive list is updated
        // either way.
        if (CUpgradeFileManager* files = CUpgradeFileManager::fromModel()) files->onUDiskInserted(path);
        rcvFileManager().updateUdiskRcvFileList(path);
        return true;
    }
    // Not mounted yet, which is the expected answer early on; the caller tries again.
    return false;
}

void waitUDiskMounted() {
    // One wait at a time: a start-up job of a restarted main loop leaves the
    // disk to the wait already running rather than hold a second pool thread.
    static std::atomic<bool> waiting{false};
    // exchange returns the old value, so a second caller sees true and leaves. With a disk already
    // in, the flag is not touched and needs no reset.
    if (isUDiskIn() || waiting.exchange(true)) return;
    // Its destructor clears the flag on every way out, including the early returns in the loop.
    struct SEndWait {
        ~SEndWait() { waiting = false; }
    } endWait;
    CDetectUDiskThread* detector = CDetectUDiskThread::getInstance();
    for (int i = 0; i < kStartupChecks; ++i) {
        // The result is not used; isUDiskIn() is asked instead, as the event thread may have
        // reported the disk meanwhile.
        detector->checkMounted();
        if (isUDiskIn()) return;
        // Up to 20 checks, the first at once and the rest a second apart; a stopping service ends
        // the wait early.
        if (!waitUnlessStopping(std::chrono::seconds(1))) return;
    }
}
