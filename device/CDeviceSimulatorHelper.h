#pragma once
// The second root of the device model: everything besides the boards. It
// holds the output groups (screens), the basic parameters, the security
// record, the IP-camera management block, the FPGA layer records of the main
// board's last answer, the run-time flags that cross subsystems, and answers
// the board-plug question of every board answer.
// Created once together with CDeviceSimulator. Guarded by the model mutex;
// the flags are atomic and the FPGA layer records have their own mutex.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/ModelLock.h"
#include "core/SharedText.h"

#include "device/CBasicData.h"
#include "device/CDeviceSecurityInfo.h"
#include "device/CHardwareMonitor.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputPortSimulator.h"
#include "device/CRcvFileManager.h"
#include "device/DeviceSummaryRecords.h"
#include "device/IUpgradeFileManager.h"
#include "device/IpcManageInfo.h"
#include "device/OutputGroupRecords.h"

class CDeviceSimulator;
class COutputGroup;
class CInputPortSimulator;
class CSubBoardSimulator;
class CInputBoardSimulator;
struct tagSResourceUsageItems;
struct SStatusStepState;

#pragma pack(push, 1)
// Which input the FPGA puts on a layer (copied from the main board's answer).
struct tagSFpgaLayerRecord {
    uint8_t flags;  // bit 0 layer in use, bit 1 the FPGA shows the backup input
    uint16_t fpgaSlot;
    uint8_t fpgaIdx;
    uint8_t unused;
    uint8_t videoType;
    uint8_t videoIdx;
};
static_assert(sizeof(tagSFpgaLayerRecord) == 7);
#pragma pack(pop)

// The input window of a layer: x, y, width, height of the input's clip.
struct tagSLayerInputTiming {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

// The link of the last host command forwarded to cascaded devices; their
// answers and reports go back on it. The connection id names one connection
// for the life of the service (never a reused handle), so a reply cannot reach
// a host that connected later under the same handle.
struct tagSLastRequester {
    int32_t channelType = -1;
    uint64_t connectionId = 0;
    int64_t descriptor = 0;  // the UDP socket for UDP requests
    uint8_t peer[16] = {};
};

// Board changes of one complete FPGA board report.
struct tagSBoardChangeRecord {
    bool inputChanged = false;
    bool inputInserted = false;
    bool outputInserted = false;
    bool inputChangedSecond = false;
    bool previewChanged = false;
    // (slot, board type) -> 1 inserted, 2 pulled out
    std::map<std::pair<uint16_t, uint8_t>, uint32_t> inputBoardChanges;
    std::map<std::pair<uint16_t, uint8_t>, uint32_t> outputBoardChanges;

    // Takes in the changes of a later report: a board ends as the later
    // report says (plugged then pulled is pulled), and counts as inserted
    // only when it ends so.
    void merge(const tagSBoardChangeRecord& later);
};

class CDeviceSimulatorHelper {
public:
    // The companion of CDeviceSimulator::getInstance (created with it).
    static CDeviceSimulatorHelper* getInstance();

    CDeviceSimulatorHelper();
    ~CDeviceSimulatorHelper();
    CDeviceSimulatorHelper(const CDeviceSimulatorHelper&) = delete;
    CDeviceSimulatorHelper& operator=(const CDeviceSimulatorHelper&) = delete;

    void setDeviceSimulator(CDeviceSimulator* sim) { m_simulator = sim; }
    CDeviceSimulator* getDeviceSimulator() const { return m_simulator; }

    CBasicData& getProcessorParam() { return m_basicData; }
    CDeviceSecurityInfo& getDeviceSecurityInfo() { return m_security; }
    CHardwareMonitor& getHardwareMonitor() { return m_hardwareMonitor; }
    // The registered upgrade file manager (made on first use once a maker is
    // registered), else a stand-in that knows no file. Lives as long as the model.
    IUpgradeFileManager& getUpgradeFileManager();
    tagSIpcManageInfo& getIpcManageInfo() { return m_ipcManage; }
    CRcvFileManager& getRcvFileManager() { return m_rcvFileManager; }

    // Output groups, in list order (the order the host sees).
    COutputGroup* getOutputGroup(uint8_t groupIdx) const;
    // Appends a new group with the lowest free index of 0 to kMaxGroupIdx;
    // null when all are in use.
    COutputGroup* newOutputGroup(uint8_t screenType, uint8_t canvasType);
    // The highest group index: 0xFF stands for "no group" in the records
    // that name a partner group and counts 0 groups in the group block.
    static constexpr uint8_t kMaxGroupIdx = 0xFE;
    // A screen as the helper makes one, its OSD and background slots in place;
    // not added.
    static std::unique_ptr<COutputGroup> makeOutputGroup(uint8_t groupIdx, uint8_t screenType, uint8_t canvasType);
    // Appends a group without any check (parameter loading).
    COutputGroup* addOutputGroup(uint8_t groupIdx, uint8_t screenType, uint8_t canvasType);
    void deleteOutputGroup(uint8_t groupIdx);
    void moveOutputGroup(uint8_t sourceIdx, uint8_t destinationIdx);
    // Puts the groups named in `order` first, in that order; the others
    // follow as they were (parameter loading: the order a package keeps).
    void orderOutputGroups(const std::vector<uint8_t>& order);
    void deleteAllOutputGroups();
    void initDefaultOutputGroups();
    std::vector<COutputGroup*> getOutputGroups() const;
    // The group a start binds the LED output ports to: the one that holds
    // ports (a load binds every port to each group whose document says it
    // held some); the last such in list order where a board that was out
    // left them split. Null when none holds any.
    COutputGroup* getPortBindingGroup() const;
    std::vector<COutputGroup*> getMasterOutputGroups() const;
    // The indexes of the groups, in list order.
    std::vector<uint8_t> getOutputGroupIndexes() const;
    bool getOutputGroupPosition(uint8_t groupIdx, uint8_t& position) const;

    // Busy flags of long operations, by EDeviceWorkStatus id. Thread-safe.
    void setWorkBusy(int32_t id, bool busy);
    bool isWorkBusy(int32_t id);
    // Sets the flag only when it was clear; true when this caller set it.
    bool tryWorkBusy(int32_t id);
    // Bit k for id k = 1..19, bit 22 for id 22.
    uint32_t getWorkBusyFlags();
    bool hasWorkBusyEntry(int32_t id) const;

    void setStartupProgress(uint16_t progress) { m_startupProgress = progress; }
    uint16_t getStartupProgress() const { return m_startupProgress; }

    void setLastRequester(const tagSLastRequester& requester);
    tagSLastRequester getLastRequester() const;

    void setMonitorParamText(SharedText text);
    SharedText getMonitorParamText() const;
    size_t getMonitorParamTextSize() const;

    // Layer inputs of a group: its shown video layers with their source present
    // (none in 3D), and with `withBackground` its background layers first.
    std::vector<tagSOGLayerInfo> getOutputGroupLayerInputs(uint8_t groupIdx, bool withBackground) const;

    // Start-up flags.
    void setDeviceParamReady(bool ready) { m_deviceReady = ready; }
    bool isDeviceParamReady() const { return m_deviceReady; }
    void setParamPushedToFpga(bool pushed) { m_paramPushed = pushed; }
    bool isParamPushedToFpga() const { return m_paramPushed; }

    // Set by the input boards when an input's signal information changed.
    void setInputSignalChanged(bool changed) { m_inputSignalChanged = changed; }
    // Reads and clears the flag.
    bool takeInputSignalChanged() { return m_inputSignalChanged.exchange(false); }

    // FPGA layer records of the main board's last answer.
    void clearFpgaLayerRecords();
    void addFpgaLayerRecord(const tagSFpgaLayerRecord& record);
    std::vector<tagSFpgaLayerRecord> getFpgaLayerRecords() const;

    // Last-requester record (any thread; guarded by its own mutex).

    // Board plug handling of one board answer.
    uint8_t getBoardSetBySlot(uint16_t slot) const;
    bool judgeAndDealBoardPlug(uint16_t slot, uint16_t fpgaSlot, uint8_t boardType, uint8_t fpgaIdx,
                               uint8_t chipIdx, uint8_t boardSet, bool present, uint8_t embedded,
                               uint16_t hostBoard, tagSBoardChangeRecord& record);

    // Hot-backup lookups on the pairs of the basic parameters.
    bool isVideoInHotBackup(const tagSVideoId& video) const;
    bool getHotBackupPartner(const tagSVideoId& video, tagSVideoId& partner) const;
    bool findHotBackupPartner(const tagSVideoId& video, tagSVideoId& partner) const;

    // Whether an input port delivers a picture (IP inputs ask their cameras).
    bool hasInputPortSignal(const CInputPortSimulator* port) const;
    // The output groups with a layer fed by this port, each once.
    std::vector<COutputGroup*> getOutputGroupsUsingInputPort(const CInputPortSimulator* port) const;
    // The output groups whose windows carry this port's input, each once: those
    // with a layer fed by it, and those with a layer fed by an input of a
    // hot-backup pair with it, whose standby windows name it.
    std::vector<COutputGroup*> getOutputGroupsWindowingInputPort(const CInputPortSimulator* port) const;
    // Whether the freeze command sends the port's freeze to the FPGA: while a
    // screen or an output of the preview board shows the port, or for the
    // port types that freeze on the input board itself (17, 37).
    bool isInputFreezeSentToFpga(const CInputPortSimulator* port) const;
    // Whether an output of the usable preview board shows the port alone
    // (its one-input switch on, naming the port's board and index).
    bool isInputShownOnPreview(const CInputPortSimulator* port) const;

    // Layer source cache: the input and FPGA backup state of the first six
    // shown video layers of every group, keyed by group index x 6 + the
    // layer's rank among them (as the FPGA's layer records count).
    // Rebuilt after every change of layers or inputs; any thread.
    int updateLayerSourceCache();
    bool hasLayerSourceCache() const;
    int32_t getLayerSourceGeneration() const { return m_layerSourceGeneration.load(); }
    int updateLayerBackupState(int16_t key, const tagSLayerSourceEntry& entry);
    // The state of the entry with this key and video; false and 255 when none.
    bool getLayerBackupState(int16_t key, const tagSVideoId& video, uint8_t& state) const;
    // The state of the first entry (in key order) with this video; false and 255 when none.
    bool getLayerBackupStateByVideo(const tagSVideoId& video, uint8_t& state) const;
    static constexpr uint8_t kLayerSourcePositions = 6;
    static int16_t layerSourceKey(uint8_t groupIdx, uint8_t position) {
        return static_cast<int16_t>(groupIdx * kLayerSourcePositions + position);
    }
    // The input video a layer names, and naming another one.
    static tagSVideoId layerVideo(const tagSOGLayerInfo& layer);
    static void setLayerVideo(tagSOGLayerInfo& layer, const tagSVideoId& video);

    // The groups with a layer fed by this clip of this port, each once.
    std::vector<COutputGroup*> getOutputGroupsUsingInputClip(const CInputPortSimulator* port, uint8_t clipId) const;
    // The applied clip (switch, x, y, width, height) of the usable input
    // port of `video`; false without one.
    bool getLayerInputAppliedClip(uint8_t groupIdx, uint8_t position, const tagSVideoId& video,
                                  tagSVideoClipInfo& out) const;
    // The input window of a layer of a group (its input's applied clip);
    // false when the group, the input board or the port is missing.
    bool getLayerInputTiming(uint8_t groupIdx, int32_t layerIdx, const tagSVideoId& video,
                             tagSLayerInputTiming& out) const;

    // Summaries of the boards for the data blocks and frame builders.
    tagSBoardSlotInfo getMainBoardSlotInfo() const;
    uint8_t getMainBoardStateFlag() const;
    uint8_t getMainBoardReportedCount() const;
    // The system-on-chip temperature in 1/100 degree; none without a usable main board.
    std::optional<int16_t> getMainBoardTemperature() const;
    static uint32_t getExpectedBoardCount(uint8_t boardSet);
    // The usable boards of a set in board-list order (logs when more than expected).
    std::vector<CSubBoardSimulator*> getUsableBoardsOfSet(uint8_t boardSet) const;
    // Distinct board types of the usable boards, in the order first met.
    std::vector<uint8_t> getInputBoardTypes() const;
    std::vector<uint8_t> getOutputBoardTypes() const;
    std::vector<uint8_t> getLedOutputBoardTypes() const;
    std::vector<tagSBoardListEntry> getBoardInfoList() const;
    static tagSDeviceCapacityInfo getDeviceCapacityInfo() { return {}; }

    // Chip lookups of the upgrade code (usable boards only). Steps: 0 erase
    // done, 1 check done, 2 check success, 3 the chip's bit 1.
    bool isChipUpgradeStepDone(uint16_t slot, uint8_t boardType, uint8_t chipType, uint8_t chipIdx,
                               uint8_t step) const;
    void clearChipUpgradeState(uint16_t slot, uint8_t boardType, uint8_t chipType, uint8_t chipIdx);
    // slot -> (32-bit version of chip record bytes 11-14 plus byte 15, record byte 6)
    using ChipVersions = std::map<uint16_t, std::pair<uint32_t, uint8_t>>;
    void getChipVersionsByType(uint8_t boardType, uint8_t chipType, uint8_t chipIdx, ChipVersions& out) const;
    // The chips upgraded together with this one (at least the chip itself).
    static std::set<uint32_t> getLinkedChipIndexes(uint8_t boardType, uint32_t chipType, uint32_t chipIdx);

    // Status steps of a complete FPGA board report, run in this order by the
    // report once start-up has pushed the parameters.
    void dealHdrStatusChange();
    void autoSetSubBoardLayerInfo();
    void dealInputVideoAutoClip();
    void dealInputHotBackupSwitch();
    void dealGroupInputSignalChange();
    void dealDeviceAutoBrightChange();
    void dealDeviceTemperatureChange();
    void dealLayerLowVsyncDelayStatus(int upload);
    // Re-evaluates whether each layer's and preset scene's input exceeds the
    // layer's capacity; pushes and uploads what changed as asked. True when
    // a layer's state changed.
    bool judgeResourceCapacity(bool upload, bool push);
    // Gives the mixed-video input board, when the model has it, its fixed
    // PGM and PVW inputs (connected, 2048 x 1080); made where missing, before
    // the board's parameters load: their names and settings are saved with it.
    void makePgmPvwInputs();
    // Loads the saved parameters of the boards the report plugged.
    void hotPlugLoadParam(const tagSBoardChangeRecord& record);
    // Refreshes what depends on the boards and pushes the FPGA parameters again.
    void dealBoardChange(const tagSBoardChangeRecord& record);
    // Preset application (CDeviceSimulatorHelperPresets.cpp): applies preset
    // `presetId` to group `groupIdx` with its logo, background and subtitles;
    // returns the FPGA picture codes to send (37, 38, 70, 71).
    std::set<EFpgaParamType> loadPresetScene(uint8_t groupIdx, uint16_t presetId, bool& changed);
    // Recomputes what the presets of every master group use and, from that,
    // the in-use bits of backgrounds, logo and subtitle OSDs and library
    // images; with `upload` the changes are queued to the hosts. Returns 1.
    int updatePresetSceneResourceUsage(const tagSResourceUsageItems& items, bool upload);

    // Whole-device resets (CDeviceSimulatorHelperReset.cpp). They change the
    // model only; callers save, push and upload.
    void resetToFactoryDefault(bool keepNet, bool keepLayout, bool keepEdid, bool keepUser, bool keepImageLib);
    // The receiving-card layouts the device runs, as the layout frames carry
    // them: every net port's card table (the fiber boards' copies too) of
    // every LED board held, present or pulled, and every screen's layout
    // switch. A restore that must keep them takes them before and gives them
    // back after; ports and screens gone meanwhile are left out.
    struct SRcvCardLayouts {
        std::map<std::tuple<uint16_t, uint8_t, uint16_t>, tagSRcvCardLayout> ports;  // slot, board type, port index
        std::map<uint8_t, uint8_t> layoutSwitches;                                   // by group index
    };
    SRcvCardLayouts getRcvCardLayouts() const;
    void setRcvCardLayouts(const SRcvCardLayouts& layouts);
    void resetBoardParam(bool keepNet, bool keepLayout, bool keepEdid, bool keepImageLib);
    void enterBypassModePretreated();
    void exitBypassModePretreated();
    // The input boards on which at least one input was frozen.
    std::vector<CInputBoardSimulator*> unfreezeAllInputs();
    // Copies the settings within a double-canvas pair, from the group of
    // canvas type 1 to the other (CDeviceSimulatorHelperPairedSync.cpp).
    // False when the group, its partner index or the partner is missing.
    bool syncPairedGroupSettings(uint8_t groupIdx);
    // Copies the layout within a double-canvas pair (layer and OSD commands,
    // preset loads); the group that received the copy, or null when nothing
    // was copied.
    COutputGroup* syncPairedGroupLayout(uint8_t groupIdx);

private:
    // The group of a double-canvas pair that leads (canvas type 1) and the one
    // that follows it; false when the group, its partner index or the partner
    // is missing.
    bool getPairedGroups(uint8_t groupIdx, COutputGroup*& leader, COutputGroup*& follower) const;
    using GroupList = std::vector<std::unique_ptr<COutputGroup>>;
    std::atomic<bool>& busyFlag(int32_t id);
    void unbindPorts(const COutputGroup* group);
    void destroyOutputGroups(GroupList::iterator first, GroupList::iterator last);
    // Takes the signal of a hot-plugged board's inputs as the one the
    // input-signal step last saw.
    void noteLoadedInputSignals(uint16_t slot, uint8_t boardType);
    // Notes an input's signal as the layer windows read it; true when it
    // changed since the last note (the first is no change).
    bool noteWindowSignal(const tagSVideoId& video, const tagSSignalInfo& signal);
    // A group as every screen starts: with its empty OSD and background slots.
    SStatusStepState& stepState() { return *m_stepState; }

    CDeviceSimulator* m_simulator = nullptr;
    std::vector<std::unique_ptr<COutputGroup>> m_outputGroups;
    CDeviceSecurityInfo m_security;
    CBasicData m_basicData;
    CHardwareMonitor m_hardwareMonitor;
    mutable std::mutex m_upgradeFilesMutex;
    std::shared_ptr<IUpgradeFileManager> m_upgradeFiles;
    tagSIpcManageInfo m_ipcManage;
    tagSLastRequester m_lastRequester;
    mutable std::mutex m_lastRequesterMutex;
    mutable std::mutex m_monitorParamMutex;
    SharedText m_monitorParamText;
    std::atomic<bool> m_deviceReady{false};
    std::atomic<bool> m_paramPushed{false};
    mutable std::mutex m_busyMutex;  // guards creating entries, not the values
    std::map<int32_t, std::unique_ptr<std::atomic<bool>>> m_busyFlags;
    std::atomic<uint16_t> m_startupProgress{0};
    std::atomic<int32_t> m_layerSourceGeneration{0};
    mutable std::mutex m_layerSourceMutex;
    // Keys are 16-bit: group index x 6 + position passes 127 from group 22 on.
    std::map<int16_t, tagSLayerSourceEntry> m_layerSourceCache;
    mutable std::mutex m_fpgaLayerMutex;
    std::vector<tagSFpgaLayerRecord> m_fpgaLayerRecords;
    std::atomic<bool> m_inputSignalChanged{false};
    CRcvFileManager m_rcvFileManager;
    std::unique_ptr<SStatusStepState> m_stepState;
};

// The companion object, for the many callers that reach the model through it.
inline CDeviceSimulatorHelper& helper() { return *CDeviceSimulatorHelper::getInstance(); }
// Runs `f` on the companion object with the model lock held; its result.
template <class F>
auto withLockedHelper(F&& f) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return f(*CDeviceSimulatorHelper::getInstance());
}
