// The output-port commands of group 0x0B: brightness of a video output, the
// backup flag, receiving-card layout and disable flag of the LED net ports,
// and the refused net-port area. Net ports are addressed by their port index
// on the boards of the active LED output kind (net-port or fiber boards);
// backup flags and layouts go to the port of the other kind as well. None of
// them answers with a frame of its own.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "commands/device/DeviceCommandHandlers.h"
#include "commands/device/DeviceSettingSupport.h"
#include "core/LogRateLimit.h"
#include "platform/ByteReader.h"
#include "device/DataBlockCodes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputPortSimulator.h"
#include "device/CVideoSource.h"
#include "device/StorageBudget.h"
#include "fpga/PictureFrames.h"
#include "fpga/ScreenFrames.h"
#include "fpga/SetParamToFpga.h"
#include "protocol/FrameHexRows.h"
#include "protocol/HostAnswerResult.h"

namespace {

constexpr uint16_t kOutputVideoBrightBlock = 0x94;
constexpr uint16_t kNetportInfoBlock = 0xa1;  // DB_FobNetportOrNobInfo
constexpr uint16_t kOGParamCntBlock = 0x33;   // DB_OGParamCnt
constexpr uint16_t kOGOutputPortPosBlock = 0x35;  // DB_OGOutputPortPos
constexpr uint8_t kOutputPortAreaItem = 8;
// The fiber board's copy of net port i is its net port i + 12.
constexpr uint16_t kFiberCopyOffset = 12;
constexpr uint16_t kCardRecordSize = 10;
// The disable mask of 0b3403 has 16 bits.
constexpr uint16_t kMaskPorts = 16;

CDeviceSimulator* deviceSimulator() { return CDeviceSimulator::getInstance(); }

std::vector<uint8_t> takeLoggedPayload(const CHostToArmBaseFrame& command, size_t size) {
    std::vector<uint8_t> payload = command.copyPayload(size, 0);
    zelvo::logFrameHexRows(command.frame()->bytes());
    return payload;
}

// The refusal of a request naming a port the device does not have.
std::list<FrameWrapperPtr> noSuchPort(const CHostToArmBaseFrame& command, uint16_t port) {
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: no output port {}: refused", command.getClassName(), port));
    return command.answeredWith(HostAnswer_InvalidParam);
}

// A board save without a block of its own.
void saveBoardOf(CHostToArmBaseFrame& command, const CNetportSimulator& port) {
    if (const CSubBoardSimulator* board = port.getBoard())
        command.saveOutputBoardParamAndUploadBlocks(board->getSlot(), board->getBoardType(), {});
}

// Payload bytes 2-14 of 0b3200: the layout record the model builds from, with
// y before x on the wire.
struct SSimpleLayoutRequest {
    uint16_t netportIdx;
    tagSSimpleLayoutParam layout;
    uint16_t x, y, w, h, col, row;
};

SSimpleLayoutRequest readSimpleLayout(const std::vector<uint8_t>& payload) {
    SSimpleLayoutRequest r{};
    zelvo::ByteReader in(payload);
    r.netportIdx = in.u16le();
    in.read(r.layout);
    in.seek(3);
    r.y = in.u16le();
    r.x = in.u16le();
    r.w = in.u16le();
    r.h = in.u16le();
    r.col = in.u16le();
    r.row = in.u16le();
    return r;
}

// The fiber board's copy of a layout: reversed card order in fiber mode 1.
tagSRcvCardLayout fiberCopyOf(const tagSRcvCardLayout& layout, bool reversed) {
    if (!reversed) return layout;
    tagSRcvCardLayout copy{};
    copy.rcvCardCnt = layout.rcvCardCnt;
    const size_t n = std::min<size_t>(layout.rcvCardCnt, CNetportSimulator::kMaxRcvCards);
    for (size_t i = 0; i < n; ++i)
        std::memcpy(copy.entries + i * kCardRecordSize, layout.entries + (n - 1 - i) * kCardRecordSize,
                    kCardRecordSize);
    return copy;
}

// The port's area in `group` (found by the port-index byte), or a new one.
int setOutputPortArea(COutputGroup& group, const SSimpleLayoutRequest& r) {
    const uint8_t portByte = static_cast<uint8_t>(r.netportIdx);
    tagSOGOutputPortArea area{};
    const bool found = group.getOutputPortAreaByPort(uint64_t{portByte} << 40, area);
    area.videoIdx = portByte;
    area.x = r.x;
    area.y = r.y;
    area.width = uint32_t{r.w} * r.col;
    area.height = uint32_t{r.h} * r.row;
    return found ? group.updateOutputPortArea(area.id, area) : group.addOutputPortArea(area, false);
}

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> setOutputPortBright(CHostToArmBaseFrame& command) {
    tagSVideoId id{};
    const std::vector<uint8_t> payload = command.copyPayload(8, 0);
    zelvo::ByteReader in(payload);
    in.read(id);
    const uint16_t bright = in.u16le();  // 10000 = 100 %; sent as received
    CDeviceSimulator* sim = deviceSimulator();
    CVideoOutputPortSimulator* port = sim ? sim->getVideoOutputPort(id.slot, id.boardType, id.videoIdx, true) : nullptr;
    if (!port) return noSuchPort(command, id.videoIdx);
    if (!port->setBright(bright)) return {};
    ::setOutputVideoBright(id.slot, id.boardType);
    command.saveOutputBoardParamAndUploadAreaBlocks(id.slot, id.boardType, {kOutputVideoBrightBlock});
    return {};
}

std::list<FrameWrapperPtr> setNetportArea(CHostToArmBaseFrame& command) {
    const std::vector<uint8_t> payload = takeLoggedPayload(command, 18);
    zelvo::ByteReader in(payload);
    const uint16_t portIdx = in.u16le();
    const uint32_t x = in.u32le(), y = in.u32le(), width = in.u32le(), height = in.u32le();
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "{}:SSetNetportArea portIdx=0x{:02x}, x=0x{:02x}, y=0x{:02x}, width=0x{:02x}, height=0x{:02x}",
                      command.getClassName(), portIdx, x, y, width, height);
    ZELVO_LOG_LIMITED(spdlog::level::err,
                      "{}:SSetNetportArea unsupport current interface, please use output group interface!",
                      command.getClassName());
    // Never taken: a port's area is set through its screen.
    return command.answeredWith(HostAnswer_InvalidParam);
}

std::list<FrameWrapperPtr> setOutputPortBackup(CHostToArmBaseFrame& command) {
    const std::vector<uint8_t> payload = takeLoggedPayload(command, 3);
    zelvo::ByteReader in(payload);
    const uint16_t portIdx = in.u16le();
    const uint8_t flag = in.u8();
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SSetOutputPortBackup  portIdx=0x{:02x}, flag={}",
                      command.getClassName(), portIdx, +flag);
    CDeviceSimulator* sim = deviceSimulator();
    CNetportSimulator* active = sim ? sim->getActiveNetport(portIdx, true) : nullptr;
    const uint8_t backup = flag & 1;
    if (!active) return noSuchPort(command, portIdx);
    if (!active->setBackup(backup)) return {};
    if (const CSubBoardSimulator* board = active->getBoard())
        command.saveOutputBoardParamAndUploadBlocks(board->getSlot(), board->getBoardType(), {kNetportInfoBlock});
    if (CNetportSimulator* inactive = sim->getInactiveNetport(portIdx, true)) {
        inactive->setBackup(backup);
        if (const CSubBoardSimulator* board = inactive->getBoard())
            command.saveOutputBoardParamAndUploadBlocks(board->getSlot(), board->getBoardType(), {kNetportInfoBlock});
    }
    ::setNetportBackup();
    return {};
}

std::list<FrameWrapperPtr> setSimpleLayout(CHostToArmBaseFrame& command) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame0b3200 start...");
    const SSimpleLayoutRequest r = readSimpleLayout(takeLoggedPayload(command, 15));
    CDeviceSimulator* sim = deviceSimulator();
    CNetportSimulator* active = sim ? sim->getActiveNetport(r.netportIdx, true) : nullptr;
    if (!active) return noSuchPort(command, r.netportIdx);
    ZELVO_LOG_LIMITED(spdlog::level::info, "connection:{} x:{} y:{} w:{} h:{} col:{} row:{} netportIdx:{}",
                      +r.layout.connection, r.x, r.y, r.w, r.h, r.col, r.row, r.netportIdx);
    // A port the screen has no area for gets one: weighed before anything changes.
    COutputGroup* owner = active->getOutputGroup();
    if (CNetportSimulator* inactive = owner ? nullptr : sim->getInactiveNetport(r.netportIdx, true))
        owner = inactive->getOutputGroup();
    tagSOGOutputPortArea held{};
    if (owner && !owner->getOutputPortAreaByPort(uint64_t{static_cast<uint8_t>(r.netportIdx)} << 40, held) &&
        !storagebudget::admit(command.getClassName(),
                              storagebudget::documentChange(storagebudget::groupDocumentBytes(*owner),
                                                            int64_t(storagebudget::kAreaBytes))))
        return setting::storageRefusal(command);
    const int layoutChanged = active->setSimpleLayout(r.layout);
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame0b3200 setSimpleLayout bChange {}", layoutChanged);

    COutputGroup* group = active->getOutputGroup();
    if (layoutChanged) saveBoardOf(command, *active);
    std::vector<const CNetportSimulator*> laidOut{active};
    if (CNetportSimulator* inactive = sim->getInactiveNetport(r.netportIdx, true)) {
        if (inactive->setSimpleLayout(r.layout)) saveBoardOf(command, *inactive);
        if (!group) group = inactive->getOutputGroup();
        laidOut.push_back(inactive);
    }

    const uint32_t fiberIdx = uint32_t{r.netportIdx} + kFiberCopyOffset;
    CNetportSimulator* fiber = fiberIdx <= 0xFFFF ? sim->getFiberBoardNetport(static_cast<uint16_t>(fiberIdx)) : nullptr;
    if (fiber) {
        const bool reversed = (CDeviceSimulatorHelper::getInstance()->getProcessorParam().getMiscParam() >> 24) == 1;
        const tagSRcvCardLayout copy = fiberCopyOf(active->getComplexLayout(), reversed);
        // The copy changes on its own (a fiber-mode switch, cards sent to it
        // since): its board is saved whatever the active port did.
        if (fiber->setComplexLayout(copy.rcvCardCnt, copy.entries, sizeof copy.entries)) saveBoardOf(command, *fiber);
        laidOut.push_back(fiber);
    }

    // A layout sent again still goes out to the cards: those behind the port
    // may have been replaced since. Saved and reported only when it changed.
    // Every screen takes it, whichever holds the port (or none): a start
    // writes each port's layout for every screen.
    ::sendStoredLayouts(laidOut);
    if (!group) return {};

    const int bChange = layoutChanged | setOutputPortArea(*group, r);
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame0b3200 setFobOrNobOutputPortArea bChange {}", bChange);
    if (!bChange) return {};
    SetParamToFpga({EFpgaParamType(19), EFpgaParamType(27)}, {group}, 0, false);
    command.saveOutputGroupAndUploadLayerBlocks(group->getGroupIdx(), kOutputPortAreaItem, {kOGParamCntBlock});
    command.saveOutputGroupAndUploadProtocolBlocks(group->getGroupIdx(), {kOGOutputPortPosBlock});
    return {};
}

std::list<FrameWrapperPtr> setComplexLayout(CHostToArmBaseFrame& command) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame0b3300 start...");
    const std::vector<uint8_t> head = takeLoggedPayload(command, 10);
    zelvo::ByteReader in(head);
    const uint16_t portIdx = in.u16le();
    const uint8_t flag = in.u8();
    in.skip(1);
    const uint8_t value = in.u8();
    const uint16_t count = in.u16le();
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SSetComplexLayout portIdx=0x{:02x}, flag={},recCardCnt={}",
                      command.getClassName(), portIdx,
                      +flag, count);
    CDeviceSimulator* sim = deviceSimulator();
    const bool activeKind = portIdx < kFiberCopyOffset;
    CNetportSimulator* port =
        !sim ? nullptr : activeKind ? sim->getActiveNetport(portIdx, true) : sim->getFiberBoardNetport(portIdx);
    if (!port) return noSuchPort(command, portIdx);
    // No card list, or more cards than a port holds, changes nothing. The
    // frame carries every card it counts (its row's list).
    std::vector<uint8_t> cards;
    int changed = 0;
    if (count > 0 && count <= CNetportSimulator::kMaxRcvCards) {
        cards = command.copyPayload(size_t{count} * kCardRecordSize, 10);
        changed = port->setComplexLayout(count, cards.data(), static_cast<uint16_t>(cards.size()));
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame0b3300  bChange:{}", changed);
    if (!changed) return {};
    saveBoardOf(command, *port);
    COutputGroup* group = port->getOutputGroup();
    std::vector<const CNetportSimulator*> laidOut{port};
    if (activeKind) {
        if (CNetportSimulator* inactive = sim->getInactiveNetport(portIdx, true)) {
            inactive->setComplexLayout(static_cast<uint16_t>(cards.size() / kCardRecordSize), cards.data(),
                                       static_cast<uint16_t>(cards.size()));
            saveBoardOf(command, *inactive);
            if (!group) group = inactive->getOutputGroup();
            laidOut.push_back(inactive);
        }
    }
    // The cards go out as the host sent them (its value byte, only its cards
    // unless it asked for the stored table); then every screen gets the
    // stored table, which is what a start writes for the port.
    const bool asStored = (flag & 1) && value == 0;
    if (group && !asStored) ::sendLayout({group}, portIdx, value, cards.data(), cards.size(), flag & 1);
    ::sendStoredLayouts(laidOut);
    return {};
}

std::list<FrameWrapperPtr> disableEntireProcOutputPort(CHostToArmBaseFrame& command) {
    const uint8_t disable = takeLoggedPayload(command, 1)[0];
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SDisableEntireProcOutputPort disable={}", command.getClassName(),
                      +disable);
    // 0 enables every output port, 1 disables them: block 0x60 and the
    // package tell only that, so no other value is taken.
    if (disable > 1) {
        CHostToArmBaseFrame::logRefusal(
            fmt::format("{}: output-port disable {} is neither 0 nor 1: refused", command.getClassName(), +disable));
        return command.answeredWith(HostAnswer_InvalidParam);
    }
    if (!CDeviceSimulatorHelper::getInstance()->getProcessorParam().setOutputPortsDisabled(disable)) return {};
    if (CDeviceSimulator* sim = deviceSimulator()) {
        // The ports of a board that is out too: a start gives every port the
        // processor's byte, and the board's return pushes its ports.
        for (COutputBoardSimulator* board : sim->getOutputBoardList(false))
            for (COutputPortSimulator* port : board->getOutputPorts()) port->setDisable(disable);
        ::sendDisableOutputPort();
    }
    command.saveBasicParamAndUploadBlocks({DB_ProcessorBasicInfo});
    return {};
}

std::list<FrameWrapperPtr> disableProcSingleOutputPort(CHostToArmBaseFrame& command) {
    const std::vector<uint8_t> payload = takeLoggedPayload(command, 3);
    zelvo::ByteReader in(payload);
    const uint16_t netportIdx = in.u16le();
    const uint8_t disable = in.u8();
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SDisableProcSingleOutputPort netportIdx={},disable={}",
                      command.getClassName(), netportIdx,
                      +disable);
    CDeviceSimulator* sim = deviceSimulator();
    CNetportSimulator* port = sim ? sim->getActiveNetport(netportIdx, true) : nullptr;
    if (!port) return noSuchPort(command, netportIdx);
    // As the processor-wide byte: 0 enables the port, 1 disables it.
    if (disable > 1) {
        CHostToArmBaseFrame::logRefusal(fmt::format("{}: output-port {} disable {} is neither 0 nor 1: refused",
                                                    command.getClassName(), netportIdx, +disable));
        return command.answeredWith(HostAnswer_InvalidParam);
    }
    if (port->setDisable(disable)) ::sendDisableOutputPort();
    return {};
}

std::list<FrameWrapperPtr> disableProcOutputPorts(CHostToArmBaseFrame& command) {
    const std::vector<uint8_t> payload = takeLoggedPayload(command, 4);
    const uint16_t count = zelvo::ByteReader(payload).u16le();
    const uint8_t* mask = payload.data() + 2;
    // The mask has no bit for a port past its 16: such a count is refused
    // whole rather than half applied.
    if (count > kMaskPorts) {
        CHostToArmBaseFrame::logRefusal(fmt::format("{}: port count {} above the {} bits of the mask: refused",
                                                    command.getClassName(), count, kMaskPorts));
        return command.answeredWith(HostAnswer_InvalidParam);
    }
    CDeviceSimulator* sim = deviceSimulator();
    if (!sim) return {};
    bool changed = false;
    for (uint16_t i = 0; i < count; ++i)
        if (CNetportSimulator* port = sim->getActiveNetport(i, true))
            changed |= port->setDisable((mask[i / 8] >> (i % 8)) & 1) != 0;
    if (changed) ::sendDisableOutputPort();
    return {};
}

}  // namespace devicecmd
