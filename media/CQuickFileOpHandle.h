#pragma once
// An operation on the quick (complex-layout) file of an output group (event
// type 13): 1 read a range and answer it, 2 check a range's CRC, 5 write a
// range, 6 delete the file; 3 and 8 only save. Posted to the worker manager by
// the host's quick-file commands and, as an internal job, by the removal of
// an output group; its worker runs it on a pool thread. Jobs run one at a
// time under the quick-file lock (media/CQuickFile.h), and those posted with
// post() in the order posted: the pieces of a file a host writes land in the
// order it sent them. A host's job waiting in that queue carries its charge
// against the quick-file backlog (core/Backlog.h), by the work it will do (a
// read or a check by the bytes it reads): a host that sends faster than the
// disk takes waits, as for the FPGA links. A check of a range a check waiting
// in the queue already reads, with no write or delete of that file between,
// is answered by that one. The queue is also bounded
// in bytes, per group and in all; a job past that bound all the same is
// refused (logged), never queued out of order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Backlog.h"
#include "core/CBaseEvent.h"
#include "core/CLibevent.h"
#include "core/CWorker.h"
#include "core/STcpClientContext.h"
#include "media/CQuickFile.h"
#include "device/RequesterLink.h"

// Request payload (little-endian): the 24-byte info record (byte 1 the group
// index), then start address, range length, and the expected CRC (check) or
// the declared total size (write), then the data of a write.
inline constexpr size_t kQuickFileInfoSize = 24;
inline constexpr size_t kQuickFileRequestHead = 36;
// Read answer: info bytes 0-15, 12 zero bytes, start, file size, CRC, data.
inline constexpr size_t kQuickFileAnswerHead = 40;

class CQuickFileOpHandle : public CBaseEvent {
public:
    CQuickFileOpHandle(uint8_t op, std::vector<uint8_t> payload, bool internal = false, uint16_t requestSerial = 0,
                       tagSRequesterLink requester = {});

    // Bounds of the host's jobs waiting to run (request bytes and a job's
    // own share), per output group and in all. The service's own (internal)
    // jobs are always taken. The hosts wait far below them (the backlog's
    // marks for quick files).
    static constexpr std::size_t kMaxQueuedGroupBytes = 2 * 1024 * 1024;
    static constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

    // Queues the job behind the quick-file jobs posted before it and makes
    // sure one pool job runs the queue. False, logged, without a worker pool
    // or when a host's job would pass the queue's bounds.
    static bool post(const std::shared_ptr<CQuickFileOpHandle>& job);
    // Bytes of the host's jobs waiting to run: of one group, and in all.
    static std::size_t queuedBytes(uint8_t groupIdx);
    static std::size_t queuedBytes();
    // Runs the posted jobs in order until none is left, or drops them all
    // once the service stops (a pool job).
    static void runQueue();
    // The connection closed: its reads and checks waiting to run go (their
    // answers could not go anywhere; a check another host's check of the
    // same range joined stays, as that host's). Its writes still run, and so
    // does the last check held back since it ended.
    static void dropReadsOf(TcpClientHandle connection);
    // The connection's peer stopped sending (it closed, or half-closed to
    // read the answers of what it sent): of its checks, waiting or posted by
    // its frames still to run, only the last of each group runs, held back
    // until its frames are done (dropReadsOf) or it writes or deletes that
    // file. A check answers nothing of its own, so a host that reads on
    // hears nothing less; the last one leaves the file's state and its save
    // as every check would have. Its reads and writes run as before.
    static void connectionEnded(TcpClientHandle connection);
    bool isQueued() const { return m_queued; }

    // The job, on the calling (pool) thread.
    void run();
    // An internal delete removes only this file: one registered after the job
    // was posted (a package load) stays.
    void setDeleteTarget(const std::shared_ptr<CQuickFile>& file) {
        m_deleteTarget = file;
        m_hasDeleteTarget = true;
    }

    void readFile();
    void crcFile();
    void writeFile();

    uint8_t m_op;                    // 1 read, 2 CRC check, 5 write, 6 delete, ...
    std::vector<uint8_t> m_payload;  // the request payload; byte 1 is the output-group index
    bool m_internal;                 // from the deletion of an output group
    uint16_t m_requestSerial;
    tagSRequesterLink m_requester;

private:
    friend struct QuickFileQueueEdits;  // the queue's edits (the .cpp)
    // What the job counts against the queue's bounds (internal jobs: 0).
    std::size_t queueCost() const;
    // What the job charges its host's backlog: its request and the bytes it
    // will read (internal jobs: 0).
    std::size_t workCost() const;
    bool sameRange(const CQuickFileOpHandle& other) const;
    // A waiting check answers `check` too (the queue's mutex held).
    void addChecker(const CQuickFileOpHandle& check);
    // Takes the checks of `connection` off a waiting check: whether any
    // host's is left (then it answers the last of them).
    bool keepsCheckersBut(TcpClientHandle connection);
    uint8_t groupIdx() const { return m_payload.size() > 1 ? m_payload[1] : 0; }
    uint32_t u32At(size_t offset) const;
    // The group's file when the request's range lies within it (its size
    // into `size`); none, with the op's error line, otherwise.
    std::shared_ptr<CQuickFile> fileForRange(const char* op, int64_t& size) const;
    std::weak_ptr<CQuickFile> m_deleteTarget;
    bool m_hasDeleteTarget = false;
    bool m_queued = false;  // posted with post(): its pool job runs the queue
    bool m_heldLast = false;  // the last check of a connection that ended, queued at last
    // A waiting check: the hosts whose checks of its range it answers, each
    // connection once with the CRC it expects last, the last one's compared
    // (UDP hosts are one: they never close). Guarded by the queue's mutex.
    struct SChecker {
        TcpClientHandle connection;
        std::array<uint8_t, 4> expected;
    };
    std::vector<SChecker> m_checkers;
    zelvo::BacklogCharge m_charge;  // a host's job, while it waits in the queue
    // A host's read over TCP, until it ran: its answer counts against its
    // connection's long answers from the time it is queued.
    CLibevent::QueuedAnswer m_answerQueued;
};

class CQuickFileWork : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
