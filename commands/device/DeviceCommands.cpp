/*
 * Turns one constant table into the registered command classes of the device groups. Before main,
 * a static object registers a class name and a creator for each row; when the registry later calls
 * a creator with a name, the hex digits in it lead back to the row, and a command object bound to
 * that row is built. The object answers the base class's questions about payload size, readiness
 * and long running from the row, and forwards the work to the row's handler. Small constexpr
 * wrappers add rules to a row while the table is written. The lookup is a binary search, so the
 * rows must stay in ascending code order.
 */
#include "commands/device/DeviceCommands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "commands/device/DeviceCommandHandlers.h"
#include "commands/device/DeviceSettingHandlers.h"
#include "commands/device/ImageLibCommands.h"
#include "protocol/CClassRegistry.h"
#include "upgrade/CFlashOperation.h"

using namespace devicecmd;

namespace {

using payloadfields::list;

// 000600: the data its operation writes or checks (write 256, write 1024,
// CRC check) after the 23-byte head; the other operations carry none.
uint64_t flashPacketNeed(std::span<const uint8_t> p) {
    // Byte 14 holds the operation and lies inside the 23-byte head. Reading it is sound because
    // payloadFieldsOf calls this only once the whole head has come. A 256-byte write gives 23 +
    // 256 = 279, so a payload of 100 bytes falls short.
    switch (payloadfields::field(p, 14, 1)) {
        case FlashSub_Write256: return 23 + 256;
        case FlashSub_Write1024: return 23 + 1024;
        case FlashSub_CrcCheck: return 23 + 4;
        // An operation not listed above asks for the head only, so its handler may not count on
        // bytes past offset 22.
        default: return 23;
    }
}

// A row whose command is served before the device is ready.
constexpr SDeviceCommandRow beforeReady(SDeviceCommandRow row) {
    // The row is a parameter by value, so the change is made on a copy that is returned. This is
    // what lets the wrappers nest around a braced row in the table.
    row.servedBeforeReady = true;
    return row;
}

// A row whose field at `offset` names something the device holds.
constexpr SDeviceCommandRow naming(EHeldId kind, uint8_t offset, SDeviceCommandRow row) {
    // Replaces the whole id rule and puts the width back to 1. A row has room for one such rule,
    // so with naming, ranged and named nested around the same row only the outermost would remain.
    row.ids = {kind, offset};
    return row;
}
// A row whose `width` bytes at `offset` hold a value with a range.
constexpr SDeviceCommandRow ranged(uint8_t offset, uint8_t width, SDeviceCommandRow row) {
    // For 001000 the offset is 5 and the width 4, so bytes 5 to 8 of the 32-byte record form the
    // value that is checked.
    row.ids = {EHeldId::Value, offset, width};
    return row;
}
// A row whose name at `offset` must not be empty.
constexpr SDeviceCommandRow named(uint8_t offset, SDeviceCommandRow row) {
    // Only the offset is needed, because a name counts as empty when its first byte is 0, whatever
    // follows it.
    row.ids = {EHeldId::Name, offset};
    return row;
}
// Marks a command that is refused in every form. The row keeps its handler, so it is still
// registered like the others and counts as a command with a handler.
constexpr SDeviceCommandRow refusedAlways(SDeviceCommandRow row) {
    row.refusedAlways = true;
    return row;
}
// For records that begin with the 6-byte input address; a record with the address elsewhere needs
// naming with its own offset.
constexpr SDeviceCommandRow namingInput(SDeviceCommandRow row) { return naming(EHeldId::Input, 0, row); }
// A row whose data goes to internal peer `peer`.
constexpr SDeviceCommandRow toPeer(uint8_t peer, SDeviceCommandRow row) {
    // Peer 0 stands for no peer in the row, so passing 0 here would leave the command without the
    // check for a registered connection.
    row.peer = peer;
    return row;
}
// The seven flash operations: one handler, the sub-command is the operation.
constexpr SDeviceCommandRow flashSpeed(uint32_t code) {
    // The codes share one record of 54 bytes with the sub-board at offset 0, followed by a list.
    // All are served before the device is ready, so the handler must not depend on the loaded
    // model.
    return beforeReady(naming(EHeldId::SubBoard, 0, {code, &opFlashAllSpeed, 54, &list<54, 52, 2, 1>}));
}
// A row whose record holds a text the device keeps: `width` bytes at `offset`.
constexpr SDeviceCommandRow keepsText(uint16_t offset, uint16_t width, SDeviceCommandRow row, uint16_t room = 0) {
    // Adds to the kept texts and does not replace them, so this wrapper can be nested, unlike the
    // id rules. For 001300 the inner call adds the text at offset 32 first, then the outer one
    // adds the text at offset 0.
    row.kept.add({offset, width, room});
    return row;
}
// A row whose record lists `count` kept texts of `width` bytes, the first at
// `offset`, one every `stride` bytes.
constexpr SDeviceCommandRow keepsTexts(uint16_t offset, uint16_t width, uint16_t stride, uint16_t count,
                                       SDeviceCommandRow row) {
    // For 005800 the first offset is 4, the stride 34 and the count 6, which gives offsets 4, 38,
    // 72, 106, 140 and 174; the last text ends at 174 + 32 = 206, exactly the record size. The
    // cast is needed because the sum is an int, which braces would not narrow to 16 bits.
    for (uint16_t n = 0; n < count; ++n) row.kept.add({static_cast<uint16_t>(offset + n * stride), width, 0});
    return row;
}

// Rows without a handler belong to families not handled yet or to codes the
// device accepts and ignores. Keep the rows in code order.
const SDeviceCommandRow kCommands[] = {
    beforeReady({0x000200, &answerReadinessProbe, 0, nullptr, &isDeviceReady}),  // its own rule: unanswered until ready
    beforeReady({0x000600, &handFlashPacket, 23, &flashPacketNeed}),
    {0x000700, nullptr},
    // Quick files: byte 0 names the kind of file, of which there is one.
    ranged(0, 1, {0x000801, &deleteQuickFile, 24}), ranged(0, 1, {0x000802, &writeQuickFile, 36, &list<36, 28, 4, 1>}),
    ranged(0, 1, {0x000803, &checkQuickFile, 36}), ranged(0, 1, {0x000804, &readQuickFile, 32}),
    ranged(5, 4, {0x001000, &setDeviceNetwork, 32}),  // the mask of a static address
    keepsText(0, 64, {0x001100, &setDeviceName, 64}),
    {0x001200, &setDeviceLoginFlag, 16}, keepsText(0, 32, keepsText(32, 16, {0x001300, &setUserAccountPassword, 64}, 32)), {0x001400, &verifyUserAccountPassword, 64},
    {0x001501, nullptr}, {0x001502, nullptr}, {0x001503, nullptr}, {0x001504, nullptr}, {0x001505, nullptr},
    {0x001506, nullptr}, {0x001507, nullptr}, {0x001508, nullptr}, {0x001509, nullptr}, {0x00150a, nullptr},
    {0x001600, &setCurrentTime, 7},
    keepsText(0, 32, {0x001900, &setSerialNumber, 32}),
    {0x001a00, nullptr},
    {0x001c01, &noticeFileImport, 3}, {0x001c02, nullptr}, {0x001c03, &exportBackupFile, 8},
    {0x001c04, &noticeBackgroundImport, 172}, {0x001c05, &noticeOsdLogoImport, 200},  // import and export notices
    {0x001d01, &imageLibImportNotice, 56}, {0x001d02, &imageLibImport, 16, &list<16, 12, 4, 1>}, keepsText(8, 32, naming(EHeldId::Image, 4, {0x001d10, &imageLibImageRemark, 40})),
    keepsText(8, 32, naming(EHeldId::Image, 4, {0x001d11, &imageLibImageName, 40})), {0x001d12, &imageLibDeleteImage, 8, &list<8, 4, 4, 4>}, {0x001d13, &imageLibClear, 0},  // image library
    {0x001e01, &setCustomProductTypeEnable, 1},
    keepsText(0, 17, {0x001e02, &setCustomProductTypeName, 17}),
    {0x001f00, nullptr},
    {0x002001, &setDataBackupSchedule, 8}, keepsText(0, 32, named(0, {0x002002, &startManualBackup, 32})), keepsText(8, 32, naming(EHeldId::Backup, 0, {0x002003, &renameBackup, 40})),
    {0x002004, &restoreBackup, 8}, naming(EHeldId::Backup, 0, {0x002005, &deleteBackup, 8}),
    {0x002101, &setDualDeviceBackup, 5},  // data backups
    {0x004000, nullptr},
    beforeReady({0x004100, &reportChipVersion, 32}), beforeReady({0x004200, &setUsbStatus, 12}),
    {0x004300, nullptr},
    beforeReady({0x004601, &reportRtcTime, 17}),
    {0x004c01, &setAudioSource, 7}, {0x004c02, &setAudioVolume, 20},
    {0x004d00, nullptr},
    {0x005000, nullptr},
    {0x005100, &resetToFactory, 4, nullptr, nullptr, true}, {0x005200, &pushDisplayParams, 0},
    {0x005300, nullptr}, {0x005400, nullptr}, {0x005500, nullptr},
    {0x005600, &setAutoBrightness, 2},
    {0x005700, &enableNetportGroup, 1}, keepsTexts(4, 32, 34, 6, {0x005800, &setNetportGroupNames, 206}), {0x005900, &setNetportGroupContents, 206},
    {0x005a00, &setNetportGroupBrightness, 26},
    {0x005c00, nullptr}, {0x005d00, nullptr}, {0x005e00, nullptr},
    {0x005f01, &addInputGroup, 40, &list<40, 1, 1, 6>},
    naming(EHeldId::InputGroup, 0, {0x005f02, &deleteInputGroup, 4}),
    naming(EHeldId::InputGroup, 0, {0x005f03, &setInputGroupMembers, 8, &list<8, 1, 1, 6>}),
    keepsText(4, 32, naming(EHeldId::InputGroup, 0, {0x005f04, &setInputGroupName, 36})),
    {0x006000, nullptr}, {0x006100, nullptr},
    beforeReady({0x006200, &dumpKeyedDeviceRecord, 9}),
    {0x006311, &setPreviewDisplay, 24},
    {0x006500, &setDeviceEdid, 269},
    {0x006601, &addInputBind, 58, &list<58, 0, 1, 24>},
    naming(EHeldId::InputBinding, 0, {0x006602, &deleteInputBind, 1}),
    naming(EHeldId::InputBinding, 0, {0x006603, &setInputBindInfo, 27, &list<27, 1, 1, 24>}),
    keepsText(1, 32, naming(EHeldId::InputBinding, 0, {0x006604, &setInputBindName, 33})),
    {0x006701, nullptr}, {0x006702, nullptr}, {0x006703, nullptr}, {0x006704, nullptr}, {0x006705, nullptr},
    {0x006706, nullptr},
    {0x006801, &setDeviceWorkingMode, 1}, {0x006802, &setFiberWorkingMode, 1},
    {0x006a01, &addInputHotBackup, 16},
    naming(EHeldId::HotBackupPair, 0, {0x006a02, &setInputSingleHotBackupEnable, 8}),
    {0x006a03, &setInputGlobalHotBackupEnable, 8},
    naming(EHeldId::HotBackupPair, 0, {0x006a04, &modifyInputHotBackup, 16}),
    naming(EHeldId::HotBackupPair, 0, {0x006a05, &deleteInputHotBackup, 8}),
    {0x008000, nullptr},
    {0x008101, nullptr}, {0x008102, nullptr}, {0x008103, nullptr}, {0x008104, nullptr}, {0x008105, nullptr},
    {0x008106, nullptr}, {0x008107, nullptr}, {0x008108, nullptr}, {0x008109, nullptr}, {0x00810a, nullptr},
    {0x00810b, nullptr}, {0x00810c, nullptr}, {0x008140, nullptr},
    beforeReady({0x008200, &opInternalCommunicationObject, 5}),
    {0x008405, nullptr}, {0x008406, nullptr}, {0x008407, nullptr},
    {0x008601, &importRcvFiles, 0}, {0x008602, &sendRcvFile, 2}, {0x008603, &saveRcvFile, 2},
    {0x008604, &deleteRcvFile, 2},  // receiving-card files
    flashSpeed(0x009e01), flashSpeed(0x009e02), flashSpeed(0x009e03), flashSpeed(0x009e04), flashSpeed(0x009e05),
    flashSpeed(0x009e06), flashSpeed(0x009e07),  // flash speed
    {0x009f00, nullptr}, {0x00a000, nullptr},
    {0x00a101, &importUDiskUpgradeFile, 3}, {0x00a102, &upgradeUDiskChips, 3, &list<3, 1, 1, 6>},  // upgrade files
    {0x00a103, nullptr},
    {0x00a104, &upgradeByType, 3},  // upgrade files
    {0x00a201, nullptr}, {0x00a202, nullptr}, {0x00a203, nullptr}, {0x00a204, nullptr}, {0x00a300, nullptr},
    beforeReady(toPeer(10, {0x00a901, &passToInternalPeer, 11})),  // pass-through
    {0x00a902, nullptr},
    beforeReady({0x00a903, &passToFrontPanel, 4, &list<8, 1, 1, 8>}),  // pass-through
    beforeReady({0x00cb00, &sendFpgaDebugCommand, 0}),  // FPGA debug
    beforeReady({0x00cd00, &sendToReceivingCards, 6, &list<6, 4, 2, 1>}),  // receiving cards
    beforeReady({0x00eb00, &answerNetworkState, 0}),
    {0x00ee00, nullptr},
    beforeReady({0x010100, &imageLibReply, 0}),  // image-library replies
    keepsText(6, 64, namingInput({0x040100, &setInputVideoName, 70})),
    namingInput({0x040200, &enableInputVideoClip, 7}), namingInput({0x040300, &setInputVideoClip, 14}),
    namingInput({0x040400, &setInputVideoEdid, 272}),
    {0x040500, nullptr},
    namingInput({0x040600, &setInputVideoGrayRange, 7}),
    namingInput({0x040701, &addInputVideoMultiClip, 47}), namingInput({0x040702, &enableInputVideoMultiClip, 8}),
    namingInput({0x040703, &setInputVideoMultiClipInfo, 15}), namingInput({0x040704, &deleteInputVideoMultiClip, 7}),
    namingInput({0x040705, &setInputVideoMultiClipName, 39}),
    {0x042001, nullptr}, {0x042002, nullptr}, {0x042003, nullptr}, {0x042004, nullptr}, {0x042005, nullptr},
    {0x042006, nullptr}, {0x042007, nullptr}, {0x042008, nullptr},
    namingInput({0x044000, &setInputVideoPicture, 8}), namingInput({0x044100, &setInputVideoPicture, 7}),
    namingInput({0x044200, &setInputVideoPicture, 8}),
    namingInput({0x044300, &setInputVideoPicture, 8}), namingInput({0x044400, &setInputVideoPicture, 8}),
    namingInput({0x044500, &setInputVideoPicture, 8}),
    namingInput({0x044600, &setInputVideoPicture, 8}), namingInput({0x044700, &setInputVideoPicture, 8}),
    namingInput({0x044800, &setInputVideoPicture, 8}),
    namingInput({0x044900, &setInputVideoPicture, 8}), namingInput({0x044a00, &setInputVideoPicture, 9}),  // input colour and picture
    {0x044b01, nullptr}, {0x044b02, nullptr}, {0x044b03, nullptr}, {0x044b04, nullptr},
    {0x044c01, nullptr}, {0x044c02, nullptr}, {0x044c03, nullptr}, {0x044c04, nullptr}, {0x044c05, nullptr},
    {0x044d01, nullptr}, {0x044d02, nullptr}, {0x044d03, nullptr}, {0x044d04, nullptr}, {0x044d05, nullptr},
    {0x044d06, nullptr}, {0x044e00, nullptr}, {0x044f00, nullptr},
    {0x046001, nullptr}, {0x046002, nullptr}, {0x046010, nullptr},
    refusedAlways({0x046101, &refuseAddMosaic, 0}), refusedAlways({0x046102, &refuseDeleteMosaic, 0}),
    namingInput({0x046103, &setInputVideoMosaic, 33, &list<33, 7, 1, 24>}),
    namingInput({0x048001, &setInputVideoFreeze, 7}),
    {0x04e001, nullptr}, {0x04e002, nullptr}, {0x04e003, nullptr}, {0x04e004, nullptr}, {0x04e005, nullptr},
    {0x0b0100, nullptr},
    {0x0b0200, &setOutputPortBright, 8}, refusedAlways({0x0b3000, &setNetportArea, 18}),
    naming(EHeldId::NetPort, 0, {0x0b3100, &setOutputPortBackup, 3}),
    naming(EHeldId::NetPort, 0, {0x0b3200, &setSimpleLayout, 15}),
    naming(EHeldId::NetPort, 0, {0x0b3300, &setComplexLayout, 10, &list<10, 5, 2, 10>}),
    {0x0b3401, &disableEntireProcOutputPort, 1},
    naming(EHeldId::NetPort, 0, {0x0b3402, &disableProcSingleOutputPort, 3}), ranged(0, 2, {0x0b3403, &disableProcOutputPorts, 4}),  // output ports
    {0x0b3601, nullptr}, {0x0b3602, nullptr}, {0x0b3701, nullptr}, {0x0b3702, nullptr}, {0x0bce00, nullptr},
    {0x0bed00, nullptr},
    beforeReady({0x999900, &answerHeartbeat, 0}),
};

// Returns null for a code that has no row. It depends on the ascending order of kCommands: a row
// out of place could be missed although it is in the table.
const SDeviceCommandRow* findRow(uint32_t code) {
    auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), code,
                               [](const SDeviceCommandRow& row, uint32_t c) { return row.code < c; });
    // lower_bound gives the first row whose code is not smaller, which may be another command or
    // the end. 0x000900 lands on the row of 0x001000 and yields null; the end must be tested
    // before the code is read.
    return it != std::end(kCommands) && it->code == code ? it : nullptr;
}

// One command object for one frame class, with behaviour taken from its row and not from a
// subclass per command. GroupBase supplies the services of the group, so a handler that casts the
// command to a group base relies on creatorOf having chosen that base.
template <class GroupBase>
class CDeviceCommand final : public GroupBase {
public:
    // Keeps a reference to the row, not a copy, so the row must outlive the object; the rows from
    // findRow do, as they live in the static table.
    CDeviceCommand(std::string className, const SDeviceCommandRow& row)
        : GroupBase(std::move(className)), m_row(row), m_handler(row.handler), m_ready(row.ready),
          m_runsLong(row.runsLong) {}

    // The result depends on the payload that came, because a list can lengthen the need. The
    // this-> is required, since payload() belongs to a base that depends on the template
    // parameter.
    uint64_t payloadFields() const override { return payloadFieldsOf(m_row, this->payload()); }

    // A row without a hook falls back to the group's own rule. With a hook, only the hook decides
    // and the base is not asked.
    bool ready() override { return m_ready ? m_ready(*this) : GroupBase::ready(); }
    bool runsLong() const override { return m_runsLong; }
    // The leading :: picks the free function that takes a row; without it the name would find this
    // member, which takes no argument, and the call would not compile.
    bool needsLoadedModel() const override { return ::needsLoadedModel(m_row); }

    std::list<FrameWrapperPtr> localProcess() override {
        // A row with a null handler is still a valid registered command, so the call must go to
        // the base here and not through a null pointer.
        return m_handler ? m_handler(*this) : GroupBase::localProcess();
    }

private:
    const SDeviceCommandRow& m_row;
    const DeviceCommandHandler m_handler;
    const DeviceCommandReady m_ready;
    const bool m_runsLong;
};

// sizeof counts the terminating zero, hence the minus 1: the prefix is 15 characters and a full
// class name 21.
constexpr size_t kPrefixLength = sizeof("CHostToArmFrame") - 1;

// The creator of every class of a group: the row is found by the class name.
template <class GroupBase>
CObject* createDeviceCommand(std::string className) {
    // The exact length guarantees that the pointer past the prefix stays inside the string and
    // that six characters remain to be parsed.
    if (className.size() != kPrefixLength + 6) return nullptr;
    char* end = nullptr;
    const unsigned long code = std::strtoul(className.c_str() + kPrefixLength, &end, 16);
    // strtoul stops at the first character that is no hex digit, so end reaches the terminator
    // only if the whole tail was a number. A tail of "0b34zz" stops at the z and finds no row,
    // even though its first digits parse.
    const SDeviceCommandRow* row = *end == '\0' ? findRow(static_cast<uint32_t>(code)) : nullptr;
    if (!row) return nullptr;
    // The name is moved only here, after parsing, because end points into its buffer. The new
    // object is returned as a raw pointer.
    return new CDeviceCommand<GroupBase>(std::move(className), *row);
}

// Picks the base from the top byte of the 24-bit code: 0x0b3401 >> 16 is 0x0b. Codes such as
// 0x010100 and 0x999900 take the default, and group00 relies on this when it casts a command to
// CHostToArmFrame00 without a check.
ClassCreator creatorOf(uint32_t code) {
    switch (code >> 16) {
        case 0x04: return &createDeviceCommand<CHostToArmFrame04>;
        case 0x0b: return &createDeviceCommand<CHostToArmFrame0b>;
        default: return &createDeviceCommand<CHostToArmFrame00>;
    }
}

// Its constructor does the registering, rows without a handler included, so those codes are known
// and not missing. The name passed to the registry is a temporary whose characters are valid only
// during the call.
struct Registration {
    Registration() {
        for (const SDeviceCommandRow& row : kCommands)
            registerClassCreator(deviceCommandClassName(row.code).c_str(), creatorOf(row.code));
    }
};
// Must stay below kCommands: objects in one source file are initialised in the order they are
// defined, and the constructor walks the table.
const Registration s_registration;

}  // namespace

// The span views the static table itself, so it stays valid while the program runs and callers
// need not copy the rows.
std::span<const SDeviceCommandRow> deviceCommandTable() { return kCommands; }

uint64_t payloadFieldsOf(const SDeviceCommandRow& row, std::span<const uint8_t> payload) {
    // Without a handler nothing is read, so no payload is too short for such a row.
    if (!row.handler) return 0;
    // The list's counts are read only from a whole record.
    if (payload.size() < row.fields || !row.list) return row.fields;
    // The larger of the two is taken so that a list can raise the need but never lower it below
    // the record. For 000600, 10 bytes give 23 without asking the list, while a whole head for a
    // 1024-byte write gives 1047.
    return std::max<uint64_t>(row.fields, row.list(payload));
}

// The inverse of the parsing in createDeviceCommand, so prefix, digit count and base must change
// in both together. The mask keeps the number to six digits and the padding keeps leading zeros:
// 0x000200 becomes CHostToArmFrame000200, 21 characters that fit the buffer of 32.
std::string deviceCommandClassName(uint32_t code) {
    char name[32];
    std::snprintf(name, sizeof name, "CHostToArmFrame%06x", code & 0xffffffu);
    return name;
}
