#pragma once
// The backup thread: runs the backup, restore, export and import jobs of the
// parameter files one after the other, away from the threads that handle
// commands. With no job queued it blocks. Owned by the thread manager.
// It also keeps what other parts read without going through the thread: the
// time of the next automatic backup (computed from the data-backup schedule of
// the basic parameters), the skip-image-library flag of package loads and the
// flag that an export file is ready.
// With nothing queued it sleeps until a request, a new schedule or the next
// automatic backup, a minute at most (a clock set by the host is noticed).
// Thread-safe: jobs may be queued and the fields used from any thread; the
// schedule computations read the model, so their callers hold the model mutex.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "core/Backlog.h"
#include "core/CBaseThread.h"
#include "device/RequesterLink.h"

// Kinds of backup request.
enum EParamBackUpType : int32_t {
    EParamBackUpType_None = 0,
    EParamBackUpType_Manual = 1,
    EParamBackUpType_Delete = 2,
    EParamBackUpType_Restore = 3,
    EParamBackUpType_Auto = 4,
    EParamBackUpType_Rename = 5,
    EParamBackUpType_Export = 6,
};

// File type byte of a backup file key.
enum EBackUpFileType : uint8_t {
    EBackUpFileType_Auto = 0,
    EBackUpFileType_Manual = 1,
};

// A backup file: its type in the low 32 bits (only the low byte counts) and
// its idx in the high 32 bits.
inline uint64_t makeBackUpFileKey(uint32_t fileType, uint32_t fileId) { return uint64_t(fileId) << 32 | fileType; }
inline uint8_t getBackUpFileType(uint64_t key) { return static_cast<uint8_t>(key & 0xFF); }
inline uint32_t getBackUpFileId(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

// The data-backup schedule as the basic parameters hold it.
struct SAutoBackUpSchedule {
    uint8_t power = 0;
    uint8_t frequency = 0;   // days; 0 means no schedule
    uint32_t timeOfDay = 0;  // hour | minute << 8 | second << 16
    uint64_t startTime = 0;  // seconds since the epoch
};

// The one pending host request: its kind, file key and name.
struct SBackUpRequest {
    EParamBackUpType kind = EParamBackUpType_None;
    uint64_t fileKey = 0;
    std::string name;
};

// What became of a host request given to the backup thread.
enum class EBackUpRequestResult {
    Queued,
    QueueFull,     // kMaxQueuedRequests wait already
    LimitReached,  // a manual backup beyond the room the caller gave
    Stopped,       // the thread is stopping: nothing more runs
};

// Where the backup work reports to: the request's bytes 12-13 and link.
struct SBackUpReplyInfo {
    uint16_t hostSerial = 0;
    tagSRequesterLink requester;
    tagSFileProgressTicket progress;  // an export's file-progress record
};

// What an export does on the backup thread around the package it makes,
// each step given the file-progress tickets of the hosts the pass answers
// (those of the exports of the same file that joined it too). `begin` runs
// when its turn comes: false when it may not run now (it then reported
// why), and nothing is made. `deliver` runs after the package was made, or
// its making failed, once `begin` said true; it hands the package over and
// gives back what `begin` took. `dropped` runs instead of both when every
// host of the pass left before its turn. Any may be empty.
struct SExportSteps {
    using Hosts = std::vector<tagSFileProgressTicket>;
    std::function<bool(const Hosts&)> begin;
    std::function<void(const Hosts&)> deliver;
    std::function<void(const Hosts&)> dropped;
};

class CParamBackUp : public CBaseThread {
public:
    using Job = std::function<void()>;
    // Seconds since the epoch.
    using Clock = std::function<int64_t()>;

    // Next-backup time when no automatic backup is scheduled (frequency 0):
    // never due.
    static constexpr int64_t kNoAutoBackUp = std::numeric_limits<int64_t>::max();
    // Passes of waitBackupFileFinish, one a second.
    static constexpr int kBackupWaitPasses = 301;

    CParamBackUp();
    ~CParamBackUp() override;

    // Wakes the thread, then ends its loop and joins it. Queued jobs that have
    // not started are dropped; the busy flag of restores the dropped ones set
    // is cleared.
    void stop();

    // Queues one file job; `name` is what the logs call it. Host requests
    // are queued the same way, each with the reply information of its own
    // command; beyond kMaxQueuedRequests waiting, a new one is refused.
    void queueJob(std::string name, Job job);
    static constexpr size_t kMaxQueuedRequests = 8;
    // Of those, the most one sender's requests may take (a TCP host's
    // address, a UDP host): one host flooding cheap requests leaves the rest
    // to the others. As many as the manual backups a device stores.
    static constexpr size_t kMaxQueuedRequestsPerSender = 5;
    // True while a job runs or waits (tests and status).
    bool isBusy() const;
    // True while a restore waits for its turn. From its command on, a
    // restore keeps the busy flag of restores set until the last one queued
    // has run: hosts read the flag to know the settings will not change
    // under them.
    bool isRestoreWaiting() const;

    // Tests replace the wall clock.
    void setClock(Clock clock);

    // The next automatic backup from the schedule's start date (after a load
    // of the basic parameters); a start in the future leaves the time as it
    // was.
    void calcNextAutoBackUpTimeFromStart();
    // The next automatic backup from now (a new schedule, or a backup done).
    void calcNextAutoBackUpTime();
    int64_t getNextAutoBackUpTime() const;

    // Pure forms of the two computations, on the local calendar. `current` is
    // what the first returns when the start lies after now.
    static int64_t nextAutoBackUpTimeFromStart(const SAutoBackUpSchedule& schedule, int64_t now, int64_t current);
    static int64_t nextAutoBackUpTime(const SAutoBackUpSchedule& schedule, int64_t now);

    // While not 0, a package load leaves the image library alone.
    void setSkipImageLibLoad(int32_t value) { m_skipImageLibLoad = value; }
    int32_t getSkipImageLibLoad() const { return m_skipImageLibLoad; }

    // Set when an export file is ready.
    void setBackupComplete(bool complete);
    bool isBackupComplete() const { return m_backupComplete; }
    // Waits up to 301 s for the export file; true once it is ready. Ends at
    // once when the thread or the service stops (the export then never runs).
    bool waitBackupFileFinish();

    // Host requests: each replaces the one pending request (and the reply
    // information set before it).
    void setReplyInfo(uint16_t hostSerial, const tagSRequesterLink& requester,
                      const tagSFileProgressTicket& progress = {});
    // A manual backup is queued only while the manual backups queued or
    // running stay below `room` (the stored backups the limit still allows),
    // so a burst of requests cannot pass the limit.
    EBackUpRequestResult setManualBackUpRequest(const std::string& name, size_t room);
    EBackUpRequestResult setDeleteRequest(uint64_t fileKey);
    // Kind 3 restores the file, kind 6 exports it. An export job ends by
    // setting the export flag, also when it fails. Both are charged to
    // their sender by the bytes they read (zelvo::EBacklog::Backups) until
    // they end.
    EBackUpRequestResult setBackUpFileRequest(EParamBackUpType kind, uint64_t fileKey);
    // An export with its own steps. An export of the
    // same file waiting, with no other request queued since, takes this one
    // in: one pass, each requester answered. An export all of whose
    // requesters' connections closed is dropped before it begins.
    EBackUpRequestResult setExportRequest(uint64_t fileKey, SExportSteps steps);
    EBackUpRequestResult setRenameRequest(uint64_t fileKey, const std::string& name);
    // The request stored last and the reply information set last.
    SBackUpRequest getLastRequest() const;
    SBackUpReplyInfo getReplyInfo() const;

private:
    static void threadBody(void* self);
    // Every backup thread looks at the service's stop mark again.
    static void wakeAtStopMark();
    void runNextJob();
    SAutoBackUpSchedule readSchedule() const;
    int64_t now() const;
    int64_t nowLocked() const;
    // How long the thread may sleep before it looks at the schedule again,
    // and whether an automatic backup is due now.
    bool autoBackUpDue(std::chrono::seconds& sleep);
    void runAutoBackUp();

    mutable std::mutex m_mutex;  // guards the jobs, the next time and the clock
    std::condition_variable m_cond;
    std::deque<std::pair<std::string, Job>> m_jobs;
    bool m_jobRunning = false;
    bool m_scheduleChanged = false;
    bool m_scheduleSeen = false;  // a schedule was loaded or set
    static constexpr std::chrono::seconds kLongestSleep{60};
    int64_t m_nextAutoBackUpTime = 0;
    Clock m_clock;
    std::atomic<int32_t> m_skipImageLibLoad{1};
    std::atomic<bool> m_backupComplete{false};
    // Guarded by m_mutex.
    SBackUpRequest m_lastRequest;
    SBackUpReplyInfo m_replyInfo;
    size_t m_pendingManual = 0;  // manual backups queued or running
    size_t m_restoresWaiting = 0;  // restores queued, not yet begun
    // Host requests waiting, per sender's lane (zelvo::BacklogSender::lane());
    // each waiting job keeps its sender, so a lane counted stays its own.
    std::map<const void*, size_t> m_waitingOf;
    // Who a queued request answers; an export taken in adds its own.
    struct SRequester {
        SBackUpReplyInfo reply;
        zelvo::BacklogSenderPtr sender;
        const void* lane = nullptr;
        zelvo::BacklogCharge charge;
    };
    using Requesters = std::vector<SRequester>;
    // The exports waiting that a new export of the same file joins, by file
    // key; emptied by any other request queued (it may change the files).
    std::map<uint64_t, std::shared_ptr<Requesters>> m_joinableExports;
    EBackUpRequestResult storeRequest(SBackUpRequest request, size_t manualRoom = SIZE_MAX,
                                      SExportSteps steps = {});
    // The bytes an export or restore of `fileKey` reads: its package and
    // library archive.
    static size_t packageBytes(uint64_t fileKey);
    std::mutex m_completeMutex;
    std::condition_variable m_completeCond;
};
