// Status steps that make the layers follow their inputs: the FPGA's own
// switching to a hot-backup partner, the automatic clip of each input, the
// signal of the inputs per output group (vsync and audio follow them), and
// the resource check of layers and preset scenes.
#include <spdlog/spdlog.h>

#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "core/LogRateLimit.h"
#include "device/DataBlockCodes.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputGroup.h"
#include "device/CVideoSource.h"
#include "device/ModelServices.h"
#include "device/StatusStepState.h"

namespace {

constexpr uint8_t kVsyncFromInput = 0;
constexpr uint8_t kVsyncFromDevice = 1;
constexpr uint8_t kVsyncFollowAll = 3;
// An input of this board and port type feeds the mosaic of the mixed-video boards.
constexpr uint8_t kMosaicSourceType = 0x11;

tagSVideoId portVideo(const CInputBoardSimulator& board, const CInputPortSimulator& port) {
    return {board.getSlot(), board.getBoardType(), board.getBoardIdx(), port.getPortType(), port.getPortIdx()};
}

}  // namespace

void CDeviceSimulatorHelper::autoSetSubBoardLayerInfo() {
    // In device mode 1 the service switches the pairs itself.
    if (!m_simulator || m_basicData.getDeviceMode() == 1) return;
    const std::vector<COutputGroup*> groups = getOutputGroups();
    const tagSInputHotBackupList hotBackup = m_basicData.getInputHotBackupInfo();
    SStatusStepState& state = stepState();
    const int32_t generation = getLayerSourceGeneration();
    // A layer command rebuilt the cache: with hot backup off the model wins.
    if (!hotBackup.globalEnable && generation != state.autoSetGeneration) return;
    state.autoSetGeneration = generation;
    const std::vector<tagSFpgaLayerRecord> records = getFpgaLayerRecords();
    if (records.empty()) return;

    IModelServices& services = modelServices();
    std::set<int> types;  // shared by the groups of one run
    for (COutputGroup* group : groups) {
        const uint8_t groupIdx = group->getGroupIdx();
        const size_t shown = group->getLayersBySourceType(kSourceVideo, true).size();
        const size_t inputs = getOutputGroupLayerInputs(groupIdx, false).size();
        spdlog::debug("{} softwareLayerCnt={} fpgaLayerCnt={}", "autoSetSubBoardLayerInfo", shown, inputs);
        bool videoChanged = false;
        bool backupChanged = false;
        for (uint8_t p = 0; p < inputs && p < kLayerSourcePositions; ++p) {
            const size_t r = size_t(groupIdx) * kLayerSourcePositions + p;
            if (r >= records.size()) break;
            const tagSFpgaLayerRecord& record = records[r];
            if (!(record.flags & 1)) continue;
            const CInputBoardSimulator* board = m_simulator->getInputBoardByFpgaSlot(record.fpgaSlot, record.fpgaIdx, true);
            if (!board) {
                ZELVO_LOG_LIMITED(spdlog::level::err,
                                  "cannot find layerIdx={} slot={} bType={} vIdx={} In SubBoardList!", +p,
                                  +record.fpgaSlot, +record.fpgaIdx, +record.videoIdx);
                continue;
            }
            const tagSVideoId fpgaVideo{board->getSlot(), board->getBoardType(), board->getBoardIdx(), record.videoType,
                                        record.videoIdx};
            tagSOGLayerInfo layer{};
            if (!group->getShownLayerBySourceType(p, layer, kSourceVideo)) {
                ZELVO_LOG_LIMITED(spdlog::level::err, "getOGLayerInfo fail");
                continue;
            }
            const tagSVideoId video = layerVideo(layer);
            if (!(video == fpgaVideo)) {
                spdlog::debug(
                    "[now soft layer Info]layer={},layerCnt={},slot={} boardType={} boardIdx={} videoType={} "
                    "videoIdx={}",
                    +p, shown, +video.slot, +video.boardType, +video.boardIdx, +video.videoType, +video.videoIdx);
                // The FPGA's choice is followed only within a hot-backup pair.
                tagSVideoId partner{};
                const bool paired = hotBackup.globalEnable
                                        ? isVideoInHotBackup(video) && getHotBackupPartner(video, partner) &&
                                              partner == fpgaVideo
                                        : findHotBackupPartner(fpgaVideo, partner) && partner == video;
                if (!paired) continue;
                setLayerVideo(layer, fpgaVideo);
                group->setOGLayer(layer.layerId, layer, false);
                spdlog::info("change layerVideo");
                videoChanged = true;
            }
            // Compared with the cache itself, not with the last report: a
            // rebuild that gave the layer another input starts it from 0.
            const uint8_t backup = (record.flags >> 1) & 1;
            uint8_t cached = 0;
            if (getLayerBackupState(layerSourceKey(groupIdx, p), fpgaVideo, cached) && cached == backup) continue;
            updateLayerBackupState(layerSourceKey(groupIdx, p), {fpgaVideo, backup});
            spdlog::debug("rcv FPGA hotbackup [flag] change,layer={},layerBackupState={},vType={},vIdx={}", +p, +backup,
                          +fpgaVideo.videoType, +fpgaVideo.videoIdx);
            if (hotBackup.globalEnable) backupChanged = true;
        }
        if (videoChanged) {
            // The layer takes the other input's capacity as a start on it
            // would: over it, the layer is shown no more and the ranks of the
            // shown video layers move. The check rebuilds the sources and
            // tells the hosts; the push below carries its frames.
            judgeResourceCapacity(true, false);
            types.insert({0x00, 0x0E, 0x0F, 0x17, 0x1C});
            // The layer keeps the input it shows: a start re-applies the
            // switch by rank, and a lower layer over its capacity on the old
            // input would move the switch onto another layer.
            services.requestSaveOutputGroup(groupIdx);
        }
        // The windows, the standby windows and their filter tables name the
        // live and the standby input by the backup state.
        if (backupChanged) types.insert({0x00, 0x0E, 0x0F, 0x32, 0x40});
        if (!videoChanged && !backupChanged) continue;
        services.pushFpgaParams(types, {groupIdx}, 0);
        services.uploadOutputGroupDetails(groupIdx, 0);
        services.uploadDeviceBlocks({DB_PreviewBoardSourceInfo, DB_PreviewBoardLayerInfo, DB_Audio}, 0);
    }
}

void CDeviceSimulatorHelper::dealInputVideoAutoClip() {
    const bool modeOne = m_basicData.getDeviceMode() == 1;
    std::set<int> types;
    // The standby windows of the hot backup (0x40) carry the applied clip as
    // the layer windows do: a changed clip goes to both.
    auto addClipTypes = [&] {
        if (!modeOne) types.insert(0x0E);
        types.insert({0x32, 0x40});
    };
    for (CSubBoardSimulator* sub : getUsableBoardsOfSet(EBoardSet_VideoInputBoard)) {
        auto* board = static_cast<CInputBoardSimulator*>(sub);
        for (CInputPortSimulator* port : board->getInputPorts()) {
            CVideoSource* source = port->getVideoSource();
            if (!source) continue;
            const tagSVideoClipInfo applied = source->getAppliedVideoClip();
            const tagSSignalInfo signal = source->getSignalInfo();
            // The windows widen their borders within the signal: a signal lost,
            // back or of another size moves them though the clip stays.
            const bool signalMoved = noteWindowSignal(portVideo(*board, *port), signal);
            if (signalMoved) addClipTypes();
            // Without a signal the clip is the one a start applies: the
            // automatic clip fitted a signal that is gone, and an EDID or a
            // clip given meanwhile left what the start does not (it takes the
            // EDID's picture, then the single clip over it).
            if (!applied.clipSwitch && !signal.hasSignal() && source->applyStartClip(port->getPortType()))
                addClipTypes();
            if (applied.clipSwitch) {
                if (source->isAppliedClipChanged()) {
                    source->setAppliedClipChanged(0);
                    addClipTypes();
                }
                continue;
            }
            const bool fullPicture =
                applied.x == 0 && applied.y == 0 && applied.width == signal.width && applied.height == signal.height;
            if (fullPicture || !signal.hasSignal()) {
                if (!signal.hasSignal() && source->isEdidClipReset()) {
                    source->setEdidClipReset(0);
                    addClipTypes();
                }
                continue;
            }
            tagSVideoClipInfo automatic{};
            automatic.width = signal.width;
            automatic.height = signal.height;
            source->setVibVideoClipAutoInfo(automatic);
            // Paired or not, whatever backup state is cached: the windows
            // carry the clip.
            addClipTypes();
        }
    }
    if (!types.empty()) modelServices().pushFpgaParams(types, getOutputGroupIndexes(), 0);
}

bool CDeviceSimulatorHelper::noteWindowSignal(const tagSVideoId& video, const tagSSignalInfo& signal) {
    // Copied out of the packed record before a pair binds them.
    const uint16_t width = signal.hasSignal() ? signal.width : 0, height = signal.hasSignal() ? signal.height : 0;
    const std::pair<uint16_t, uint16_t> seen{width, height};
    // The first sight of an input never counts as a change.
    auto [it, added] = stepState().windowSignals.try_emplace(video, seen);
    if (added || it->second == seen) return false;
    it->second = seen;
    return true;
}

void CDeviceSimulatorHelper::dealGroupInputSignalChange() {
    SStatusStepState& state = stepState();
    IModelServices& services = modelServices();
    const uint8_t deviceMode = m_basicData.getDeviceMode();
    const uint8_t audioSourceType = m_basicData.getAudioInfo().sourceType;
    const std::vector<CSubBoardSimulator*> inputBoards = getUsableBoardsOfSet(EBoardSet_VideoInputBoard);
    const uint8_t fpgaFlag = m_basicData.getFpgaVsyncInfo().flag;
    bool audioFollows = false;
    bool vsyncChanged = false;
    bool ratePush = false;
    bool mosaicUpload = false;
    std::vector<uint8_t> changedGroups;
    auto noteChanged = [&](uint8_t groupIdx) {
        for (uint8_t g : changedGroups)
            if (g == groupIdx) return;
        changedGroups.push_back(groupIdx);
    };

    for (COutputGroup* group : getMasterOutputGroups()) {
        const uint8_t groupIdx = group->getGroupIdx();
        const tagSOGVsyncInfo vsync = group->getVsyncInfo();
        const bool fixed = !group->isLowDelayEnabled() && deviceMode != 1;
        bool affected = false;
        for (CSubBoardSimulator* sub : inputBoards) {
            auto* board = static_cast<CInputBoardSimulator*>(sub);
            for (CInputPortSimulator* port : board->getInputPorts()) {
                const CVideoSource* source = port->getVideoSource();
                if (!source) continue;
                const uint8_t signal = source->getSignalInfo().flags & 1;
                const tagSVideoId video = portVideo(*board, *port);
                // The first sight of an input never counts as a change.
                auto [it, added] = state.inputSignals.try_emplace({video, groupIdx}, signal);
                if (added || it->second == signal) continue;
                it->second = signal;
                if (audioSourceType == 0) {
                    audioFollows = true;
                    affected = true;
                }
                if (vsync.source == kVsyncFollowAll || (vsync.source == kVsyncFromInput
                                                            ? video == vsync.sourceVideo || !fixed
                                                            : !fixed)) {
                    affected = true;
                    vsyncChanged = true;
                }
                if (board->getBoardType() == kMosaicSourceType && port->getPortType() == kMosaicSourceType)
                    mosaicUpload = true;
            }
        }
        // Each group's rate is compared with its own last value: groups running
        // at different rates would otherwise push the rate on every report.
        float& lastRate = state.currentRates.try_emplace(groupIdx, 0.0f).first->second;
        if (std::fabs(vsync.currentRate - lastRate) > 0.1f) {
            lastRate = vsync.currentRate;
            if (vsync.currentRate > 1.0f) ratePush = true;
        }
        auto [flag, added] = state.fpgaVsyncFlags.try_emplace(groupIdx, fpgaFlag);
        if (!added && flag->second != fpgaFlag) {
            flag->second = fpgaFlag;
            if (vsync.source == kVsyncFromDevice || vsync.source == kVsyncFollowAll) {
                vsyncChanged = true;
                noteChanged(groupIdx);
            }
        }
        if (affected) noteChanged(groupIdx);
    }

    if (!changedGroups.empty()) {
        std::set<int> types;
        if (audioFollows) types.insert(0x0F);
        if (vsyncChanged) types.insert(0x00);
        if (!types.empty()) services.pushFpgaParams(types, changedGroups, 0);
        if (audioFollows) services.uploadDeviceBlocks({DB_Audio}, 0);
        if (vsyncChanged) {
            services.uploadDeviceBlocks({DB_PreviewBoardSourceInfo}, 0);
            for (uint8_t g : getOutputGroupIndexes()) services.uploadOutputGroupBlocks(g, {DB_OGVsyncInfo});
        }
    }
    if (ratePush) services.pushFpgaParams({0x27}, getOutputGroupIndexes(), 0);
    if (mosaicUpload && m_simulator) {
        for (CSubBoardSimulator* board : m_simulator->getSubBoardListByType(Board_MixVideoBoardIn, true))
            services.uploadInputBoardBlocks(IModelServices::boardKey(board->getBoardType(), board->getSlot()),
                                            {DB_InputBoardVideoMosaicInfo}, 0);
    }
    if (takeInputSignalChanged()) judgeResourceCapacity(true, true);
}

// A plugged board's load comes after this report's input-signal step ran,
// and the board change pushes the vsync of the inputs' signal as they have
// it then: the next report must compare with that signal, or one that
// changed while the board was out would never re-send the vsync of the
// screens following it.
void CDeviceSimulatorHelper::noteLoadedInputSignals(uint16_t slot, uint8_t boardType) {
    const CInputBoardSimulator* board = m_simulator ? m_simulator->getInputBoard(slot, boardType, true) : nullptr;
    if (!board) return;
    SStatusStepState& state = stepState();
    for (CInputPortSimulator* port : board->getInputPorts()) {
        const CVideoSource* source = port->getVideoSource();
        if (!source) continue;
        const uint8_t signal = source->getSignalInfo().flags & 1;
        for (COutputGroup* group : getMasterOutputGroups())
            state.inputSignals[{portVideo(*board, *port), group->getGroupIdx()}] = signal;
        // The board change pushes the windows of this signal too.
        noteWindowSignal(portVideo(*board, *port), source->getSignalInfo());
    }
}

bool CDeviceSimulatorHelper::judgeResourceCapacity(bool upload, bool push) {
    spdlog::info("{}: judgeResourceCapacity start.", "judgeResourceCapacity");
    IModelServices& services = modelServices();
    const std::vector<COutputGroup*> groups = getOutputGroups();
    std::vector<uint8_t> changed;
    std::map<uint8_t, std::vector<uint16_t>> exceededPresets;
    for (COutputGroup* group : groups) {
        if (group->judgeResourceCapacity()) changed.push_back(group->getGroupIdx());
        std::vector<uint16_t> ids;
        if (group->getResourceExceededPresetScenes(ids)) exceededPresets[group->getGroupIdx()] = std::move(ids);
    }
    // A layer over its input's capacity is shown no more: the layer sources
    // rank the shown video layers, and the windows' hot-backup lookups go by
    // those ranks.
    if (!changed.empty()) updateLayerSourceCache();
    if (push && !changed.empty()) services.pushFpgaParams({0x00, 0x0E, 0x17, 0x1C}, changed, 0);
    if (upload) {
        if (!changed.empty()) {
            for (uint8_t g : changed) services.uploadOutputGroupBlocks(g, {DB_OGLayerInfo});
            for (COutputGroup* group : groups) services.uploadOutputGroupBlocks(group->getGroupIdx(), {DB_OGVsyncInfo});
            services.uploadDeviceBlocks({DB_PreviewBoardSourceInfo, DB_Audio}, 0);
        }
        for (const auto& [g, ids] : exceededPresets)
            for (uint16_t id : ids) services.uploadOutputGroupItemBlock(g, DB_PresetScene, id);
    }
    spdlog::info("{}: judgeResourceCapacity finish.", "judgeResourceCapacity");
    return !changed.empty();
}
