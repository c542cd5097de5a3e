/*
 * Turns the model's screens, boards and ports into parameter frames and hands them to the output.
 * The builders fill each frame through initParamFrame and the putPayload helpers at fixed payload
 * offsets, wrap it with sendSFrameWrapper_ex and return lists whose order is the sending order.
 * Most senders hold the model lock just while such a list is built and post it afterwards;
 * setOutputPortArea and setNetportBackup instead walk the boards under the lock and send frame by
 * frame. Both layout senders go through appendLayoutSequence, which puts the data between a
 * switch-off and a switch-on frame.
 */
#include "fpga/ScreenFrames.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputPortSimulator.h"
#include "fpga/COutputSerialFrame.h"
#include "fpga/FpgaParamFrame.h"
#include "fpga/RcvFrames.h"
#include "fpga/SetParamToFpga.h"

namespace {

constexpr uint8_t kScreenEnable = 0x81;
constexpr uint8_t kPortDisable = 0x38;
constexpr uint8_t kPortArea = 0x21;
constexpr uint8_t kNetportBackup = 0x36;
constexpr uint8_t kLayout = 0x8A;
constexpr size_t kScreenPayload = 20;
// The bitmap starts at offset 21 and takes 80 / 8 = 10 bytes, so the payload ends at 31. A larger
// kPortBitmapPorts needs a larger payload here.
constexpr size_t kPortDisablePayload = 31;
constexpr size_t kBitmapOffset = 21;
// 24 leading bytes plus 12 entries of 10 bytes: 24 + 120 = 144. It has to grow together with
// kAreaEntries.
constexpr size_t kAreaPayload = 144;
// Also bounds the port index that setLayout_ex accepts, so a change here reaches the layout frames
// as well.
constexpr size_t kAreaEntries = 12;
constexpr size_t kLayoutSwitchPayload = 25;
// kMaxLayoutBytes is the payload limit less this value, 3456 - 28 = 3428; the two must change
// together.
constexpr size_t kLayoutHeader = 28;
// portLayoutFrame reads this many bytes from a port's layout entries, so the entries must never be
// shorter.
constexpr size_t kStoredLayoutBytes = 600;
constexpr uint8_t kPreviewCanvasIdx = 2;

CDeviceSimulator& deviceSim() { return *CDeviceSimulator::getInstance(); }

// A null group gives flag 0 and index 0. disableScreen_ex relies on that for its null entries, and
// setOutputPortArea when there is no screen to fall back on.
SParamFrameTarget screenTarget(const COutputGroup* group) {
    SParamFrameTarget target;
    target.groupFlag = group ? 1 : 0;
    target.groupIdx = group ? group->getGroupIdx() : 0;
    return target;
}

// Sets bit `seq` of an 80-bit port bitmap; a larger sequence number has no
// bit and is left out with a log line.
void setPortBit(uint8_t* bitmap, uint16_t seq, bool on, const char* builder) {
    // The bitmaps hold 10 bytes, so sequence 80 would already write to byte 10, one past the end.
    if (seq >= kPortBitmapPorts) {
        spdlog::warn("{}: port sequence {} has no bit in the port bitmap, left out", builder, seq);
        return;
    }
    // Bits are set and never cleared, so the caller must hand in a zeroed bitmap. Sequence 13 sets
    // bit 5 of byte 1 (0x20).
    if (on) bitmap[seq / 8] |= uint8_t(1u << (seq % 8));
}

// The bitmap must be a full 10 bytes, as all of them are copied whatever the number of ports.
// disableNetport_ex passes group flag 0 for its device-wide bitmap, setDisableOutputPort_ex passes
// 1 for the bitmap of a single board.
FrameWrapperPtr portDisableFrame(uint8_t groupFlag, const uint8_t* bitmap, const char* builder) {
    tagSFrame frame;
    SParamFrameTarget target;
    target.groupFlag = groupFlag;
    initParamFrame(frame, target, kPortDisable, kPortDisablePayload, 0);
    frame.interval = 2;
    putPayloadBytes(frame, kBitmapOffset, bitmap, kPortBitmapPorts / 8);
    return sendSFrameWrapper_ex(frame, builder);
}

// LED boards of the kind that is not in use: 0x9A while kind 0 (net-port
// boards) is active, 0x84 while kind 1 (fiber boards) is.
bool isInactiveKind(const COutputBoardSimulator& board) {
    // With an active kind other than 0 or 1 neither test holds, so no board counts as inactive and
    // the callers write to all usable LED boards.
    const uint8_t kind = helper().getProcessorParam().getActiveOutputBoardKind();
    return (kind == 0 && board.getBoardType() == Board_FIBERx6_2x1GOUT) ||
           (kind == 1 && board.getBoardType() == Board_RJ45x20Netport);
}

// Video type 130 depends on the port's sub type as well: 1 gives 2, any other gives 0, the same
// result as a video type without a case.
uint8_t portKind(const CNetportSimulator& port) {
    switch (port.getVideoType()) {
        case 129: return 1;
        case 130: return port.getPortSubType() == 1 ? 2 : 0;
        case 160:
        case 161: return 3;
        case 176: return 4;
        default: return 0;
    }
}

// `bytes` must hold `length` bytes, and `length` may not exceed kMaxLayoutBytes; setLayout_ex
// checks this for the host's data, and stored tables have a fixed size.
FrameWrapperPtr layoutFrame(uint8_t groupIdx, uint16_t portSeq, uint8_t value, const uint8_t* bytes, size_t length) {
    tagSFrame frame;
    SParamFrameTarget target;
    target.groupFlag = 1;
    target.groupIdx = groupIdx;
    initParamFrame(frame, target, kLayout, kLayoutHeader + length, 0);
    frame.interval = 2;
    putPayloadU16(frame, 17, portSeq);
    // Counts the bytes from offset 24 on: the four at 24-27 plus the data, so a stored table of
    // 600 bytes gives 604. The switch frame follows the same count with its single byte at 24.
    putPayloadU16(frame, 21, static_cast<uint16_t>(length + 4));
    putPayloadU8(frame, 23, 2);
    putPayloadU8(frame, 24, 2);
    putPayloadU8(frame, 27, value);
    putPayloadBytes(frame, kLayoutHeader, bytes, length);
    return sendSFrameWrapper_ex(frame, "setLayout_ex");
}

void appendScreenFrames(std::vector<FrameWrapperPtr>& to, const std::vector<FrameWrapperPtr>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Port `p`'s layout frame for screen `groupIdx`: its stored table, or the
// host's bytes.
FrameWrapperPtr portLayoutFrame(uint8_t groupIdx, const CNetportSimulator& p, uint8_t value, const uint8_t* data,
                                size_t length, bool useStored) {
    // A stored table ignores `data` and `length`, which is why callers that ask for it may pass
    // null and 0.
    return useStored ? layoutFrame(groupIdx, p.getPortSeq(), value, p.getComplexLayout().entries, kStoredLayoutBytes)
                     : layoutFrame(groupIdx, p.getPortSeq(), value, data, length);
}

// The layout frames of `group` for every net port of the usable LED boards
// (those of `only`, when given): what a start writes for each.
void appendEveryPortLayout(std::vector<FrameWrapperPtr>& frames, const COutputGroup& group, uint8_t value,
                           const uint8_t* data, size_t length, bool useStored,
                           const std::vector<const CNetportSimulator*>* only) {
    for (COutputBoardSimulator* board : deviceSim().getLedOutputBoardList(true))
        for (const CNetportSimulator* p : board->getNetports()) {
            // `only` is matched by address, so it must hold the model's own port objects; a copy
            // of a port would never match.
            if (!p || (only && std::find(only->begin(), only->end(), p) == only->end())) continue;
            frames.push_back(portLayoutFrame(group.getGroupIdx(), *p, value, data, length, useStored));
        }
}

// `layouts` for `group` between its layout switched off and back on.
void appendLayoutSequence(std::vector<FrameWrapperPtr>& to, COutputGroup* group,
                          const std::vector<FrameWrapperPtr>& layouts) {
    // A group that layoutTarget refuses gets no switch frames from either call.
    appendScreenFrames(to, enableLayout_ex({group}, 0));
    appendScreenFrames(to, layouts);
    // The 1 is a request: enableLayout_ex switches on only if the group's own layout flag is set,
    // so a screen whose layout was off stays off after the rewrite.
    appendScreenFrames(to, enableLayout_ex({group}, 1));
}

}  // namespace

bool layoutTarget(const COutputGroup* group) { return group && group->getCanvasType() != kPreviewCanvasIdx; }

std::vector<FrameWrapperPtr> enableScreen_ex(const std::vector<COutputGroup*>& groups) {
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        if (!group) continue;
        tagSFrame frame;
        initParamFrame(frame, screenTarget(group), kScreenEnable, kScreenPayload, 0);
        putPayloadU8(frame, 17, group->getScreenCtrl().screenEnable);
        // Bytes 18-19, the last two of the 20-byte payload. disableScreen_ex shares the command
        // and the size but does not write them.
        putPayloadU16(frame, 18, group->getBlackFadeTime());
        frames.push_back(sendSFrameWrapper_ex(frame, "enableScreen_ex"));
    }
    return frames;
}

std::vector<FrameWrapperPtr> disableScreen_ex(const std::vector<COutputGroup*>& groups, uint8_t value) {
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        tagSFrame frame;
        // No null check is needed here, as the group is used for nothing but screenTarget, which
        // accepts null.
        initParamFrame(frame, screenTarget(group), kScreenEnable, kScreenPayload, 0);
        putPayloadU8(frame, 17, value);
        frames.push_back(sendSFrameWrapper_ex(frame, "disableScreen_ex"));
    }
    return frames;
}

void sendEnableScreen(const std::vector<COutputGroup*>& groups) {
    std::vector<FrameWrapperPtr> frames;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The pointers may have gone stale since the caller collected them. They are checked under
        // the same lock that covers the building, so a group cannot vanish in between.
        const std::vector<COutputGroup*> kept = groupsStillInModel(groups);
        appendScreenFrames(frames, setBatchStart_ex(kept));
        appendScreenFrames(frames, enableScreen_ex(kept));
        appendScreenFrames(frames, setBatchEnd_ex(kept));
        // Comes after the batch end and covers all usable output boards, not just those of
        // `groups`.
        appendScreenFrames(frames, setDisableOutputPort_ex());
    }
    // Sent after the lock is released, so that other threads can reach the model while the frames
    // go out.
    sendFrameList(frames);
}

// The ports' own disabled flags are not looked at. Only bit 0 of `value` counts, so 2 acts like 0,
// and with 0 the frames still go out, with an empty bitmap.
std::vector<FrameWrapperPtr> disableNetport_ex(uint8_t value) {
    uint8_t bitmap[kPortBitmapPorts / 8] = {};
    for (COutputBoardSimulator* board : deviceSim().getLedOutputBoardList(true))
        for (const CNetportSimulator* port : board->getNetports())
            setPortBit(bitmap, port->getPortSeq(), value & 1, "disableNetport_ex");
    std::vector<FrameWrapperPtr> frames;
    // Each frame carries the same bitmap, collected over all usable LED boards; the board types
    // only set how many copies are sent.
    for (size_t i = 0; i < helper().getLedOutputBoardTypes().size(); ++i)
        frames.push_back(portDisableFrame(0, bitmap, "disableNetport_ex"));
    return frames;
}

std::vector<FrameWrapperPtr> setDisableOutputPort_ex() {
    std::vector<FrameWrapperPtr> frames;
    for (COutputBoardSimulator* board : deviceSim().getOutputBoardList(true)) {
        // Starts from zero for each board, otherwise the disabled ports of one board would show up
        // in the frame of the next.
        uint8_t bitmap[kPortBitmapPorts / 8] = {};
        for (const COutputPortSimulator* port : board->getOutputPorts())
            setPortBit(bitmap, port->getPortSeq(), port->getDisable() != 0, "setDisableOutputPort_ex");
        frames.push_back(portDisableFrame(1, bitmap, "setDisableOutputPort_ex"));
    }
    return frames;
}

void sendDisableOutputPort() {
    std::vector<FrameWrapperPtr> frames;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        frames = setDisableOutputPort_ex();
    }
    sendFrameList(frames);
}

void setOutputPortArea() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    for (COutputBoardSimulator* board : deviceSim().getLedOutputBoardList(true)) {
        if (isInactiveKind(*board)) continue;
        COutputGroup* group = board->getOutputGroup();
        // A board without a screen is written with the first screen's index and areas. If there is
        // no screen either, the areas stay zero and the frame addresses no group.
        if (!group) group = helper().getOutputGroup(0);
        tagSOGOutputPortArea entries[kAreaEntries] = {};
        // The frame has one kind byte for the whole board, so the last port in the list decides
        // it; a board without ports sends 0.
        uint8_t lastKind = 0;
        for (const CNetportSimulator* port : board->getNetports()) {
            const uint64_t location = port->getPortLocation();
            spdlog::debug("{} slot:{} boardType:{}", "setOutputPortArea", location & 0xFFFF, (location >> 16) & 0xFF);
            lastKind = portKind(*port);
            tagSOGOutputPortArea area{};
            if (group) {
                group->getOutputPortAreaByPort(location, area);
                spdlog::debug("{} outputPortArea {} {} {} {} ", "setOutputPortArea", +area.x, +area.y, +area.width,
                              +area.height);
            }
            // The slot is the port's video index, not its place in the list. An index of 12 or
            // more has no slot and is left out, and slots without a port go out as zeros.
            if (port->getVideoIdx() < kAreaEntries) entries[port->getVideoIdx()] = area;
        }
        tagSFrame frame;
        initParamFrame(frame, screenTarget(group), kPortArea, kAreaPayload, 0);
        frame.interval = 2;
        putPayloadU16(frame, 17, kAreaEntries);
        putPayloadU8(frame, 20, lastKind);
        for (size_t n = 0; n < kAreaEntries; ++n) {
            // An entry takes 10 bytes and its fields begin 2 bytes in. Entry 0 writes from 26;
            // entry 11 writes from 136 and its height ends at 143, the last byte of the payload.
            const size_t at = 24 + 10 * n + 2;
            // The order on the wire is x, width, y, height, unlike the order in the struct, and
            // each value is cut to 16 bits.
            putPayloadU16(frame, at, static_cast<uint16_t>(entries[n].x));
            putPayloadU16(frame, at + 2, static_cast<uint16_t>(entries[n].width));
            putPayloadU16(frame, at + 4, static_cast<uint16_t>(entries[n].y));
            putPayloadU16(frame, at + 6, static_cast<uint16_t>(entries[n].height));
        }
        sendSFrameWrapper(frame, "setOutputPortArea");
    }
}

void setNetportBackup() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    for (COutputBoardSimulator* board : deviceSim().getLedOutputBoardList(true)) {
        if (isInactiveKind(*board)) continue;
        const std::vector<CNetportSimulator*> ports = board->getNetports();
        // Rounded up to whole bytes: 20 ports give (20 + 7) / 8 = 3.
        const size_t bitmapBytes = (ports.size() + 7) / 8;
        // The bitmap starts at offset 30 and grows with the port count, so this frame, unlike the
        // fixed-size ones, has to be checked against the payload limit. A board that does not fit
        // is skipped and the others are still written.
        if (30 + bitmapBytes > kParamFramePayloadMax) {
            spdlog::warn("{}: board in slot {} has {} net ports, too many for one frame", "setNetportBackup",
                         board->getSlot(), ports.size());
            continue;
        }
        tagSFrame frame;
        SParamFrameTarget target;
        target.groupFlag = 1;
        initParamFrame(frame, target, kNetportBackup, 30 + bitmapBytes, 0);
        const uint8_t magic[4] = {0x3C, 0x1E, 0x10, 0x04};
        putPayloadBytes(frame, 20, magic, sizeof magic);
        putPayloadU16(frame, 28, static_cast<uint16_t>(ports.size()));
        // The bit is the port's position in the board's list, not its sequence number as in the
        // port-disable bitmaps. Position 11 sets bit 3 of payload byte 31.
        for (size_t k = 0; k < ports.size(); ++k)
            if (ports[k]->isBackup()) frame.payload[30 + k / 8] |= uint8_t(1u << (k % 8));
        sendSFrameWrapper(frame, "setNetportBackup");
    }
}

std::vector<FrameWrapperPtr> enableLayout_ex(const std::vector<COutputGroup*>& groups, uint8_t value) {
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        if (!layoutTarget(group)) continue;
        tagSFrame frame;
        initParamFrame(frame, screenTarget(group), kLayout, kLayoutSwitchPayload, 0);
        // Stands where a layout data frame carries the sequence number of one port.
        putPayloadU16(frame, 17, 0xFFFF);
        putPayloadU16(frame, 21, 1);
        putPayloadU8(frame, 23, 1);
        // Both must agree: `value` other than 1 forces the layout off, while 1 gives whatever the
        // group's own flag says.
        putPayloadU8(frame, 24, (value == 1 && group->isLayoutEnabled()) ? 1 : 0);
        frames.push_back(sendSFrameWrapper_ex(frame, "enableLayout_ex"));
    }
    return frames;
}

std::vector<FrameWrapperPtr> setLayout_ex(const std::vector<COutputGroup*>& groups, uint16_t port, uint8_t value,
                                          const uint8_t* data, size_t length, bool useStored) {
    if (port >= kAreaEntries && port != kAllPorts) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: port index {} names no net port, layout not sent", "setLayout_ex",
                          port);
        return {};
    }
    // Stored tables skip this test because they bring their own bytes. With host data the length
    // must be checked before any frame is built, since layoutFrame copies without a check.
    if (!useStored && (!data || length > kMaxLayoutBytes)) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: {} layout bytes do not fit one frame (at most {}), layout not sent",
                          "setLayout_ex", data ? length : 0, kMaxLayoutBytes);
        return {};
    }
    std::vector<FrameWrapperPtr> frames;
    if (port == kAllPorts) {
        // Ports are not matched to screens: each screen gets a frame for each port, so 2 screens
        // and 20 ports make 40 frames.
        for (const COutputGroup* group : groups)
            if (layoutTarget(group)) appendEveryPortLayout(frames, *group, value, data, length, useStored, nullptr);
        return frames;
    }
    // The board is looked up before the port; if either is absent, the list comes back empty
    // without a log line.
    const CNetportSimulator* p = deviceSim().getActiveLedOutputBoard(port, true) ? deviceSim().getActiveNetport(port, true) : nullptr;
    if (!p) return frames;
    // A single port is written for the first group alone, and for index 0 when there is none.
    // setLayoutSequence_ex therefore calls with one group at a time.
    const uint8_t groupIdx = (!groups.empty() && groups.front()) ? groups.front()->getGroupIdx() : 0;
    frames.push_back(portLayoutFrame(groupIdx, *p, value, data, length, useStored));
    return frames;
}

std::vector<FrameWrapperPtr> setLayoutSequence_ex(const std::vector<COutputGroup*>& groups, uint16_t port,
                                                  uint8_t value, const uint8_t* data, size_t length, bool useStored) {
    std::vector<FrameWrapperPtr> frames;
    for (COutputGroup* group : groups) {
        // Handing over one group per call keeps its data next to its own switch frames, and lets a
        // single-port layout address that group instead of just the first of the list.
        if (group) appendLayoutSequence(frames, group, setLayout_ex({group}, port, value, data, length, useStored));
    }
    return frames;
}

// The groups are used as given, so the caller must make sure they are still in the model. `data`
// is read while the frames are built, before this returns.
void sendLayout(const std::vector<COutputGroup*>& groups, uint16_t port, uint8_t value, const uint8_t* data,
                size_t length, bool useStored) {
    std::vector<FrameWrapperPtr> frames;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        frames = setLayoutSequence_ex(groups, port, value, data, length, useStored);
    }
    // One serial frame holds the whole list, so the switch-off, the data and the switch-on stay
    // together in this order.
    if (!frames.empty()) postOutputFrame(std::make_shared<COutputSerialFrame>(frames));
}

void sendStoredLayouts(const std::vector<const CNetportSimulator*>& ports) {
    std::vector<FrameWrapperPtr> frames;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (COutputGroup* group : helper().getOutputGroups()) {
            if (!layoutTarget(group)) continue;
            std::vector<FrameWrapperPtr> layouts;
            appendEveryPortLayout(layouts, *group, 0, nullptr, 0, true, &ports);
            // If none of `ports` sits on a usable LED board there is nothing to rewrite, and the
            // screen's layout is not switched off and on for it.
            if (!layouts.empty()) appendLayoutSequence(frames, group, layouts);
        }
    }
    if (!frames.empty()) postOutputFrame(std::make_shared<COutputSerialFrame>(frames));
}

std::vector<FrameWrapperPtr> refreshLayoutEnable_ex(const std::vector<COutputGroup*>& groups) {
    std::vector<FrameWrapperPtr> frames;
    for (COutputGroup* group : groups) {
        if (!layoutTarget(group)) continue;
        // Requests 1, so the switch frame states the group's present flag, on or off.
        appendScreenFrames(frames, enableLayout_ex({group}, 1));
        if (!group->isLayoutEnabled()) appendScreenFrames(frames, makeRcvFixedFrame());
    }
    return frames;
}

// Like sendLayout, this does not filter `groups`; they must still be in the model.
void sendLayoutEnable(const std::vector<COutputGroup*>& groups) {
    std::vector<FrameWrapperPtr> frames;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        frames = refreshLayoutEnable_ex(groups);
    }
    sendFrameList(frames);
}
