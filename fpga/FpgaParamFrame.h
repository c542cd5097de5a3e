#pragma once
// FPGA parameter frames: the request record `tagSFrame` that every builder
// fills, the 16-byte header that begins every parameter-frame payload, the
// turning of a request into a frame wrapper for SPI (channel type 10), raw
// Ethernet (11, behind the 32-byte LAN header) or the MCU video line (18), and
// the frames every batch, the board detection and the start-up flush need.
//
// Builders whose names end in _ex return wrappers and send nothing; the
// senders hand wrappers to the frame dispatcher. All functions may be called
// from any thread: the batch counter and the status-part count are atomic, and
// the status-part index belongs to the main loop's detection timer alone.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/FrameWrapper.h"

class COutputBaseFrame;
class COutputGroup;

// The largest payload of one parameter frame (one SPI transfer).
inline constexpr size_t kParamFramePayloadMax = 3456;
// Bytes of the payload header; the command byte follows at this offset.
inline constexpr size_t kParamFrameHeaderSize = 16;
// Bytes of the Ethernet header before a raw Ethernet frame's payload; a
// shorter payload is padded to this size too.
inline constexpr size_t kLanFrameHeaderSize = 32;

// Request record of one parameter frame, filled on the stack by a builder
// (cleared first, so every field the builder does not name is 0).
#pragma pack(push, 1)
struct tagSFrame {
    uint16_t slot;        // target slot of the wrapper
    uint8_t boardType;    // target board type
    uint8_t chipIdx;      // kept in the wrapper only for main and back board types
    uint8_t spare;
    int32_t interval;     // ms the output thread keeps after sending the frame
    int32_t mode;         // 1 = SPI; anything else = raw Ethernet
    int32_t queueHint;    // 4 = front of the raw Ethernet queue
    int32_t controlType;  // EFrameControlType; -1 none, 5 MCU video line
    uint16_t payloadLen;  // valid bytes of payload
    uint8_t payload[kParamFramePayloadMax];
};
#pragma pack(pop)
static_assert(sizeof(tagSFrame) == 3479);

// Where a parameter frame goes and to which output group it belongs: the
// fields of the payload header besides the body length and command byte.
struct SParamFrameTarget {
    uint16_t slot = 0x00F0;
    uint8_t boardType = 0xF0;
    uint8_t chipIdx = 0;
    uint8_t groupFlag = 0;  // 1 when the frame belongs to an output group
    uint8_t groupIdx = 0;   // the group's own index or its FPGA index, as the builder says
    uint8_t byte3 = 0;
};

// Clears the record and prepares one parameter frame of `payloadLen` bytes
// (header, command byte, parameters): record slot, board type and chip from
// the target, interval 0, the mode, queue hint 1, no control type; payload
// header (byte 0 = 1, slot, byte 3, group flag and index, board type, chip,
// body length = payloadLen - 16) and the command byte. A length outside
// 17..3456 is brought into that range.
void initParamFrame(tagSFrame& frame, const SParamFrameTarget& target, uint8_t command, size_t payloadLen,
                    int32_t mode = 0);

// Little-endian writes into the payload; a write past the payload is ignored.
void putPayloadU8(tagSFrame& frame, size_t offset, uint8_t value);
void putPayloadU16(tagSFrame& frame, size_t offset, uint16_t value);
void putPayloadU32(tagSFrame& frame, size_t offset, uint32_t value);
void putPayloadBytes(tagSFrame& frame, size_t offset, const void* data, size_t len);

// Builds the wrapper of a request and sends it at once through the frame
// dispatcher: mode 1 or a control type other than -1 sends the payload as it
// is (channel type 10; 18 for control type 5; -1 for any other, which no
// output thread takes), otherwise a raw Ethernet frame (channel type 11).
void sendSFrameWrapper(const tagSFrame& frame, const std::string& debug);
// The wrapper of a request, not sent: channel type by the mode alone (1 gives
// 10, anything else 11); the control type is copied but never picks the MCU line.
FrameWrapperPtr sendSFrameWrapper_ex(const tagSFrame& frame, const std::string& debug);

// Sends a list in order: nothing for an empty list, one wrapper as a raw
// output frame, more as one serial output frame.
void sendFrameList(const std::vector<FrameWrapperPtr>& frames);
// Hands an output frame to the frame dispatcher.
void postOutputFrame(const std::shared_ptr<COutputBaseFrame>& frame);

// Batch frames (0x48 start, 0x49 end), one per entry in vector order; a null
// entry gives a frame without group. A start reserves the next batch number
// and the end built after it on the same thread carries that same number; an
// end with no open start on its thread takes a number of its own. So a batch
// built while another thread builds one never shares its number.
std::vector<FrameWrapperPtr> setBatchStart_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setBatchEnd_ex(const std::vector<COutputGroup*>& groups);
// The batch counter; its low 16 bits are the next batch's number.
uint32_t getBatchCounter();

// A raw Ethernet wrapper that is a batch frame: start or end, its number, and
// the offset of the number's two bytes in the wrapper's data.
struct SLanBatchFrame {
    bool start = false;
    uint16_t number = 0;
    size_t numberOffset = 0;
};
std::optional<SLanBatchFrame> lanBatchFrameOf(const _stFrameWrapper& wrapper);

// Board detection, sent by the main loop's timer: 0x09 over SPI for the
// current status part (the part index then advances and wraps at the
// status-part count), and 0x07 for one board to the MCU video line.
void detectAllBoardInfo();
void detectOneBoardInfo(uint8_t boardIndex);

// The number of parts of one FPGA status report (byte 17 of every 0a part):
// stored by the status-report parser, read by detectAllBoardInfo. 1 until the
// first report.
void setStatusPartCount(int32_t count);
int32_t getStatusPartCount();

// The start-up flush: 256 frames of 1418 bytes whose body is zero.
std::vector<FrameWrapperPtr> setInvalidFrame();
