/*
 * Runs firmware, font and logo upgrades from request to final report, one run at a time. A request
 * claims m_busy, turns its selection into upgraders and files them in m_pending by group key;
 * postUpgrade moves one group at a time to m_running and hands it to the workers, and
 * onEventFinished takes each finished upgrader out again. When both lists are empty the run ends
 * through endRun, which gives back the work flag, m_busy and the held turn in that order.
 * m_listMutex guards the lists, the upload target and the turn, and is released before workers,
 * monitoring or the model are called.
 */
#include "upgrade/CUpgradeManager.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <set>

#include "core/ApplicationParts.h"
#include "core/CBaseEvent.h"
#include "core/CWorkerManager.h"
#include "core/LogRateLimit.h"
#include "core/MemoryRelease.h"
#include "core/ModelLock.h"
#include "device/DataBlockCodes.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CSubBoardSimulator.h"
#include "monitor/IMonitorManager.h"
#include "core/CThreadManager.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/COutputGroup.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "upgrade/CFlashBoardFwUpgrade.h"
#include "upgrade/CFrontPanelFlashUpgrade.h"
#include "upgrade/CFwUpgradeBase.h"
#include "upgrade/CRKMainFwUpgrade.h"
#include "upgrade/CRKPreviewBoardUpgrade.h"
#include "upgrade/CWEBUpgrade.h"
#include "upgrade/CUpgradeFileManager.h"

namespace {

// Guards the maker map below. The map is a function-local static, so it is built on first use and
// a maker can be registered however early the call comes.
std::mutex g_makerMutex;
std::map<EUpgraderKind, CUpgradeManager::UpgraderMaker>& upgraderMakers() {
    static std::map<EUpgraderKind, CUpgradeManager::UpgraderMaker> makers;
    return makers;
}

// Compared with an upgrader's getType() in isOutputRestricted; an upgrader of this type does not
// restrict the output.
constexpr int32_t kSystemImageEvent = 7;
// Goes into the bits from 16 up of a chip's progress value, above the percentage; see
// reportChipsFailed.
constexpr uint8_t kFailedCode = 3;
constexpr uint16_t kBlockPollingInfo = 0x5A;  // the polling state of a group's scene groups

// Stores a factory for one upgrader class. The class must offer a constructor taking these five
// arguments in this order, or the instantiation does not compile.
template <typename Upgrader>
void registerUpgraderClass(EUpgraderKind kind) {
    CUpgradeManager::registerUpgraderMaker(
        kind, [](const std::vector<tagSUpgradeChip>& chips, std::shared_ptr<const tagSFwChipBlock> block,
                 uint16_t hostSerial, const tagSRequesterLink& requester, CUpgradeManager* creator) {
            return std::make_shared<Upgrader>(chips, std::move(block), hostSerial, requester, creator);
        });
}

// Runs once per process, from the first manager's constructor. Registration overwrites, so a maker
// meant to replace a built-in one has to be registered after that constructor; later managers do
// not put the built-ins back.
void registerBuiltInUpgraders() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerUpgraderClass<CFlashBoardFwUpgrade>(EUpgraderKind::FlashBoard);
        registerUpgraderClass<CRKMainFwUpgrade>(EUpgraderKind::RKMain);
        registerUpgraderClass<CWEBUpgrade>(EUpgraderKind::WEB);
        registerUpgraderClass<CRKPreviewBoardUpgrade>(EUpgraderKind::RKPreviewBoard);
        registerUpgraderClass<CRKImageLibUpgrade>(EUpgraderKind::RKImageLib);
    });
}

}  // namespace

// Partial copies are removed first, then the main and WEB upgraders complete their stages. It
// touches no member of a manager, so no run has to exist.
void CUpgradeManager::completeInterruptedInstalls() {
    CUpgradeFileManager::removeInterruptedCopies();
    CRKMainFwUpgrade::completeStage();
    CWEBUpgrade::completeStage();
}

CUpgradeManager::CUpgradeManager() { registerBuiltInUpgraders(); }

// Stops in a fixed order: no new groups, then no scheduler, then no events, and only then are the
// running upgraders let go. Upgraders were given a raw pointer to this manager, so events must be
// detached while its members still exist.
CUpgradeManager::~CUpgradeManager() {
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_stopping = true;
        size_t waiting = 0;
        for (const auto& [key, group] : m_pending) waiting += group.size();
        if (waiting != 0) spdlog::warn("CUpgradeManager: {} upgrades not begun are dropped at the stop", waiting);
        m_pending.clear();
    }
    // Outside the block above because the loop needs m_listMutex to see m_stopping; joining with
    // the mutex held would never return.
    m_schedulerWake.notify_all();
    if (m_scheduler.joinable()) m_scheduler.join();
    detachEvents();
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_running.clear();
}

void CUpgradeManager::setUpgradeType(uint32_t type) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_upgradeType = type;
}

// Gives the low byte of the stored type, which upgrade and upgradeByType switch on.
uint8_t CUpgradeManager::getUpgradeType() const {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return static_cast<uint8_t>(m_upgradeType);
}

void CUpgradeManager::setUploadTarget(uint16_t hostSerial, const tagSRequesterLink& requester) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_uploadSerial = hostSerial;
    m_uploadRequester = requester;
}

uint16_t CUpgradeManager::getUploadSerial() const {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_uploadSerial;
}

// Dispatches on the type set beforehand with setUpgradeType: 0 for a chip selection, 1 for a font,
// 2 for a logo; another value does nothing. The chip path does not use the requester passed here
// but the upload target, so setUploadTarget has to come first.
void CUpgradeManager::upgrade(const std::string& path, const std::vector<tagSUpgradeChip>& selection,
                              const std::shared_ptr<tagSRequesterLink>& requester) {
    const std::shared_ptr<tagSRequesterLink> held = requester;
    switch (getUpgradeType()) {
        case 0:
            canBeUpgradedChipInfo(path, selection);
            break;
        case 1:
            upgradeFont(path, held);
            break;
        case 2:
            upgradeLogo(path, held);
            break;
        default:
            break;
    }
}

// Takes fonts and logos only. Type 0, which upgrade accepts, is logged as an error here because
// there is no chip selection to run.
void CUpgradeManager::upgradeByType(const std::string& path, uint8_t, const std::shared_ptr<tagSRequesterLink>& requester) {
    switch (getUpgradeType()) {
        case 2:
            upgradeLogo(path, requester);
            break;
        case 1:
            upgradeFont(path, requester);
            break;
        default:
            ZELVO_LOG_LIMITED(spdlog::level::err, "error object");
            break;
    }
}

void CUpgradeManager::upgradeFont(const std::string& path, const std::shared_ptr<tagSRequesterLink>& requester) {
    startFrontPanelUpgrade(path, requester, false);
}

void CUpgradeManager::upgradeLogo(const std::string& path, const std::shared_ptr<tagSRequesterLink>& requester) {
    startFrontPanelUpgrade(path, requester, true);
}

void CUpgradeManager::startFrontPanelUpgrade(const std::string& path,
                                             const std::shared_ptr<tagSRequesterLink>& requester, bool logo) {
    const char* name = logo ? "upgradeLogo" : "upgradeFont";
    // Claimed at once: two requests on two links must not both start.
    bool expected = false;
    if (!m_busy.compare_exchange_strong(expected, true)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CUpgradeManager {} is under going", name);
        return;
    }
    // m_busy stays claimed on return; the upgrader's onEventFinished leads to the endRun that
    // frees it. A null requester becomes a default link.
    runFrontPanelUpgrade(path, requester ? *requester : tagSRequesterLink{}, logo);
}

bool CUpgradeManager::startFrontPanelFor(bool logo, const std::string& path, uint16_t hostSerial,
                                         const tagSRequesterLink& requester) {
    bool expected = false;
    if (!m_busy.compare_exchange_strong(expected, true)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CUpgradeManager {} is under going", logo ? "upgradeLogo" : "upgradeFont");
        return false;
    }
    // Type and target are written only after the claim, so a refused request cannot redirect the
    // reports of the run under way. The target must also precede runFrontPanelUpgrade, which reads
    // the host serial from it.
    setUpgradeType(logo ? 2 : 1);
    setUploadTarget(hostSerial, requester);
    runFrontPanelUpgrade(path, {}, logo);
    return true;
}

void CUpgradeManager::runFrontPanelUpgrade(const std::string& path, const tagSRequesterLink& link, bool logo) {
    const char* name = logo ? "upgradeLogo" : "upgradeFont";
    const uint16_t serial = getUploadSerial();
    std::shared_ptr<CFwUpgradeBase> upgrader;
    if (logo) upgrader = std::make_shared<CFrontPanelLogoUpgrade>(path, serial, link, this);
    else upgrader = std::make_shared<CFrontPanelFontUpgrade>(path, serial, link, this);
    // Key 0 and a direct postUpgrade: there is a single upgrader, so no scheduler thread is needed
    // to bring out later groups. The caller must already hold m_busy.
    fileUpgrader(upgrader, 0);
    postUpgrade();
    // A logo's and a font's start are causes of their own: a host's logo
    // never hides the font it sends next.
    static auto* limits = new zelvo::KeyedLogRateLimit();  // never destroyed: upgrades may start during exit
    zelvo::logLimited(limits->of(name), spdlog::level::info, "CUpgradeManager {} {}", name, path);
}

// Off is sent as asked, while on is only a wish that the processor parameters may turn into off.
// The model lock covers just that reading and is gone before the monitor is called. Without a
// created application or a monitor nothing happens.
void CUpgradeManager::switchMonitoring(bool on) const {
    IMonitorManager* monitor = isApplicationCreated() ? getMonitorManager() : nullptr;
    if (!monitor) return;
    if (on) {
        // Back to what the working mode asks for, which may be no monitoring.
        zelvo::ModelLock lock(zelvo::modelMutex());
        on = helper().getProcessorParam().monitoringWanted();
    }
    // On again with the record the start-up sends, so device readings resume too.
    monitor->monitorSwitchFun(on ? MonitorMessage::monitorSwitchOn() : MonitorMessage::monitorSwitchOff());
}

// Keeps the claim for the length of the run; endRun moves it out, and letting it go there allows a
// waiting import to start.
void CUpgradeManager::holdTurn(JobTurn::Claim claim) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_turn = std::move(claim);
}

// The one place that frees m_busy, so each path that claimed it must get here once. The work flag
// is cleared first: were m_busy freed earlier, a new run could set the flag and have it cleared by
// this one.
void CUpgradeManager::endRun() {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper().setWorkBusy(DeviceWork_FirmwareUpgrade, false);
    }
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_runEnding = false;
    }
    m_busy.store(false);
    // Last: an import waiting for the staged files starts from here, and
    // finds no upgrade under way.
    JobTurn::Claim turn;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        turn = std::move(m_turn);
    }
}

// Sets the target again before each upload, since the file manager keeps its own single target
// with a public setter and may hold another host's. Without a file manager in the model nothing is
// sent.
void CUpgradeManager::uploadBlocks(const std::vector<uint16_t>& codes) const {
    CUpgradeFileManager* files = CUpgradeFileManager::fromModel();
    if (!files) return;
    files->setUploadTarget(getUploadSerial(), uploadRequester());
    files->uploadBlocks(codes);
}

tagSRequesterLink CUpgradeManager::uploadRequester() const {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_uploadRequester;
}

// Records 100 percent with the failed code: 100 + 3 * 65536 = 196708, or 0x30064. The last
// argument is false, so nothing is sent from here; the status goes out with a later upload.
void CUpgradeManager::reportChipsFailed(const std::vector<tagSUpgradeChip>& chips) const {
    CUpgradeFileManager* files = CUpgradeFileManager::fromModel();
    if (!files) return;
    for (const tagSUpgradeChip& chip : chips) files->updateChipProgress(chip, 100u | (kFailedCode << 16), false);
}

// Returns the first block in package order that has data, matches board type and chip class,
// covers the chip's index and marks its slot upgradeable; null if none does. The index is compared
// with the set of linked chips, so one block can serve several chips: with 0 and 1 linked, a block
// for 0 also matches chip 1.
std::shared_ptr<const tagSFwChipBlock> CUpgradeManager::blockFor(
    const std::vector<std::shared_ptr<const tagSFwChipBlock>>& blocks, const tagSUpgradeChip& chip) {
    const std::set<uint32_t> linked = CDeviceSimulatorHelper::getLinkedChipIndexes(
        static_cast<uint8_t>(chip.boardType), static_cast<uint32_t>(chip.chipClass),
        static_cast<uint32_t>(chip.chipIdx));
    for (const auto& block : blocks) {
        if (block->head.dataLength == 0 || block->slotStates.empty()) continue;
        if (block->head.boardType != chip.boardType) continue;
        if (chipTypeParse(block->head.chipTypeCode) != chip.chipClass) continue;
        if (!linked.contains(block->head.chipIdx)) continue;
        const auto state = block->slotStates.find(static_cast<uint16_t>(chip.slot));
        if (state == block->slotStates.end() || state->second != kSlotUpgradeable) continue;
        return block;
    }
    return nullptr;
}

// Matches each selected chip to a package block, then builds upgraders from the matches and starts
// the scheduler. Once m_busy is claimed, every early return has to go through endRun, or later
// requests would be refused for good.
void CUpgradeManager::canBeUpgradedChipInfo(const std::string& path, const std::vector<tagSUpgradeChip>& selection) {
    // Claimed at once: two requests on two links must not both start.
    bool expected = false;
    if (!m_busy.compare_exchange_strong(expected, true)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CUpgradeManager upgrading is under going");
        return;
    }
    // Serial and requester are copied under one lock so that they belong to the same host; two
    // separate getters could mix two requests.
    uint16_t serial;
    tagSRequesterLink requester;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        serial = m_uploadSerial;
        requester = m_uploadRequester;
        m_selection = selection;
    }
    CUpgradeFileManager* files = CUpgradeFileManager::fromModel();
    if (files) files->setUploadTarget(serial, requester);

    std::vector<std::shared_ptr<const tagSFwChipBlock>> blocks;
    if (files) blocks = files->getChipBlocks(path);
    // Keyed by raw pointer, which stays valid because `blocks` owns the blocks until the function
    // returns. The sets also drop a chip that was selected twice.
    std::map<const tagSFwChipBlock*, std::set<tagSUpgradeChip>> taken;
    size_t accepted = 0;
    for (const tagSUpgradeChip& chip : selection) {
        const std::shared_ptr<const tagSFwChipBlock> block = blockFor(blocks, chip);
        if (block) {
            taken[block.get()].insert(chip);
            spdlog::info("canBeUpgradedChipInfo: boardSlot{}, boardType{}, chipType{}, chipIndex{}", chip.slot,
                         chip.boardType, chip.chipClass, chip.chipIdx);
            // Percentage 0 with the running code above it. Not sent chip by chip; uploadBlocks
            // below reports the selection once it is known that something runs.
            if (files) files->updateChipProgress(chip, static_cast<uint32_t>(CFwUpgradeBase::kStatusRunning) << 16, false);
            ++accepted;
        } else
            ZELVO_LOG_LIMITED(spdlog::level::info,
                              "!!!canNotBeUpgradedChipInfo: boardSlot{}, boardType{}, chipType{}, chipIndex{}",
                              chip.slot, chip.boardType, chip.chipClass, chip.chipIdx);
    }
    // Refused before monitoring stops: a host repeating a selection that
    // cannot run (no package, no chip of it) must not hold the captures.
    if (accepted == 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "all selectedBoards can't be upgraded!!!");
        endRun();
        return;
    }
    switchMonitoring(false);
    spdlog::info("CUpgradeManager upgrade {}", path);
    stopPresetPolling(serial, requester);
    uploadBlocks({DB_ProcessorBasicInfo, DB_UpgradeStatus});

    size_t made = 0;
    // Walks the package's blocks rather than `taken`, whose order is that of pointers, so
    // upgraders are filed in package order.
    for (const auto& block : blocks) {
        const auto found = taken.find(block.get());
        if (found == taken.end()) continue;
        const std::set<tagSUpgradeChip>& chips = found->second;
        const size_t linkedCount =
            CDeviceSimulatorHelper::getLinkedChipIndexes(block->head.boardType, chipTypeParse(block->head.chipTypeCode),
                                                         block->head.chipIdx)
                .size();
        std::vector<std::vector<tagSUpgradeChip>> lists;
        // Decides how many chips share an upgrader. With 2 linked chips and 3 slots in the block,
        // a full selection of 6 chips gives six lists of one, while 4 chips on two slots give two
        // lists of two. Chips without linked partners get a list each.
        if (chips.size() == linkedCount * block->slotStates.size() || linkedCount < 2) {
            for (const tagSUpgradeChip& chip : chips) lists.push_back({chip});
        } else {
            std::map<int32_t, std::vector<tagSUpgradeChip>> bySlot;
            for (const tagSUpgradeChip& chip : chips) bySlot[chip.slot].push_back(chip);
            for (auto& [slot, slotChips] : bySlot) {
                // Only logged: a slot with some of its linked chips missing is still upgraded with
                // those that were selected.
                if (slotChips.size() != linkedCount)
                    spdlog::error("in boardSlot{} boardType{} chipType{}, chipIdx should contains size{} but actually size{}",
                                  slot, slotChips.front().boardType, slotChips.front().chipClass, linkedCount,
                                  slotChips.size());
                lists.push_back(std::move(slotChips));
            }
        }
        for (const auto& list : lists) {
            if (createFwUpgrader(list, block, requester)) {
                ++made;
            } else {
                // Nothing will ever report these chips: they show as failed.
                reportChipsFailed(list);
            }
        }
    }
    // No upgrader was filed, so no event will ever end this run. onUpgradeDone is needed as well
    // as endRun because monitoring has been off since the selection was accepted.
    if (made == 0) {
        endRun();
        onUpgradeDone();
        return;
    }
    // Started after all lists are filed, so the first pass sees complete groups and the run cannot
    // look finished while upgraders are still being made.
    startScheduler();
}

void CUpgradeManager::stopPresetPolling(uint16_t serial, const tagSRequesterLink& requester) {
    // Presets switched by the cyclic thread would send frames into the
    // boards being written.
    CLoadPresetSceneCyclicallyThread* cyclic = cyclicThread();
    if (cyclic) cyclic->pending();
    // Group numbers are collected under the model lock and handed to the save and upload threads
    // after it is released. Only groups where a polling scene group was really switched off are
    // saved and reported.
    std::vector<uint8_t> changedGroups;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (COutputGroup* group : helper().getOutputGroups()) {
            bool changed = false;
            for (const tagSOGPresetSceneGroup& sceneGroup : group->getOGSceneGroups())
                if ((sceneGroup.pollingEnable & 1) && group->enableOGSceneGroupPolling(sceneGroup.id, 0) == 1)
                    changed = true;
            if (changed) changedGroups.push_back(group->getGroupIdx());
        }
    }
    CSaveProcessorParamThread* saver = saveThread();
    CActiveUploadDataThread* upload = uploadThread();
    for (uint8_t groupIdx : changedGroups) {
        if (saver) saver->requestSaveOutputGroupParam(groupIdx);
        if (upload) upload->uploadOutputGroupProtocolBlocks(groupIdx, {kBlockPollingInfo}, serial,
                                                            makeRequesterFrame(requester));
    }
    if (cyclic) cyclic->refreshCycleState();
}

// Picks the upgrader class from the block's head. For example, board type 0xF0 with class 3 and
// index 1 gives WEB, while 0xF8 with index 2 gives None, which makes createFwUpgrader return null.
// Board types not named here go to FlashBoard.
EUpgraderKind CUpgradeManager::upgraderKindFor(uint8_t boardType, uint8_t chipClass, uint8_t chipIdx) {
    switch (boardType) {
        case 0xC0:
            return chipClass == 3 ? EUpgraderKind::RKPreviewBoard : EUpgraderKind::FlashBoard;
        case 0xF8:
            return chipIdx <= 1 ? EUpgraderKind::FlashBoard : EUpgraderKind::None;
        case 0xF0:
            if (chipClass == 1 || chipClass == 2) return EUpgraderKind::FlashBoard;
            if (chipClass != 3) return EUpgraderKind::None;
            switch (chipIdx) {
                case 0:
                    return EUpgraderKind::RKMain;
                case 1:
                    return EUpgraderKind::WEB;
                case 2:
                    return EUpgraderKind::RKPreviewBoard;
                case 3:
                    return EUpgraderKind::RKImageLib;
                default:
                    return EUpgraderKind::None;
            }
        default:
            return EUpgraderKind::FlashBoard;
    }
}

void CUpgradeManager::registerUpgraderMaker(EUpgraderKind kind, UpgraderMaker maker) {
    std::lock_guard<std::mutex> lock(g_makerMutex);
    upgraderMakers()[kind] = std::move(maker);
}

// Makes one upgrader for the whole list and files it under the key of the list's first chip. On
// null nothing was filed, and the caller has to report the chips as failed. Filing does not start
// anything; that is postUpgrade's part.
std::shared_ptr<CFwUpgradeBase> CUpgradeManager::createFwUpgrader(const std::vector<tagSUpgradeChip>& chips,
                                                                  const std::shared_ptr<const tagSFwChipBlock>& block,
                                                                  const tagSRequesterLink& requester) {
    if (!block || chips.empty()) return nullptr;
    const uint8_t chipClass = chipTypeParse(block->head.chipTypeCode);
    const EUpgraderKind kind = upgraderKindFor(block->head.boardType, chipClass, block->head.chipIdx);
    if (kind == EUpgraderKind::None) {
        if (block->head.boardType == 0xF0 && chipClass == 3)
            spdlog::error("CUpgradeManager fwUpgrade type 0x{:02x} not supported", block->head.imageType);
        return nullptr;
    }
    // The maker is copied out so that the upgrader is constructed without g_makerMutex held.
    UpgraderMaker maker;
    {
        std::lock_guard<std::mutex> lock(g_makerMutex);
        const auto found = upgraderMakers().find(kind);
        if (found != upgraderMakers().end()) maker = found->second;
    }
    if (!maker) {
        spdlog::error("CUpgradeManager fwUpgrade type 0x{:02x}: this upgrader is not available",
                      block->head.imageType);
        return nullptr;
    }
    std::shared_ptr<CFwUpgradeBase> upgrader = maker(chips, block, getUploadSerial(), requester, this);
    if (!upgrader) return nullptr;
    spdlog::info("CUpgradeManager fwUpgrade type 0x{:02x} supported", block->head.imageType);
    fileUpgrader(upgrader, getUpgradeGroupKey(chips.front()));
    return upgrader;
}

// Upgraders with equal keys run together, and lower keys go first. Key 0 is the answer for board
// sets other than 4 and 5, for a missing board or chip and for chip classes other than 2. For
// class 2, board types 0x20 to 0x22 give 1 and other types the chip's addrIdx.
uint8_t CUpgradeManager::getUpgradeGroupKey(const tagSUpgradeChip& chip) {
    const auto boardType = static_cast<uint8_t>(chip.boardType);
    const uint8_t set = boardTypeToBoardSet(boardType);
    if (set != 4 && set != 5) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulator* simulator = helper().getDeviceSimulator();
    if (!simulator) return 0;
    auto* board = dynamic_cast<CSubBoardSimulator*>(
        simulator->getSubBoard(static_cast<uint16_t>(chip.slot), boardType, true));
    if (!board) return 0;
    for (const tagSChipListEntry& entry : board->getChipList()) {
        if (entry.chipType != chip.chipClass || entry.chipIdx != chip.chipIdx) continue;
        if (chip.chipClass != 2) return 0;
        if (boardType >= 0x20 && boardType <= 0x22) return 1;
        return entry.addrIdx;
    }
    return 0;
}

void CUpgradeManager::fileUpgrader(const std::shared_ptr<CFwUpgradeBase>& upgrader, uint8_t key) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_pending[key].push_back(upgrader);
}

void CUpgradeManager::startScheduler() {
    // A thread that has ended stays joinable until joined, and assigning over a joinable
    // std::thread terminates the process. The model lock is let go meanwhile because the old pass
    // may be in endRun waiting for it.
    if (m_scheduler.joinable()) {
        // The last one ended with its pass; its pass may want the model.
        zelvo::ModelLockReleased released;
        m_scheduler.join();
    }
    m_scheduler = std::thread([this] { postPendingLoop(); });
}

// Lives only until the last group is handed out; that group's end is handled by onEventFinished.
// With keys 0, 1 and 2 filed, three passes start a group, and the thread returns after the third.
void CUpgradeManager::postPendingLoop() {
    for (;;) {
        postUpgrade();
        std::unique_lock<std::mutex> lock(m_listMutex);
        if (m_stopping || m_pending.empty()) return;
        // The next group goes out once the running one finished.
        m_schedulerWake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping || m_running.empty(); });
        if (m_stopping) return;
    }
}

// Starts the pending group with the lowest key, unless one is running. Called by the scheduler
// and, for a font or logo, on the requesting thread.
void CUpgradeManager::postUpgrade() {
    std::list<std::shared_ptr<CFwUpgradeBase>> group;
    bool idle = false;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        if (!m_running.empty()) return;
        if (!m_pending.empty()) {
            group = std::move(m_pending.begin()->second);
            m_pending.erase(m_pending.begin());
            m_busy.store(true);
            // The whole group enters m_running before any of it reaches a worker. Otherwise an
            // upgrader finishing at once would not be found there, or would leave the list empty
            // and end the run before its companions began.
            m_running.insert(m_running.end(), group.begin(), group.end());
        }
        idle = m_running.empty() && m_pending.empty();
    }
    CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
    for (const auto& upgrader : group) {
        if (workers && workers->run(upgrader)) continue;
        spdlog::error("CUpgradeManager: no worker took an upgrader");
        // An upgrader no worker took is treated as finished, since it would otherwise stay in
        // m_running and block the groups behind it. The call takes m_listMutex, which is why this
        // loop runs without it.
        onEventFinished(upgrader);
    }
    if (idle) {
        endRun();
        switchMonitoring(true);
    }
}

// Takes the upgrader out and, if it was the last of the run, ends the run. With groups still
// pending it only wakes the scheduler. An event that is not in m_running removes nothing.
void CUpgradeManager::onEventFinished(const std::shared_ptr<CBaseEvent>& event) {
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_running.remove_if([&](const std::shared_ptr<CFwUpgradeBase>& item) { return item.get() == event.get(); });
        // The run stays busy until endRun has given back its work flag: a
        // run started on seeing it idle must not lose its busy to this end.
        done = m_busy.load() && m_running.empty() && m_pending.empty() && !m_runEnding;
        // Set under the same lock as the test, so when two events finish close together only one
        // of them sees done and calls endRun, which resets it.
        if (done) m_runEnding = true;
    }
    m_schedulerWake.notify_all();
    if (!done) return;
    endRun();
    onUpgradeDone();
}

// Called after endRun, so the status uploaded here is built with m_busy already freed.
void CUpgradeManager::onUpgradeDone() {
    // A host may start runs that end at once (a front-panel run with no file)
    // back to back; block 0x6d (byte 14) tells whether a run is under way.
    ZELVO_LOG_LIMITED(spdlog::level::info, "CUpgradeManager upgrade done");
    uploadBlocks({DB_UpgradeStatus});
    switchMonitoring(true);
    // Unpacking and copying left freed heap behind; the device has little memory.
    zelvo::releaseFreedMemory();
}

// True while an upgrader in m_running reports that it is flashing the front panel or the power
// board. Pending groups do not count. The upgraders are asked with m_listMutex held, so those two
// methods must not call back into anything here that locks it.
bool CUpgradeManager::isOutputRestricted() const {
    if (!m_busy.load(std::memory_order_acquire)) return false;
    bool restricted = false;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        for (const auto& upgrader : m_running) {
            if (!upgrader || upgrader->getType() == kSystemImageEvent) continue;
            if (upgrader->isFrontPanelFlashing() || upgrader->isPowerBoardFlashing()) {
                restricted = true;
                break;
            }
        }
    }
    // m_busy is read again because the run may have ended since the first look.
    return restricted && m_busy.load();
}
