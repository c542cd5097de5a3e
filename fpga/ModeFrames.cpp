/*
 * Turns screen and device settings from the model into parameter frames. Each public function
 * takes the model lock, reads the group or the basic parameters, and writes single values at fixed
 * payload offsets; the _ex builders collect wrappers, the others send. The gamut path is the
 * longest: it settles HDR, computes a colour matrix, cleans and packs it, and stores it back in
 * the group. The frequency multiplication pair sends the multiple and mode in one frame and the
 * port positions, per sub-frame and board, in others. The helpers above take no lock and rely on
 * the caller's.
 */
#include "fpga/ModeFrames.h"

#include <spdlog/spdlog.h>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "fpga/ColorSpace.h"
#include "fpga/FrameTargets.h"

namespace {

constexpr uint8_t kGamut = 0x5C;
constexpr uint8_t kDeviceMode = 0x55;
constexpr uint8_t kFiberMode = 0x56;
constexpr uint8_t kAutoBright = 0x58;
constexpr uint8_t kBackupWay = 0x43;
constexpr uint8_t kFreqMultParam = 0x35;
constexpr uint8_t kFreqMultArea = 0x37;
constexpr uint8_t kLowDelay = 0x40;
constexpr uint8_t kAllSubFrames = 255;
constexpr uint8_t kSubFrames = 10;
constexpr size_t kHdrFlagOffset = 34;  // of the input's HDR colour block

CBasicData& basicData() { return CDeviceSimulatorHelper::getInstance()->getProcessorParam(); }

// The precise-colour transform of a group: source and screen spaces from its
// record, the matrix between them and the screen brightness index.
void runPreciseColorTransform(const COutputGroup& group, uint8_t hdrEnable, uint8_t& eotfRange,
                              uint8_t& hdrColorSpace, uint8_t& briIndex, ColorMatrix& matrix) {
    CPreciseColorSpace pcs(&group);
    ColorXy source{};
    ColorLxy screen{}, other{};
    const bool sourceKnown = pcs.getSourceColorSpace(hdrEnable, source, eotfRange, hdrColorSpace);
    const bool screenKnown = pcs.confirmScreenColorCordinate(hdrEnable, screen, hdrColorSpace);
    // The high byte of the HDR info switches auto-calibration and counts only while HDR is on:
    // 0x0102 with hdrEnable 1 gives true, 0x0002 gives false.
    const bool hdrAndAutoCali = hdrEnable == 1 && (group.getHdrInfo() >> 8) != 0;
    // The short circuit skips the lookup without HDR and auto-calibration; `other` then stays
    // zeroed and toOther tells the transform not to use it.
    const bool toOther = hdrAndAutoCali && pcs.getBeforeCaliScreenColorSpace(&other);
    // Runs even when a colour space could not be found; the sourceKnown && screenKnown flag is
    // what tells the transform so.
    CColorSpaceTransForm::calcColorTransformCoef(source, screen, other, hdrAndAutoCali, sourceKnown && screenKnown,
                                                 toOther, matrix);
    // Must come last: it is handed the EOTF range set by the source lookup and the finished
    // matrix.
    pcs.confirmScreenBriListIndex(eotfRange, briIndex, matrix);
}

// Builds the group's gamut frame. A first video layer whose input the board
// no longer has (its board present, the port gone) counts as no layer: a
// group left without a frame would keep whatever an earlier push wrote (a
// measuring test mode's identity through a start), while the same layer
// with its board out writes the default.
void buildGamutFrame(COutputGroup& group, tagSFrame& frame) {
    // Low byte: HDR mode. The high byte is read in runPreciseColorTransform.
    const uint16_t hdrInfo = group.getHdrInfo();
    const uint8_t hdrMode = static_cast<uint8_t>(hdrInfo & 0xFF);
    const tagSOGPreciseColor precise = group.getPreciseColor();
    tagSOGLayerInfo layer{};
    // A missing layer is only logged. The frame is still built, with the input counted as not HDR.
    const bool hasLayer = group.getShownLayerBySourceType(0, layer, kSourceVideo) != 0;
    if (!hasLayer) ZELVO_LOG_LIMITED(spdlog::level::err, "getOGLayerInfo find layer 0 fail!");

    ColorMatrix matrix{};
    uint8_t hdrEnable = 0, eotfRange = 0, hdrColorSpace = 0, briIndex = 0;
    // Measuring needs colours to pass unchanged, so the identity matrix goes out and the HDR, EOTF
    // and brightness fields all stay 0, whatever the group's HDR mode or precise-colour setting.
    if (group.isMeasuringColorSpace()) {
        matrix = kIdentityMatrix;
        ZELVO_LOG_LIMITED(spdlog::level::info, "measuringColorSpace coeff == 1");
    } else {
        uint8_t inputHdr = 0;
        // A layer from an IPC source has no input port to ask, so inputHdr stays 0 for it.
        if (hasLayer && layer.sourceType != kSourceIpc) {
            const CInputPortSimulator* port = CDeviceSimulator::getInstance()->getInputPort(
                layer.boardSlot, static_cast<uint8_t>(layer.boardType), layer.videoIdx, true);
            if (port && port->getVideoSource())
                inputHdr = port->getVideoSource()->getHdrColorInfo()[kHdrFlagOffset];
            else
                ZELVO_LOG_LIMITED(spdlog::level::err, "setGamutConversionCoefficient find input port fail!");
        }
        // Mode 0 is always off, mode 1 follows the input, and a higher mode is always on. With an
        // HDR input, modes 0, 1, 2 give 0, 1, 1; with a plain input they give 0, 0, 1.
        hdrEnable = ((inputHdr && hdrMode != 0) || (hdrMode != 0 && hdrMode != 1)) ? 1 : 0;
        if (precise.enable) {
            runPreciseColorTransform(group, hdrEnable, eotfRange, hdrColorSpace, briIndex, matrix);
        } else {
            // No transform is run here, so the matrix is still in its initial state and
            // sanitizeGamutMatrix decides what is sent. Index 255 goes out in place of a
            // brightness list index.
            eotfRange = 0;
            briIndex = 255;
        }
    }
    // Every screen a host makes pushes these: one line a second of each.
    ZELVO_LOG_LIMITED(spdlog::level::info, "setGamutConversionCoefficient EOTFRange = {},bHDREnable = {},screenBrightListIndex= {},"
                 "HDRColorSpace = {}",
                 eotfRange, hdrEnable, briIndex, hdrColorSpace);
    // Logged before the matrix is sanitized, so these values can differ from the ones sent and
    // stored.
    ZELVO_LOG_LIMITED(spdlog::level::info, "coeff {}, {}, {}, {}, {}, {}, {}, {}, {}", matrix[0], matrix[1], matrix[2], matrix[3], matrix[4],
                 matrix[5], matrix[6], matrix[7], matrix[8]);

    // Has to precede both the packing and the store, so that the frame and the group's copy come
    // from the same values.
    sanitizeGamutMatrix(matrix);
    tagSGamutCoefficients packed;
    packGamutCoefficients(&packed, &matrix);
    group.setGamutCoefficients(matrix.data(), sizeof matrix);

    initParamFrame(frame, groupFrameTarget(&group, true), kGamut, 51);
    putPayloadU8(frame, 20, hdrEnable);
    putPayloadU8(frame, 21, eotfRange);
    // The packed block has bytes 22 to 40, 19 in all; a longer one would have its byte at 41
    // overwritten by the brightness index below.
    putPayloadBytes(frame, 22, packed.bytes, sizeof packed.bytes);
    putPayloadU8(frame, 41, briIndex);
}

// Uses a default-constructed target, as these settings belong to no group.
tagSFrame deviceFrame(uint8_t command, size_t payloadLen) {
    tagSFrame frame;
    initParamFrame(frame, SParamFrameTarget{}, command, payloadLen);
    return frame;
}

// Low byte first: 0x0164 puts 0x64 at 21 and 0x01 at 22. A null group makes the device-wide form
// that setAutoBright sends.
tagSFrame autoBrightFrame(const COutputGroup* group, uint16_t autoBright) {
    tagSFrame frame;
    initParamFrame(frame, groupFrameTarget(group, false), kAutoBright, 31);
    putPayloadU8(frame, 21, static_cast<uint8_t>(autoBright));
    putPayloadU8(frame, 22, static_cast<uint8_t>(autoBright >> 8));
    return frame;
}

// The eye-1 offset of a 3D group (x in the low, y in the high 16 bits) lives
// in the spare second-canvas block, which nothing fills yet.
uint32_t get3DEyeOffset(const COutputGroup& group) { return group.getSecondCanvas().areaOffset; }

// Net ports of the LED output boards whose kind is in use.
std::vector<COutputBoardSimulator*> freqMultBoards() {
    // Kind 0 leaves out the fiber boards and kind 1 the 20-port RJ45 boards; any other kind keeps
    // every usable LED board.
    const uint8_t kind = basicData().getActiveOutputBoardKind();
    std::vector<COutputBoardSimulator*> boards;
    for (COutputBoardSimulator* board : CDeviceSimulator::getInstance()->getLedOutputBoardList(true)) {
        if (board->getBoardType() == Board_FIBERx6_2x1GOUT && kind == 0) continue;
        if (board->getBoardType() == Board_RJ45x20Netport && kind == 1) continue;
        boards.push_back(board);
    }
    return boards;
}

struct SPosition {
    uint32_t x = 0, y = 0;
};

// One frame for one sub-frame and board. Without a remap, bytes 21 to 27 are not written here;
// with one, subFrame indexes its content and colour tables and so must be in range.
FrameWrapperPtr freqMultAreaFrame(const COutputGroup& group, uint8_t subFrame, const tagSOGFreqMultInfo* remap,
                                  const std::vector<SPosition>& positions) {
    tagSFrame frame;
    // Four bytes per port after a 31-byte head: 20 ports give 31 + 80 = 111 bytes, the last y
    // filling 109 and 110.
    initParamFrame(frame, groupFrameTarget(&group, false), kFreqMultArea, 31 + 4 * positions.size());
    frame.interval = 2;
    putPayloadU8(frame, 20, subFrame);
    if (remap) {
        putPayloadU8(frame, 21, remap->content[subFrame]);
        putPayloadU16(frame, 22, remap->rgb[subFrame].r);
        putPayloadU16(frame, 24, remap->rgb[subFrame].g);
        putPayloadU16(frame, 26, remap->rgb[subFrame].b);
    }
    for (size_t i = 0; i < positions.size(); ++i) {
        // Only the low 16 bits of a coordinate fit: 65540 would go out as 4.
        putPayloadU16(frame, 31 + 4 * i, static_cast<uint16_t>(positions[i].x));
        putPayloadU16(frame, 33 + 4 * i, static_cast<uint16_t>(positions[i].y));
    }
    return sendSFrameWrapper_ex(frame, "setFreqMultArea_ex");
}

}  // namespace

// Null groups are skipped, so the result can be shorter than the input and must not be matched to
// it by index.
std::vector<FrameWrapperPtr> setGamutConversionCoefficient_ex(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::vector<FrameWrapperPtr> frames;
    for (COutputGroup* group : groups) {
        if (!group) continue;
        tagSFrame frame;
        buildGamutFrame(*group, frame);
        frames.push_back(sendSFrameWrapper_ex(frame, "setGamutConversionCoefficient_ex"));
    }
    return frames;
}

// The builder's own lock is released when it returns, before the list is sent.
void sendGamutConversionCoefficient(const std::vector<COutputGroup*>& groups) {
    sendFrameList(setGamutConversionCoefficient_ex(groups));
}

void setDeviceWorkingMode() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    tagSFrame frame = deviceFrame(kDeviceMode, 20);
    putPayloadU8(frame, 19, basicData().getDeviceMode());
    sendSFrameWrapper(frame, "setDeviceWorkingMode");
}

void setFiberWorkingMode() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    // The fiber mode is the top byte of the misc parameter: 0x02000000 gives 2. Values other than
    // 1 and 2 are sent as 0.
    const auto mode = static_cast<uint8_t>(basicData().getMiscParam() >> 24);
    const uint8_t sent = (mode == 1 || mode == 2) ? mode : 0;
    tagSFrame frame = deviceFrame(kFiberMode, 23);
    putPayloadU8(frame, 21, sent);
    putPayloadU8(frame, 22, sent);
    sendSFrameWrapper(frame, "setFiberWorkingMode");
}

void setOGAutoBright(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    // The null check matters: a null group would turn into the device-wide frame.
    for (const COutputGroup* group : groups)
        if (group) sendSFrameWrapper(autoBrightFrame(group, group->getAutoBright()), "setOGAutoBright");
}

void setAutoBright() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulator::getInstance()->getMainBoard(true);
    sendSFrameWrapper(autoBrightFrame(nullptr, basicData().getAutoBright()), "setAutoBright");
}

std::vector<FrameWrapperPtr> sendDualDeviceBackupInfo_ex(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    // The callback writes the backup way first, then answers false for canvas type 2 and true for
    // the rest.
    return buildGroupFrames(groups, {kBackupWay, 21, "sendDualDeviceBackupInfo_ex", false, true},
                            [](tagSFrame& frame, const COutputGroup* g) {
                                putPayloadU8(frame, 20, g->getInputSignalBackup().backWay);
                                return g->getCanvasType() != 2;
                            });
}

std::vector<FrameWrapperPtr> setFreqMultParam_ex(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        // Unlike in the other builders, a null group is not skipped: it gets a frame filled from a
        // default-constructed record. A real group without port areas gets none.
        if (group && group->getOutputPortAreaCount() == 0) continue;
        const bool threeD = group && group->get3DInfo().bytes.enable;
        const tagSOGFreqMultInfo info = group ? group->getFreqMultInfo() : tagSOGFreqMultInfo{};
        uint8_t multiple, modeBits, remap;
        // 3D wins over ordinary multiplication, which wins over remapping. In the mode byte, bit 7
        // is the enable and bit 0 the mode: an info.mode of 2 gives 0x80, of 3 gives 0x81.
        if (threeD) {
            multiple = 1, modeBits = 0x81, remap = 1;
        } else if (info.enable) {
            multiple = info.multiple, modeBits = static_cast<uint8_t>(0x80 | (info.mode & 1)), remap = 0;
        } else {
            // Bit 0 is always set and the cast keeps just the lowest bit of remapEnable: 1 gives
            // 0x81, 0 gives 0x01.
            multiple = info.remapMultiple, modeBits = static_cast<uint8_t>((info.remapEnable << 7) | 1), remap = 1;
        }
        tagSFrame frame;
        initParamFrame(frame, groupFrameTarget(group, false), kFreqMultParam, 32);
        putPayloadU8(frame, 24, multiple);
        putPayloadU8(frame, 25, modeBits);
        putPayloadU8(frame, 26, remap);
        frames.push_back(sendSFrameWrapper_ex(frame, "setFreqMultParam_ex"));
    }
    return frames;
}

std::vector<FrameWrapperPtr> setFreqMultArea_ex(const std::vector<COutputGroup*>& groups, uint8_t subFrame) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        if (!group || group->getOutputPortAreaCount() == 0) continue;
        // Guards the ten-entry sub-frame range used as an index below. The test does not depend on
        // the group, so a bad index such as 10 yields an empty list.
        if (subFrame >= kSubFrames && subFrame != kAllSubFrames) break;
        const tagSOGFreqMultInfo info = group->getFreqMultInfo();
        const std::vector<COutputBoardSimulator*> boards = freqMultBoards();

        // A 3D group sends its two eyes in place of sub-frames and takes positions from the net
        // port areas, so a valid subFrame value makes no difference to it.
        if (group->get3DInfo().bytes.enable) {
            const uint32_t offset = get3DEyeOffset(*group);
            for (uint8_t eye = 0; eye < 2; ++eye) {
                for (COutputBoardSimulator* board : boards) {
                    std::vector<SPosition> positions;
                    for (const COutputPortSimulator* port : board->getOutputPorts()) {
                        const tagSNetportArea area = port->getNetportArea();
                        SPosition p{area.x, area.y};
                        // Eye 0 keeps the plain position. An offset of 0x00100780 moves eye 1 by x
                        // 0x780 = 1920 and y 0x10 = 16.
                        if (eye == 1) p = {p.x + (offset & 0xFFFF), p.y + (offset >> 16)};
                        positions.push_back(p);
                    }
                    frames.push_back(freqMultAreaFrame(*group, eye, nullptr, positions));
                }
            }
            continue;
        }

        // 255 becomes 0 to 9, so three boards give 10 * 3 = 30 frames for the group; a single
        // index gives one frame per board.
        const uint8_t first = subFrame == kAllSubFrames ? 0 : subFrame;
        const uint8_t last = subFrame == kAllSubFrames ? kSubFrames - 1 : subFrame;
        const bool remap = info.remapEnable != 0;
        for (uint8_t s = first; s <= last; ++s) {
            for (COutputBoardSimulator* board : boards) {
                std::vector<SPosition> positions;
                for (const COutputPortSimulator* port : board->getOutputPorts()) {
                    // Zeroed so that a port whose lookup fills nothing still takes a place, at
                    // 0,0, and the ports after it keep their index in the frame.
                    tagSOGOutputPortArea area{};
                    group->getOutputPortAreaByPort(port->getPortLocation(), area);
                    SPosition p{static_cast<uint32_t>(area.x), static_cast<uint32_t>(area.y)};
                    // Each sub-frame has its own shift when remapping. Without it the positions
                    // repeat and the frames of one board differ only in the sub-frame number.
                    if (remap) p = {p.x + info.coordinate[s].x, p.y + info.coordinate[s].y};
                    positions.push_back(p);
                }
                frames.push_back(freqMultAreaFrame(*group, s, remap ? &info : nullptr, positions));
            }
        }
    }
    return frames;
}

std::vector<FrameWrapperPtr> setZeroOrLowDelay_ex(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Read once for the whole list: device mode 1 forces byte 22 to 1 for every group, while byte
    // 21 still carries the group's own status bit.
    const bool deviceLowDelay = basicData().getDeviceMode() == 1;
    return buildGroupFrames(groups, {kLowDelay, 23, "setZeroOrLowDelay_ex", false, true},
                            [deviceLowDelay](tagSFrame& frame, const COutputGroup* g) {
                                putPayloadU8(frame, 21, g->getLowDelayStatus() & 1);
                                putPayloadU8(frame, 22, (deviceLowDelay || g->isLowDelayEnabled()) ? 1 : 0);
                                return true;
                            });
}
