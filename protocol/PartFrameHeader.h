#pragma once
// The 26-byte header of an answer sent to a host in parts (a long block read,
// a file read): main type, sub-command, this frame's length at 3, the total of
// all parts' lengths at 8, part count at 12, part index at 14 and the
// request's serial at 16. The frame must hold the 26 bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ByteWriter.h"

namespace protocol {

inline constexpr size_t kPartFrameHeader = 26;

inline void writePartFrameHeader(std::vector<uint8_t>& frame, uint16_t mainType, uint8_t subCmd, uint32_t total,
                                 size_t count, size_t index, uint16_t serial) {
    zelvo::putLe16(frame, 0, mainType);
    frame.at(2) = subCmd;
    zelvo::putLe16(frame, 3, static_cast<uint16_t>(frame.size()));
    zelvo::putLe32(frame, 8, total);
    zelvo::putLe16(frame, 12, static_cast<uint16_t>(count));
    zelvo::putLe16(frame, 14, static_cast<uint16_t>(index));
    zelvo::putLe16(frame, 16, serial);
}

}  // namespace protocol
