#pragma once
// Layer-window frames (command 0x1A): for every output group the input video
// of each layer 0-6, the window of that input it takes, where it lands on the
// screen and its scaler block; first one frame per whole layer, then one per
// visible half-piece (or two per layer in device mode 1). The standby variant
// describes the hot-backup partner of each layer's video so the FPGA can
// switch without a new set-up. Layers above index 6 get no frames (the FPGA
// addresses 0-6) but still cover the layers below them.
// Builders return wrappers and send nothing. Call with the model lock held.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/FrameWrapper.h"
#include "device/OutputGroupRecords.h"
#include "fpga/ScalerWindow.h"

class COutputGroup;
class CInputBoardSimulator;

// Layers of a group the FPGA addresses (0-6).
inline constexpr size_t kFpgaLayers = 7;

// What the window and filter builders read of one group.
struct SScalerGroup {
    COutputGroup* group = nullptr;
    uint8_t groupIdx = 0;
    uint8_t fpgaGroupIdx = 0;
    uint32_t canvasW = 0;
    uint32_t canvasH = 0;
    uint8_t deviceMode = 0;
    bool isPvw = false;
    std::vector<tagSOGLayerInfo> layers;  // position = layer index
};
// Reads the group and stores its layer count as the last scaler layer count.
SScalerGroup readScalerGroup(COutputGroup& group);
// A preview canvas of half resolution.
bool isPvwCanvas(const COutputGroup& group);
// The layer source cache key of layer `layerIdx` of a group: the cache, like
// the FPGA's layer records, numbers the shown video layers by rank, so the
// backgrounds below them do not count. -1 for a layer that is not a video or
// lies above the cached ranks.
int16_t scalerLayerKey(const SScalerGroup& g, size_t layerIdx);

// The input of one layer once its checks passed.
struct SLayerInput {
    CInputBoardSimulator* board = nullptr;
    tagSRect clip;
    uint16_t signalW = 0;
    uint16_t signalH = 0;
};
// The checks of a layer fed by `video`: source present, usable board, a
// rectangle on the canvas, and its input clip (the whole canvas for a
// background). `withPort` also asks for the input port and its signal size;
// `logged` writes the builders' log lines.
std::optional<SLayerInput> resolveLayerInput(const SScalerGroup& g, size_t layerIdx, const tagSVideoId& video,
                                             bool withPort, bool logged, const char* builder);

// Which member of a hot-backup pair feeds a layer: `wanted` 1 the video on
// air, 0 the standby video; `video` may be replaced. True when usable.
bool GetHotBackupActualLayerVideoInfo(int16_t layerKey, tagSVideoId& video, uint8_t wanted);
// Whether the builders choose a video layer's live and standby inputs by the
// backup state the layer sources keep (GetHotBackupActualLayerVideoInfo):
// when the push asks for that form (`hotBackup`), and in any push once the
// FPGA switched the layer to its backup input, so that whatever command
// pushes them, a switched layer's windows and filters stay as the FPGA
// holds them (device mode 1, where the service switches, aside). A layer
// above the cached ranks has no state: never.
bool choosesByBackupState(const SScalerGroup& g, size_t layerIdx, const tagSVideoId& video, bool hotBackup);

std::vector<FrameWrapperPtr> setScalerParam_ex(const std::vector<COutputGroup*>& groups, bool hotBackup);
std::vector<FrameWrapperPtr> setHotBackupScalerParam_ex(const std::vector<COutputGroup*>& groups, bool hotBackup);
