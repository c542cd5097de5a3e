#pragma once
// The one owner of every firmware upgrade. A request checks each selected
// chip against the unpacked package, makes one upgrader per chip or per
// slot, files them in groups (group 0 first: main-board programs, front
// panel, power board; then the class-2 chips of input and output boards by
// their FPGA chip index) and posts one group at a time to the worker pool.
// When the last upgrader finished it reports the end to the hosts and
// switches monitoring on again.
//
// Thread-safe: one mutex guards the pending groups and the running list;
// `busy` is atomic, claimed with a test-and-set by every request and read
// without the lock by the output threads' restriction query while idle.
// The scheduler thread is owned by the manager and joined at destruction.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CEventCreator.h"
#include "device/IUpgradeFileManager.h"
#include "device/JobTurn.h"
#include "device/RequesterLink.h"
#include "upgrade/CFwFileUnpack.h"

class CBaseEvent;
class CFwUpgradeBase;

// The upgrader classes of the factory.
enum class EUpgraderKind : uint8_t {
    None,
    FlashBoard,      // CFlashBoardFwUpgrade
    RKMain,          // CRKMainFwUpgrade
    WEB,             // CWEBUpgrade
    RKPreviewBoard,  // CRKPreviewBoardUpgrade
    RKImageLib,      // CRKImageLibUpgrade
};

class CUpgradeManager : public CEventCreator {
public:
    static constexpr uint8_t kNoUpgrade = 255;

    using UpgraderMaker = std::function<std::shared_ptr<CFwUpgradeBase>(
        const std::vector<tagSUpgradeChip>& chips, std::shared_ptr<const tagSFwChipBlock> block,
        uint16_t hostSerial, const tagSRequesterLink& requester, CUpgradeManager* creator)>;

    CUpgradeManager();
    // At start, before anything reads the staged files: installs a stop cut
    // short (main program, web package) are completed (logged).
    static void completeInterruptedInstalls();
    ~CUpgradeManager() override;

    void setUpgradeType(uint32_t type);
    uint8_t getUpgradeType() const;
    void setUploadTarget(uint16_t hostSerial, const tagSRequesterLink& requester);
    uint16_t getUploadSerial() const;

    // The turn of a chip selection (device/JobTurn.h: the staged files),
    // held from its acceptance until the run it starts ends.
    void holdTurn(JobTurn::Claim claim);
    // Dispatches on the stored type: 0 the firmware package, 1 font, 2 logo.
    void upgrade(const std::string& path, const std::vector<tagSUpgradeChip>& selection,
                 const std::shared_ptr<tagSRequesterLink>& requester);
    // The host's single-file upgrades, by the stored type (1 font, 2 logo).
    void upgradeByType(const std::string& path, uint8_t kind = 0,
                       const std::shared_ptr<tagSRequesterLink>& requester = nullptr);
    void canBeUpgradedChipInfo(const std::string& path, const std::vector<tagSUpgradeChip>& selection);
    // The block of `blocks` that upgrades `chip` in its slot (its board type,
    // chip class and a linked index, the slot upgradeable); none when the
    // package holds no such chip.
    static std::shared_ptr<const tagSFwChipBlock> blockFor(
        const std::vector<std::shared_ptr<const tagSFwChipBlock>>& blocks, const tagSUpgradeChip& chip);
    // A host's front-panel upgrade (the logo, else the font) of `path`, its
    // reports to `hostSerial` on `requester`'s link. Claimed before the type
    // and the report target are stored, so a request refused while another
    // upgrade runs leaves that run's alone. False (logged) when refused.
    bool startFrontPanelFor(bool logo, const std::string& path, uint16_t hostSerial,
                            const tagSRequesterLink& requester);
    void upgradeFont(const std::string& path, const std::shared_ptr<tagSRequesterLink>& requester);
    void upgradeLogo(const std::string& path, const std::shared_ptr<tagSRequesterLink>& requester);

    // Makes the upgrader of `block` for `chips` and files it under its group
    // key; empty when the block has no upgrader.
    std::shared_ptr<CFwUpgradeBase> createFwUpgrader(const std::vector<tagSUpgradeChip>& chips,
                                                     const std::shared_ptr<const tagSFwChipBlock>& block,
                                                     const tagSRequesterLink& requester);
    // The upgrader class of a block (board type, chip class, chip index).
    static EUpgraderKind upgraderKindFor(uint8_t boardType, uint8_t chipClass, uint8_t chipIdx);
    // Each upgrader class registers how it is made.
    static void registerUpgraderMaker(EUpgraderKind kind, UpgraderMaker maker);
    // The group an upgrader runs in, from its first chip.
    static uint8_t getUpgradeGroupKey(const tagSUpgradeChip& chip);

    // Posts the lowest pending group when nothing runs.
    void postUpgrade();
    bool isUpgrading() const { return m_busy.load(); }
    // True while a running upgrader writes the front panel or the power board.
    bool isOutputRestricted() const;
    void onEventFinished(const std::shared_ptr<CBaseEvent>& event) override;
    void onUpgradeDone();

    // Files an upgrader under a group key; it runs when its group is posted.
    void fileUpgrader(const std::shared_ptr<CFwUpgradeBase>& upgrader, uint8_t key);
    // Posts the pending groups one after another from the scheduler thread.
    void startScheduler();

private:
    void startFrontPanelUpgrade(const std::string& path, const std::shared_ptr<tagSRequesterLink>& requester, bool logo);
    // The claimed front-panel upgrade: made, filed and posted.
    void runFrontPanelUpgrade(const std::string& path, const tagSRequesterLink& link, bool logo);
    void postPendingLoop();
    void switchMonitoring(bool on) const;
    // The run is over: busy kind 2 and the busy state cleared, the turn given back.
    void endRun();
    void uploadBlocks(const std::vector<uint16_t>& codes) const;
    tagSRequesterLink uploadRequester() const;
    void reportChipsFailed(const std::vector<tagSUpgradeChip>& chips) const;
    // Switches preset polling off in every output group for the upgrade.
    void stopPresetPolling(uint16_t serial, const tagSRequesterLink& requester);

    mutable std::mutex m_listMutex;
    std::atomic<bool> m_busy{false};
    std::map<uint8_t, std::list<std::shared_ptr<CFwUpgradeBase>>> m_pending;
    std::list<std::shared_ptr<CFwUpgradeBase>> m_running;
    std::vector<tagSUpgradeChip> m_selection;
    uint32_t m_upgradeType = kNoUpgrade;
    uint16_t m_uploadSerial = 0;
    tagSRequesterLink m_uploadRequester;
    JobTurn::Claim m_turn;
    bool m_runEnding = false;  // the last upgrader of a run ended; endRun not yet whole (m_listMutex)

    // The scheduler: posts the next group once the running one finished.
    std::condition_variable m_schedulerWake;
    bool m_stopping = false;
    std::thread m_scheduler;
};
