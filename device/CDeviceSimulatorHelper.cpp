/*
 * Keeps the chassis-wide state beside the boards: the ordered list of output groups (screens), the
 * busy flags of long jobs, the FPGA layer records and the plug state that board answers lead to.
 * The groups live in one vector of owning pointers, and output ports hold bare pointers back to
 * them, so groups are removed through destroyOutputGroups, which clears those pointers first.
 * Group and board access relies on the caller holding the model mutex, while busy flags, last
 * requester, monitor text, layer records and the upgrade file manager have mutexes of their own.
 * The queries at the end link an input port to the layers, hot-backup pairs and preview output
 * that show it.
 */
#include "device/CDeviceSimulatorHelper.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/JobTurn.h"
#include "device/StatusStepState.h"
#include "device/StorageBudget.h"

CDeviceSimulatorHelper::CDeviceSimulatorHelper() : m_stepState(std::make_unique<SStatusStepState>()) {
    m_ipcManage.initIpcManageInfo();
    // The maker may not be registered yet at this point; m_upgradeFiles then stays empty and
    // getUpgradeFileManager tries again on each call.
    if (UpgradeFileManagerMaker maker = getUpgradeFileManagerMaker()) m_upgradeFiles = maker();
    spdlog::info("{} construct", "CDeviceSimulatorHelper");
}

// Destroying the groups walks the simulator's boards to unbind ports, so m_simulator must still
// point to a live simulator here, or be null.
CDeviceSimulatorHelper::~CDeviceSimulatorHelper() {
    // Quick files outlive the process: only a deleted group loses its own.
    destroyOutputGroups(m_outputGroups.begin(), m_outputGroups.end());
    m_ipcManage.destroyIpcManageInfo();
}

IUpgradeFileManager& CDeviceSimulatorHelper::getUpgradeFileManager() {
    std::lock_guard<std::mutex> lock(m_upgradeFilesMutex);
    if (!m_upgradeFiles) {
        if (UpgradeFileManagerMaker maker = getUpgradeFileManagerMaker()) m_upgradeFiles = maker();
    }
    if (m_upgradeFiles) return *m_upgradeFiles;
    // Left on the heap on purpose: a static object would be destroyed at exit while another thread
    // or static might still hold the reference.
    static IUpgradeFileManager* const standIn = new IUpgradeFileManager;  // never destroyed
    return *standIn;
}

// Returns the first group with that index, or nullptr. The pointer survives reordering of the
// list, because the vector holds owning pointers and not the groups themselves, but it dies with
// the group.
COutputGroup* CDeviceSimulatorHelper::getOutputGroup(uint8_t groupIdx) const {
    ZELVO_ASSERT_MODEL_LOCKED();
    for (const auto& g : m_outputGroups)
        if (g && g->getGroupIdx() == groupIdx) return g.get();
    return nullptr;
}

// The caller chooses the index and must make sure it is free: no check is made here, and
// getOutputGroup finds only the first holder of an index. newOutputGroup is the variant that picks
// a free one.
COutputGroup* CDeviceSimulatorHelper::addOutputGroup(uint8_t groupIdx, uint8_t screenType, uint8_t canvasType) {
    m_outputGroups.push_back(makeOutputGroup(groupIdx, screenType, canvasType));
    return m_outputGroups.back().get();
}

std::unique_ptr<COutputGroup> CDeviceSimulatorHelper::makeOutputGroup(uint8_t groupIdx, uint8_t screenType,
                                                                      uint8_t canvasType) {
    auto group = std::make_unique<COutputGroup>(groupIdx, screenType, canvasType);
    // A screen has its OSD and background slots from the start: the OSD and
    // background commands only fill slots, they never make them.
    group->resetOsdList();
    group->resetBackgroundList();
    return group;
}

// Clears the back pointer in every port that uses the group. Both lookups pass validOnly false, so
// boards currently pulled out are covered too; their ports would otherwise come back with a
// pointer to a deleted group when the board is plugged in again.
void CDeviceSimulatorHelper::unbindPorts(const COutputGroup* group) {
    if (!m_simulator || !group) return;
    for (COutputBoardSimulator* board : m_simulator->getLedOutputBoardList(false))
        for (COutputPortSimulator* port : board->getOutputPorts())
            if (port->getOutputGroup() == group) port->setOutputGroup(nullptr);
    if (CPreviewBoardSimulator* preview = m_simulator->getPreviewBoard(false))
        for (COutputPortSimulator* port : preview->getOutputPorts())
            if (port->getOutputGroup() == group) port->setOutputGroup(nullptr);
}

// Removes the range [first, last) from the list and destroys its groups. It touches no files:
// callers that delete a screen for good remove its quick files and adjust the storage budget
// before coming here. Iterators at or after first are invalid afterwards.
void CDeviceSimulatorHelper::destroyOutputGroups(GroupList::iterator first, GroupList::iterator last) {
    // Ports point at the group that uses them: a deleted group must not stay
    // behind as a dangling pointer in them.
    for (auto it = first; it != last; ++it) unbindPorts(it->get());
    m_outputGroups.erase(first, last);
}

COutputGroup* CDeviceSimulatorHelper::newOutputGroup(uint8_t screenType, uint8_t canvasType) {
    std::set<uint8_t> indexes;
    for (const auto& g : m_outputGroups) {
        if (!g) continue;
        // A duplicate is only logged; both groups stay in the list, and the set still marks the
        // index as taken.
        if (!indexes.insert(g->getGroupIdx()).second)
            spdlog::warn("{}: have same output group id ={}", "newOutputGroup", g->getGroupIdx());
    }
    // A new screen never takes over an existing one: it gets the lowest free
    // index, and there is none once every index up to the highest is in use.
    unsigned idx = 0;
    while (idx <= kMaxGroupIdx && indexes.count(static_cast<uint8_t>(idx))) ++idx;
    if (idx > kMaxGroupIdx) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: new output group fail! indexes 0 to {} all in use",
                          "newOutputGroup", +kMaxGroupIdx);
        return nullptr;
    }
    // The new group goes to the end of the list whatever its index, so index and list position can
    // differ.
    m_outputGroups.push_back(makeOutputGroup(static_cast<uint8_t>(idx), screenType, canvasType));
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: new output group {}, screenType {}, canvasType {}", "newOutputGroup",
                      idx, screenType, canvasType);
    return m_outputGroups.back().get();
}

// Deletes the first group with that index, and does nothing when there is none. Files and budget
// entry go while the group still exists, since deleteQuickFiles is a method of the group.
void CDeviceSimulatorHelper::deleteOutputGroup(uint8_t groupIdx) {
    for (auto it = m_outputGroups.begin(); it != m_outputGroups.end(); ++it) {
        if (!*it || (*it)->getGroupIdx() != groupIdx) continue;
        (*it)->deleteQuickFiles();
        storagebudget::forgetFiles(storagebudget::EFileKind::Picture, groupIdx);
        destroyOutputGroups(it, it + 1);
        // The erase has invalidated the iterator, so the loop must not go on.
        return;
    }
}

// Gives the source group the list position that the destination group holds now; the groups
// between them shift by one. Group indexes do not change.
void CDeviceSimulatorHelper::moveOutputGroup(uint8_t sourceIdx, uint8_t destinationIdx) {
    size_t source = SIZE_MAX, destination = SIZE_MAX;
    for (size_t i = 0; i < m_outputGroups.size(); ++i) {
        if (!m_outputGroups[i]) continue;
        if (m_outputGroups[i]->getGroupIdx() == sourceIdx) source = i;
        if (m_outputGroups[i]->getGroupIdx() == destinationIdx) destination = i;
    }
    // Without a destination the list stays as it is.
    if (source == SIZE_MAX || destination == SIZE_MAX || source == destination) return;
    std::unique_ptr<COutputGroup> moved = std::move(m_outputGroups[source]);
    m_outputGroups.erase(m_outputGroups.begin() + static_cast<std::ptrdiff_t>(source));
    // The destination position was taken before the erase and is used unadjusted, so the moved
    // group lands exactly there. In A, B, C, moving A to C gives B, C, A, and moving C to A gives
    // C, A, B.
    m_outputGroups.insert(m_outputGroups.begin() + static_cast<std::ptrdiff_t>(destination), std::move(moved));
}

// Sorts the list to follow the given group indexes. Groups that are not named share the rank
// order.size() and go last, and the stable sort keeps their present order. With groups 0, 1, 2, 3
// and order {3, 1} the ranks are 2, 1, 2, 0, which gives 3, 1, 0, 2.
void CDeviceSimulatorHelper::orderOutputGroups(const std::vector<uint8_t>& order) {
    auto rank = [&order](const std::unique_ptr<COutputGroup>& g) {
        const auto it = g ? std::find(order.begin(), order.end(), g->getGroupIdx()) : order.end();
        return static_cast<size_t>(it - order.begin());
    };
    std::stable_sort(m_outputGroups.begin(), m_outputGroups.end(),
                     [&rank](const auto& a, const auto& b) { return rank(a) < rank(b); });
}

void CDeviceSimulatorHelper::deleteAllOutputGroups() {
    for (auto& g : m_outputGroups)
        if (g) g->deleteQuickFiles();
    destroyOutputGroups(m_outputGroups.begin(), m_outputGroups.end());
    storagebudget::forgetFiles(storagebudget::EFileKind::Picture);
}

// Replaces all groups with a single default screen. The list is empty when newOutputGroup runs, so
// the screen gets index 0. Unlike deleteAllOutputGroups, this does not call deleteQuickFiles on
// the old groups.
void CDeviceSimulatorHelper::initDefaultOutputGroups() {
    destroyOutputGroups(m_outputGroups.begin(), m_outputGroups.end());
    storagebudget::forgetFiles(storagebudget::EFileKind::Picture);
    if (COutputGroup* g = newOutputGroup(1, 0)) g->resetLayersAndOutputAreas();
}

// A group counts as a master when its canvas type is 0. The pointers come in list order and stay
// owned by m_outputGroups.
std::vector<COutputGroup*> CDeviceSimulatorHelper::getMasterOutputGroups() const {
    ZELVO_ASSERT_MODEL_LOCKED();
    std::vector<COutputGroup*> out;
    for (const auto& g : m_outputGroups)
        if (g && g->getCanvasType() == 0) out.push_back(g.get());
    return out;
}

std::vector<uint8_t> CDeviceSimulatorHelper::getOutputGroupIndexes() const {
    std::vector<uint8_t> out;
    for (const auto& g : m_outputGroups)
        if (g) out.push_back(g->getGroupIdx());
    return out;
}

// The position is the place in the list, not the group index, and it changes with moveOutputGroup
// and orderOutputGroups. When the group is not found, position is left untouched, so callers must
// check the result.
bool CDeviceSimulatorHelper::getOutputGroupPosition(uint8_t groupIdx, uint8_t& position) const {
    for (size_t i = 0; i < m_outputGroups.size(); ++i) {
        if (m_outputGroups[i] && m_outputGroups[i]->getGroupIdx() == groupIdx) {
            position = static_cast<uint8_t>(i);
            return true;
        }
    }
    return false;
}

// Finds the flag of a job id, making it as false on first use. The mutex guards only the map; the
// flag itself is a separately allocated atomic, so the returned reference can be used after the
// lock is gone and stays good when other ids are added.
std::atomic<bool>& CDeviceSimulatorHelper::busyFlag(int32_t id) {
    std::lock_guard<std::mutex> lock(m_busyMutex);
    auto& slot = m_busyFlags[id];
    if (!slot) slot = std::make_unique<std::atomic<bool>>(false);
    return *slot;
}

void CDeviceSimulatorHelper::setWorkBusy(int32_t id, bool busy) {
    // The flag is stored, and the map's mutex released, before the waiting jobs are told below. A
    // job that is let go therefore sees the cleared flag and can use the busy functions without
    // blocking on that mutex.
    busyFlag(id).store(busy);
    // A job waiting for the state the flag stands for may go.
    if (!busy) JobTurn::instance().onBusyCleared(*this, id);
}

bool CDeviceSimulatorHelper::isWorkBusy(int32_t id) { return busyFlag(id).load(); }

// Tests and sets the flag in one atomic step: when several threads try the same id, one gets true
// and the others false. The winner holds the flag until setWorkBusy(id, false); a separate
// isWorkBusy followed by setWorkBusy would let two jobs in.
bool CDeviceSimulatorHelper::tryWorkBusy(int32_t id) {
    bool expected = false;
    return busyFlag(id).compare_exchange_strong(expected, true);
}

// Packs the flags into a mask where bit n stands for id n. Ids 1 to 19 and 22 are reported, others
// are not: ids 3 and 22 busy give 0x400008. Asking also creates the entries, so hasWorkBusyEntry
// is true for these ids afterwards.
uint32_t CDeviceSimulatorHelper::getWorkBusyFlags() {
    uint32_t bits = 0;
    for (int32_t id = 1; id <= 19; ++id)
        if (isWorkBusy(id)) bits |= 1u << id;
    if (isWorkBusy(22)) bits |= 1u << 22;
    return bits;
}

// Looks in the map without going through busyFlag, which would create the entry being asked about.
// True means that the id was used before, not that it is busy.
bool CDeviceSimulatorHelper::hasWorkBusyEntry(int32_t id) const {
    std::lock_guard<std::mutex> lock(m_busyMutex);
    return m_busyFlags.count(id) != 0;
}

void CDeviceSimulatorHelper::setLastRequester(const tagSLastRequester& requester) {
    std::lock_guard<std::mutex> lock(m_lastRequesterMutex);
    m_lastRequester = requester;
}

tagSLastRequester CDeviceSimulatorHelper::getLastRequester() const {
    std::lock_guard<std::mutex> lock(m_lastRequesterMutex);
    return m_lastRequester;
}

void CDeviceSimulatorHelper::setMonitorParamText(SharedText text) {
    std::lock_guard<std::mutex> lock(m_monitorParamMutex);
    m_monitorParamText = std::move(text);
}

SharedText CDeviceSimulatorHelper::getMonitorParamText() const {
    std::lock_guard<std::mutex> lock(m_monitorParamMutex);
    return m_monitorParamText;
}

// Reads the length under the lock without handing out the text.
size_t CDeviceSimulatorHelper::getMonitorParamTextSize() const {
    std::lock_guard<std::mutex> lock(m_monitorParamMutex);
    return m_monitorParamText.size();
}

// Lists the layers of a group as inputs to be shown, background first when it is asked for. An
// unknown group gives an empty list, the same result as a group without layers.
std::vector<tagSOGLayerInfo> CDeviceSimulatorHelper::getOutputGroupLayerInputs(uint8_t groupIdx,
                                                                               bool withBackground) const {
    const COutputGroup* g = getOutputGroup(groupIdx);
    if (!g) return {};
    // In 3D the inputs come from the spare second-canvas block, which is
    // never filled.
    std::vector<tagSOGLayerInfo> video =
        g->get3DInfo().bytes.enable ? g->getSecondCanvas().layers : g->getLayersBySourceType(0, true);
    if (!withBackground) return video;
    std::vector<tagSOGLayerInfo> out = g->getLayersBySourceType(3, false);
    if (!out.empty()) {
        // The first background layer is pointed at a fixed input, slot 16 and port index 7. Only
        // this local copy changes; the group's own layer keeps its source.
        tagSOGLayerInfo& bg = out.front();
        bg.boardSlot = 0x0010;
        bg.boardType = 0x18;
        bg.boardIdx = 0;
        bg.videoType = 0;
        bg.videoIdx = 7;
    }
    out.insert(out.end(), video.begin(), video.end());
    return out;
}

std::vector<COutputGroup*> CDeviceSimulatorHelper::getOutputGroups() const {
    ZELVO_ASSERT_MODEL_LOCKED();
    std::vector<COutputGroup*> out;
    for (const auto& g : m_outputGroups)
        if (g) out.push_back(g.get());
    return out;
}

// When several groups hold output ports, the last one in list order wins; nullptr means that none
// does.
COutputGroup* CDeviceSimulatorHelper::getPortBindingGroup() const {
    COutputGroup* binding = nullptr;
    for (COutputGroup* group : getOutputGroups())
        if (group->holdsOutputPorts()) binding = group;
    return binding;
}

void CDeviceSimulatorHelper::clearFpgaLayerRecords() {
    std::lock_guard<std::mutex> lock(m_fpgaLayerMutex);
    m_fpgaLayerRecords.clear();
}

void CDeviceSimulatorHelper::addFpgaLayerRecord(const tagSFpgaLayerRecord& record) {
    std::lock_guard<std::mutex> lock(m_fpgaLayerMutex);
    m_fpgaLayerRecords.push_back(record);
}

// Returns a copy taken under the lock, so the caller can walk it while another thread clears or
// adds records.
std::vector<tagSFpgaLayerRecord> CDeviceSimulatorHelper::getFpgaLayerRecords() const {
    std::lock_guard<std::mutex> lock(m_fpgaLayerMutex);
    return m_fpgaLayerRecords;
}

// Derives the board set from the slot number alone. The input and output ranges come from the main
// board, so without a valid main board even the fixed slots below give EBoardSet_None.
uint8_t CDeviceSimulatorHelper::getBoardSetBySlot(uint16_t slot) const {
    CMainBoardSimulator* main = m_simulator ? m_simulator->getMainBoard(true) : nullptr;
    if (!main) return EBoardSet_None;
    // Only the low byte counts: slot 0x01C0 is judged as 0xC0.
    const uint16_t s = slot & 0xFF;
    const tagSBoardSlotInfo info = main->getBoardSlotInfo();
    // The ranges are tested before the fixed slots, so a range that covered one of those numbers
    // would win.
    if (s >= info.inputBoardSlotStartFpga && s <= info.inputBoardSlotEndFpga) return EBoardSet_VideoInputBoard;
    if (s >= info.outputBoardSlotStartFpga && s <= info.outputBoardSlotEndFpga) return EBoardSet_VideoOutputBoard;
    switch (s) {
        case 0xC0: return EBoardSet_PreviewOutBoard;
        case 0xF0: return EBoardSet_MainBoard;
        case 0xF1: return EBoardSet_BackBoard;
        case 0xF8: return EBoardSet_FrontBoard;
        default: return EBoardSet_None;
    }
}

// Applies one reported presence to the model and notes in record what changed. It returns true
// only when a board was plugged, replaced or pulled; a repeated report of the same state returns
// false and leaves record alone, so hot-plug work is not run again for it. hotPlugLoadParam and
// dealBoardChange act on the record later.
bool CDeviceSimulatorHelper::judgeAndDealBoardPlug(uint16_t slot, uint16_t fpgaSlot, uint8_t boardType,
                                                   uint8_t fpgaIdx, uint8_t chipIdx, uint8_t boardSet, bool present,
                                                   uint8_t embedded, uint16_t hostBoard,
                                                   tagSBoardChangeRecord& record) {
    static const char* const kWho = "judgeAndDealBoardPlug";
    CDeviceSimulator* sim = m_simulator;
    if (!sim) return false;
    if (present) {
        // validOnly is false so that a board pulled earlier is found. It is marked plugged again
        // and keeps its object and ports, and pointers to it remain valid; only a board of another
        // type at the slot leads to a new object.
        if (CSubBoardSimulator* board = sim->getSubBoard(slot, boardType, false)) {
            if (board->isValid()) return false;
            board->setPlugged(board->getBoardSet(), 1);
            spdlog::info("{}: board insert,slot = {},boardType = {}!", kWho, slot, boardType);
        } else {
            if (CSubBoardSimulator* other = sim->getSubBoard(slot, kAnyBoardType, false)) {
                // The front panel, main board and preview board are fixed parts
                // of the chassis; an answer naming another type at their slot
                // is malformed and must not delete them.
                if (other == sim->getMainBoard(false) || other == sim->getFrontPanel(false) ||
                    other == sim->getPreviewBoard(false)) {
                    ZELVO_LOG_LIMITED(spdlog::level::err, "{}: slot = {} holds a fixed board, type {} ignored", kWho,
                                      slot, boardType);
                    return false;
                }
                // The old board must go before the new one is created, so that the slot does not
                // hold two. This destroys the object, and pointers to it or its ports end here.
                sim->removeSubBoard(slot, other->getBoardType());
                spdlog::info("{}:change: slot = {} board = {}!", kWho, slot, boardType);
            }
            sim->createSubBoard(slot, fpgaSlot, boardType, fpgaIdx, boardSet, 1, embedded, hostBoard);
        }
        spdlog::info("{}: board insert,slot = 0x{:x},boardType = 0x{:x},chipIdx = {},boardSet = {}", kWho, slot,
                     boardType, chipIdx, boardSet);
    } else {
        // A pull is matched by slot alone, whatever type the answer names. Only valid boards are
        // looked for, so a slot that is empty or already pulled counts as no change.
        CSubBoardSimulator* board = sim->getSubBoard(slot, kAnyBoardType, true);
        if (!board) return false;
        board->setPlugged(boardSet, 0);
        spdlog::info("{}: board pullout,slot = 0x{:x},boardType = 0x{:x},chipIdx = {},boardSet = {}", kWho, slot,
                     boardType, chipIdx, boardSet);
    }
    const auto key = std::make_pair(slot, boardType);
    // 1 means plugged and 2 pulled. The hot-plug loading runs only for entries with 1.
    const uint32_t change = present ? 1 : 2;
    switch (boardSet) {
        case EBoardSet_PreviewOutBoard:
            record.previewChanged = true;
            break;
        case EBoardSet_VideoOutputBoard:
            if (present) record.outputInserted = true;
            record.outputBoardChanges[key] = change;
            break;
        case EBoardSet_VideoInputBoard:
            // The two flags start different work in dealBoardChange: inputChanged has the preset
            // scenes checked again, inputChangedSecond refreshes the layer sources and pushes them
            // to the FPGA. Both are set for a pull as well, since layers then lose their source.
            record.inputChanged = true;
            record.inputChangedSecond = true;
            if (present) record.inputInserted = true;
            record.inputBoardChanges[key] = change;
            break;
        // Other board sets, such as the main or front board, leave no note in the record, though
        // the function still returns true.
        default:
            break;
    }
    return true;
}

// True only when hot backup is on as a whole and an enabled pair names the video, in either role.
bool CDeviceSimulatorHelper::isVideoInHotBackup(const tagSVideoId& video) const {
    const tagSInputHotBackupList list = m_basicData.getInputHotBackupInfo();
    if (!list.globalEnable) return false;
    for (const auto& p : list.pairs)
        if (p.enable && (p.mainVideo == video || p.backupVideo == video)) return true;
    return false;
}

// Looks up the other side of the first pair that names the video, ignoring the global switch and
// the pair's own enable. For a pair with main A and backup B, A gives B and B gives A. Without a
// match, partner stays unchanged.
bool CDeviceSimulatorHelper::findHotBackupPartner(const tagSVideoId& video, tagSVideoId& partner) const {
    const tagSInputHotBackupList list = m_basicData.getInputHotBackupInfo();
    for (const auto& p : list.pairs) {
        if (p.backupVideo == video) {
            partner = p.mainVideo;
            return true;
        }
        if (p.mainVideo == video) {
            partner = p.backupVideo;
            return true;
        }
    }
    return false;
}

// Adds only the global switch to findHotBackupPartner; a pair that is disabled itself still yields
// its partner. isVideoInHotBackup is the check that respects both switches.
bool CDeviceSimulatorHelper::getHotBackupPartner(const tagSVideoId& video, tagSVideoId& partner) const {
    if (!m_basicData.getInputHotBackupInfo().globalEnable) return false;
    return findHotBackupPartner(video, partner);
}

// For ordinary boards the signal is that of the port's own video source. For IP input boards it is
// judged for the whole board, so every port of such a board gets the same answer.
bool CDeviceSimulatorHelper::hasInputPortSignal(const CInputPortSimulator* port) const {
    if (!port) return false;
    const CInputBoardSimulator* board = port->getInputBoard();
    if (!board || !isIpInputBoardType(board->getBoardType())) {
        const CVideoSource* vs = port->getVideoSource();
        return vs && vs->getSignalInfo().hasSignal();
    }
    // On IP boards a signal is recognised only with decode method 1 and a joint configuration in
    // use; otherwise the answer is false.
    if (board->getNetPortDecodeMethod() != 1) return false;
    tagSIpcJointConfig config;
    if (!board->getIpcJointListData().getCurrentUseConfig(config)) return false;
    const uint32_t key = ipcBoardKey(board->getSlot(), board->getBoardType());
    for (const auto& item : config.items) {
        tagSIpcCameraState state{};
        // One camera of the configuration with a signal is enough. Cameras that the IPC manager
        // has no entry for count as having none.
        if (m_ipcManage.findIpcManageEntry(key, item.ipcId, state) && state.hasSignal) return true;
    }
    return false;
}

// Port types 17 and 37 qualify regardless of use. Other ports qualify only while a layer of some
// group or the preview output shows them, so the answer can change when layers or the preview do.
bool CDeviceSimulatorHelper::isInputFreezeSentToFpga(const CInputPortSimulator* port) const {
    if (!port) return false;
    const uint8_t type = port->getPortType();
    return type == 17 || type == 37 || !getOutputGroupsUsingInputPort(port).empty() || isInputShownOnPreview(port);
}

bool CDeviceSimulatorHelper::isInputShownOnPreview(const CInputPortSimulator* port) const {
    const CInputBoardSimulator* board = port ? port->getInputBoard() : nullptr;
    const CPreviewBoardSimulator* preview = m_simulator ? m_simulator->getPreviewBoard(true) : nullptr;
    if (!board || !preview) return false;
    for (const CVideoOutputPortSimulator* out : preview->getVideoOutputPorts()) {
        const tagSPreviewDisplayInfo shown = out->getPreviewDisplayRecord();
        // Slot, board type and port index must all match, and a display mode of 0 rules the output
        // out whatever input its record still names.
        if (shown.displayMode != 0 && shown.singleVideoSlot == board->getSlot() &&
            shown.singleVideoBoardType == board->getBoardType() && shown.singleVideoVideoIdx == port->getPortIdx())
            return true;
    }
    return false;
}

namespace {

// One input as the layers name it: its board's slot and type, its port index.
bool sameInput(const tagSVideoId& a, const tagSVideoId& b) {
    // Board index and video type are left out on purpose: groupsWithLayersOn fills both with 0
    // when it builds the id of a layer, so comparing them would miss real matches.
    return a.slot == b.slot && a.boardType == b.boardType && a.videoIdx == b.videoIdx;
}

// The groups with a layer fed by one of `inputs` (slot, board type, port index), each once.
std::vector<COutputGroup*> groupsWithLayersOn(const CDeviceSimulatorHelper& helper,
                                              const std::vector<std::unique_ptr<COutputGroup>>& groups,
                                              const std::vector<tagSVideoId>& inputs) {
    std::vector<COutputGroup*> out;
    for (const auto& g : groups) {
        if (!g) continue;
        // Background layers are not asked for, so an input used only as background does not count.
        // For a group in 3D these are the layers of the second canvas. The lookup goes through
        // getOutputGroup, which requires the model mutex.
        const std::vector<tagSOGLayerInfo> layers = helper.getOutputGroupLayerInputs(g->getGroupIdx(), false);
        const bool fed = std::any_of(layers.begin(), layers.end(), [&](const tagSOGLayerInfo& l) {
            const tagSVideoId fed{l.boardSlot, uint8_t(l.boardType), 0, 0, l.videoIdx};
            return std::any_of(inputs.begin(), inputs.end(), [&](const tagSVideoId& in) { return sameInput(fed, in); });
        });
        if (fed) out.push_back(g.get());
    }
    return out;
}

}  // namespace

std::vector<COutputGroup*> CDeviceSimulatorHelper::getOutputGroupsUsingInputPort(
    const CInputPortSimulator* port) const {
    const CInputBoardSimulator* board = port ? port->getInputBoard() : nullptr;
    if (!board) return {};
    return groupsWithLayersOn(*this, m_outputGroups,
                              {{board->getSlot(), board->getBoardType(), board->getBoardIdx(), port->getPortType(),
                                port->getPortIdx()}});
}

// Widens getOutputGroupsUsingInputPort to hot backup: groups showing a partner of the input are
// included too. With pairs A/B and C/A, asking for A searches the layers for A, B and C.
std::vector<COutputGroup*> CDeviceSimulatorHelper::getOutputGroupsWindowingInputPort(
    const CInputPortSimulator* port) const {
    const CInputBoardSimulator* board = port ? port->getInputBoard() : nullptr;
    if (!board) return {};
    const tagSVideoId video{board->getSlot(), board->getBoardType(), board->getBoardIdx(), port->getPortType(),
                            port->getPortIdx()};
    std::vector<tagSVideoId> inputs{video};
    // Every pair, enabled or not: a layer the FPGA switched keeps its
    // partner standing by whatever the pairs say now.
    for (const tagSInputHotBackupInfo& pair : m_basicData.getInputHotBackupInfo().pairs) {
        // Both roles are tested for each pair and the loop does not stop at the first hit, as an
        // input may appear in several pairs. Partners of partners are not followed.
        if (sameInput(pair.mainVideo, video)) inputs.push_back(pair.backupVideo);
        if (sameInput(pair.backupVideo, video)) inputs.push_back(pair.mainVideo);
    }
    return groupsWithLayersOn(*this, m_outputGroups, inputs);
}
