#include "media/CQuickFileOpHandle.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <map>

#include "platform/ByteWriter.h"
#include "core/ApplicationParts.h"
#include "core/Backlog.h"
#include "core/LogRateLimit.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "datablocks/CascadePushes.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/ModelServices.h"
#include "device/StorageBudget.h"

namespace {

constexpr uint8_t kOpRead = 1;
constexpr uint8_t kOpCrc = 2;
constexpr uint8_t kOpWrite = 5;
constexpr uint8_t kOpDelete = 6;

bool savesAfter(uint8_t op) { return op == 2 || op == 3 || op == 6 || op == 8; }

// The jobs posted and not yet run, oldest first; `running` while a pool job
// works through them. The bytes count the host's jobs against the bounds.
using JobList = std::deque<std::shared_ptr<CQuickFileOpHandle>>;

struct JobQueue {
    std::mutex mutex;
    JobList jobs;
    bool running = false;
    std::array<std::size_t, 256> groupBytes{};
    std::size_t bytes = 0;
    uint64_t refused = 0;       // host jobs refused at the bounds so far
    // A group's check waiting with no write or delete of that group queued
    // after it: a later check of the same range reads the same bytes.
    std::array<CQuickFileOpHandle*, 256> lastCheck{};
    zelvo::LogRateLimit refusalLog;  // the refusal line, at most one a second
    // Connections whose peer stopped sending, until their context is freed:
    // the last check of each group their frames posted since, held back
    // until their frames are done or they write or delete that group's file.
    std::map<TcpClientHandle, std::map<uint8_t, std::shared_ptr<CQuickFileOpHandle>>> ended;
};

// Takes every waiting job out of the queue (its mutex held); their charges
// are released without it.
JobList takeAllLocked(JobQueue& queue) {
    JobList taken;
    taken.swap(queue.jobs);
    queue.groupBytes.fill(0);
    queue.lastCheck.fill(nullptr);
    queue.bytes = 0;
    return taken;
}

JobQueue& jobQueue() {
    static JobQueue* queue = new JobQueue();  // never destroyed: pool jobs may run during exit
    return *queue;
}

}  // namespace

// Edits of the waiting jobs, the queue's mutex held.
struct QuickFileQueueEdits {
    // Takes the waiting jobs `goes` picks (from the last to the first) out of
    // the queue, with their share of its bounds, into `taken`; their charges
    // are released once the mutex is given back.
    template <typename Goes>
    static void takeLocked(JobQueue& queue, Goes&& goes, JobList& taken) {
        JobList kept;
        for (auto it = queue.jobs.rbegin(); it != queue.jobs.rend(); ++it) {
            std::shared_ptr<CQuickFileOpHandle>& job = *it;
            if (!goes(*job)) {
                kept.push_front(std::move(job));
                continue;
            }
            const std::size_t cost = job->queueCost();
            queue.groupBytes[job->groupIdx()] -= cost;
            queue.bytes -= cost;
            if (queue.lastCheck[job->groupIdx()] == job.get()) queue.lastCheck[job->groupIdx()] = nullptr;
            taken.push_back(std::move(job));
        }
        queue.jobs.swap(kept);
    }
    // Takes `connection` off the waiting checks of `group` (every group's
    // but the last of each when none is given); a check no host is left for goes.
    static void dropChecksLocked(JobQueue& queue, TcpClientHandle connection, int group, JobList& taken) {
        std::array<bool, 256> lastSeen{};
        takeLocked(queue, [&](CQuickFileOpHandle& job) {
            if (job.m_internal || job.m_op != kOpCrc) return false;
            const bool its = std::any_of(job.m_checkers.begin(), job.m_checkers.end(),
                                         [&](const CQuickFileOpHandle::SChecker& c) { return c.connection == connection; });
            if (!its) return false;
            if (group < 0 && !std::exchange(lastSeen[job.groupIdx()], true)) return false;
            if (group >= 0 && job.groupIdx() != group) return false;
            return !job.keepsCheckersBut(connection);
        }, taken);
    }
};

namespace {

bool outputGroupExists(uint8_t groupIdx) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return CDeviceSimulatorHelper::getInstance()->getOutputGroup(groupIdx) != nullptr;
}

}  // namespace

CQuickFileOpHandle::CQuickFileOpHandle(uint8_t op, std::vector<uint8_t> payload, bool internal, uint16_t requestSerial,
                                       tagSRequesterLink requester)
    : m_op(op),
      m_payload(std::move(payload)),
      m_internal(internal),
      m_requestSerial(requestSerial),
      m_requester(requester) {
    init(EWorkerEventType_QuickFileOp, nullptr);
}

std::size_t CQuickFileOpHandle::queueCost() const {
    return m_internal ? 0 : sizeof(CQuickFileOpHandle) + m_payload.capacity();
}

std::size_t CQuickFileOpHandle::workCost() const {
    if (m_internal) return 0;
    // A read or a check reads its range: its time on the disk, not its request's size.
    const std::size_t reads = m_op == kOpRead || m_op == kOpCrc ? u32At(28) : 0;
    return queueCost() + reads;
}

void CQuickFileOpHandle::addChecker(const CQuickFileOpHandle& check) {
    const TcpClientHandle connection = requesterConnection(check.m_requester);
    std::erase_if(m_checkers, [connection](const SChecker& c) { return c.connection == connection; });
    SChecker checker{connection, {}};
    std::copy(check.m_payload.begin() + 32, check.m_payload.begin() + 36, checker.expected.begin());
    m_checkers.push_back(checker);
}

bool CQuickFileOpHandle::keepsCheckersBut(TcpClientHandle connection) {
    if (connection == kNoTcpClient) return true;
    std::erase_if(m_checkers, [connection](const SChecker& c) { return c.connection == connection; });
    if (m_checkers.empty()) return false;
    // The check answers the last host left.
    std::copy(m_checkers.back().expected.begin(), m_checkers.back().expected.end(), m_payload.begin() + 32);
    return true;
}

bool CQuickFileOpHandle::sameRange(const CQuickFileOpHandle& other) const {
    return groupIdx() == other.groupIdx() && u32At(24) == other.u32At(24) && u32At(28) == other.u32At(28);
}

std::size_t CQuickFileOpHandle::queuedBytes(uint8_t groupIdx) {
    JobQueue& queue = jobQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.groupBytes[groupIdx];
}

std::size_t CQuickFileOpHandle::queuedBytes() {
    JobQueue& queue = jobQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.bytes;
}

bool CQuickFileOpHandle::post(const std::shared_ptr<CQuickFileOpHandle>& job) {
    if (!job) return false;
    job->m_queued = true;
    // A read or a check whose host is gone has nobody to take its answer: a
    // host's frames still run after its reset, and each would queue a job
    // of the disk that those waiting when it closed were dropped for.
    if (!job->m_internal && (job->m_op == kOpRead || job->m_op == kOpCrc)) {
        const zelvo::BacklogSenderPtr sender = zelvo::currentBacklogSender();
        if (sender && sender->closed()) {
            ZELVO_LOG_LIMITED(spdlog::level::info, "{}: {} of a closed connection not queued",
                              "CQuickFileOpHandle::post", job->m_op == kOpRead ? "a read" : "a check");
            return true;
        }
    }
    JobQueue& queue = jobQueue();
    const std::size_t cost = job->queueCost();
    const uint8_t group = job->groupIdx();
    JobList replaced;
    // Given back once the queue's mutex is.
    struct ReleaseAfter {
        JobList& jobs;
        ~ReleaseAfter() {
            for (const auto& gone : jobs) gone->m_charge.release();
        }
    } releaseAfter{replaced};
    const TcpClientHandle from = job->m_internal || job->m_heldLast ? kNoTcpClient : requesterConnection(job->m_requester);
    // Taken before the queue's mutex, given back (refused, or taken into
    // another) with no lock held.
    CLibevent::QueuedAnswer answer;
    if (job->m_op == kOpRead && from != kNoTcpClient) answer = CLibevent::getInstance().queueAnswer(from);
    JobList heldChecks;
    bool holds = false;
    if (!job->m_heldLast) {
        std::lock_guard<std::mutex> lock(queue.mutex);
        const auto ended = from != kNoTcpClient ? queue.ended.find(from) : queue.ended.end();
        holds = ended != queue.ended.end() && job->m_op == kOpCrc;
        // A write, delete or check of a file, whoever sends it, comes after
        // the checks of that file held back for connections that ended: a
        // held check runs on the bytes its host had written, not on a later
        // host's, and leaves the file's state to the jobs after it.
        if (job->m_op != kOpRead) {
            for (auto& [connection, checks] : queue.ended) {
                if (holds && connection == from) continue;
                const auto held = checks.find(group);
                if (held == checks.end()) continue;
                heldChecks.push_back(std::move(held->second));
                checks.erase(held);
            }
        }
        if (holds) {
            // A check of a connection that ended is held back in the place
            // of its last one: only the last of them is left to tell, once
            // its frames are done. Its waiting ones of that file go.
            QuickFileQueueEdits::dropChecksLocked(queue, from, group, replaced);
            ended->second[group] = job;
        }
    }
    for (const auto& check : heldChecks) {
        check->m_heldLast = true;
        post(check);
    }
    if (holds) return true;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        CQuickFileOpHandle*& lastCheck = queue.lastCheck[group];
        if (job->m_op == kOpCrc && lastCheck && lastCheck->sameRange(*job) && job->m_payload.size() >= 36) {
            // The check waiting computes the same CRC: it answers this one by
            // comparing with the CRC this one expects, as this one would
            // have, last.
            std::copy(job->m_payload.begin() + 32, job->m_payload.begin() + 36, lastCheck->m_payload.begin() + 32);
            lastCheck->addChecker(*job);
            return true;
        }
        // A job that finds its group's queue empty is always taken, so that a
        // bound never stops a host's file for good.
        const bool full = cost > 0 && queue.groupBytes[group] > 0 &&
                          (queue.groupBytes[group] + cost > kMaxQueuedGroupBytes || queue.bytes + cost > kMaxQueuedBytes);
        if (full) {
            ++queue.refused;
            uint64_t leftOut = 0;
            if (!queue.refusalLog.pass(leftOut)) return false;
            spdlog::error("{}: quick-file jobs of group {} wait with {} bytes ({} in all): op {} refused, "
                          "{} refused so far",
                          "CQuickFileOpHandle::post", group, queue.groupBytes[group], queue.bytes, job->m_op,
                          queue.refused);
            return false;
        }
        job->m_charge = zelvo::chargeBacklog(zelvo::EBacklog::QuickFiles, job->workCost());
        queue.jobs.push_back(job);
        // Its answer counts against the connection's long answers while it
        // waits: a burst of reads waits, read but not run, as the answers do.
        if (job->m_op == kOpRead) job->m_answerQueued = std::move(answer);
        if (job->m_op == kOpCrc && job->m_payload.size() >= 36) {
            lastCheck = job.get();
            job->addChecker(*job);
        }
        else if (job->m_op != kOpRead)
            lastCheck = nullptr;
        queue.groupBytes[group] += cost;
        queue.bytes += cost;
        if (queue.running) return true;
        queue.running = true;
    }
    CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
    if (workers && workers->run(job)) return true;
    JobList dropped;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        dropped = takeAllLocked(queue);
        queue.running = false;
    }
    // Nothing waits any more: the hosts held for it go on.
    for (const auto& gone : dropped) gone->m_charge.release();
    ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no worker for the quick-file jobs, {} dropped",
                      "CQuickFileOpHandle::post", dropped.size());
    return false;
}

void CQuickFileOpHandle::dropReadsOf(TcpClientHandle connection) {
    if (connection == kNoTcpClient) return;
    JobQueue& queue = jobQueue();
    JobList dropped;
    std::map<uint8_t, std::shared_ptr<CQuickFileOpHandle>> held;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (const auto ended = queue.ended.find(connection); ended != queue.ended.end()) {
            held = std::move(ended->second);
            queue.ended.erase(ended);
        }
        QuickFileQueueEdits::takeLocked(queue, [connection](CQuickFileOpHandle& job) {
            if (job.m_internal) return false;
            if (job.m_op == kOpCrc && !job.m_checkers.empty()) return !job.keepsCheckersBut(connection);
            return job.m_op == kOpRead && requesterConnection(job.m_requester) == connection;
        }, dropped);
    }
    // Nothing of theirs waits any more.
    for (const auto& job : dropped) job->m_charge.release();
    if (!dropped.empty())
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}: connection {} closed: {} reads and checks of it dropped", "dropReadsOf",
                          connection, dropped.size());
    // The last check of each file a connection that ended sent runs now,
    // after everything it sent before it.
    for (auto& [group, check] : held) {
        check->m_heldLast = true;
        post(check);
    }
}

void CQuickFileOpHandle::connectionEnded(TcpClientHandle connection) {
    if (connection == kNoTcpClient) return;
    JobQueue& queue = jobQueue();
    JobList dropped;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.ended.try_emplace(connection);
        QuickFileQueueEdits::dropChecksLocked(queue, connection, -1, dropped);
    }
    for (const auto& job : dropped) job->m_charge.release();
    if (!dropped.empty())
        ZELVO_LOG_LIMITED(spdlog::level::info,
                          "{}: connection {} ended: {} checks of it dropped, the last of each file's kept",
                          "connectionEnded", connection, dropped.size());
}

void CQuickFileOpHandle::runQueue() {
    JobQueue& queue = jobQueue();
    for (;;) {
        std::shared_ptr<CQuickFileOpHandle> job;
        JobList dropped;
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            // The service stops: what waits is left, as every background job leaves its rest.
            if (isServiceStopping()) dropped = takeAllLocked(queue);
            if (queue.jobs.empty()) {
                queue.running = false;
            } else {
                job = std::move(queue.jobs.front());
                queue.jobs.pop_front();
                if (queue.lastCheck[job->groupIdx()] == job.get()) queue.lastCheck[job->groupIdx()] = nullptr;
                const std::size_t cost = job->queueCost();
                queue.groupBytes[job->groupIdx()] -= cost;
                queue.bytes -= cost;
            }
        }
        // Out of the queue: their hosts may send more.
        for (const auto& gone : dropped) gone->m_charge.release();
        if (!dropped.empty())
            spdlog::info("{}: the service stops, {} quick-file jobs dropped", "runQueue", dropped.size());
        if (!job) return;
        job->m_charge.release();
        try {
            job->run();
        } catch (const std::exception& e) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: quick-file job {} failed: {}", "CQuickFileOpHandle::runQueue",
                              job->m_op, e.what());
        }
        // Its answer started (and counts as under way) or never will.
        job->m_answerQueued.release();
    }
}

uint32_t CQuickFileOpHandle::u32At(size_t offset) const {
    if (offset + 4 > m_payload.size()) return 0;
    return m_payload[offset] | m_payload[offset + 1] << 8 | m_payload[offset + 2] << 16 |
           static_cast<uint32_t>(m_payload[offset + 3]) << 24;
}

void CQuickFileOpHandle::run() {
    const uint8_t group = groupIdx();
    if (!m_internal && !outputGroupExists(group)) return;
    {
        // The save requests below look at the model: they wait until the
        // quick-file lock is given back.
        auto jobs = lockQuickFileJobs();
        switch (m_op) {
            case kOpRead:
                readFile();
                break;
            case kOpCrc:
                crcFile();
                break;
            case kOpWrite:
                writeFile();
                break;
            case kOpDelete:
                if (m_hasDeleteTarget) {
                    const std::shared_ptr<CQuickFile> target = m_deleteTarget.lock();
                    if (target) deleteQuickFile(group, target);
                } else {
                    deleteQuickFile(group);
                }
                break;
            default:
                break;
        }
    }
    if (!m_internal && savesAfter(m_op)) {
        IModelServices& services = modelServices();
        services.requestSaveAllOutputBoards();
        services.requestSaveOutputGroup(group);
    }
}

std::shared_ptr<CQuickFile> CQuickFileOpHandle::fileForRange(const char* op, int64_t& size) const {
    std::shared_ptr<CQuickFile> file = getQuickFile(groupIdx());
    if (!file) return nullptr;
    const uint32_t start = u32At(24), length = u32At(28);
    size = file->measureFileSize();
    if (size < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: size of {} cannot be read", op, file->getPath());
        return nullptr;
    }
    if (uint64_t(start) + length > uint64_t(size)) {
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "{}: error parameter exists, op pos is error, fileSize {}, startAddr {}, opLen {}", op, size,
                          start, length);
        return nullptr;
    }
    return file;
}

void CQuickFileOpHandle::readFile() {
    int64_t size = 0;
    const std::shared_ptr<CQuickFile> file = fileForRange("readFile", size);
    if (!file) return;
    const uint32_t start = u32At(24), length = u32At(28);
    // A file restored from a package may exceed what a host may write; one
    // answer stays within that bound all the same.
    if (length > kQuickFileMaxSize) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: opLen {} beyond the limit of {}", "readFile", length,
                          kQuickFileMaxSize);
        return;
    }
    // The file is read only for an answer that can go.
    if (!fileReadAnswerCanGo(kQuickFileAnswerHead + uint64_t{length}, m_requester, "readFile")) return;
    CQuickFile::SReadView view;
    switch (file->openRange(start, length, view)) {
        case CQuickFile::ERead::Opened:
            break;
        case CQuickFile::ERead::OutOfRange:
            ZELVO_LOG_LIMITED(spdlog::level::err,
                              "{}: error parameter exists, op pos is error, fileSize {}, startAddr {}, opLen {}",
                              "readFile", view.size, start, length);
            return;
        case CQuickFile::ERead::Failed:
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} does not open", "readFile", file->getPath());
            return;
    }
    // Size and CRC are those of the version the answer reads.
    std::vector<uint8_t> head(kQuickFileAnswerHead, 0);
    const CQuickFile::Info info = file->getInfo();
    std::copy(info.begin(), info.begin() + 16, head.begin());
    zelvo::putLe32(head, 28, start);
    zelvo::putLe32(head, 32, view.size);
    zelvo::putLe32(head, 36, view.crc);
    // The data is read as the host takes it, not held here whole.
    sendFileReadAnswer(std::move(head), std::move(view.version), start, length, m_requestSerial, m_requester);
}

void CQuickFileOpHandle::crcFile() {
    int64_t size = 0;
    const std::shared_ptr<CQuickFile> file = fileForRange("crcFile", size);
    if (!file) {
        // A check of bytes the file lacks fails.
        if (const std::shared_ptr<CQuickFile> lacking = getQuickFile(groupIdx())) lacking->setFileState(2);
        return;
    }
    const uint32_t expected = u32At(32);
    const uint32_t computed = file->crcFile(u32At(24), u32At(28), expected);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}, crc={}, calcCrc={}", "crcFile", expected, computed);
}

void CQuickFileOpHandle::writeFile() {
    const uint32_t start = u32At(24), length = u32At(28), total = u32At(32);
    const size_t dataSize = m_payload.size() > kQuickFileRequestHead ? m_payload.size() - kQuickFileRequestHead : 0;
    if (m_payload.size() < kQuickFileRequestHead || uint64_t(start) + length > total || dataSize < length) {
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "{}: error parameter exists, op pos is error, fileSize {}, dataSize {}, startAddr {}, opLen {}",
                          "writeFile", total, dataSize, start, length);
        return;
    }
    if (total > kQuickFileMaxSize) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: fileSize {} beyond the limit of {}", "writeFile", total,
                          kQuickFileMaxSize);
        return;
    }
    const uint8_t group = groupIdx();
    std::shared_ptr<CQuickFile> file = getQuickFile(group);
    // Every package copies the file: a write that would take the copied files
    // past the budget is refused, and so is the rest of that file. These
    // writes have no answer: the file's check (000803) fails instead.
    const bool rest = file && file->isStorageRefused() && start != 0;
    const uint64_t before = file ? file->countedBytes() : 0;
    const uint64_t after = file ? file->countedAfterWrite(start, length, total) : std::max<uint64_t>(total, length);
    const bool admitted = !rest && storagebudget::admit("writeFile", {0, 0, before, after});
    if (rest) storagebudget::refuse("writeFile", fmt::format("group {}: the rest of a quick file refused", group));
    if (!file) {
        CQuickFile::Info info{};
        std::copy(m_payload.begin(), m_payload.begin() + kQuickFileInfoSize, info.begin());
        createQuickFile(getQuickFilePath(group), info);
        file = getQuickFile(group);
    }
    if (!file) return;
    if (!admitted) {
        file->setStorageRefused(true);
        file->setFileState(2);
        return;
    }
    if (start == 0) file->setStorageRefused(false);
    int64_t size = 0;
    switch (file->write(start, m_payload.data() + kQuickFileRequestHead, length, total, size)) {
        case CQuickFile::EWrite::Written:
            break;
        case CQuickFile::EWrite::PastEnd:
            ZELVO_LOG_LIMITED(spdlog::level::err,
                              "{}: startAddr {} lies past the end of the file ({} bytes): write refused, opLen {}",
                              "writeFile", start, size, length);
            break;
        case CQuickFile::EWrite::Failed:
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} could not be written", "writeFile", file->getPath());
            break;
    }
}

void CQuickFileWork::process(const std::shared_ptr<CBaseEvent>& event) {
    auto handle = std::dynamic_pointer_cast<CQuickFileOpHandle>(event);
    if (!handle) return;
    if (handle->isQueued()) {
        CQuickFileOpHandle::runQueue();
    } else {
        handle->run();
    }
}

bool CQuickFileWork::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_QuickFileOp;
}
