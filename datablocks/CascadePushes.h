#pragma once
// Two senders beside the data blocks: host-protocol frames pushed to the
// main board's microcontroller on the MCU cascade line (its one user tells it
// the main board's auto-brightness value), and the answer to a host's
// file-read request, cut into frames sent back on the request's link.
// Both only build frames and hand them to the frame dispatcher; any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/FrameWrapper.h"
#include "media/RequesterLink.h"
#include "protocol/PartFrameHeader.h"

// The auto-brightness frame's main type on the cascade line.
inline constexpr uint16_t kAutoBrightFrameType = 0x0056;
inline constexpr size_t kAutoBrightFrameLength = 18;

// The file-read answer: main type, header and data bytes per frame.
inline constexpr uint16_t kFileReadFrameType = 0x00FB;
inline constexpr size_t kFileReadHeader = protocol::kPartFrameHeader;
inline constexpr size_t kFileReadChunk = 1400;

// Sends one host-protocol frame (byte 11 left 0 by the caller) to the MCU
// cascade line with its checksum at byte 11. Nothing for no bytes or length 0.
void sendToCascadeMcu(const uint8_t* bytes, size_t length, const std::string& debug);

// The usable main board's auto-brightness value to the cascade MCU (18-byte
// 0x0056 frame); nothing without a usable main board.
void sendAutoBright();
// The auto-brightness frame of `value` (byte 11 still 0).
std::vector<uint8_t> buildAutoBrightFrame(uint16_t value);

// The answer of a host file read: the data in frames of at most 1400 bytes,
// to the link of the request. Nothing for length 0.
void sendReadFileData(const uint8_t* data, size_t length, uint16_t hostSerial, const tagSRequesterLink& requester);

// The data cut into 1400-byte chunks and the remainder (each a copy).
std::vector<std::vector<uint8_t>> splitFileData(const uint8_t* data, size_t length);
// One frame per chunk, in order, addressed to the requester on channel type 12.
std::vector<FrameWrapperPtr> framingFileReadHeader(uint8_t subCmd, const std::vector<std::vector<uint8_t>>& chunks,
                                                   uint16_t hostSerial, const tagSRequesterLink& requester);
