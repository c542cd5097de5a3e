/*
 * Builds the frames that set each screen's timing: which vsync it follows, its added delay and its
 * fade. The setVsync_ex path is the largest: per master group it picks an input, the reference or
 * the screen's own rate, writes the frame, and stores the choice back into the group and its
 * double-canvas partner. Inputs are found through walkLayers, which may look into a mosaic with
 * findMosaicValidInput. The _ex builders here take no lock, so the caller must hold the model
 * lock; sendVsync and sendAddedDelayCnt do so while building and send after releasing it.
 */
#include "fpga/TimingFrames.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputGroup.h"
#include "fpga/COutputSerialFrame.h"
#include "fpga/FpgaParamFrame.h"

namespace {

constexpr uint8_t kVsync = 0x34;
constexpr uint8_t kAddedDelay = 0x46;
constexpr uint8_t kFade = 0x86;
constexpr size_t kVsyncPayload = 34;
constexpr size_t kAddedDelayPayload = 66;
constexpr size_t kFadePayload = 26;
constexpr uint8_t kMosaicPort = 0x25;
constexpr uint8_t kPreviewCanvas = 2;
// The FPGA counts the frame period in ticks of 125 MHz.
constexpr double kVsyncClockHz = 125000000.0;

// Where a vsync source kind comes from.
enum : uint8_t { kSourceInput = 0, kSourceReference = 1, kSourceOwnRate = 2 };

CDeviceSimulator& sim() { return *CDeviceSimulator::getInstance(); }

SParamFrameTarget groupTarget(uint8_t groupIdx) {
    SParamFrameTarget target;
    target.groupFlag = 1;
    target.groupIdx = groupIdx;
    return target;
}

// Frame period in clock ticks; a rate that gives no 32-bit count gives 0.
uint32_t framePeriod(float rateHz) {
    // 60 Hz gives 2083333 ticks, the fraction dropped. A rate of 0 gives infinity, and rates below
    // about 0.03 Hz exceed 32 bits. The test is written as a negated range so that NaN also fails
    // it; converting such values to an integer would be undefined.
    const double ticks = kVsyncClockHz / double(rateHz);
    if (!(ticks >= 0.0 && ticks < 4294967296.0)) return 0;
    return static_cast<uint32_t>(ticks);
}

// A screen may follow, or show, an input of a board the device lacks; each
// push of every screen's vsync looks for it again, as often as a host sends a
// change: a cause per function, whichever board or screen it names.
void logMissingBoard(const char* fn, uint16_t slot, uint8_t boardType) {
    // Allocated once and never freed, so the limiter outlives static destruction and can still be
    // used by a late call. Ports have a limiter of their own below, so a missing board does not
    // use up the messages for a missing port.
    static zelvo::KeyedLogRateLimit& causes = *new zelvo::KeyedLogRateLimit();
    zelvo::logLimited(causes.of(fn), spdlog::level::info, "{}: can't find slot = 0x{:x}, boardType = 0x{:x}", fn, slot,
                      +boardType);
}

void logMissingPort(const char* fn, uint16_t slot, uint8_t boardType, uint8_t videoIdx) {
    static zelvo::KeyedLogRateLimit& causes = *new zelvo::KeyedLogRateLimit();
    zelvo::logLimited(causes.of(fn), spdlog::level::info,
                      "{}: can't find slot = 0x{:x}, boardType = 0x{:x}, videoIdx = 0x{:x}", fn, slot, +boardType,
                      +videoIdx);
}

// The usable input port of an address with its board; logs what is missing.
CInputPortSimulator* findPort(const tagSVideoId& v, const char* fn, CInputBoardSimulator*& board) {
    // A non-null result implies that board is set as well, which the callers rely on. The reverse
    // does not hold: board may be set when the port is missing.
    board = sim().getInputBoard(v.slot, v.boardType, true);
    if (!board) {
        logMissingBoard(fn, v.slot, v.boardType);
        return nullptr;
    }
    CInputPortSimulator* port = sim().getInputPort(v.slot, v.boardType, v.videoIdx, true);
    if (!port) logMissingPort(fn, v.slot, v.boardType, v.videoIdx);
    return port;
}

bool isLive(const CInputPortSimulator* port) { return port->getVideoSource()->getSignalInfo().hasSignal(); }

struct SVsyncSource {
    bool found = false;
    tagSVideoId video{};
    uint16_t fpgaSlot = 0;
};

SVsyncSource sourceOf(const CInputBoardSimulator* board, const tagSVideoId& video) {
    return {true, video, board->getFpgaSlot()};
}

// The first layer input (in walk order) with a live signal; a mosaic input
// counts through its first live member.
SVsyncSource walkLayers(const COutputGroup& g, bool reversed, bool throughMosaic, uint32_t counter) {
    static const char* const kFn = "setVsync_ex";
    std::vector<tagSOGLayerInfo> layers = g.getLayersBySourceType(kSourceVideo, true);
    // The first match wins, so the direction decides which of several live inputs is followed.
    if (reversed) std::reverse(layers.begin(), layers.end());
    for (const tagSOGLayerInfo& l : layers) {
        const tagSVideoId v = CDeviceSimulatorHelper::layerVideo(l);
        CInputBoardSimulator* board = nullptr;
        const CInputPortSimulator* port = findPort(v, kFn, board);
        if (!port) continue;
        // Without throughMosaic a mosaic port is treated like any other and judged by its own
        // signal.
        if (throughMosaic && port->getPortType() == kMosaicPort) {
            tagSVideoId member{};
            if (!findMosaicValidInput(port->getVideoSource(), member)) continue;
            // The member now carries an FPGA address, so board and port are looked up by that
            // numbering. If either fails, the walk goes on with the next layer, not with the next
            // member of this mosaic.
            if (!sim().getInputBoardByFpgaSlot(member.slot, member.boardType, true)) {
                logMissingBoard(kFn, member.slot, member.boardType);
                continue;
            }
            if (!sim().getInputPortByFpgaSlot(member.slot, member.boardType, member.videoIdx, true)) {
                logMissingPort(kFn, member.slot, member.boardType, member.videoIdx);
                continue;
            }
            spdlog::debug("vsyncCnt = {}", counter);
            return {true, member, member.slot};
        }
        if (!isLive(port)) continue;
        if (throughMosaic) spdlog::debug("vsyncCnt = {}", counter);
        return sourceOf(board, v);
    }
    return {};
}

}  // namespace

// Finds the member of a mosaic whose signal can stand for the whole, trying them by position, and
// gives its address in FPGA numbering. When there is no source or no live member it returns false
// and leaves out untouched.
bool findMosaicValidInput(const CVideoSource* source, tagSVideoId& out) {
    static const char* const kFn = "findMosaicValidInput";
    if (!source) return false;
    std::vector<tagSVideoMosaicItem> members = source->getMosaic().items;
    // Orders by x, then y: members at (1920,0), (0,1080) and (0,0) are tried as (0,0), (0,1080),
    // (1920,0). The comparison is unsigned, so a negative coordinate would sort last. Equal
    // positions keep their list order, and the mosaic's own list is not reordered because this is
    // a copy.
    std::stable_sort(members.begin(), members.end(), [](const tagSVideoMosaicItem& a, const tagSVideoMosaicItem& b) {
        if (uint32_t(a.x) != uint32_t(b.x)) return uint32_t(a.x) < uint32_t(b.x);
        return uint32_t(a.y) < uint32_t(b.y);
    });
    for (const tagSVideoMosaicItem& m : members) {
        CInputBoardSimulator* board = nullptr;
        const CInputPortSimulator* port = findPort(m.video, kFn, board);
        if (!port || !isLive(port)) continue;
        // Slot, board type and board index come from the board's FPGA side; video type and index
        // stay those of the member.
        out = {board->getFpgaSlot(), board->getFpgaIndex(), board->getFpgaBoardIdx(), m.video.videoType,
               m.video.videoIdx};
        spdlog::debug("{} find valid video in mosaic slot={} bType={} vType={} vIdx={}", kFn, +out.slot,
                      +out.boardType, +out.videoType, +out.videoIdx);
        return true;
    }
    return false;
}

std::vector<FrameWrapperPtr> setVsync_ex() {
    static const char* const kFn = "setVsync_ex";
    const CBasicData& basic = helper().getProcessorParam();
    const uint8_t deviceMode = basic.getDeviceMode();
    const uint8_t syncFlag = basic.getFpgaVsyncInfo().flag;
    // Counts the screens found to follow an input, across all groups of this call.
    uint32_t counter = 0;
    std::vector<FrameWrapperPtr> frames;
    for (COutputGroup* g : helper().getMasterOutputGroups()) {
        if (!g) continue;
        const tagSOGVsyncInfo info = g->getVsyncInfo();
        tagSFrame frame;
        initParamFrame(frame, groupTarget(g->getGroupIdx()), kVsync, kVsyncPayload, 0);
        // A rate of 0 leaves the period field as initParamFrame set it.
        if (info.frameRate != 0.0f) putPayloadU32(frame, 21, framePeriod(info.frameRate));

        uint8_t kind = kSourceOwnRate;
        bool keepRecord = false;  // a chosen kind without a source video
        SVsyncSource source;
        // Low delay or device mode 1 overrides the configured source: the screen follows a live
        // layer input or falls back to its own rate. Mode 1 walks the layers in list order,
        // otherwise they are walked in reverse.
        if (g->isLowDelayEnabled() || deviceMode == 1) {
            source = walkLayers(*g, deviceMode != 1, false, counter);
        } else if (info.source == kSourceOwnRate) {
            keepRecord = true;
        } else if (info.source == kSourceReference) {
            // Here any non-zero flag selects the reference, while source 3 below wants exactly 1.
            // With a flag of 2, source 1 takes the reference and source 3 searches the layers.
            if (syncFlag != 0) {
                kind = kSourceReference;
                keepRecord = true;
            }
        } else if (info.source == kSourceInput) {
            CInputBoardSimulator* board = nullptr;
            const CInputPortSimulator* port = findPort(info.sourceVideo, kFn, board);
            // A configured input that is missing or has no signal leaves source.found false, and
            // the screen ends on its own rate.
            if (port && isLive(port)) {
                spdlog::debug("vsyncCnt = {}", counter);
                source = sourceOf(board, info.sourceVideo);
            }
        } else if (info.source == 3) {
            if (syncFlag == 1) {
                kind = kSourceReference;
                keepRecord = true;
            } else {
                source = walkLayers(*g, true, true, counter);
            }
        }

        // Start from what the group recorded last; the steps below replace the parts that no
        // longer hold. The recorded rate survives for an input or the reference.
        tagSVideoId video = info.currentVideo;
        float rate = info.currentRate;
        if (source.found) {
            ++counter;
            kind = kSourceInput;
            video = source.video;
            putPayloadU16(frame, 30, source.fpgaSlot);
            putPayloadU8(frame, 32, source.video.videoIdx);
        } else if (!keepRecord) {
            // Nothing usable was found, or the configured source matched no case above.
            kind = kSourceOwnRate;
            rate = info.frameRate;
        }
        // Only an input is followed through a video; on its own rate the
        // screen runs at its frame interval, whatever it followed before.
        if (kind != kSourceInput) video = {};
        if (kind == kSourceOwnRate) rate = info.frameRate;
        putPayloadU8(frame, 20, kind);
        // Written for every kind, after the increment. If the first and third screens follow
        // inputs and the second does not, they carry 1, 1 and 2. Only the low 8 bits are sent.
        putPayloadU8(frame, 29, static_cast<uint8_t>(counter));
        g->setCurrentVsync(kind, video, rate);
        spdlog::debug("{}: vsync={} CurVsyncSrc={} slot={} bType={} vType={} vIdx={}", kFn, +info.source, +kind,
                      +video.slot, +video.boardType, +video.videoType, +video.videoIdx);
        frames.push_back(sendSFrameWrapper_ex(frame, kFn));

        uint8_t pairIdx = 0;
        COutputGroup* partner = g->getDoubleCanvasMapCanvas(pairIdx) ? helper().getOutputGroup(pairIdx) : nullptr;
        if (partner) {
            // The partner runs on the same vsync, so it gets the same record and the same frame,
            // with only the group index at payload byte 5 replaced. The counter does not advance
            // for it.
            partner->setCurrentVsync(kind, video, rate);
            putPayloadU8(frame, 5, pairIdx);
            frames.push_back(sendSFrameWrapper_ex(frame, kFn));
        }
    }
    return frames;
}

void sendVsync(const std::vector<COutputGroup*>& groups) {
    std::vector<FrameWrapperPtr> frames;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // A braced list is evaluated left to right, which guarantees batch start, vsync, batch
        // end. As arguments of an ordinary function call the three could run in any order.
        for (auto&& part : {setBatchStart_ex(groups), setVsync_ex(), setBatchEnd_ex(groups)})
            frames.insert(frames.end(), part.begin(), part.end());
    }
    // Posted as one serial frame, which keeps the batch markers together with the frames between
    // them, and outside the lock so that the model is not held during the post.
    postOutputFrame(std::make_shared<COutputSerialFrame>(frames));
}

std::vector<FrameWrapperPtr> setAddedDelayCnt_ex(const std::vector<COutputGroup*>& groups) {
    const bool bypass = helper().getProcessorParam().getDeviceMode() == 1;
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* g : groups) {
        // Null entries and preview canvases get no frame, so the result can be shorter than
        // groups.
        if (!g || g->getCanvasType() == kPreviewCanvas) continue;
        tagSFrame frame;
        initParamFrame(frame, groupTarget(g->getGroupIdx()), kAddedDelay, kAddedDelayPayload, 0);
        // Device mode 1 sends a delay of 0 whatever the group has stored; the stored count itself
        // is not changed.
        putPayloadU8(frame, 25, bypass ? 0 : g->getAddedDelayCnt());
        frames.push_back(sendSFrameWrapper_ex(frame, "setAddedDelayCnt_ex"));
    }
    return frames;
}

void sendAddedDelayCnt(const std::vector<COutputGroup*>& groups) {
    std::vector<FrameWrapperPtr> frames;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        frames = setAddedDelayCnt_ex(groups);
    }
    sendFrameList(frames);
}

std::vector<FrameWrapperPtr> setFadeInOut_ex(const std::vector<COutputGroup*>&, uint8_t secondForm) {
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* g : helper().getMasterOutputGroups()) {
        if (!g) continue;
        // Packed value: the low byte is the enable, the next 16 bits the time, and the top byte is
        // dropped. 0x0001F401 gives enable 1 and time 500.
        const uint32_t fade = g->getFadeInOut();
        const uint8_t enable = fade & 0xFF;
        const uint16_t time = static_cast<uint16_t>(fade >> 8);
        uint8_t b22 = 0, b23 = 0;
        uint16_t fadeTime = time;
        // The first form describes the group by its own fade. The second takes time and enable
        // from the double-canvas partner and does not use the group's own values.
        if (!secondForm) {
            b23 = (enable && g->isUseMapCanvasIdx()) ? 1 : 0;
        } else {
            uint8_t pairIdx = 0;
            const COutputGroup* partner =
                g->getDoubleCanvasMapCanvas(pairIdx) ? helper().getOutputGroup(pairIdx) : nullptr;
            const uint32_t partnerFade = partner ? partner->getFadeInOut() : 0;
            // Without a partner, whether none is mapped or the mapped group does not exist, the
            // time is 1000.
            fadeTime = partner ? static_cast<uint16_t>(partnerFade >> 8) : 1000;
            const tagSOGDoubleCanvasInfo dc = g->getDoubleCanvasInfo();
            if (dc.valid && dc.canvasMode == 1) {
                b22 = dc.switchMode;
                // Byte 23 stays 0 unless spare is 1. Then switch mode 0 sends whether the group
                // uses its map canvas, and any other mode sends 1.
                if (dc.spare == 1) b23 = dc.switchMode == 0 ? (g->isUseMapCanvasIdx() ? 1 : 0) : 1;
            } else {
                // The partner's enable byte goes out as stored, not reduced to 0 or 1; without a
                // partner it is 1.
                b23 = partner ? (partnerFade & 0xFF) : 1;
            }
        }
        tagSFrame frame;
        initParamFrame(frame, groupTarget(g->getGroupIdx()), kFade, kFadePayload, 0);
        putPayloadU8(frame, 22, b22);
        putPayloadU8(frame, 23, b23);
        putPayloadU16(frame, 24, fadeTime);
        frames.push_back(sendSFrameWrapper_ex(frame, "setFadeInOut_ex"));
    }
    return frames;
}
