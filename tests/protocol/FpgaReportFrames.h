#pragma once
// Builders of FPGA reports for the protocol tests: board and status report
// parts (0a) through the emulated chassis' own builder, IP-input sub-frame
// parts (08) and link-state reports (ee), each wrapped as the SPI link hands
// them to the FPGA parser.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ByteWriter.h"
#include "core/FrameWrapper.h"
#include "platform/EmulatedChassis.h"

namespace fpgareports {

inline FrameWrapperPtr wrapReport(const std::vector<uint8_t>& bytes, int32_t channel = FrameChannelType_FTA_SPI) {
    auto w = makeFrameWrapper(true);
    w->assignData(bytes.data(), bytes.size());
    w->channelType = channel;
    return w;
}

inline uint8_t sum(const std::vector<uint8_t>& b, size_t first, size_t last) {
    uint8_t s = 0;
    for (size_t i = first; i <= last; ++i) s = static_cast<uint8_t>(s + b.at(i));
    return s;
}

// A board block of `length` bytes naming a board (the length field is
// written by the part builder).
inline std::vector<uint8_t> block(size_t length, uint16_t slot, uint8_t boardType, bool valid = true) {
    std::vector<uint8_t> b(length, 0);
    zelvo::putLe16(b, 2, slot);
    b[4] = valid ? 1 : 0;
    b[8] = boardType;
    return b;
}

// A valid part that names no main board: applying it changes no board.
inline std::vector<uint8_t> quietPart(uint8_t count = 1, uint8_t index = 0) {
    return platform::buildStatusPart(count, index, {block(33, 0xF8, 0xF8)});
}

// Re-seals the check byte of the first block after a test changed a byte.
inline void resealFirstBlock(std::vector<uint8_t>& part) {
    const size_t firstLength = part[24] | part[25] << 8;
    const size_t check = 23 + firstLength;
    part.at(check) = sum(part, 1, check - 1);
}

// One part of an 08 sub-frame. `size` is the whole frame; bytes 14-15 hold
// it and its last byte is the check byte.
struct SubFramePart {
    uint16_t slot = 17;
    uint8_t boardType = 0x24;
    uint8_t subFrameType = 0x20;
    uint16_t count = 1;
    uint16_t index = 0;
    uint8_t byte17 = 0;
    uint8_t byte24 = 0;
    uint16_t transferLength = 100;
    uint16_t payloadLength = 100;
    size_t size = 700;
    // Sub-frame 0x20.
    uint16_t boardSlot = 17;
    uint8_t inputBoardType = 0x24;
    uint8_t portCount = 2;
    struct Entry {
        uint8_t type = 0, index = 0, flags = 0, state = 0, hdr = 0, indication = 0, byte43 = 0;
    } entries[2];

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(size, 0);
        b[0] = 2;
        zelvo::putLe16(b, 1, slot);
        b[6] = boardType;
        zelvo::putLe16(b, 14, static_cast<uint16_t>(size));
        b[16] = 0x08;
        b[17] = byte17;
        zelvo::putLe16(b, 22, transferLength);
        b[24] = byte24;
        zelvo::putLe16(b, 32, count);
        zelvo::putLe16(b, 34, index);
        b[36] = subFrameType;
        zelvo::putLe16(b, 40, payloadLength);
        if (size > 74) {
            zelvo::putLe16(b, 44, boardSlot);
            b[50] = inputBoardType;
            b[74] = portCount;
        }
        const size_t offsets[2] = {467, 563};
        for (int i = 0; i < 2; ++i) {
            const size_t e = offsets[i];
            if (e + 96 > size) continue;
            b[e + 0] = entries[i].type;
            b[e + 1] = entries[i].index;
            b[e + 15] = entries[i].flags;
            b[e + 16] = entries[i].state;
            b[e + 32] = entries[i].hdr;
            b[e + 34] = entries[i].indication;
            b[e + 43] = entries[i].byte43;
        }
        b[size - 1] = sum(b, 0, size - 2);
        return b;
    }
};

}  // namespace fpgareports
