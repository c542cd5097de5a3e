// Which input feeds which layer: the layer source cache and the layer-input
// lookups of CDeviceSimulatorHelper.
#include <spdlog/spdlog.h>

#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputGroup.h"

namespace {

// Remembers, for each output group and shown-layer position, which input the video layer shows and
// the hot-backup state reported for it. A rebuild refills the entries from the groups, the FPGA
// status step then overwrites single entries, and the lookups read them, all under one mutex. A
// generation counter lets that status step notice a rebuild. The clip and timing lookups at the
// end bypass the cache and ask the groups and input ports directly.
constexpr uint8_t kNoState = 255;

}  // namespace

// The layer holds its type fields as signed values, so they are cast back for comparison: a board
// type of 0x90 stored as -112 becomes 0x90 again.
tagSVideoId CDeviceSimulatorHelper::layerVideo(const tagSOGLayerInfo& layer) {
    tagSVideoId video{};
    video.slot = layer.boardSlot;
    video.boardType = static_cast<uint8_t>(layer.boardType);
    video.boardIdx = layer.boardIdx;
    video.videoType = static_cast<uint8_t>(layer.videoType);
    video.videoIdx = layer.videoIdx;
    return video;
}

// Changes only the fields that identify the input; clip and flags stay. The layer is the caller's
// own record, so it must still be written back to the group, as autoSetSubBoardLayerInfo does with
// setOGLayer.
void CDeviceSimulatorHelper::setLayerVideo(tagSOGLayerInfo& layer, const tagSVideoId& video) {
    layer.boardSlot = video.slot;
    layer.boardType = static_cast<int8_t>(video.boardType);
    layer.boardIdx = video.boardIdx;
    layer.videoType = static_cast<int8_t>(video.videoType);
    layer.videoIdx = video.videoIdx;
}

int CDeviceSimulatorHelper::updateLayerSourceCache() {
    // While the status steps follow the FPGA's switching, a layer whose input
    // stays keeps the backup state the FPGA reported: the FPGA still shows
    // that input, and no report tells the same state again. Otherwise the
    // model wins, as it does at a start.
    const bool followsFpga =
        m_basicData.getDeviceMode() != 1 && m_basicData.getInputHotBackupInfo().globalEnable;
    // Held for the whole rebuild, so readers never meet a half-filled cache. The mutex is not
    // recursive: nothing called from this loop may enter a function here that locks it.
    std::lock_guard<std::mutex> lock(m_layerSourceMutex);
    for (COutputGroup* group : getOutputGroups()) {
        for (uint8_t i = 0; i < kLayerSourcePositions; ++i) {
            tagSLayerSourceEntry entry{};
            tagSOGLayerInfo layer{};
            if (group->getShownLayerBySourceType(i, layer, kSourceVideo)) entry.video = layerVideo(layer);
            // Entries of groups and positions that went keep their last values.
            tagSLayerSourceEntry& cached = m_layerSourceCache[layerSourceKey(group->getGroupIdx(), i)];
            // Must compare before the entry is overwritten. If the cache holds input A with state
            // 1 and the layer still shows A, the 1 stays; if it now shows B, the state starts from
            // 0.
            entry.backupState = followsFpga && cached.video == entry.video ? cached.backupState : 0;
            cached = entry;
        }
    }
    // Advanced after the entries are in place, so a new generation number stands for a finished
    // rebuild.
    m_layerSourceGeneration.fetch_add(1);
    return 1;
}

bool CDeviceSimulatorHelper::hasLayerSourceCache() const {
    std::lock_guard<std::mutex> lock(m_layerSourceMutex);
    return !m_layerSourceCache.empty();
}

// Replaces input and state together and leaves the generation alone, so a state reported by the
// FPGA does not pass for a rebuild.
int CDeviceSimulatorHelper::updateLayerBackupState(int16_t key, const tagSLayerSourceEntry& entry) {
    std::lock_guard<std::mutex> lock(m_layerSourceMutex);
    m_layerSourceCache[key] = entry;
    return 1;
}

// Both key and input must match, so a state recorded for the input a layer showed before is not
// given out for its present one.
bool CDeviceSimulatorHelper::getLayerBackupState(int16_t key, const tagSVideoId& video, uint8_t& state) const {
    std::lock_guard<std::mutex> lock(m_layerSourceMutex);
    auto it = m_layerSourceCache.find(key);
    if (it != m_layerSourceCache.end() && it->second.video == video) {
        state = it->second.backupState;
        return true;
    }
    // 255 marks a miss and stays distinct from the 0 or 1 that the status step stores.
    state = kNoState;
    return false;
}

// Several layers may show the same input; the first match in the cache's order decides.
bool CDeviceSimulatorHelper::getLayerBackupStateByVideo(const tagSVideoId& video, uint8_t& state) const {
    std::lock_guard<std::mutex> lock(m_layerSourceMutex);
    for (const auto& [key, entry] : m_layerSourceCache) {
        if (entry.video == video) {
            state = entry.backupState;
            return true;
        }
    }
    state = kNoState;
    return false;
}

std::vector<COutputGroup*> CDeviceSimulatorHelper::getOutputGroupsUsingInputClip(const CInputPortSimulator* port,
                                                                                 uint8_t clipId) const {
    std::vector<COutputGroup*> out;
    // A null port, or one without a board, yields an empty list.
    const CInputBoardSimulator* board = port ? port->getInputBoard() : nullptr;
    if (!board) return out;
    for (COutputGroup* group : getOutputGroups()) {
        for (const tagSOGLayerInfo& l : getOutputGroupLayerInputs(group->getGroupIdx(), false)) {
            // Board index and video type are not compared; slot, board type, port index and clip
            // decide.
            if (l.boardSlot == board->getSlot() && uint8_t(l.boardType) == board->getBoardType() &&
                l.videoIdx == port->getPortIdx() && l.clipId == clipId) {
                out.push_back(group);
                // One matching layer is enough, and stopping here keeps the group from being
                // listed twice.
                break;
            }
        }
    }
    return out;
}

bool CDeviceSimulatorHelper::getLayerInputAppliedClip(uint8_t groupIdx, uint8_t position, const tagSVideoId& video,
                                                      tagSVideoClipInfo& out) const {
    // The group only has to exist in the list's sense; its layer at the
    // position is not consulted (the video names the input).
    if (m_outputGroups.empty()) return false;
    // An unknown group index still passes while the last group in the list is not null; back()
    // relies on the empty check above.
    if (!getOutputGroup(groupIdx) && !m_outputGroups.back()) return false;
    CInputPortSimulator* port =
        m_simulator ? m_simulator->getInputPort(video.slot, video.boardType, video.videoIdx, true) : nullptr;
    const CVideoSource* source = port ? port->getVideoSource() : nullptr;
    if (!source) return false;
    // Reached only when the input has a source, so on failure out keeps what the caller put there.
    const tagSVideoClipInfo applied = source->getAppliedVideoClip();
    out.clipSwitch = applied.clipSwitch;
    out.x = applied.x;
    out.y = applied.y;
    out.width = applied.width;
    out.height = applied.height;
    return true;
}

// Stricter than the clip lookup it builds on, as the group itself must exist. Narrowing layerIdx
// would turn 256 into 0, but the position does not affect the result.
bool CDeviceSimulatorHelper::getLayerInputTiming(uint8_t groupIdx, int32_t layerIdx, const tagSVideoId& video,
                                                 tagSLayerInputTiming& out) const {
    tagSVideoClipInfo clip{};
    if (!getOutputGroup(groupIdx) || !getLayerInputAppliedClip(groupIdx, static_cast<uint8_t>(layerIdx), video, clip))
        return false;
    // The clip switch is dropped, so the area is returned whether the switch is on or off.
    out = {clip.x, clip.y, clip.width, clip.height};
    return true;
}
