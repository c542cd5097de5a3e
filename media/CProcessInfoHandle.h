#pragma once
// Long device operations (start-up, factory reset, EDID change, imports and
// exports) run as background jobs of event type 8. The poster stores the job
// as a callback together with the job's parameters; the worker runs it on a
// pool thread. Not shared between threads before it is posted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ApplicationParts.h"
#include "core/CBaseEvent.h"
#include "core/CWorker.h"
#include "core/FrameWrapper.h"
#include "device/JobTurn.h"
#include "device/RequesterLink.h"

class CDeviceSimulatorHelper;

struct tagSProcessParam {
    uint16_t requestSerial = 0;  // bytes 12-13 of the host request; 0 for the start-up job
    tagSRequesterLink requester;
    tagSFileProgressTicket progress;  // the job's file-progress record, when it writes one
    uint32_t backupType = 0;
    uint32_t backupId = 0;
    uint8_t networkReset = 0;
    uint8_t bSaveLayout = 0;
    uint8_t bSaveUserInfo = 0;
    // A backup import's dual-device backup switch (bit 0 of the notice's
    // second byte): it applies only with the package the import loads.
    uint8_t dualDeviceBackup = 0;
};

class CProcessInfoHandle : public CBaseEvent {
public:
    CProcessInfoHandle();

    // Stores the job and copies its parameters.
    void setCallback(std::function<void()> callback, const tagSProcessParam& param);

    // Posts a new job that runs `work` for the host request `request`,
    // holding busy id `busyKind`: the caller claimed it, in the order the
    // commands come, and the job gives it back. When no pool thread takes
    // the job, the claim is given back here and "<who>: no worker for the
    // <what> job" logged; false then. Call with the model lock held.
    static bool postHoldingBusy(void (CProcessInfoHandle::*work)(), const tagSProcessParam& param,
                                FrameWrapperPtr request, int32_t busyKind, const std::string& who, const char* what);

    // Runs the job on the calling (pool) thread.
    void run();

    // The start-up job, posted once by the main loop: reports the start-up
    // progress (block 0x80) while the power-on job runs, up to 10000 once the
    // device is ready, then removes the dynamic-partition marker files of the
    // system partitions and reports a U disk mounted before the start. Busy
    // id 1 is set meanwhile. Ends early when the service stops.
    void devicesStartingInfo();

    // The factory-reset job: progress 0 to 10000 in block 0x8a (all boards at
    // 8000), the web data reset the keep flags choose, storage refresh, media
    // caches emptied, a save of all parameters and, with networkReset, the
    // default bridge. Busy id 6 must be held by the poster; the job clears it.
    void resertFactorySettingInfo();

    // The EDID job of an input: twelve progress reports in block 0x8a one
    // second apart, then block 0x04 and a save of the board of the latest
    // EDID target, and the layer capacities checked again. Busy id
    // kSetEdidBusy must be held by the poster, which claims it in the order
    // the commands come (a later command's job could otherwise reach a pool
    // thread first); the job clears it. Ends early when the service stops.
    static constexpr int32_t kSetEdidBusy = 12;
    void setEdidInfo();

    // The file import jobs of the host's notices: a firmware file from the
    // web upgrade folder, a front-panel logo and a parameter backup package.
    // Each runs holding its turn (holdTurn) and reports in its host's own
    // file-progress record.
    void importUpgradeFile();
    void importLogoFileInfo();
    void importBackupFile();
    // The turn of the job's kind (device/JobTurn.h), held until the job ends.
    void holdTurn(JobTurn::Claim claim) { m_turn = std::move(claim); }
    // An import that never ran (the service stopped while it waited, or no
    // worker took it) ends failed in its host's record.
    void endUnrun();
    // The device's one import or export is claimed outside the turn (its
    // busy flag set with no job of the turn holding it): nothing in line
    // gets it until the flag clears.
    static bool isImportExportHeldOutsideTheTurn();
    // The export of a backup runs on the backup thread when its turn comes,
    // one at a time; its hosts' records read running from their commands on
    // (startExportProgress, with the ticket the command reserved and gave the
    // request: call it with the model lock held, once the request is
    // queued). beginExport takes the turn of an
    // export (the device's one import or export) into `claim`: it waits in
    // line behind the import running and those waiting before it (at most
    // one of a kind per host), so a host repeating imports never keeps
    // another host's export out. When the flag is claimed outside the turn,
    // or `giveUp` says so while it waits, it logs "The device is undergoing
    // import or export operations", ends each host's record failed and says
    // false. Once the
    // backup thread made the package, importExportBackup hands it to the
    // export folder and writes each host's result; the caller gives the
    // claim back. endExports ends the records of exports that never ran
    // (their hosts left) failed. Call these three without the model lock.
    static void startExportProgress(CDeviceSimulatorHelper& helper, const tagSFileProgressTicket& reserved);
    static bool beginExport(const std::vector<tagSFileProgressTicket>& hosts, JobTurn::Claim& claim,
                            const std::function<bool()>& giveUp);
    static void importExportBackup(const tagSProcessParam& param, const std::vector<tagSFileProgressTicket>& hosts);
    static void endExports(const std::vector<tagSFileProgressTicket>& hosts);
    // An export refused before it ran ends failed in its own host's record
    // or a free place (CBasicData::endRefusedFileProgress); it never held
    // the turn, and nobody else's record changes. Call with the model lock
    // held.
    static void endRefusedExport(CDeviceSimulatorHelper& helper, const tagSRequesterLink& host);

    // The request the job's uploads answer (kept for its link).
    void setRequestFrame(FrameWrapperPtr request) { m_request = std::move(request); }

    const tagSProcessParam& getProcessParam() const { return m_processParam; }

    // The progress of a backup or firmware import in block 0x78, paced by
    // `count` steps, while the copy and then the load run; ends as soon as
    // the job has its result.
    void importProgressThread(int count);

private:
    // False when the service stopped during the pause, or since the job was made.
    bool pause(std::chrono::milliseconds time) const;
    void setCopyDone();
    void setFinished();
    // Waits up to `time`; true when the job has finished meanwhile.
    bool waitFinished(std::chrono::milliseconds time);
    void uploadFileProgress();
    void setTransfer(uint8_t result, uint16_t progress) const;
    void setProcessing(uint8_t result, uint16_t progress) const;

    // A job belongs to the run of the service that made it.
    const uint64_t m_stopsSeen = serviceStopRequests();
    std::function<void()> m_callback;
    tagSProcessParam m_processParam;
    FrameWrapperPtr m_request;
    JobTurn::Claim m_turn;
    std::atomic<uint8_t> m_copyDone{0};
    std::atomic<uint8_t> m_finished{0};
    std::mutex m_progressMutex;
    std::condition_variable m_progressCond;
};

// Removes a dynamic-partition marker file of a read-only system partition:
// only after a read-write remount that succeeded, and followed on every path
// by the read-only remount and "sync". `remove` replaces the removal (tests);
// true when the file went.
bool removeDynamicPartitionMarker(const std::string& path, const std::string& mountPoint, const char* partition,
                                  const std::function<bool(const std::string&)>& remove = {});

class CProcessInfoWork : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
