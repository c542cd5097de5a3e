#pragma once
// Base of every upgrader: a background event (type 2 unless the upgrader
// says otherwise) whose creator is the upgrade manager. The worker pool runs
// it through CUpgradeWorker, which calls upgrade() on a pool thread.
//
// It holds the chips it writes, the package block it writes them from (a
// shared pointer holding the package file open: a package unpacked or staged
// again meanwhile neither frees it nor changes its bytes), the
// progress in 1/100 percent with the result, the flash work model that turns
// erase, page writes and the check into progress, and the host the reports
// go to. Percent and result are guarded by the upgrader's own mutex.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ApplicationParts.h"
#include "core/CBaseEvent.h"
#include "device/IUpgradeFileManager.h"
#include "device/RequesterLink.h"
#include "upgrade/CFwFileUnpack.h"

class CFwUpgradeBase : public CBaseEvent {
public:
    static constexpr uint8_t kStatusRunning = 255;
    static constexpr uint16_t kPercentDone = 10000;

    CFwUpgradeBase(std::vector<tagSUpgradeChip> chips, std::shared_ptr<const tagSFwChipBlock> block,
                   uint16_t hostSerial, const tagSRequesterLink& requester, CEventCreator* creator,
                   int32_t eventType = 2);
    ~CFwUpgradeBase() override = default;

    // Runs the whole upgrade on the calling (pool) thread.
    virtual void upgrade() = 0;
    virtual bool isFrontPanelFlashing() { return false; }
    virtual bool isPowerBoardFlashing() { return false; }
    // Progress in 1/100 percent (low 16 bits kept) and the result code.
    virtual bool setPercent(uint32_t percent);
    virtual bool setResult(uint32_t result);
    // The status code the hosts see: 255 running, 0 success, 1 to 3 failure.
    virtual uint8_t tranUpgradeResult(uint8_t percent, uint8_t result);
    virtual void sendCurrentStatus();
    // The flash work model for an image of `length` bytes.
    virtual void initFlashParam(uint32_t length);
    // Locks (true) or unlocks the inputs and outputs the upgrade keeps quiet.
    virtual void lockIO(bool lock) = 0;

    // Reports one chip's progress and result to the file manager and the hosts.
    void sendStatus(const tagSUpgradeChip& chip, uint32_t percent, uint32_t result);
    // Adds work units done; returns the progress in 1/100 percent.
    uint32_t addProgress(int32_t units);
    // How long one installation step may run.
    static constexpr int kStepLimitSeconds = 300;
    // Runs one installation step through the runner: an argument list (no
    // shell), at normal scheduling, killed with its children after
    // `limitSeconds`. Returns the exit status (platform::kTimedOut past the
    // limit, -1 when it did not run).
    static int runStep(const std::vector<std::string>& argv, int limitSeconds = kStepLimitSeconds);
    // A step whose status counts: a failed final step sets result 2, another
    // 3, with its exit status logged; a final step that succeeds sets 0.
    // `exitStatus` (optional) receives the status.
    bool runShellCommand(const std::vector<std::string>& argv, bool finalStep, int* exitStatus = nullptr,
                         int limitSeconds = kStepLimitSeconds);
    // Thread body for upgraders whose long step gives no progress of its own.
    void simulateProgress();
    // Runs `step` with simulateProgress on a thread beside it; returns once
    // both ended, so the caller's final report comes last.
    void runWithSimulatedProgress(const std::function<void()>& step);
    // The one final report of an application upgrader: the result, "sync",
    // percent 10000.
    void finishWithResult(uint8_t result);
    // Copies this upgrader's chip image out of the package its block was
    // parsed from into `target` (emptied) through a small buffer; false when
    // the target does not open or the package ends early.
    bool copyImageTo(const std::string& target) const;

    uint16_t getPercent() const;
    uint8_t getResult() const;
    const std::vector<tagSUpgradeChip>& getChips() const { return m_chips; }
    uint32_t getSectorCount() const { return m_sectorCount; }
    uint32_t getPageCount() const { return m_pageCount; }
    uint32_t getPageWeight() const { return m_pageWeight; }
    int32_t getTotalWork() const { return m_totalWork; }

    // The service stopped since the upgrader was made: its waits and loops
    // end (the chip is left as the last step left it), logged once.
    bool stopAsked() const;

protected:
    const uint64_t m_stopsSeen = serviceStopRequests();
    mutable std::atomic<bool> m_stopLogged{false};
    std::vector<tagSUpgradeChip> m_chips;
    std::shared_ptr<const tagSFwChipBlock> m_block;
    int32_t m_workDone = 0;
    int32_t m_totalWork = 0;
    uint32_t m_sectorCount = 0;
    uint32_t m_pageCount = 0;
    uint32_t m_pageWeight = 0;
    mutable std::mutex m_statusMutex;
    uint8_t m_result = 0;
    uint16_t m_percent = 0;
    uint16_t m_hostSerial = 0;
    tagSRequesterLink m_requester;
};
