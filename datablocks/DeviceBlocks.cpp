/*
 * Fills answer buffers with blocks about the processor, its network, its boards and its sync
 * state, read from the device model and the live network interfaces. The fixed-size writers check
 * room for the whole block once, then set fields at fixed offsets and return the size. The writers
 * of record lists first put a length of 0 in the prefix, append records, and set the real length
 * at the end. Model data is read under the model lock. Gaps between fields are not written, so
 * unset bytes read as zero just when the buffer came in zeroed.
 */
#include "datablocks/DeviceBlocks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>

#include "core/ModelLock.h"
#include "core/NetUtils.h"
#include "datablocks/CBlockWriter.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSecurityInfo.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputPortSimulator.h"
#include "protocol/CArmToHostAnswer.h"

namespace {

// Turns bit numbers into a mask: bits({0, 4}) is 0x11. The numbers must lie between 0 and 63, and
// the 64-bit 1 is needed for those above 31.
constexpr uint64_t bits(std::initializer_list<int> numbers) {
    uint64_t mask = 0;
    for (int n : numbers) mask |= uint64_t{1} << n;
    return mask;
}

// Which capability bits block 0x60 passes on, per field.
constexpr uint32_t kCapabilityMask0 = ~uint32_t(bits({18, 21, 25, 26, 28, 31}));
constexpr uint32_t kCapabilityBit13 = 1u << 13;  // only while the main board's state bit 0 is clear
// The numbers listed here are the bits passed on, as in masks 3 and 4. Masks 0 and 2 are inverted
// and list the bits held back, so adding a number there has the opposite effect.
constexpr uint32_t kCapabilityMask1 = uint32_t(bits({0, 4, 5, 6, 7, 12, 15, 21, 22, 27, 28, 30, 31}));
constexpr uint32_t kCapabilityMask2 = ~uint32_t(bits({0, 17, 21, 23, 24, 29}));
constexpr uint32_t kCapabilityMask3 =
    uint32_t(bits({3, 5, 8, 10, 16, 17, 18, 19, 22, 23, 24, 25, 26, 27, 29}));
// Spans two capability words: bit 41 is bit 9 of the second word, which is bit 1 of capability
// byte 21.
constexpr uint64_t kCapabilityMask4 = bits({7, 8, 18, 22, 25, 31, 41});

// Version fields the hosts expect as they are.
constexpr uint8_t kProtocolMark = 0xFF;
constexpr uint8_t kProtocolLevel = 42;
constexpr uint16_t kProtocolVersion = 0x0100;

// Each fixed size serves as room check, length field and return value, so it must cover the last
// field of its block. In block 0x66 the four bytes at 67 end exactly at its size of 71.
constexpr uint16_t kBasicInfoSize = 300;
constexpr uint16_t kNetworkSize = 160;
constexpr uint16_t kDetectSimpleSize = 248;
constexpr uint16_t kVsyncInfoSize = 71;
constexpr uint16_t kMiscellaneousSize = 108;
constexpr uint32_t kBoardRecordSize = 12;
// This entry size goes into the header as the record size, although whole records vary in length:
// a board with four ports takes 8 + 2 * 4 = 16 bytes.
constexpr uint32_t kPortEntrySize = 2;
constexpr size_t kPortRecordHead = 8;

CDeviceSimulator* simulator() { return CDeviceSimulator::getInstance(); }

// Joins four bytes with the lowest first, whatever the byte order of the machine: 0x01, 0x02, 0, 0
// give 0x0201. The array must reach to first + 3.
uint32_t capabilityWord(const std::array<uint8_t, CBasicData::kCapabilitySize>& caps, size_t first) {
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) word |= uint32_t(caps[first + i]) << (8 * i);
    return word;
}

zelvo::tagSNetworkState networkState(const char* interfaceName) {
    zelvo::tagSNetworkState state{};
    zelvo::getNetworkState(state, interfaceName);  // a missing interface leaves zeros
    return state;
}

// A reported float truncated into an integer field; out of range or not a
// number gives the nearest bound (0 for not a number).
template <typename T>
T truncated(float value) {
    if (!(value == value)) return 0;
    if (value <= static_cast<float>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // The bounds are tested before the cast because converting a float that is out of range is
    // undefined. The equal case matters: the largest int32_t becomes 2147483648 as a float, one
    // more than the type can hold.
    if (value >= static_cast<float>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// A fixed-size block: nothing when the buffer cannot hold it.
bool startFixedBlock(CBlockWriter& out, uint16_t code, uint16_t size) {
    // Once the whole size is known to fit, the writes of fields inside it cannot fail, which is
    // why the callers ignore their results.
    return out.fits(0, size) && out.prefix(code, size);
}

}  // namespace

uint32_t writeProcessorBasicInfo(CArmToHostAnswer& answer) {
    CBlockWriter out(answer.answerBuffer());
    if (!startFixedBlock(out, 0x60, kBasicInfoSize)) return 0;
    // Held to the end of the function, because h and basic refer to live model data and not to
    // copies.
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper* h = &helper();
    const CBasicData& basic = h->getProcessorParam();
    out.u8(15, kProtocolMark);
    out.u8(16, kProtocolLevel);
    out.u16(17, kProtocolVersion);

    // Used twice: it becomes bit 0 of the status word, and it holds back capability bit 13.
    const bool mainStateSet = h->getMainBoardStateFlag() & 1;
    const uint16_t statusWord = basic.getStatusFlags();
    uint16_t status = mainStateSet ? 1 : 0;
    // The mask keeps bits 4, 5, 6 and 11 where they are. They do not collide with bits 0, 7, 12
    // and 15, which come from other sources.
    status |= statusWord & 0x0870;  // USB not down, up, down; front-panel information received
    if (basic.isUDiskInserted()) status |= 1u << 12;
    if (networkState("eth0").running) status |= 1u << 7;
    if (networkState("eth1").running) status |= 1u << 15;
    out.u16(19, status);

    const auto caps = basic.getCapabilityFlags();
    // While the main board's state bit is set, bit 13 is taken out of the mask and the host reads
    // it as 0.
    out.u32(23, capabilityWord(caps, 0) & (kCapabilityMask0 & ~(mainStateSet ? kCapabilityBit13 : 0)));
    out.u32(52, capabilityWord(caps, 4) & kCapabilityMask1);
    out.u32(203, capabilityWord(caps, 8) & kCapabilityMask2);
    out.u32(244, capabilityWord(caps, 12) & kCapabilityMask3);
    // The second word is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. The shift binds tighter than the or, so the mask applies to the joined 64 bits.
    out.u64(282, (capabilityWord(caps, 16) | uint64_t(capabilityWord(caps, 20)) << 32) & kCapabilityMask4);
    // One bit of capability byte 24 is sent as a two-byte field, so the capability array needs at
    // least 25 bytes.
    out.u16(256, caps[24] & 1);

    out.u8(28, 1);
    out.u8(29, h->getMainBoardReportedCount());
    const tagSDeviceCapacityInfo capacity = CDeviceSimulatorHelper::getDeviceCapacityInfo();
    out.u16(30, static_cast<uint16_t>(capacity.values[0]));
    out.u8(32, static_cast<uint8_t>(capacity.values[4]));
    out.u8(33, static_cast<uint8_t>(capacity.values[5]));
    out.u32(34, 0x00800806);
    out.u8(40, static_cast<uint8_t>(h->getOutputGroups().size()));
    COutputGroup* group0 = h->getOutputGroup(0);
    // Counts the layers of group 0 alone, not of all groups; without that group the count is 0.
    out.u8(41, group0 ? static_cast<uint8_t>(group0->getOGLayers().size()) : 0);
    out.u16(42, static_cast<uint16_t>(capacity.values[1]));

    // The account as stored: the hosts check the login themselves.
    const tagSAccountInfo account = h->getDeviceSecurityInfo().getAccountInfo();
    out.u8(57, account.loginFlag);
    out.bytes(58, account.account, sizeof account.account);
    out.bytes(90, account.password, sizeof account.password);
    // Copies exactly 64 bytes and does not stop at a NUL, so the name must point to at least that
    // many readable bytes.
    out.bytes(106, basic.getDeviceName(), 64);

    out.u16(184, 0xA001);
    out.u8(186, 16);
    // A temperature that is not known goes out as 0, which the host cannot tell from a reading of
    // 0.
    out.u16(187, static_cast<uint16_t>(h->getMainBoardTemperature().value_or(0)));
    out.u8(196, basic.getActiveOutputBoardKind());
    // Disabled output ports take bit 0 and dual-device backup takes bit 1, so both together give
    // 3.
    out.u8(201, static_cast<uint8_t>((basic.getOutputPortsDisabled() & 1) | (basic.getDualDeviceBackup() & 1) << 1));
    out.u8(207, 3);

    const tagSBoardSlotInfo slots = h->getMainBoardSlotInfo();  // zeros without a usable main board
    out.u16(228, slots.inputBoardSlotStartFpga);
    out.u16(230, slots.inputBoardCntFpga);
    out.u16(232, slots.outputBoardSlotStartFpga);
    out.u16(234, slots.outputBoardCntFpga);
    out.u32(248, h->getWorkBusyFlags());
    out.u16(254, 1);
    // 290-291: the switch word of the processor parameters, which no loaded record sets yet.
    if (CMainBoardSimulator* main = simulator()->getMainBoard(true)) {
        // The low 16 bits go to 292 and the next 8 to 294; the top byte is not sent. 0x00123456
        // gives 0x3456 and 0x12.
        const uint32_t reported = main->getReportedPair();
        out.u16(292, static_cast<uint16_t>(reported));
        out.u8(294, static_cast<uint8_t>(reported >> 16));
    }
    return kBasicInfoSize;
}

uint32_t writeNetwork(CArmToHostAnswer& answer) {
    CBlockWriter out(answer.answerBuffer());
    if (!startFixedBlock(out, 0x61, kNetworkSize)) return 0;
    tagSNetworkParam stored{};
    {
        // The parameters are copied out here, so the interface query and the writes below run
        // without the lock.
        zelvo::ModelLock lock(zelvo::modelMutex());
        stored = helper().getProcessorParam().getNetworkParam();
    }
    const zelvo::tagSNetworkState bridge = networkState("br0");
    // Written before the live values, so that a record reaching offset 47 or beyond would give way
    // to them.
    out.bytes(32, &stored, sizeof stored);
    out.bytes(47, bridge.mac, sizeof bridge.mac);
    out.u8(64, bridge.running);
    out.bytes(65, bridge.ip, sizeof bridge.ip);
    out.bytes(69, bridge.netmask, sizeof bridge.netmask);
    // Gateway and port come from the stored parameters, while address, netmask and running state
    // above are those of the live bridge.
    out.bytes(73, stored.gateway, sizeof stored.gateway);
    out.u16(77, stored.port);
    return kNetworkSize;
}

uint32_t writeBoardCnt(CArmToHostAnswer& answer) {
    CBlockWriter out(answer.answerBuffer());
    std::vector<tagSBoardListEntry> boards;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        boards = helper().getBoardInfoList();
    }
    // Must come before the room is worked out: in a buffer shorter than 32 bytes the unsigned
    // subtraction below would wrap to a huge number.
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    out.prefix(0x62, 0);
    out.u32(8, kBoardRecordSize);
    out.u8(16, 1);
    // The count is one byte and the records must fit the answer: the list is
    // cut at whichever ends first, and the count names the records sent.
    const size_t room = (out.capacity() - CBlockWriter::kRecordStart) / kBoardRecordSize;
    // A buffer of 20000 bytes has room for 1664 records, so the one-byte count decides and 255 are
    // sent. The block then ends at 32 + 12 * 255 = 3092, which fits the 16-bit length.
    const size_t sent = std::min({boards.size(), room, size_t{0xFF}});
    out.u8(12, static_cast<uint8_t>(sent));
    const size_t end = CBlockWriter::kRecordStart + kBoardRecordSize * sent;
    size_t at = CBlockWriter::kRecordStart;
    for (const tagSBoardListEntry& board : std::span(boards).first(sent)) {
        const uint8_t kind = board.expectedBoardSet;
        // These three kinds report slot 0, whatever slot their list entry holds.
        const bool fixedBoard = kind == EBoardSet_MainBoard || kind == EBoardSet_FrontBoard ||
                                kind == EBoardSet_PreviewOutBoard;
        out.u8(at, board.boardSet);
        out.u8(at + 1, board.flags);
        out.u16(at + 2, fixedBoard ? 0 : board.slot);
        out.u8(at + 4, board.boardType);
        out.u8(at + 8, kind);
        at += kBoardRecordSize;
    }
    // Replaces the 0 put in by the prefix, and counts the 32 bytes before the first record too.
    out.length16(static_cast<uint16_t>(end));
    return static_cast<uint32_t>(end);
}

namespace {

// One record per board type: type, port count, six zeros, then a 2-byte
// entry per port. Stops before a record that does not fit.
template <typename PortEntries>
uint32_t writeBoardTypeRecords(CArmToHostAnswer& answer, uint16_t code, const std::vector<uint8_t>& types,
                               PortEntries portEntries) {
    CBlockWriter out(answer.answerBuffer());
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    out.prefix(code, 0);
    out.u32(8, kPortEntrySize);
    size_t at = CBlockWriter::kRecordStart;
    uint8_t records = 0;
    for (uint8_t type : types) {
        std::vector<std::pair<uint8_t, uint8_t>> entries;
        // A type whose callback returns false gets no record and is not counted. A board without
        // ports is different: it returns true and gets an 8-byte record with a port count of 0.
        if (!portEntries(type, entries)) continue;
        // The port count is one byte, so ports after the 255th are left out.
        const size_t count = std::min<size_t>(entries.size(), 0xFF);
        // Ends the list and does not skip ahead: later types are left out even if their records
        // would be small enough. What is sent is thus an unbroken run from the start of the list.
        if (!out.fits(at, kPortRecordHead + kPortEntrySize * count)) break;
        out.u8(at, type);
        out.u8(at + 1, static_cast<uint8_t>(count));
        for (size_t i = 0; i < count; ++i) {
            out.u8(at + kPortRecordHead + 2 * i, entries[i].first);
            out.u8(at + kPortRecordHead + 2 * i + 1, entries[i].second);
        }
        // Records follow each other without padding: one with three ports takes 14 bytes, so after
        // a first record at 32 the next begins at 46.
        at += kPortRecordHead + kPortEntrySize * count;
        ++records;
    }
    // Count and length are known just now, after types were skipped or the room ran out.
    out.u8(12, records);
    out.length16(static_cast<uint16_t>(at));
    return static_cast<uint32_t>(at);
}

}  // namespace

uint32_t writeInputBoardVideoInfo(CArmToHostAnswer& answer) {
    // Taken around the whole call because the callback walks live board and port objects for each
    // type.
    zelvo::ModelLock lock(zelvo::modelMutex());
    return writeBoardTypeRecords(answer, 0x63, helper().getInputBoardTypes(),
                                 [](uint8_t type, std::vector<std::pair<uint8_t, uint8_t>>& entries) {
                                     // Null both when no board was found and when the board found
                                     // is not an input board; either way the type is left out.
                                     auto* board = dynamic_cast<CInputBoardSimulator*>(
                                         simulator()->getSubBoard(0xFFFF, type, true));
                                     if (!board) return false;
                                     for (const CInputPortSimulator* port : board->getInputPorts())
                                         entries.emplace_back(port->getPortType(), port->getPortIdx());
                                     return true;
                                 });
}

uint32_t writeOutputBoardAndVideoInfo(CArmToHostAnswer& answer) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return writeBoardTypeRecords(answer, 0x64, helper().getOutputBoardTypes(),
                                 [](uint8_t type, std::vector<std::pair<uint8_t, uint8_t>>& entries) {
                                     // Works as in the input block, with the class test for output
                                     // boards; each entry here holds a port's video type and video
                                     // index.
                                     auto* board = dynamic_cast<COutputBoardSimulator*>(
                                         simulator()->getSubBoard(0xFFFF, type, true));
                                     if (!board) return false;
                                     for (const COutputPortSimulator* port : board->getOutputPorts())
                                         entries.emplace_back(port->getVideoType(), port->getVideoIdx());
                                     return true;
                                 });
}

uint32_t writeDetectSimple(CArmToHostAnswer& answer) {
    CBlockWriter out(answer.answerBuffer());
    if (!startFixedBlock(out, 0x65, kDetectSimpleSize)) return 0;
    out.u8(16, kProtocolLevel);
    out.u16(17, kProtocolVersion);

    // Queried before the model lock is taken, so the model is not held up by it.
    const zelvo::tagSNetworkState bridge = networkState("br0");
    out.bytes(36, bridge.mac, sizeof bridge.mac);
    out.u8(42, bridge.running);
    out.bytes(43, bridge.ip, sizeof bridge.ip);
    out.bytes(47, bridge.netmask, sizeof bridge.netmask);
    out.bytes(51, bridge.broadcast, sizeof bridge.broadcast);

    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper* h = &helper();
    // Without group 0 the screen, colour, picture and signal fields stay unset, but the block is
    // still sent whole, with capacity, temperature and serial number.
    if (COutputGroup* group = h->getOutputGroup(0)) {
        const tagSOGScreenCtrl screen = group->getScreenCtrl();
        uint8_t screenBytes[5];
        // The fields are picked by byte position, so tagSOGScreenCtrl must stay at least 5 bytes
        // long and keep the order of its first bytes.
        std::memcpy(screenBytes, &screen, sizeof screenBytes);
        // The lowest bit of byte 0 moves to bit 2 and that of byte 1 to bit 3, so both set give
        // 12.
        out.u16(58, static_cast<uint16_t>((screenBytes[0] & 1) << 2 | (screenBytes[1] & 1) << 3));
        out.u8(76, screenBytes[4]);
        out.u16(86, static_cast<uint16_t>(group->getBright()));
        out.u16(88, group->getColorTemperatureInfo().colorTemp);
        out.u8(150, group->getPreciseColor().outputColorSpaceMode);
        const tagSOGPictureAdjust picture = group->getPictureAdjust();
        out.bytes(151, &picture, 8);

        tagSOGLayerInfo layer{};
        // With no such layer found, neither the video id nor the signal fields are written.
        if (group->getShownLayerBySourceType(0, layer, 0)) {
            const tagSVideoId video = CDeviceSimulatorHelper::layerVideo(layer);
            out.bytes(168, &video, sizeof video);
            out.bytes(174, &video, sizeof video);
            // An input that is gone leaves its signal fields zero.
            if (const CInputPortSimulator* port =
                    simulator()->getInputPort(video.slot, video.boardType, video.videoIdx, true)) {
                const tagSSignalInfo signal = port->getVideoSource()->getSignalInfo();
                out.u8(180, signal.flags & 1);
                out.u8(181, signal.interfaceKind);
                out.u16(187, signal.width);
                out.u16(189, signal.height);
                // The fraction is cut off and not rounded: 59.94 is sent as 59. A rate that is not
                // a number gives 0.
                out.u16(195, static_cast<uint16_t>(truncated<int32_t>(signal.frameRate)));
                out.u8(197, signal.signalFlags);
            }
        }
    }
    const tagSDeviceCapacityInfo capacity = CDeviceSimulatorHelper::getDeviceCapacityInfo();
    out.u16(66, static_cast<uint16_t>(capacity.values[0]));
    out.u8(68, static_cast<uint8_t>(capacity.values[4]));
    out.u16(74, static_cast<uint16_t>(h->getMainBoardTemperature().value_or(0)));
    // Copies a fixed 32 bytes, so the serial number must be stored in a field at least that long.
    out.bytes(90, h->getDeviceSecurityInfo().getSerialNumber(), 32);
    return kDetectSimpleSize;
}

uint32_t writeVsyncInfo(CArmToHostAnswer& answer) {
    CBlockWriter out(answer.answerBuffer());
    if (!startFixedBlock(out, 0x66, kVsyncInfoSize)) return 0;
    tagSFpgaVsyncInfo vsync{};
    {
        // The sync record is copied out under the lock and converted after its release.
        zelvo::ModelLock lock(zelvo::modelMutex());
        vsync = helper().getProcessorParam().getFpgaVsyncInfo();
    }
    out.u8(64, vsync.flag);
    // Computed in float: 59.94 Hz gives 5994 and 599400.
    const float rate = vsync.rate;
    // Limited to the signed 16-bit range, so a rate above 327.67 is sent as 32767 and does not
    // wrap.
    out.u16(65, static_cast<uint16_t>(truncated<int16_t>(rate * 100.0f)));
    // The finer value has an unsigned 32-bit field, in which a negative rate becomes 0.
    out.u32(67, truncated<uint32_t>(rate * 10000.0f));
    return kVsyncInfoSize;
}

uint32_t writeVPMiscellaneous(CArmToHostAnswer& answer) {
    CBlockWriter out(answer.answerBuffer());
    if (!startFixedBlock(out, 0x67, kMiscellaneousSize)) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper* h = &helper();
    const uint32_t misc = h->getProcessorParam().getMiscParam();
    // The bit is not shifted down, so the host gets 0 or 2. The other three bytes of the word go
    // out whole: 0x44332213 gives 2 at 12, 0x22 at 20, 0x33 at 47 and 0x44 at 48.
    out.u8(12, static_cast<uint8_t>(misc & 0x02));
    out.u8(20, static_cast<uint8_t>(misc >> 8));
    out.u8(47, static_cast<uint8_t>(misc >> 16));
    out.u8(48, static_cast<uint8_t>(misc >> 24));
    // These 32 bytes from 76 fill the block exactly to its size of 108, so a longer field would
    // need a larger block.
    out.bytes(76, h->getDeviceSecurityInfo().getSerialNumber(), 32);
    return kMiscellaneousSize;
}
