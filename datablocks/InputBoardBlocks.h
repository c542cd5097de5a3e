#pragma once
// Writers of the input-board blocks: per input port its name, signal, clip,
// EDID, colour and brightness, balance, multi-clips, network state and
// real-time state; per board its HDCP state; the mosaics of mosaic inputs;
// and for the IP input boards (type 0x24) their camera joint configurations,
// SIP server record and decode settings. They cover the boards the answer
// names, in its order; each takes the model mutex and returns the bytes it
// wrote (32 when it has no record, 0 when the buffer cannot take the header).
// A record that does not fit ends the block.
#include <cstddef>
#include <cstdint>
#include <vector>

class CArmToHostAnswer;
class CBlockWriter;
struct tagSVideoClipInfo;

uint32_t writeInputBoardVideoName(CArmToHostAnswer& answer);               // 0x01
uint32_t writeInputBoardVideoSignal(CArmToHostAnswer& answer);             // 0x02
uint32_t writeInputBoardVideoClip(CArmToHostAnswer& answer);               // 0x03
uint32_t writeInputBoardVideoEDID(CArmToHostAnswer& answer);               // 0x04
uint32_t writeInputBoardVideoSubtitle(CArmToHostAnswer& answer);           // 0x05, always empty
uint32_t writeInputBoardVideoLogo(CArmToHostAnswer& answer);               // 0x06, always empty
uint32_t writeInputBoardVideoColorAndBrightInfo(CArmToHostAnswer& answer);  // 0x07
uint32_t writeInputBoardVideoBalance(CArmToHostAnswer& answer);            // 0x08
uint32_t writeInputBoardVideoMultiClip(CArmToHostAnswer& answer);          // 0x0c
uint32_t writeInputBoardVideoHDCPInfo(CArmToHostAnswer& answer);           // 0x0d
uint32_t writeInputBoardVideoMosaicInfo(CArmToHostAnswer& answer);         // 0x0f
uint32_t writeInputBoardNetPortInfo(CArmToHostAnswer& answer);             // 0x20
uint32_t writeInputBoardIpcJointConfigCnt(CArmToHostAnswer& answer);       // 0x21
uint32_t writeInputBoardIpcJointConfigInfo(CArmToHostAnswer& answer);      // 0x22
uint32_t writeInputBoardSipServerInfo(CArmToHostAnswer& answer);           // 0x23
uint32_t writeInputBoardMiscInfo(CArmToHostAnswer& answer);                // 0x24
uint32_t writeInputBoardVideoRealTimeParameter(CArmToHostAnswer& answer);  // 0x25

// The record parts that come from port data the model keeps zero today.

// Bytes 0-5 of a per-port record: slot, board type, port type, port index.
struct SInputPortHead {
    uint16_t slot;
    uint8_t boardType;
    uint8_t portType;
    uint8_t portIdx;
};

// A 0x0c record at `offset` from a port's multi-clip list (its first entry is
// not sent); returns its size, or 0 for an empty list or when it does not fit.
size_t writeMultiClipRecord(CBlockWriter& out, size_t offset, const SInputPortHead& head,
                            const std::vector<tagSVideoClipInfo>& clips);

// A 0x20 record at `offset` from the port's 28-byte network status record
// (bytes 14-19 the MAC address, sent as twelve lowercase hex digits); false
// when it does not fit.
bool writeNetPortRecord(CBlockWriter& out, size_t offset, const SInputPortHead& head, const uint8_t status[28]);
