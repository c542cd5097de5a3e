/*
 * Turns picture settings held in the device model into parameter frames: model values become
 * fixed-point, linear or gamma-coded bytes, which are written at fixed payload offsets. The
 * functions for input boards, video outputs and output groups follow one path: take the model
 * lock, pick the boards or groups, fill a fresh frame and pass it to the sender or return its
 * wrapper. The net-port path has two stages, because group brightness is first stored in the port
 * objects and then read back when the frames are built. Test mode and colour-space measurement
 * replace the model's values with neutral ones.
 */
#include "fpga/PictureFrames.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CPreviewBoardSimulator.h"
#include "fpga/ColorSpace.h"
#include "fpga/FrameTargets.h"

namespace {

constexpr uint8_t kColorBalance = 0x2E;
constexpr uint8_t kGrayRangeExtend = 0x6B;
constexpr uint8_t kPictureAdjust = 0x8C;
constexpr uint8_t kBrightColor = 0x80;
constexpr uint8_t kBoardMcuVideo = 0x26;  // its grey-range frame goes over the MCU video line
constexpr int32_t kPictureControlMcuVideo = 5;
// Entries sit behind a head of 21 or 22 bytes. Six 8-byte entries give the payload sizes 69 (21 +
// 48) and 70 (22 + 48) used below, and six 1-byte entries give 27, so this count and those sizes
// have to change together.
constexpr size_t kPortEntries = 6;
constexpr size_t kNetportEntries = 12;
constexpr size_t kNetportGroups = 6;
// Full scale of the model's brightness values; products of two such values are divided by it once.
constexpr uint16_t kFullBright = 10000;
// Linear brightness: a byte is the value on the 0-10000 scale / 39.22.
constexpr double kLinearStep = 39.22;

// Limits the index so that the computed offset stays inside the payload: index 9 lands in entry 5.
// Where two ports end up in the same entry, the one written later stays.
uint8_t portEntry(uint8_t fpgaPortIdx) { return std::min<uint8_t>(fpgaPortIdx, kPortEntries - 1); }

// The defaults describe an unchanged picture: no rotation (cosine at its largest code, sine 0),
// factors of 128, which stand for 10000 in the model, and flag 0. Callers send a default object as
// it is when the picture must not be altered.
struct SPictureCodes {
    uint8_t flag = 0;
    uint16_t hue = 0;
    uint8_t saturation = 128;
    uint8_t brightness = 0;
    uint8_t contrast = 128;
    uint32_t cosine = 0x3FFFF;
    uint32_t sine = 0;
};

// Hue in degrees to its code: 1/16 degree in bits 6-14, bit 15 negative.
uint16_t hueCode(double degrees) {
    // 22.5 degrees gives 360, shifted to 0x5A00; -22.5 gives 0xDA00. The magnitude has to stay
    // below 32 degrees, since 32 * 16 = 512 shifted by 6 is 0x8000, the sign bit itself.
    uint16_t code = static_cast<uint16_t>(static_cast<uint32_t>(std::fabs(degrees * 16)) << 6);
    if (degrees < 0) code |= 0x8000;
    return code;
}

// Works on the absolute angle, so the direction of the rotation is carried by the sign bit of
// hueCode alone. Groups use float and videos double; as the results are truncated, the two may
// differ in the last unit.
template <typename Real>
void angleCodes(Real degrees, SPictureCodes& codes) {
    const Real a = std::fabs(degrees) / 180 * Real(3.1415925);
    const Real c = std::cos(a), s = std::sin(a);
    constexpr Real kScale = 262144;  // 2^18
    // A cosine of exactly 1 would scale to 0x40000, whose low 18 bits are 0, so it is replaced
    // with the largest code. A cosine of 0.5 becomes 131072.
    codes.cosine = c == 1 ? 0x3FFFF : static_cast<uint32_t>(static_cast<int32_t>(c * kScale)) & 0x3FFFF;
    codes.sine = static_cast<uint32_t>(static_cast<int32_t>(s * kScale)) & 0x3FFFF;
}

void putPictureCodes(tagSFrame& frame, const SPictureCodes& c) {
    putPayloadU8(frame, 21, c.flag);
    putPayloadU16(frame, 22, c.hue);
    putPayloadU8(frame, 24, c.saturation);
    putPayloadU8(frame, 25, c.brightness);
    putPayloadU8(frame, 26, c.contrast);
    // An 18-bit code is split into its low 16 bits and a byte with the top two: 0x3FFFF is sent as
    // 0xFFFF at 27 and 0x03 at 29. The sine follows in the same way and ends at byte 32, the last
    // of the 33-byte payload.
    putPayloadU16(frame, 27, static_cast<uint16_t>(c.cosine));
    putPayloadU8(frame, 29, static_cast<uint8_t>(c.cosine >> 16));
    putPayloadU16(frame, 30, static_cast<uint16_t>(c.sine));
    putPayloadU8(frame, 32, static_cast<uint8_t>(c.sine >> 16));
}

// Limits each model value before converting it, so the plain casts below cannot overflow a byte.
// The flag is 1 even for neutral values, unlike in videoPictureCodes.
SPictureCodes groupPictureCodes(const COutputGroup& group) {
    const tagSOGPictureAdjust p = group.getPictureAdjust();
    // The stored hue is read as a signed 16-bit number in 1/1024 degree. The limit of 30720 is 30
    // degrees, which keeps hueCode below its sign bit.
    const float h = static_cast<float>(std::clamp<int32_t>(static_cast<int16_t>(p.hue), -30720, 30720)) / 1024.0f;
    const uint16_t s = std::min<uint16_t>(p.saturation, 19920);
    const int32_t b = std::clamp<int32_t>(static_cast<int16_t>(p.brightCompensation), -30, 30);
    const uint16_t c = std::min<uint16_t>(p.contrast, 19920);
    SPictureCodes codes;
    codes.flag = 1;
    angleCodes<float>(h, codes);
    codes.hue = hueCode(h);
    // 10000 maps to 128; the limit 19920 maps to 254.976, truncated to 254.
    codes.saturation = static_cast<uint8_t>(s / 10000.0f * 128);
    // Signed steps of four: -30 becomes -120, sent as 0x88. The limit of 30 keeps the product
    // within a signed byte.
    codes.brightness = static_cast<uint8_t>(static_cast<int8_t>(b * 4));
    codes.contrast = static_cast<uint8_t>(c / 10000.0f * 128);
    return codes;
}

SPictureCodes videoPictureCodes(const tagSVideoPictureAdjust& p) {
    spdlog::debug("to fpga hue={}, saturation={}, contrast={}, brightCompensation={}", +p.hue, +p.saturation,
                  +p.contrast, +p.brightCompensation);
    const double h = p.hue / 1024.0;
    SPictureCodes codes;
    // The flag stays 0 while the four settings have their neutral values, so the codes are marked
    // active just when one of them differs.
    codes.flag = (p.hue != 0 || p.saturation != 10000 || p.brightCompensation != 0 || p.contrast != 10000) ? 1 : 0;
    angleCodes<double>(h, codes);
    codes.hue = hueCode(h);
    // The value is not limited beforehand as it is for groups: 20000 gives 256, which clampToByte
    // has to bring into a byte.
    codes.saturation = clampToByte(p.saturation / 10000.0 * 128);
    // The multiplication wraps to a byte, which gives negative values the same code as in
    // groupPictureCodes: -30 is 0xE2, times 4 is 0x388, and 0x88 remains.
    codes.brightness = static_cast<uint8_t>((p.brightCompensation & 0xFF) * 4);
    codes.contrast = clampToByte(p.contrast / 10000.0 * 128);
    return codes;
}

// Brightness, red, green, blue, flag, three zero bytes.
void putBrightEntry(tagSFrame& frame, size_t offset, const uint8_t values[4], uint8_t flag) {
    // The three trailing bytes of the entry are not written, so the payload has to be zero there
    // beforehand.
    putPayloadBytes(frame, offset, values, 4);
    putPayloadU8(frame, offset + 4, flag);
}

constexpr uint8_t kTestModeBright[4] = {0xFF, 0xFF, 0xFF, 0xFF};

// Callers pass r, g and b uninitialised, so calcColorTempGains has to set all three. The gains
// still have to be multiplied with the r, g and b values of the colour temperature info.
void gainsOf(const COutputGroup& group, float& r, float& g, float& b) {
    CColorTempCalculator(&group).calcColorTempGains(group.getColorTemperatureInfo().colorTemp, r, g, b);
}

// A null board or one of another kind gives an empty list; setOutputVideoBright then still sends
// its frame, with no entries filled.
std::vector<COutputPortSimulator*> portsOfVideoOutputBoard(CSubBoardSimulator* board) {
    if (auto* out = dynamic_cast<COutputBoardSimulator*>(board)) return out->getOutputPorts();
    if (auto* preview = dynamic_cast<CPreviewBoardSimulator*>(board)) return preview->getOutputPorts();
    return {};
}

// The linear and the gamma form of a net port's entry.
void netportEntry(const COutputPortSimulator& port, uint8_t entry[4], uint8_t& flag) {
    const COutputGroup* group = port.getOutputGroup();
    const uint16_t portBright = port.getBright();
    flag = 0;
    // Without a group the port's own brightness is the one factor, 10000 giving 255, and the gains
    // are full. The flag stays 0.
    if (!group) {
        entry[0] = clampToByte(255.0 * portBright / kFullBright);
        entry[1] = entry[2] = entry[3] = 255;
        return;
    }
    // Measuring needs unaltered output, so the port's brightness is ignored here as well.
    if (group->isMeasuringColorSpace()) {
        std::copy(kTestModeBright, kTestModeBright + 4, entry);
        return;
    }
    const tagSOGColorTempInfo ct = group->getColorTemperatureInfo();
    const double v = group->getBright();
    float r, g, b;
    gainsOf(*group, r, g, b);
    auto nearest = [](double x) { return std::trunc(x + 0.5); };
    // Bit 1 of colorFlags selects the linear form, and the same bit is sent as the entry's flag,
    // so the form used and the flag have to stay in step.
    flag = (ct.colorFlags >> 1) & 1;
    if (flag) {
        // Group brightness is rounded to a byte value before the port's brightness scales it: 5000
        // / 39.22 rounds to 127, and a port at 5000 halves that to 63.5 before clampToByte.
        entry[0] = clampToByte(nearest(v / kLinearStep) * portBright / kFullBright);
        entry[1] = clampToByte(nearest(ct.r / kLinearStep * r));
        entry[2] = clampToByte(nearest(ct.g / kLinearStep * g));
        entry[3] = clampToByte(nearest(ct.b / kLinearStep * b));
    } else {
        // Port brightness scales the already encoded byte, whereas the colour gains below are
        // applied before encoding. Swapping either order changes the result, because the encoding
        // is not linear.
        entry[0] = clampToByte(std::trunc(encodeGammaByte(v) * double(portBright) / kFullBright));
        entry[1] = encodeGammaByte(r * ct.r);
        entry[2] = encodeGammaByte(g * ct.g);
        entry[3] = encodeGammaByte(b * ct.b);
    }
}

}  // namespace

void setBalance(uint16_t slot, uint8_t boardType) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    for (CInputBoardSimulator* board : inputBoardsOf(slot, boardType)) {
        tagSFrame frame;  // cleared for each board: no entry leaks into the next board's frame
        initParamFrame(frame, SParamFrameTarget{}, kColorBalance, 69);
        frame.interval = 2;
        for (CInputPortSimulator* port : board->getInputPorts()) {
            // The low 24 bits of the balance are sent: 0x112233 goes out as the word 0x2233
            // followed by the byte 0x11. The other five bytes of the 8-byte entry are left
            // untouched.
            const uint32_t balance = port->getVideoSource()->getBalance();
            const size_t offset = 21 + 8 * size_t(portEntry(port->getFpgaPortIdx()));
            putPayloadU16(frame, offset, static_cast<uint16_t>(balance));
            putPayloadU8(frame, offset + 2, static_cast<uint8_t>(balance >> 16));
        }
        sendSFrameWrapper(frame, "setBalance");
    }
}

void setGrayRangeExtend(uint16_t slot, uint8_t boardType) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    for (CInputBoardSimulator* board : inputBoardsOf(slot, boardType)) {
        // Boards of this type are addressed by their own slot and type, the others by FPGA slot
        // and FPGA index. Addressing, chip index, interval and control type all hang on this one
        // choice and must agree.
        const bool mcuVideo = board->getBoardType() == kBoardMcuVideo;
        SParamFrameTarget target;
        target.slot = mcuVideo ? board->getSlot() : board->getFpgaSlot();
        target.byte3 = mcuVideo ? 10 : 2;
        target.groupFlag = 1;
        target.boardType = mcuVideo ? board->getBoardType() : board->getFpgaIndex();
        target.chipIdx = mcuVideo ? 1 : 0;
        tagSFrame frame;
        initParamFrame(frame, target, kGrayRangeExtend, 27);
        // The same value as target.byte3 above; the two are set separately and have to be changed
        // together.
        frame.interval = mcuVideo ? 10 : 2;
        if (mcuVideo) frame.controlType = kPictureControlMcuVideo;
        const std::vector<CInputPortSimulator*> ports = board->getInputPorts();
        putPayloadU8(frame, 20, static_cast<uint8_t>(ports.size()));
        for (CInputPortSimulator* port : ports)
            putPayloadU8(frame, 21 + portEntry(port->getFpgaPortIdx()), port->getVideoSource()->getGrayRangeExtend());
        sendSFrameWrapper(frame, "setGrayRangeExtend");
    }
}

// Gives one wrapper per list element in the same order. A null group is not skipped but gets a
// frame with neutral codes, so a caller can match results to groups by position.
std::vector<FrameWrapperPtr> setPictureAdjust_ex(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        tagSFrame frame;
        initParamFrame(frame, groupFrameTarget(group, true), kPictureAdjust, 33);
        // Group frames have 0xFF here and leave byte 18 alone; the video frames below put 0x01
        // here and the port index at 18.
        putPayloadU8(frame, 17, 0xFF);
        const bool neutral = !group || group->isMeasuringColorSpace();
        putPictureCodes(frame, neutral ? SPictureCodes{} : groupPictureCodes(*group));
        frames.push_back(sendSFrameWrapper_ex(frame, "setPictureAdjust_ex"));
    }
    return frames;
}

void setVideoPictureAdjust(uint16_t slot, uint8_t boardType, uint8_t, uint8_t portIdx) {
    // For a named slot the arguments are checked, but portIdx does not select a port afterwards.
    // With kAllBoardsSlot neither is checked.
    if (slot != kAllBoardsSlot && (boardType == 0 || portIdx > 5)) return;
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Read once before the loops, so the frames of one call agree. Test mode on a single sender
    // makes the codes of all the videos handled here neutral.
    const bool testMode = isAnySenderTestModeOn();
    for (CInputBoardSimulator* board : inputBoardsOf(slot, boardType)) {
        for (CInputPortSimulator* port : board->getInputPorts()) {
            tagSFrame frame;
            initParamFrame(frame, SParamFrameTarget{}, kPictureAdjust, 33);
            frame.interval = 2;
            putPayloadU8(frame, 17, 0x01);
            putPayloadU8(frame, 18, port->getFpgaPortIdx());
            putPictureCodes(frame,
                            testMode ? SPictureCodes{} : videoPictureCodes(port->getVideoSource()->getPictureAdjust()));
            sendSFrameWrapper(frame, "setVideoPictureAdjust");
        }
    }
}

void setVideoBright(uint16_t slot, uint8_t boardType) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    const bool testMode = isAnySenderTestModeOn();
    const std::vector<CInputBoardSimulator*> boards = inputBoardsOf(slot, boardType);
    for (CInputBoardSimulator* board : boards) {
        const std::vector<CInputPortSimulator*> ports = board->getInputPorts();
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}: boardCnt={} slot ={}, input portCnt={}", "setVideoBright",
                          boards.size(), board->getSlot(), ports.size());
        tagSFrame frame;
        initParamFrame(frame, SParamFrameTarget{}, kBrightColor, 70);
        frame.interval = 2;
        putPayloadU8(frame, 17, 0x02);
        for (CInputPortSimulator* port : ports) {
            // Ports without an entry are skipped instead of being folded into the last one as
            // portEntry does, so entry 5 belongs to port 5. It starts at 22 + 40 = 62 and ends at
            // byte 69, the last of the payload.
            if (port->getFpgaPortIdx() >= kPortEntries) continue;
            const CVideoSource* video = port->getVideoSource();
            const tagSVideoColorTemp ct = video->getColorTemp();
            const uint8_t gamma[4] = {encodeGammaByte(video->getVideoBright()), encodeGammaByte(ct.r),
                                      encodeGammaByte(ct.g), encodeGammaByte(ct.b)};
            putBrightEntry(frame, 22 + 8 * size_t(port->getFpgaPortIdx()), testMode ? kTestModeBright : gamma, 0);
        }
        sendSFrameWrapper(frame, "setVideoBright");
    }
}

void setOutputVideoBright(uint16_t slot, uint8_t boardType) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    std::vector<CSubBoardSimulator*> boards;
    if (slot == kAllBoardsSlot) {
        boards = sim->getVideoOutputBoardList(true);
    } else if (CSubBoardSimulator* board = sim->getVideoOutputBoard(slot, boardType, true)) {
        boards.push_back(board);
    }
    for (CSubBoardSimulator* board : boards) {
        tagSFrame frame;
        initParamFrame(frame, SParamFrameTarget{}, kBrightColor, 70);
        frame.interval = 2;
        putPayloadU8(frame, 17, 0x02);
        const std::vector<COutputPortSimulator*> ports = portsOfVideoOutputBoard(board);
        if (ports.size() > kPortEntries)
            spdlog::warn("{}: board in slot {} has {} ports, the frame carries {}", "setOutputVideoBright",
                         board->getSlot(), ports.size(), kPortEntries);
        // Entries go by position in the port list, not by a port index; ports past the sixth are
        // dropped after the warning above.
        for (size_t n = 0; n < ports.size() && n < kPortEntries; ++n) {
            const COutputPortSimulator* port = ports[n];
            const COutputGroup* group = port->getOutputGroup();
            // A port without a group keeps this entry: its own brightness in linear form with full
            // gains.
            uint8_t entry[4] = {clampToByte(port->getBright() / kLinearStep + 0.5), 255, 255, 255};
            if (group && group->isMeasuringColorSpace()) {
                std::copy(kTestModeBright, kTestModeBright + 4, entry);
            } else if (group) {
                const tagSOGColorTempInfo ct = group->getColorTemperatureInfo();
                float r, g, b;
                gainsOf(*group, r, g, b);
                // Both brightnesses multiply before the single conversion, without rounding the
                // group's part first: 5000 and 5000 give 2500 / 39.22 + 0.5 = 64.24.
                entry[0] = clampToByte(group->getBright() / 10000.0 * port->getBright() / kLinearStep + 0.5);
                entry[1] = clampToByte(ct.r / kLinearStep * r);
                entry[2] = clampToByte(ct.g / kLinearStep * g);
                entry[3] = clampToByte(ct.b / kLinearStep * b);
            }
            putBrightEntry(frame, 22 + 8 * n, entry, 0);
        }
        sendSFrameWrapper(frame, "setOutputVideoBright");
    }
}

// With the groups enabled, a port that belongs to no group keeps the brightness it had; the reset
// to full happens just when they are disabled.
void applyNetportGroupBright() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    const std::vector<COutputBoardSimulator*> boards = CDeviceSimulator::getInstance()->getLedOutputBoardList(false);
    const tagSNetportGroupParam param = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getNetportGroupParam();
    if (!param.enable) {
        for (COutputBoardSimulator* board : boards)
            for (COutputPortSimulator* port : board->getOutputPorts()) port->setBright(kFullBright);
        return;
    }
    // Groups are applied in ascending order, so a port listed in two of them ends up with the
    // brightness of the later one.
    for (size_t g = 0; g < kNetportGroups; ++g) {
        const tagSNetportGroupInfo& group = param.groups[g];
        for (unsigned k = 0; k < 8 * sizeof group.content; ++k) {
            // The group's content is a bit mask over video indices, lowest bit first: index 10 is
            // bit 2 of byte 1.
            if (!((group.content[k / 8] >> (k % 8)) & 1)) continue;
            for (COutputBoardSimulator* board : boards)
                if (CNetportSimulator* port = board->getNetportByVideoIdx(static_cast<uint8_t>(k)))
                    port->setBright(group.bright);
        }
    }
}

std::vector<FrameWrapperPtr> setNetportBright_ex() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Has to come before the loop, because netportEntry reads the brightness this call stores in
    // the ports. It takes the model lock a second time in the same thread, so that lock has to be
    // re-entrant; holding it throughout keeps stored and sent values consistent.
    applyNetportGroupBright();
    std::vector<FrameWrapperPtr> frames;
    for (COutputBoardSimulator* board : CDeviceSimulator::getInstance()->getLedOutputBoardList(true)) {
        const std::vector<COutputPortSimulator*> ports = board->getOutputPorts();
        // The payload length follows the board: 4 ports give 22 + 32 = 54 bytes, 12 or more give
        // 118.
        const size_t n = std::min(ports.size(), kNetportEntries);
        tagSFrame frame;
        SParamFrameTarget target;
        target.groupFlag = 1;
        initParamFrame(frame, target, kBrightColor, 22 + 8 * n);
        frame.interval = 2;
        putPayloadU8(frame, 17, 0x01);
        for (const COutputPortSimulator* port : ports) {
            // Two limits apply: a sequence number of 12 or more has no place in the largest frame
            // and is logged, while one between n and 11 is skipped silently below. Both checks
            // keep the entry inside the payload.
            if (port->getPortSeq() >= kNetportEntries) {
                spdlog::warn("{}: port {} of the board in slot {} has no entry in the frame", "setNetportBright_ex",
                             port->getPortSeq(), board->getSlot());
                continue;
            }
            // Entries past the board's port count are not sent.
            if (port->getPortSeq() >= n) continue;
            uint8_t entry[4];
            uint8_t flag;
            netportEntry(*port, entry, flag);
            putBrightEntry(frame, 22 + 8 * size_t(port->getPortSeq()), entry, flag);
        }
        frames.push_back(sendSFrameWrapper_ex(frame, "setNetportBright_ex"));
    }
    return frames;
}

// The model lock is released when the builder returns, so it is not held by this call during
// sending.
void sendNetportBright() { sendFrameList(setNetportBright_ex()); }
