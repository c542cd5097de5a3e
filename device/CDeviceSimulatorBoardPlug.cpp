// What a complete board report does after its answers were applied: the
// saved parameters of plugged boards are loaded, and what depends on the
// boards (layer sources, preset scenes, the FPGA configuration) follows.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/BoardType.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputGroup.h"
#include "device/CVideoSource.h"
#include "device/ModelServices.h"
#include "device/DataBlockCodes.h"

namespace {

constexpr uint32_t kBoardInserted = 1;
constexpr uint16_t kMixedVideoSlot = 16;
constexpr uint8_t kPortTypePgm = 0x40;
constexpr uint8_t kPortTypePvw = 0x41;

// A plugged board gets the whole output configuration again, its output
// ports' disables (0x09) among it.
constexpr int kFullPushTypes[] = {0x32, 0x33, 0x34, 0x35, 0x39, 0x36, 0x38, 0x1A, 0x13, 0x14,
                                  0x15, 0x16, 0x17, 0x1B, 0x1C, 0x19, 0x2B, 0x00, 0x09};

// The input freezes of a board's ports by port index.
std::vector<std::pair<uint8_t, uint8_t>> inputFreezes(const CInputBoardSimulator* board) {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    if (!board) return out;
    for (CInputPortSimulator* port : board->getInputPorts())
        if (const CVideoSource* source = port->getVideoSource())
            out.emplace_back(port->getPortIdx(), source->getVideoFreeze());
    return out;
}

// The port of that index and type on the board; made when the board lacks
// it. A port of another type holding the index is left alone (a port index
// is never held twice): nullptr.
CInputPortSimulator* fixedPort(CInputBoardSimulator* board, uint8_t portType, uint8_t portIdx,
                               uint8_t fpgaPortIdx) {
    if (CInputPortSimulator* existing = board->getInputPort(portIdx)) {
        if (existing->getPortType() == portType) return existing;
        spdlog::warn("createPgmPvwSignal: port {} is of type 0x{:x}, not 0x{:x}; left as it is", portIdx,
                     existing->getPortType(), portType);
        return nullptr;
    }
    return board->addInputPort(portType, portIdx, fpgaPortIdx);
}

}  // namespace

void tagSBoardChangeRecord::merge(const tagSBoardChangeRecord& later) {
    inputChanged |= later.inputChanged;
    inputChangedSecond |= later.inputChangedSecond;
    previewChanged |= later.previewChanged;
    for (const auto& [key, change] : later.inputBoardChanges) inputBoardChanges[key] = change;
    for (const auto& [key, change] : later.outputBoardChanges) outputBoardChanges[key] = change;
    const auto anyInserted = [](const auto& changes) {
        return std::any_of(changes.begin(), changes.end(),
                           [](const auto& entry) { return entry.second == kBoardInserted; });
    };
    inputInserted = anyInserted(inputBoardChanges);
    outputInserted = anyInserted(outputBoardChanges);
}

void CDeviceSimulatorHelper::makePgmPvwInputs() {
    CInputBoardSimulator* board =
        m_simulator ? m_simulator->getInputBoard(kMixedVideoSlot, Board_MixVideoBoardIn, true) : nullptr;
    if (!board) return;
    CInputPortSimulator* pvw = fixedPort(board, kPortTypePvw, 5, 6);
    CInputPortSimulator* pgm = fixedPort(board, kPortTypePgm, 4, 5);
    spdlog::info("createPgmPvwSignal create PGM VIDEO IN");
    tagSSignalInfo signal{};
    signal.flags = 1;  // connected
    signal.width = 2048;
    signal.height = 1080;
    for (CInputPortSimulator* port : {pgm, pvw}) {
        if (port) port->getVideoSource()->setSignalInfo(signal);
    }
}

void CDeviceSimulatorHelper::hotPlugLoadParam(const tagSBoardChangeRecord& record) {
    IModelServices& services = modelServices();
    for (const auto& [key, change] : record.inputBoardChanges) {
        if (change != kBoardInserted) continue;
        // A board plugged back is the same board: its document holds no
        // freeze, and the freezes a host set on its inputs hold on, as a
        // screen's freeze does.
        const auto freezes =
            inputFreezes(m_simulator ? m_simulator->getInputBoard(key.first, key.second, true) : nullptr);
        // A mixed-video board first seen after the start gets the PGM and
        // PVW inputs the start gives it.
        makePgmPvwInputs();
        services.loadInputBoardParam(key.first, key.second);
        for (const auto& [portIdx, freeze] : freezes) {
            CInputPortSimulator* port = m_simulator->getInputPort(key.first, key.second, portIdx, true);
            if (port && port->getVideoSource()) port->getVideoSource()->setVideoFreeze(freeze);
        }
        noteLoadedInputSignals(key.first, key.second);
        spdlog::info("{}: input board hot plug ,load param. slot={}, boardType={}", "hotPlugLoadParam", key.first,
                     key.second);
    }
    for (const auto& [key, change] : record.outputBoardChanges) {
        if (change != kBoardInserted) continue;
        services.loadOutputBoardParam(key.first, key.second);
        spdlog::info("{}: output board hot plug ,load param. slot={}, boardType={}", "hotPlugLoadParam", key.first,
                     key.second);
    }
    if (record.previewChanged) services.loadPreviewBoardParam();
}

void CDeviceSimulatorHelper::dealBoardChange(const tagSBoardChangeRecord& record) {
    IModelServices& services = modelServices();
    const std::vector<COutputGroup*> groups = getOutputGroups();
    const std::vector<uint8_t> groupIdxs = getOutputGroupIndexes();
    std::set<int> types;

    if (record.inputChangedSecond) {
        for (COutputGroup* group : groups) {
            if (!group) continue;
            group->updateLayerSourceValid();
            services.uploadOutputGroupBlocks(group->getGroupIdx(), {DB_OGLayerInfo});
            services.uploadDeviceBlocks({DB_PreviewBoardSourceInfo}, 0);
            services.uploadDeviceBlocks({DB_PreviewBoardLayerInfo}, 0);
        }
        // A layer whose board came back is judged against its input anew, as
        // a start judges it: this report's signal step ran while the layer's
        // source was absent and passed it by, and the board's load may have
        // given the input another EDID.
        if (judgeResourceCapacity(true, false)) types.insert({0x00, 0x0E});
        // Which layers show a present source changed: the layer sources
        // follow, as the windows' hot-backup lookups read them.
        updateLayerSourceCache();
        types.insert({0x17, 0x1C});
        services.pushFpgaParams(types, groupIdxs, 0);
    }

    if (record.inputChanged) {
        services.pauseCyclicPresets();
        for (COutputGroup* group : groups) {
            if (group && group->checkPresetScenesValid())
                services.uploadOutputGroupPresetScenes(group->getGroupIdx());
        }
        services.refreshCyclicPresets();
    }

    if (record.inputInserted || record.outputInserted) {
        types.insert(std::begin(kFullPushTypes), std::end(kFullPushTypes));
        // With the board out, what the screens' frames took from it (layouts,
        // port switches, input freezes) went nowhere: every screen gets what
        // a start writes for it.
        const std::set<int> atStart = services.screenParamTypesAtStart();
        types.insert(atStart.begin(), atStart.end());
        services.pushFpgaParams(types, groupIdxs, 0);
    }
}
