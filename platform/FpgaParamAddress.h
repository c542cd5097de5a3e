#pragma once
// Where a parameter frame that the FPGA takes over raw Ethernet lands. The
// FPGA keeps one setting per address: a later frame to the same address
// replaces what an earlier one wrote there, whatever its values.
//
// A frame's address is the frame itself with its value bits cleared: the
// 32-byte Ethernet header, the 16-byte parameter header (slot, group, board
// type, chip, body length), the command byte and the body bytes that say
// where (a layer and its piece, a plane, a port, a freeze channel, a form).
// Where a command's length follows its values (a scaler filter table's piece
// is longer for more taps), the address ends where its values begin and
// holds no length.
// Only commands whose layout says all of where they write have an address
// here. Any other frame has none: it is its own place, and only the same
// bytes write it again. Among those are the frames that carry the main
// board's address for whichever board they are about (port areas, colour
// balance, video-port brightness), which the FPGA tells apart by more than
// their bytes.
//
// FpgaParamState is the FPGA's parameter memory as a run of frames leaves
// it; the batch frames (0x48, 0x49) only bracket settings and leave nothing.
// A frame without an address also leaves itself as the last one written
// under its headers and command (lastFrameKeyOf), so a setting changed back
// to a value it once had (a port enabled again) shows there: as its own
// place, the earlier frame still held the old bytes.
// Pure functions over spans; FpgaParamState belongs to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace platform {

using FrameBytes = std::vector<uint8_t>;

// The address of a raw Ethernet frame (header included), or none.
std::optional<FrameBytes> paramAddressOf(std::span<const uint8_t> frame);
// A hash of an address, for lookups.
uint64_t hashParamAddress(const FrameBytes& address);
struct FrameBytesHash {
    size_t operator()(const FrameBytes& bytes) const { return static_cast<size_t>(hashParamAddress(bytes)); }
};
// For a well-formed frame without an address: its 32-byte Ethernet header,
// its parameter header and its command, the place of the last such frame
// written (shorter than any frame, so it names no other place); else none.
std::optional<FrameBytes> lastFrameKeyOf(std::span<const uint8_t> frame);
// A batch start or end frame.
bool isParamBatchFrame(std::span<const uint8_t> frame);
// The command byte of a well-formed parameter frame, or none.
std::optional<uint8_t> paramCommandOf(std::span<const uint8_t> frame);

// The freeze channel an input port's freeze frame (0x26) names, 254 for none.
uint8_t inputFreezeChannel(uint8_t boardType, uint16_t fpgaSlot, uint8_t portType, uint8_t portIdx);
// The channel an input-video freeze frame writes, or none for any other frame.
std::optional<uint8_t> inputFreezeChannelOf(std::span<const uint8_t> frame);

class FpgaParamState {
public:
    // What a frame written to the FPGA leaves.
    void apply(std::span<const uint8_t> frame);
    // Place (an address, or a frame that has none) -> the last frame written there.
    using Settings = std::unordered_map<FrameBytes, FrameBytes, FrameBytesHash>;
    const Settings& settings() const { return m_settings; }
    bool operator==(const FpgaParamState& other) const { return m_settings == other.m_settings; }

private:
    Settings m_settings;
};

}  // namespace platform
