/*
 * Builds the 0x1A frames of each group and hands them back for the caller to send. readScalerGroup
 * takes a copy of the group's canvas and layers; from it come seven whole-layer frames, then piece
 * frames or, in device mode 1, a pair of frames per layer. For a layer, layerVideoFor first
 * settles which video feeds it, then resolveLayerInput checks that video and finds its clip, and
 * the window code fills the scaler block. Where the backup state decides the video, it is looked
 * up by the key from scalerLayerKey, not by the plain layer index.
 */
#include "fpga/ScalerFrames.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "core/LogRateLimit.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputGroup.h"
#include "fpga/FpgaParamFrame.h"
#include "fpga/SplitLayers.h"

namespace {

constexpr uint8_t kLayerWindow = 0x1A;
constexpr size_t kLayerWindowPayload = 96;
// The block starts at byte 40 of a 96-byte payload, which leaves it 56 bytes; a larger
// tagSScalerInfo needs a larger payload.
constexpr size_t kBlockOffset = 40;
constexpr uint8_t kValid = 0x01;
constexpr uint8_t kStandby = 0x02;
// Set on the half-piece frames and on the pairs of device mode 1, but not on the whole-layer
// frames sent before them for the same layer.
constexpr uint8_t kPiece = 0x04;


tagSRect layerRect(const tagSOGLayerInfo& l) { return {l.x, l.y, l.width, l.height}; }

// One layer-window frame under construction: the input address and the block.
struct SWindowFrame {
    // The zero defaults are sent as they are when a layer has no input: wholeLayerFrames and
    // bypassLayerFrames push a frame for it all the same.
    uint16_t fpgaSlot = 0;
    uint8_t fpgaIdx = 0;
    uint8_t videoType = 0;
    uint8_t videoIdx = 0;
    tagSScalerInfo block{};

    // Call it only with an input that resolveLayerInput returned, since that guarantees a board to
    // read the slot and index from.
    void address(const SLayerInput& in, const tagSVideoId& video, const char* builder) {
        fpgaSlot = in.board->getFpgaSlot();
        fpgaIdx = in.board->getFpgaIndex();
        videoType = video.videoType;
        videoIdx = video.videoIdx;
        spdlog::debug("{}: slot={:x} bType={:x} vType={:x} vIdx={:x}", builder, fpgaSlot, +fpgaIdx, +videoType,
                      +videoIdx);
    }

    // Changes nothing in the object, so one address can be sent repeatedly, as bypassLayerFrames
    // does after emptying the block. The frame is aimed at the FPGA's group index, while the layer
    // and state lookups use the group's own index.
    FrameWrapperPtr build(const SScalerGroup& g, size_t layerIdx, uint8_t counter, uint8_t flags,
                          const char* builder) const {
        tagSFrame frame;
        SParamFrameTarget target;
        target.groupFlag = 1;
        target.groupIdx = g.fpgaGroupIdx;
        initParamFrame(frame, target, kLayerWindow, kLayerWindowPayload, 0);
        putPayloadU8(frame, 18, counter);
        putPayloadU16(frame, 20, static_cast<uint16_t>(layerIdx));
        putPayloadU8(frame, 22, flags);
        putPayloadU8(frame, 23, 1);
        putPayloadU16(frame, 32, fpgaSlot);
        putPayloadU8(frame, 34, fpgaIdx);
        putPayloadU8(frame, 36, videoType);
        putPayloadU8(frame, 37, videoIdx);
        putPayloadBytes(frame, kBlockOffset, &block, sizeof block);
        return sendSFrameWrapper_ex(frame, builder);
    }
};

// The standby video of a layer (the partner in its hot-backup pair); false
// when there is none, the layer then keeps its own video.
bool chooseStandbyVideo(const SScalerGroup& g, size_t layerIdx, const tagSOGLayerInfo& layer, bool hotBackup,
                        tagSVideoId& video, bool logged, const char* builder) {
    // A source that is not a video belongs to no pair; it counts as usable and the standby frame
    // repeats its own input.
    if (layer.sourceType != kSourceVideo) return true;
    // Going by the backup state, the standby is whichever member is off air, and that can be the
    // layer's own video. The plain form below takes the partner in every case.
    if (choosesByBackupState(g, layerIdx, video, hotBackup))
        return GetHotBackupActualLayerVideoInfo(scalerLayerKey(g, layerIdx), video, 0);
    if (!helper().isVideoInHotBackup(video)) {
        if (logged) ZELVO_LOG_LIMITED(spdlog::level::err, "cur video noValid HotBackup");
        return false;
    }
    // Looked up into a separate variable so that a failed search leaves `video` as the layer's
    // own.
    tagSVideoId partner{};
    if (!helper().getHotBackupPartner(video, partner)) {
        if (logged) ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{} findHotBackupVideoInfo fail ", builder, 1);
        return false;
    }
    video = partner;
    return true;
}

// The video of a layer as a builder sends it; `valid` cleared when the
// standby video is missing.
tagSVideoId layerVideoFor(const SScalerGroup& g, size_t i, bool standby, bool hotBackup, bool& valid, bool logged,
                          const char* builder) {
    // `valid` is only cleared here, so the caller has to set it beforehand. A live layer keeps it
    // whatever the backup lookup returns; only a missing standby video clears it.
    const tagSOGLayerInfo& layer = g.layers[i];
    tagSVideoId video = CDeviceSimulatorHelper::layerVideo(layer);
    if (standby) {
        if (!chooseStandbyVideo(g, i, layer, hotBackup, video, logged, builder)) valid = false;
    } else if (layer.sourceType == kSourceVideo && choosesByBackupState(g, i, video, hotBackup)) {
        GetHotBackupActualLayerVideoInfo(scalerLayerKey(g, i), video, 1);
    }
    return video;
}

// Sends a frame for every addressable index, also those past the group's last layer. With three
// layers, frames 3 to 6 go out empty and with the valid bit clear.
void wholeLayerFrames(const SScalerGroup& g, bool standby, bool hotBackup, const char* builder,
                      std::vector<FrameWrapperPtr>& out) {
    const tagSRect canvas{0, 0, int32_t(g.canvasW), int32_t(g.canvasH)};
    const size_t n = g.layers.size();
    for (size_t i = 0; i < kFpgaLayers; ++i) {
        if (!standby) spdlog::debug("{} layerVc {}", builder, n);
        SWindowFrame f;
        bool valid = i < n && !(standby && g.deviceMode == 1);
        if (valid) {
            // A missing standby video clears `valid`, but the input is still resolved, so the
            // frame then carries the layer's own address and window without the valid bit.
            const tagSVideoId video = layerVideoFor(g, i, standby, hotBackup, valid, true, builder);
            if (auto in = resolveLayerInput(g, i, video, true, true, builder)) {
                f.address(*in, video, builder);
                getInputAndOutputInfo(f.block, in->clip, in->signalW, in->signalH, canvas, layerRect(g.layers[i]),
                                      g.isPvw, g.deviceMode);
            } else {
                valid = false;
            }
            spdlog::debug("{}: layerIdx={}, layerValid={}", builder, i, valid);
        }
        const uint8_t flags = (valid ? kValid : 0) | (standby ? kStandby : 0);
        out.push_back(f.build(g, i, 0, flags, builder));
    }
}

// Device mode 1: the window of each layer, then the same address without a
// block; no border is widened.
void bypassLayerFrames(const SScalerGroup& g, const char* builder, std::vector<FrameWrapperPtr>& out) {
    // The counter runs on through the pairs: layer 0 takes 0 and 1, layer 1 takes 2 and 3. A layer
    // without an input still sends both frames, so its successors keep their numbers.
    const tagSRect canvas{0, 0, int32_t(g.canvasW), int32_t(g.canvasH)};
    uint8_t counter = 0;
    for (size_t i = 0; i < std::min(g.layers.size(), kFpgaLayers); ++i) {
        const tagSVideoId video = CDeviceSimulatorHelper::layerVideo(g.layers[i]);
        SWindowFrame f;
        bool valid = false;
        if (auto in = resolveLayerInput(g, i, video, false, true, builder)) {
            valid = true;
            f.address(*in, video, builder);
            // The zero signal sizes are what stops getInputAndOutputInfo from widening the window.
            getInputAndOutputInfo(f.block, in->clip, 0, 0, canvas, layerRect(g.layers[i]), g.isPvw, g.deviceMode);
        }
        const uint8_t flags = (valid ? kValid : 0) | kPiece;
        out.push_back(f.build(g, i, counter, flags, builder));
        spdlog::debug("{}: layerIdx={}, setCnt={}", builder, i, counter++);
        f.block = {};
        out.push_back(f.build(g, i, counter, flags, builder));
        spdlog::debug("{}: layerIdx={}, setCnt={}", builder, i, counter++);
    }
}

void pieceFrames(const SScalerGroup& g, bool standby, bool hotBackup, const char* builder,
                 std::vector<FrameWrapperPtr>& out) {
    SplitLayerMap pieces;
    getSplitLayers(g.canvasW, g.canvasH, g.layers, pieces);
    // Counts over all layers of the group and starts again at 0 for the next group.
    uint8_t counter = 0;
    for (const auto& [layerIdx, records] : pieces) {
        // Leaving the loop instead of skipping the entry needs the pieces in ascending layer
        // order.
        if (layerIdx >= kFpgaLayers) break;
        const tagSRect layer = layerRect(g.layers[layerIdx]);
        // The first pass sends nothing; it narrows the mask of permitted extensions over all
        // pieces that have an input. If this were done while sending, early pieces could go out
        // with an extension that a later piece rules out. Logging is off because the second pass
        // resolves the same inputs again.
        uint8_t ext = 3;
        for (const tagSSplitLayer& record : records) {
            bool valid = true;
            const tagSVideoId video = layerVideoFor(g, layerIdx, standby, hotBackup, valid, false, builder);
            if (auto in = resolveLayerInput(g, layerIdx, video, true, false, builder))
                ext &= canSplitLayerExtend(in->clip, in->signalW, in->signalH, record.rect, layer, g.isPvw, ext,
                                           g.deviceMode);
        }
        for (const tagSSplitLayer& record : records) {
            bool valid = true;
            const tagSVideoId video = layerVideoFor(g, layerIdx, standby, hotBackup, valid, true, builder);
            auto in = resolveLayerInput(g, layerIdx, video, true, true, builder);
            // A piece without an input sends no frame and uses up no counter value, unlike a whole
            // layer, whose frame is sent regardless.
            if (!in) continue;
            SWindowFrame f;
            f.address(*in, video, builder);
            const uint8_t used = getSplitLayerInputAndOutputInfo(f.block, in->clip, in->signalW, in->signalH, record,
                                                                 layer, g.isPvw, ext, g.deviceMode);
            const uint8_t flags = (valid ? kValid : 0) | kPiece | (standby ? kStandby : 0);
            out.push_back(f.build(g, layerIdx, counter, flags, builder));
            spdlog::debug("{}: layerIdx={}, setCnt={}", builder, layerIdx, counter++);
            // An extension this piece did not report back is withheld from the pieces after it.
            ext &= used;
        }
    }
}

// Frames follow the order of `groups`, with null entries skipped. For the standby form in device
// mode 1 the seven whole-layer frames are all there is, each with the valid bit clear.
std::vector<FrameWrapperPtr> buildLayerWindows(const std::vector<COutputGroup*>& groups, bool hotBackup,
                                               bool standby, const char* builder) {
    std::vector<FrameWrapperPtr> out;
    for (COutputGroup* group : groups) {
        if (!group) continue;
        const SScalerGroup g = readScalerGroup(*group);
        spdlog::debug("{}: group={}", builder, +g.groupIdx);
        wholeLayerFrames(g, standby, hotBackup, builder, out);
        if (g.deviceMode == 1) {
            if (!standby) bypassLayerFrames(g, builder, out);
        } else {
            pieceFrames(g, standby, hotBackup, builder, out);
        }
    }
    return out;
}

}  // namespace

// Type 2 needs equal indices and type 1 different ones: with group 2 on FPGA group 5, type 1 gives
// true and type 2 false. A true result makes the window code halve its coordinates.
bool isPvwCanvas(const COutputGroup& group) {
    const bool sameIdx = group.getGroupIdx() == group.getFpgaGroupIdx();
    return (group.getCanvasType() == 2 && sameIdx) || (group.getCanvasType() == 1 && !sameIdx);
}

SScalerGroup readScalerGroup(COutputGroup& group) {
    SScalerGroup g;
    g.group = &group;
    g.groupIdx = group.getGroupIdx();
    g.fpgaGroupIdx = group.getFpgaGroupIdx();
    const tagSOGCanvasInfo canvas = group.getCanvasInfo();
    g.canvasW = canvas.width;
    g.canvasH = canvas.height;
    g.deviceMode = helper().getProcessorParam().getDeviceMode();
    g.isPvw = isPvwCanvas(group);
    g.layers = helper().getOutputGroupLayerInputs(g.groupIdx, true);
    // Capped because the count is stored in a byte, where 256 layers would read as 0.
    group.setLastScalerLayerCount(static_cast<uint8_t>(std::min<size_t>(g.layers.size(), 255)));
    return g;
}

// For the layers background, video, background, video, layer 3 has one video below it and so gets
// the key of rank 1, while layers 0 and 2 get -1.
int16_t scalerLayerKey(const SScalerGroup& g, size_t layerIdx) {
    if (layerIdx >= g.layers.size() || g.layers[layerIdx].sourceType != kSourceVideo) return -1;
    size_t rank = 0;
    for (size_t k = 0; k < layerIdx; ++k)
        if (g.layers[k].sourceType == kSourceVideo) ++rank;
    if (rank >= CDeviceSimulatorHelper::kLayerSourcePositions) return -1;
    return CDeviceSimulatorHelper::layerSourceKey(g.groupIdx, static_cast<uint8_t>(rank));
}

bool choosesByBackupState(const SScalerGroup& g, size_t layerIdx, const tagSVideoId& video, bool hotBackup) {
    // Above the cached ranks no state names the layer: the lookups by video
    // would take a lower layer's state and put the partner on air.
    const int16_t key = scalerLayerKey(g, layerIdx);
    if (key < 0) return false;
    // The order of the tests matters: a layer without a key is refused even if `hotBackup` is set,
    // but `hotBackup` is honoured before the device mode is looked at.
    if (hotBackup) return true;
    if (g.deviceMode == 1) return false;
    // Only a switched layer: the other states give the plain form's inputs.
    uint8_t state = 0;
    return helper().getLayerBackupState(key, video, state) && state == 1;
}

std::optional<SLayerInput> resolveLayerInput(const SScalerGroup& g, size_t i, const tagSVideoId& video, bool withPort,
                                             bool logged, const char* builder) {
    const tagSOGLayerInfo& layer = g.layers[i];
    if (!(layer.flags & kLayerSourcePresent)) return std::nullopt;
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    CInputBoardSimulator* board = sim->getInputBoard(video.slot, video.boardType, true);
    if (!board) return std::nullopt;
    // Widened to 64 bits before adding, so position plus size cannot wrap. The overlap must hold
    // at least one pixel: on a canvas 1920 wide, a layer starting at 1920 is off it, and so is one
    // at -100 with width 100.
    const int64_t cw = g.canvasW, ch = g.canvasH;
    const int64_t lx = layer.x, ly = layer.y, lw = layer.width, lh = layer.height;
    const bool onCanvas = lw != 0 && lh != 0 && cw != 0 && ch != 0 && std::max<int64_t>(0, lx) < std::min(cw, lx + lw) &&
                          std::max<int64_t>(0, ly) < std::min(ch, ly + lh);
    if (!onCanvas) {
        if (logged) {
            ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: layer={} not in opBoard, sourceType={}, slot={}, boardType={}",
                              builder, i, +layer.sourceType, +video.slot, +video.boardType);
            ZELVO_LOG_LIMITED(spdlog::level::warn,
                              "{}: op.w={}, op.h={}, layer.x={}, layer.y={}, layer.w={}, layer.h={}", builder, cw, ch,
                              lx, ly, lw, lh);
        }
        return std::nullopt;
    }
    SLayerInput in;
    in.board = board;
    // A background needs neither timing nor port. Its clip and signal are both the canvas size, so
    // there are no pixels beyond the clip to widen into.
    if (layer.sourceType == kSourceBackground) {
        in.clip = {0, 0, int32_t(g.canvasW), int32_t(g.canvasH)};
        in.signalW = static_cast<uint16_t>(g.canvasW);
        in.signalH = static_cast<uint16_t>(g.canvasH);
        return in;
    }
    tagSLayerInputTiming timing;
    // The timing lookup takes an index one lower than the one used here, so layer 0 asks with -1.
    const bool timed = helper().getLayerInputTiming(g.groupIdx, static_cast<int32_t>(i) - 1, video, timing);
    const CInputPortSimulator* port = withPort ? board->getInputPort(video.videoIdx) : nullptr;
    // A port that was not asked for is no failure; one that was asked for and not found is.
    const bool valid = timed && (!withPort || port);
    if (logged)
        ZELVO_LOG_LIMITED(spdlog::level::info,
                          "{}: layerIdx={}, getLayerVibVideoClipInfoToFpga={}, layerValid={}, clipId={}, ipcId={}, "
                          "ipcConfigId={}",
                          builder, i, timed, valid, +layer.clipId, +layer.ipcId, +layer.ipcConfigId);
    if (!valid) return std::nullopt;
    if (port) {
        const tagSSignalInfo signal = port->getVideoSource()->getSignalInfo();
        // Without a signal the sizes stay 0: the layer is still usable, but its window will not be
        // widened.
        if (signal.hasSignal()) {
            in.signalW = signal.width;
            in.signalH = signal.height;
        }
    }
    in.clip = {timing.x, timing.y, timing.width, timing.height};
    return in;
}

// State 1 means the layer has switched to the partner, 0 that its own video is on air. So the
// partner is the answer when the state equals `wanted`: state 1 with the on-air video asked for,
// or state 0 with the standby. Otherwise `video` stays.
bool GetHotBackupActualLayerVideoInfo(int16_t key, tagSVideoId& video, uint8_t wanted) {
    static const char* const kName = "GetHotBackupActualLayerVideoInfo";
    CDeviceSimulatorHelper& h = helper();
    const bool inPair = h.isVideoInHotBackup(video);
    const bool hasCache = h.hasLayerSourceCache();
    if (inPair && hasCache) {
        spdlog::debug("cur layer idx={} vType={} vIdx={}", key, +video.videoType, +video.videoIdx);
        uint8_t state = 0;
        if (h.getLayerBackupState(key, video, state)) {
            if (state == wanted) {
                tagSVideoId partner{};
                if (h.getHotBackupPartner(video, partner)) {
                    video = partner;
                } else {
                    ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{} findHotBackupVideoInfo fail ", kName, 1);
                    video = {};
                }
            }
            return true;
        }
        // No state is kept for this video, so the partner's is tried and the test is mirrored. If
        // the partner's state is 0, the partner is on air, and it replaces `video` when `wanted`
        // is 1.
        tagSVideoId partner{};
        if (!h.getHotBackupPartner(video, partner))
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{} findHotBackupVideoInfo fail ", kName, 2);
        if (h.getLayerBackupStateByVideo(partner, state)) {
            if (state == 1 - wanted) video = partner;
            return true;
        }
        spdlog::debug("Info: lIdx={} vType={} vIdx={} cannot Find In LayerBackupMap", key, +video.videoType,
                      +video.videoIdx);
        return false;
    }
    // Reached when the video is in no active pair or there is no cache. No standby can be named
    // then, but the on-air video still can.
    if (wanted == 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "hot backup DISABLE but trigger {}", kName);
        return false;
    }
    spdlog::debug("cur layer idx={} vType={} vIdx={}", key, +video.videoType, +video.videoIdx);
    if (!hasCache) return true;
    uint8_t state = 0;
    // With a cache present, getting here means isVideoInHotBackup said no. The layer may be
    // switched all the same, so the partner comes from findHotBackupPartner instead of
    // getHotBackupPartner.
    if (!h.getLayerBackupState(key, video, state) || state != 1) return true;
    tagSVideoId partner{};
    if (!h.findHotBackupPartner(video, partner)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{} findHotBackupVideoInfoIgnoreEnable fail ", kName, 3);
        return false;
    }
    video = partner;
    return true;
}

// `hotBackup` only affects how each layer's video is chosen; it does not select the standby form,
// which has its own function below.
std::vector<FrameWrapperPtr> setScalerParam_ex(const std::vector<COutputGroup*>& groups, bool hotBackup) {
    return buildLayerWindows(groups, hotBackup, false, "setScalerParam_ex");
}

std::vector<FrameWrapperPtr> setHotBackupScalerParam_ex(const std::vector<COutputGroup*>& groups, bool hotBackup) {
    return buildLayerWindows(groups, hotBackup, true, "setHotBackupScalerParam_ex");
}
