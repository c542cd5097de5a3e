#include "platform/FpgaParamAddress.h"

#include <algorithm>
#include <array>

namespace platform {
namespace {

constexpr size_t kAddressLanHeader = 32;
constexpr size_t kAddressParamHeader = 16;
constexpr size_t kAddressCommandAt = kAddressParamHeader;
constexpr size_t kAddressPayloadMax = 3456;
constexpr uint16_t kAddressToEnd = 0xFFFF;
constexpr size_t kAddressBodyLengthAt = 14;
constexpr uint8_t kAddressBatchStart = 0x48;
constexpr uint8_t kAddressBatchEnd = 0x49;

// Value bits of a command's body: payload offsets `from`..`to` (inclusive;
// kAddressToEnd for the last byte), the bits of `mask` in each.
struct SValueSpan {
    uint16_t from = 0;
    uint16_t to = 0;
    uint8_t mask = 0xFF;
};

// One command (one form of it, when `formAt` is not 0: the payload byte at
// `formAt` equals `form`), its payload length and where its values are;
// every other byte of the frame says where it writes. With `placeBytes`, the
// payload's first `placeBytes` bytes hold all of where, and the length (the
// header's body length and the bytes after them) is a value too.
struct SAddressRow {
    uint8_t command;
    uint16_t formAt;
    uint8_t form;
    uint16_t minLength;
    uint16_t maxLength;
    std::array<SValueSpan, 2> values;
    uint16_t placeBytes = 0;
};

constexpr SAddressRow kRows[] = {
    // Per output group (header byte 5), one setting each.
    {0x34, 0, 0, 34, 34, {{{17, 33}}}},    // vsync
    {0x86, 0, 0, 26, 26, {{{17, 25}}}},    // fade
    {0x61, 0, 0, 44, 44, {{{17, 43}}}},    // trimming
    {0x63, 0, 0, 47, 47, {{{17, 46}}}},    // camera correction
    {0x64, 0, 0, 31, 31, {{{17, 30}}}},    // sender test mode
    {0x62, 0, 0, 33, 33, {{{17, 32}}}},    // test colour
    {0x2C, 0, 0, 21, 21, {{{17, 20}}}},    // output bit width
    {0x81, 0, 0, 20, 20, {{{17, 19}}}},    // screen enable
    {0xC2, 0, 0, 51, 51, {{{17, 50}}}},    // audio source
    {0x52, 0, 0, 111, 111, {{{17, 110}}}},  // input hot backup
    {0x53, 0, 0, 58, 58, {{{17, 57}}}},    // input splice
    {0x5C, 0, 0, 51, 51, {{{17, 50}}}},    // gamut
    {0x58, 0, 0, 31, 31, {{{17, 30}}}},    // automatic brightness (group, or device with group flag 0)
    {0x43, 0, 0, 21, 21, {{{17, 20}}}},    // backup way
    {0x35, 0, 0, 32, 32, {{{17, 31}}}},    // frequency multiplication
    {0x40, 0, 0, 23, 23, {{{17, 22}}}},    // low delay
    {0x46, 0, 0, 66, 66, {{{17, 65}}}},    // added delay
    {0x8C, 17, 0xFF, 33, 33, {{{21, 32}}}},  // output-group picture adjustment
    {0x66, 17, 2, 99, 99, {{{18, 98}}}},     // subtitle: the update flag, slot, windows, colours and scroll
    {0x15, 0, 0, 44, 44, {{{17, 43}}}},      // background canvas (header byte 5 the group's own index)
    // Device-wide.
    {0xC1, 0, 0, 37, 37, {{{17, 36}}}},  // audio volume
    {0x55, 0, 0, 20, 20, {{{17, 19}}}},  // device working mode
    {0x56, 0, 0, 23, 23, {{{17, 22}}}},  // fiber working mode
    {0x25, 0, 0, 43, 43, {{{17, 42}}}},  // preview output: the source's slot and value
    // Per input board: its FPGA slot, index and chip in the header (its own
    // slot and type, chip 1, over the MCU video line).
    {0x6B, 0, 0, 27, 27, {{{20, 26}}}},  // grey range: the input count, one entry per port
    // A sub-address in the body.
    {0x85, 0, 0, 23, 23, {{{21, 22}}}},                  // alpha: byte 20 the plane
    {0x26, 17, 0xFE, 20, 20, {{{19, 19, 0x01}}}},        // input-video freeze: channel in bits 1-7 of byte 19
    {0x26, 0, 0, 20, 20, {{{17, 17}}}},                  // screen freeze (bytes 18-19 FE FE)
    {0x1A, 0, 0, 96, 96, {{{22, 22, 0x01}, {24, 95}}}},  // layer window: piece 18, layer 20-21, kind bits 1-2 of 22
    {0x8A, 23, 1, 25, 25, {{{24, 24}}}},                 // layout switch
    {0x8A, 23, 2, 28, kAddressPayloadMax, {{{28, kAddressToEnd}}}},    // layout data: port 17-18, length 21-22, 27 as given
    {0x80, 17, 0x01, 22, kAddressPayloadMax, {{{22, kAddressToEnd}}}},  // net-port brightness of an LED board's n ports
    {0x37, 0, 0, 31, kAddressPayloadMax, {{{21, kAddressToEnd}}}},     // frequency-multiplication area: byte 20 the sub-frame
    // Scaler filter table piece: layer 20-21, main or standby 22, direction
    // 23, piece 25; the piece count 24, the table's form 37-52 and its
    // coefficients from 53 follow the taps, so a table of other taps writes
    // the same pieces with other lengths.
    {0x18, 0, 0, 55, 53 + 2 * 512, {{{24, 24}, {37, 52}}}, 53},
};

uint16_t le16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The payload length of a well-formed parameter frame, 0 for anything else.
size_t paramPayloadLength(std::span<const uint8_t> frame) {
    if (frame.size() < kAddressLanHeader + kAddressParamHeader + 1) return 0;
    const std::span<const uint8_t> payload = frame.subspan(kAddressLanHeader);
    if (payload[0] != 1) return 0;
    const size_t length = size_t{le16(payload, 14)} + kAddressParamHeader;
    if (length <= kAddressCommandAt || length > kAddressPayloadMax || frame.size() != std::max(length, kAddressLanHeader) + kAddressLanHeader)
        return 0;
    return length;
}

const SAddressRow* rowOf(std::span<const uint8_t> frame, size_t& length) {
    length = paramPayloadLength(frame);
    if (length == 0) return nullptr;
    const std::span<const uint8_t> payload = frame.subspan(kAddressLanHeader, length);
    for (const SAddressRow& row : kRows) {
        if (row.command != payload[kAddressCommandAt] || length < row.minLength || length > row.maxLength) continue;
        if (row.formAt != 0 && payload[row.formAt] != row.form) continue;
        return &row;
    }
    return nullptr;
}

// Calls `visit(offset in the frame, value mask)` for every byte holding value bits.
template <typename Visit>
void forEachValueByte(const SAddressRow& row, size_t length, Visit&& visit) {
    for (const SValueSpan& span : row.values) {
        if (span.mask == 0 || span.from == 0) continue;
        const size_t to = span.to == kAddressToEnd ? length - 1 : std::min<size_t>(span.to, length - 1);
        for (size_t at = span.from; at <= to; ++at) visit(kAddressLanHeader + at, span.mask);
    }
}

}  // namespace

std::optional<FrameBytes> paramAddressOf(std::span<const uint8_t> frame) {
    size_t length = 0;
    const SAddressRow* row = rowOf(frame, length);
    if (!row) return std::nullopt;
    FrameBytes address(frame.begin(), frame.end());
    forEachValueByte(*row, length, [&](size_t at, uint8_t mask) { address[at] &= static_cast<uint8_t>(~mask); });
    if (row->placeBytes != 0) {
        address.resize(kAddressLanHeader + row->placeBytes);
        address[kAddressLanHeader + kAddressBodyLengthAt] = 0;
        address[kAddressLanHeader + kAddressBodyLengthAt + 1] = 0;
    }
    return address;
}

uint64_t hashParamAddress(const FrameBytes& address) {
    // FNV-1a.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint8_t b : address) hash = (hash ^ b) * 0x100000001b3ULL;
    return hash;
}

bool isParamBatchFrame(std::span<const uint8_t> frame) {
    if (paramPayloadLength(frame) == 0) return false;
    const uint8_t command = frame[kAddressLanHeader + kAddressCommandAt];
    return command == kAddressBatchStart || command == kAddressBatchEnd;
}

std::optional<uint8_t> paramCommandOf(std::span<const uint8_t> frame) {
    if (paramPayloadLength(frame) == 0) return std::nullopt;
    return frame[kAddressLanHeader + kAddressCommandAt];
}

uint8_t inputFreezeChannel(uint8_t boardType, uint16_t fpgaSlot, uint8_t portType, uint8_t portIdx) {
    constexpr uint8_t kNoChannel = 254;
    switch (boardType) {
        case 0x18:  // the mixed video input board
            if (portType == 34) return portIdx;
            if (portType == 32 || portType == 37) return static_cast<uint8_t>(portIdx + 2);
            return kNoChannel;
        case 0x11: return static_cast<uint8_t>(portIdx + 7);  // four HDMI inputs
        case 0x26: return fpgaSlot == 17 ? 2 : 3;
        default: return kNoChannel;
    }
}

std::optional<uint8_t> inputFreezeChannelOf(std::span<const uint8_t> frame) {
    // Payload bytes 17-18 FE FE, the channel in bits 1-7 of byte 19 (a
    // screen's freeze has its flag in byte 17).
    constexpr size_t at = kAddressLanHeader + kAddressCommandAt;
    if (paramCommandOf(frame) != 0x26 || frame.size() < at + 4 || frame[at + 1] != 0xFE || frame[at + 2] != 0xFE)
        return std::nullopt;
    return static_cast<uint8_t>(frame[at + 3] >> 1);
}

std::optional<FrameBytes> lastFrameKeyOf(std::span<const uint8_t> frame) {
    if (paramPayloadLength(frame) == 0 || paramAddressOf(frame)) return std::nullopt;
    return FrameBytes(frame.begin(), frame.begin() + kAddressLanHeader + kAddressCommandAt + 1);
}

void FpgaParamState::apply(std::span<const uint8_t> frame) {
    if (isParamBatchFrame(frame)) return;
    FrameBytes bytes(frame.begin(), frame.end());
    if (std::optional<FrameBytes> last = lastFrameKeyOf(frame)) m_settings[std::move(*last)] = bytes;
    std::optional<FrameBytes> address = paramAddressOf(frame);
    m_settings[address ? std::move(*address) : bytes] = std::move(bytes);
}

}  // namespace platform
