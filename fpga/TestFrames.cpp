/*
 * Turns screen-control records, shown OSD layers and the freeze bits of input videos into FPGA
 * parameter frames. Each builder takes the model lock, writes values at fixed payload offsets and
 * returns the wrappers to its caller. Test mode, test colour, bit width and screen freeze make a
 * frame per passed entry through buildGroupFrames, while trimming, camera correction and video
 * freeze walk the master groups instead. Building video freeze frames also changes the model: it
 * records the freeze bit per video, and setVideoFreezeWhereStale_ex later compares against that
 * record to decide whether the frames are needed again.
 */
#include "fpga/TestFrames.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "fpga/FrameTargets.h"

namespace {

// Command bytes. The payload length given with each command below ends right after the last field
// written: test mode writes its last byte at 30 and passes 31, trimming writes 16 bits at 42 and
// passes 44. Adding a field at the end means raising the length too.
constexpr uint8_t kTestMode = 0x64;
constexpr uint8_t kTestColor = 0x62;
constexpr uint8_t kBitWidth = 0x2C;
constexpr uint8_t kTrimming = 0x61;
constexpr uint8_t kCameraCorrect = 0x63;
constexpr uint8_t kAlpha = 0x85;
constexpr uint8_t kFreeze = 0x26;

// The screen-control record by byte position, as the FPGA frames use it.
class ScreenCtrlBytes {
public:
    // A null group reads as an all-zero record, so the builders that accept null entries need no
    // branch of their own. The copy is a snapshot; later changes to the group do not show in it.
    explicit ScreenCtrlBytes(const COutputGroup* group) {
        const tagSOGScreenCtrl ctrl = group ? group->getScreenCtrl() : tagSOGScreenCtrl{};
        std::memcpy(m_bytes, &ctrl, sizeof m_bytes);
    }
    uint8_t u8(size_t pos) const { return m_bytes[pos]; }
    // Low byte first: bytes 0x34, 0x12 give 0x1234. Positions are not range-checked, so pos + 1
    // must lie inside the record; camera correction reads furthest, up to byte 73.
    uint16_t u16(size_t pos) const { return static_cast<uint16_t>(m_bytes[pos] | m_bytes[pos + 1] << 8); }

private:
    uint8_t m_bytes[sizeof(tagSOGScreenCtrl)];
};

struct SCanvas {
    uint16_t width = 0, height = 0;
};

// Keeps the low 16 bits of each side, the width in which the frames carry sizes and positions.
SCanvas canvasOf(const COutputGroup& group) {
    const tagSOGCanvasInfo c = group.getCanvasInfo();
    return {static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height)};
}

std::vector<COutputGroup*> masterGroups() { return CDeviceSimulatorHelper::getInstance()->getMasterOutputGroups(); }

// The transparency (0-100) of the group's first shown OSD layer of `sourceType`
// whose OSD has `kind`; -1 when there is none.
int osdTransparency(const COutputGroup& group, int8_t sourceType, uint8_t kind) {
    tagSOGLayerInfo layer{};
    if (!group.getShownLayerBySourceType(0, layer, sourceType)) return -1;
    COGOsdInfo osd;
    // Only the first shown layer counts: if its OSD is missing or of another kind the result is
    // -1, even when a later layer would match.
    if (!group.getOsd(static_cast<uint8_t>(layer.resourceId), osd) || osd.type != kind) return -1;
    return osd.opacity;
}

FrameWrapperPtr alphaFrame(const COutputGroup& group, uint8_t plane, int transparency) {
    tagSFrame frame;
    initParamFrame(frame, groupFrameTarget(&group, true), kAlpha, 23);
    putPayloadU8(frame, 20, plane);
    // Turns 0-100 into a weight of 256 down to 0, with integer division: 100 gives 0, 30 gives 256
    // - 76 = 180, and 0 gives 256. That top value does not fit a byte, hence the 16-bit field.
    putPayloadU16(frame, 21, static_cast<uint16_t>(256 - transparency * 256 / 100));
    return sendSFrameWrapper_ex(frame, "setAlpha_ex");
}

}  // namespace

std::vector<FrameWrapperPtr> setTestMode_ex(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return buildGroupFrames(groups, {kTestMode, 31, "setTestMode_ex"}, [](tagSFrame& frame, const COutputGroup* g) {
        const uint8_t mode = ScreenCtrlBytes(g).u8(4);
        putPayloadU8(frame, 26, mode != 0 ? 1 : 0);
        putPayloadU8(frame, 27, 60);
        putPayloadU8(frame, 30, mode);
        return true;
    });
}

std::vector<FrameWrapperPtr> setTestModeRgb_ex(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return buildGroupFrames(groups, {kTestColor, 33, "setTestModeRgb_ex"}, [](tagSFrame& frame, const COutputGroup* g) {
        const ScreenCtrlBytes ctrl(g);
        ZELVO_LOG_LIMITED(spdlog::level::info, "setTestModeRgb r = {},g = {},b = {}", ctrl.u16(5), ctrl.u16(7),
                          ctrl.u16(9));
        putPayloadU16(frame, 27, ctrl.u16(5));
        putPayloadU16(frame, 29, ctrl.u16(7));
        putPayloadU16(frame, 31, ctrl.u16(9));
        return true;
    });
}

std::vector<FrameWrapperPtr> setOGOutputBitWidth_ex(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return buildGroupFrames(groups, {kBitWidth, 21, "setOGOutputBitWidth_ex", true},
                            [](tagSFrame& frame, const COutputGroup* g) {
                                putPayloadU8(frame, 20, g ? g->getBitWidth() : 0);
                                return true;
                            });
}

std::vector<FrameWrapperPtr> setFreezeScreen_ex(const std::vector<COutputGroup*>& groups, uint8_t freeze) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return buildGroupFrames(groups, {kFreeze, 20, "setFreezeScreen_ex"}, [freeze](tagSFrame& frame, const COutputGroup* g) {
        // Bit 0 of either the argument or the record freezes the screen, so passing 0 does not
        // release a screen whose record says frozen. Other bits are ignored: an argument of 2 over
        // a record of 0 sends 0.
        putPayloadU8(frame, 17, ((freeze | ScreenCtrlBytes(g).u8(1)) & 1) ? 1 : 0);
        putPayloadU8(frame, 18, 0xFE);
        putPayloadU8(frame, 19, 0xFE);
        return true;
    });
}

std::vector<FrameWrapperPtr> setTrimming_ex(const std::vector<COutputGroup*>&) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : masterGroups()) {
        if (!group) continue;
        const ScreenCtrlBytes r(group);
        const SCanvas canvas = canvasOf(*group);
        tagSFrame frame;
        initParamFrame(frame, groupFrameTarget(group, false), kTrimming, 44);
        putPayloadU8(frame, 17, r.u8(17));
        putPayloadU16(frame, 20, canvas.width);
        putPayloadU16(frame, 22, canvas.height);
        // The record keeps the two colours in the opposite order to the frame, so the offsets
        // cross: record bytes 27-29 go to payload 24-26, and 24-26 go to 27-29.
        for (size_t i = 0; i < 3; ++i) {
            putPayloadU8(frame, 24 + i, r.u8(27 + i));  // front colour
            putPayloadU8(frame, 27 + i, r.u8(24 + i));  // back colour
        }
        // Crosshair record: 30 y valid, 31 y, 33 x valid, 34 x, 36 y start,
        // 38 y end, 40 x start, 42 x end. A line outside the canvas is off.
        putPayloadU8(frame, 30, (r.u8(33) && r.u16(34) < canvas.width) ? 1 : 0);
        putPayloadU16(frame, 31, r.u16(31));
        putPayloadU8(frame, 33, (r.u8(30) && r.u16(31) < canvas.height) ? 1 : 0);
        putPayloadU16(frame, 34, r.u16(34));
        putPayloadU16(frame, 36, r.u16(40));
        putPayloadU16(frame, 38, r.u16(42));
        putPayloadU16(frame, 40, r.u16(36));
        putPayloadU16(frame, 42, r.u16(38));
        frames.push_back(sendSFrameWrapper_ex(frame, "setTrimming_ex"));
    }
    return frames;
}

std::vector<FrameWrapperPtr> setCameraCorrect_ex(const std::vector<COutputGroup*>&) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : masterGroups()) {
        if (!group) continue;
        const ScreenCtrlBytes r(group);
        const SCanvas canvas = canvasOf(*group);
        // Held in 32 bits so that x + w and y + h below cannot wrap at 65536 and pass for a window
        // that fits.
        const uint32_t x = r.u16(51), y = r.u16(53), w = r.u16(55), h = r.u16(57);
        const bool inside = x < canvas.width && y < canvas.height;
        tagSFrame frame;
        initParamFrame(frame, groupFrameTarget(group, false), kCameraCorrect, 47);
        putPayloadU8(frame, 17, r.u8(44));
        putPayloadU16(frame, 20, std::min(canvas.width, r.u16(47)));
        putPayloadU16(frame, 22, std::min(canvas.height, r.u16(49)));
        // With the origin on the canvas, the clipped far edge is never less than the origin, so
        // the subtractions cannot go negative. On a canvas 1920 wide, x = 1800 and w = 200 give
        // min(1920, 2000) - 1800 = 120. Otherwise payload bytes 24 to 31 are not written here.
        if (inside) {
            putPayloadU16(frame, 24, static_cast<uint16_t>(x));
            putPayloadU16(frame, 26, static_cast<uint16_t>(std::min<uint32_t>(canvas.width, x + w) - x));
            putPayloadU16(frame, 28, static_cast<uint16_t>(y));
            putPayloadU16(frame, 30, static_cast<uint16_t>(std::min<uint32_t>(canvas.height, y + h) - y));
        }
        for (size_t i = 0; i < 15; ++i) {
            const size_t offset = 32 + i;
            uint8_t v = r.u8(59 + i);
            const bool windowByte = offset == 34 || offset == 35 || offset == 37 || offset == 38 || offset == 40 ||
                                    offset == 41;
            // A window that starts off the canvas has these bytes of the record cleared; the other
            // bytes of the run are still copied as they are.
            if (!inside && (windowByte || offset == 43)) v = 0;
            if (offset == 43) {
                // Bits 0 and 2 pass unchanged. Bit 1 survives only if the window's bottom edge
                // fits the canvas, bit 3 only if its right edge does; an edge exactly on the
                // border fits. With x = 1800, w = 200, a canvas 1920 wide and a fitting height,
                // the mask is 0x07, so 0x0F becomes 0x07.
                uint8_t mask = 0x05;
                if (y + h <= canvas.height) mask |= 0x02;
                if (x + w <= canvas.width) mask |= 0x08;
                v &= mask;
            }
            putPayloadU8(frame, offset, v);
        }
        frames.push_back(sendSFrameWrapper_ex(frame, "setCameraCorrect_ex"));
    }
    return frames;
}

std::vector<FrameWrapperPtr> setAlpha_ex(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        if (!group) continue;
        // No matching subtitle OSD counts as transparency 0, which alphaFrame sends as 256.
        const int osd = std::max(osdTransparency(*group, kSourceSubtitle, 0), 0);
        const int logo = osdTransparency(*group, kSourceLogo, 1);
        frames.push_back(alphaFrame(*group, 0, 100));
        frames.push_back(alphaFrame(*group, 1, osd));
        // Without a matching logo OSD the logo plane takes the subtitle's value, which is already
        // clamped to 0 or more.
        frames.push_back(alphaFrame(*group, 2, logo < 0 ? osd : logo));
    }
    return frames;
}

std::vector<FrameWrapperPtr> setVideoFreeze_ex(const std::vector<COutputGroup*>&) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    const std::vector<CInputBoardSimulator*> boards = CDeviceSimulator::getInstance()->getInputBoardList(true);
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : masterGroups()) {
        if (!group) continue;
        for (const CInputBoardSimulator* board : boards) {
            for (const CInputPortSimulator* port : board->getInputPorts()) {
                CVideoSource* video = port->getVideoSource();
                if (!video) continue;
                // The model notes the freeze as held by the FPGA while the frame is only being
                // built. A caller that drops the returned frames leaves a record the FPGA never
                // received, and setVideoFreezeWhereStale_ex will then see no difference.
                video->setFreezeOnFpga(video->getVideoFreeze() & 1);
                const uint8_t channel = getFreezeVideoChannel(board->getBoardType(), board->getFpgaSlot(),
                                                              port->getPortType(), port->getPortIdx());
                tagSFrame frame;
                initParamFrame(frame, groupFrameTarget(group, false), kFreeze, 20);
                putPayloadU8(frame, 17, 0xFE);
                putPayloadU8(frame, 18, 0xFE);
                // Channel in the upper seven bits, freeze in bit 0: channel 5 frozen gives 11,
                // released gives 10.
                putPayloadU8(frame, 19, static_cast<uint8_t>(channel << 1 | (video->getVideoFreeze() & 1)));
                frames.push_back(sendSFrameWrapper_ex(frame, "setVideoFreeze_ex"));
            }
        }
    }
    return frames;
}

std::vector<FrameWrapperPtr> setVideoFreezeWhereStale_ex(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    const CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    for (const CInputBoardSimulator* board : CDeviceSimulator::getInstance()->getInputBoardList(true)) {
        for (const CInputPortSimulator* port : board->getInputPorts()) {
            const CVideoSource* video = port->getVideoSource();
            // Only bit 0 of the video's freeze is compared, the same bit that setVideoFreeze_ex
            // stores.
            if (video && (video->getVideoFreeze() & 1) != video->getFreezeOnFpga() &&
                helper->isInputFreezeSentToFpga(port))
                return setVideoFreeze_ex(groups);
        }
    }
    return {};
}
