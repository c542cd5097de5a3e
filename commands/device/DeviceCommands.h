#pragma once
// The host command classes of the device groups: main types 0x0000-0x00FF,
// the image-library reply 0x0101, 0x0400-0x04FF (input boards), 0x0B00-0x0BFF
// (output ports) and the heartbeat 0x9999. Each class is named
// "CHostToArmFrame" + six lowercase hex digits (main type high byte, low
// byte, sub-command) and derives the base of its group: CHostToArmFrame04 for
// 0x04xx, CHostToArmFrame0b for 0x0Bxx, CHostToArmFrame00 for the rest. All
// are registered before main from one table of (code, handler, fields); a row
// without a handler registers a class whose handler does nothing. A row says
// whether its command is served before the device is ready; the others wait
// for the power-on load (answered busy until then). A frame shorter than its
// row's fields is refused before the handler runs
// (CHostToArmBaseFrame::process), so a handler reads only bytes that came.
//
// A handler runs on the thread that parsed its frame (a pool thread for a
// long one), with the model lock held (the parser takes it), and reads
// everything from the command object.
#include <cstdint>
#include <list>
#include <span>
#include <string>

#include "protocol/HostGroupFrames.h"
#include "protocol/PayloadFields.h"

using DeviceCommandHandler = std::list<FrameWrapperPtr> (*)(CHostToArmBaseFrame& command);
// False: the parser drops the frame unanswered.
using DeviceCommandReady = bool (*)(CHostToArmBaseFrame& command);

// A field of a row's record that must name something the device holds, hold
// a value in a range, or hold a name; a request whose field names nothing,
// lies out of the range or leaves the name empty is refused with result 10
// and changes nothing. Inputs are the 6-byte input address, ports a 16-bit
// index, sub-boards (SubBoard) a 16-bit slot and a board type, an image of
// the library (Image) its 32-bit id, the other ids an 8-bit id; a backup
// (Backup) is its type byte and, 4 bytes on, its 32-bit id, and the rest of
// the record (a new name) is whatever follows: one whose bytes from the type
// on are all 0xEE names none; a ranged value (Value) is `width` bytes whose
// bytes all 0xEE lie past its range; a name (Name) is empty when its first
// byte is 0.
enum class EHeldId : uint8_t {
    None,
    Input,
    InputGroup,
    InputBinding,
    HotBackupPair,
    NetPort,
    SubBoard,
    Backup,
    Image,
    Value,
    Name
};
struct SHeldIdField {
    EHeldId kind = EHeldId::None;
    uint8_t offset = 0;
    uint8_t width = 1;  // of a Value
};

struct SDeviceCommandRow {
    uint32_t code;                 // main type << 8 | sub-command, e.g. 0x0b3401
    DeviceCommandHandler handler;  // null: registered, does nothing
    // The payload's fixed record; 0 for a handler that reads nothing.
    uint32_t fields = 0;
    // The bytes the payload's list needs, from payload offset 0; null: no list.
    payloadfields::PayloadNeed list = nullptr;
    DeviceCommandReady ready = nullptr;  // null: always ready
    // The handler waits on the FPGA: run off the thread that received it.
    bool runsLong = false;
    // Run before the device is ready too: the handler reads and changes
    // nothing the power-on load brings (a peer's or microcontroller's report,
    // a pass-through, a probe). The others with a handler are answered busy
    // until then (CHostToArmBaseFrame::needsLoadedModel).
    bool servedBeforeReady = false;
    SHeldIdField ids = {};  // the record's field naming something held, if any
    // The device never takes the command: every form is refused (result 10).
    bool refusedAlways = false;
    // The internal peer the command's data goes to; while no connection is
    // registered as that peer, the command is refused (result 10). 0: none.
    uint8_t peer = 0;
    payloadfields::SKeptTexts kept = {};  // the record's texts the device keeps, if any
};

// Whether a row's command waits for the device to be ready.
constexpr bool needsLoadedModel(const SDeviceCommandRow& row) { return row.handler && !row.servedBeforeReady; }

// Every registered command, in code order.
std::span<const SDeviceCommandRow> deviceCommandTable();

// The payload bytes a row's fields need in this payload: its record and its list.
uint64_t payloadFieldsOf(const SDeviceCommandRow& row, std::span<const uint8_t> payload);

// "CHostToArmFrame" + the six lowercase hex digits of `code`.
std::string deviceCommandClassName(uint32_t code);

// The group-0x00 services of a handler's command object: the table puts every
// code outside groups 0x04 and 0x0B under CHostToArmFrame00.
inline CHostToArmFrame00& group00(CHostToArmBaseFrame& command) { return static_cast<CHostToArmFrame00&>(command); }
