#pragma once
// Writes ".fw" firmware packages as the device reads them: a 304-byte header
// (product mark at byte 21), introduce blocks (268-byte head, text length at
// byte 24, the text) and chip blocks (572-byte head with version, compatibility
// code, image type, ext, data length, board type and index, chip type code,
// chip index and svn; then the image), closed by the CRC-32 of every byte
// before it. Every field can be set, and the faults a package may carry
// (a wrong length, a flipped byte, a wrong CRC or product) can be written on
// purpose. Large images are written from a fixed pattern without being held
// in memory. The `fwpack` program offers the same on the command line.
// Not thread-safe; a builder is one caller's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvotest {

struct FwChipImage {
    uint8_t boardType = 0xF0;
    uint8_t boardIndex = 0;
    uint8_t chipTypeCode = 1;  // 0 -> class 2, 1 -> class 1, 2 -> class 3
    uint8_t chipIdx = 0;
    uint8_t compatibility = 1;
    uint8_t imageType = 0;
    uint16_t versionMajor = 1;
    uint16_t versionMinor = 0;
    uint16_t ext = 0;
    uint16_t svn = 0;
    uint8_t blockType = 1;  // anything but 2
    // The image: these bytes, or (when empty) patternSize bytes of patternByte().
    std::vector<uint8_t> data;
    uint64_t patternSize = 0;
    // Faults: head fields that disagree with what follows.
    std::optional<uint32_t> dataLengthField;
    std::optional<uint32_t> blockLengthField;

    uint64_t imageSize() const { return data.empty() ? patternSize : data.size(); }
};

struct FwIntroduce {
    std::string text;
    std::optional<uint32_t> textLengthField;
    std::optional<uint32_t> blockLengthField;
};

class FwPackageBuilder {
public:
    static constexpr size_t kHeaderSize = 304;
    static constexpr size_t kIntroduceHeadSize = 268;
    static constexpr size_t kChipHeadSize = 572;

    // Byte 21 ('*' for this device) and the text that follows it.
    FwPackageBuilder& product(const std::string& text);
    FwPackageBuilder& introduce(FwIntroduce block);
    FwPackageBuilder& introduce(const std::string& text) { return introduce(FwIntroduce{text, {}, {}}); }
    FwPackageBuilder& chip(FwChipImage block);
    // The byte at `offset` is inverted after the CRC was computed.
    FwPackageBuilder& flipByte(uint64_t offset);
    // Stores this value instead of the CRC.
    FwPackageBuilder& crc(uint32_t value);

    std::vector<uint8_t> build() const;
    // Streams the package to `path`; false when it cannot be written.
    bool writeTo(const std::string& path) const;
    uint64_t size() const;

    // File offset of block `index`'s head (blocks in the order added) and of
    // a chip block's first image byte.
    uint64_t blockOffset(size_t index) const;
    uint64_t imageOffset(size_t index) const { return blockOffset(index) + kChipHeadSize; }

    // Byte i of a pattern image.
    static uint8_t patternByte(uint64_t i);

private:
    struct SBlock {
        bool isChip = false;
        FwChipImage chip;
        FwIntroduce intro;
    };
    template <class Sink>
    void emit(Sink&& sink) const;
    uint64_t blockSize(const SBlock& block) const;

    std::string m_product = "*";
    std::vector<SBlock> m_blocks;
    std::vector<uint64_t> m_flips;
    std::optional<uint32_t> m_crc;
};

}  // namespace zelvotest
