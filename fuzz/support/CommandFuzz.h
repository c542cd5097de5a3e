#pragma once
// What the command fuzz targets share: the host frame a target builds from
// its input and hands to the host parser as a TCP host would send it, a
// block writer over the target's boards with a small buffer (so records run
// into its end), and a private data root for what commands write.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "datablocks/CActiveUploadData.h"

namespace fuzzsupport {

// Turns logging off and points the data root at a fresh temporary folder
// (clocks and shell lines are only recorded under a data root).
void quietOnPrivateRoot();

// A host command frame: main type and sub-command of `code` (0xMMMMSS), the
// header flags byte (bit 0 the 48-byte header), the address byte 12, then
// `payload` cut to what a frame can hold, with its checksum.
std::vector<uint8_t> hostCommandFrame(uint32_t code, uint8_t flags, uint8_t addressByte,
                                      std::span<const uint8_t> payload);

// Hands a frame to the host parser as received on a TCP host connection.
void parseHostFrame(const std::vector<uint8_t>& frame);

// Sends a fuzz input as one command of `codes`: byte 0 picks the command,
// byte 1 (masked by `flagMask`) gives the header flags, the rest is the
// payload. Returns byte 1, which targets also use to size their block
// buffer; nothing when the input is too short to pick a command.
std::optional<uint8_t> sendCommandCase(std::span<const uint8_t> input, std::span<const uint32_t> codes,
                                       uint8_t flagMask, uint8_t addressByte);

// A block answer over `resolved` into a zeroed buffer of `size` bytes.
class FuzzAnswer : public CActiveUploadData {
public:
    FuzzAnswer(size_t size, const tagSResolvedUploadBlock& resolved);

private:
    std::vector<uint8_t> m_bytes;
};

// Writes each block of `codes` over `resolved` into a buffer of `size` bytes
// (takes the model lock).
void writeBlocks(std::span<const uint16_t> codes, const tagSResolvedUploadBlock& resolved, size_t size);

// A command target: the codes it sends, the header flag bits its input may
// set, the address byte, and the blocks written afterwards into a buffer of
// `bufferBase` bytes plus the flags byte shifted left by `bufferShift`.
struct SCommandTarget {
    std::span<const uint32_t> codes;
    uint8_t flagMask = 0;
    uint8_t addressByte = 0;
    std::span<const uint16_t> blocks;
    size_t bufferBase = 0;
    unsigned bufferShift = 0;
};

// One case of a command target: the command (sendCommandCase), then its
// blocks over what `boards` resolves for the input (writeBlocks).
void runCommandCase(std::span<const uint8_t> input, const SCommandTarget& target,
                    const std::function<tagSResolvedUploadBlock(std::span<const uint8_t>)>& boards);

}  // namespace fuzzsupport
