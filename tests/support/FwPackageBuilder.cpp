/*
 * Builds firmware packages from blocks queued by chained calls. Nothing is laid out until build()
 * or writeTo(), which both run the same emit() and differ only in where its pieces go, so memory
 * and file get the same bytes. emit() sends header, blocks and trailer in order, keeping a running
 * CRC and file position. Setters may therefore come in any order, but blocks are written in the
 * order added.
 */
#include "tests/support/FwPackageBuilder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/ByteWriter.h"

namespace zelvotest {

namespace {

constexpr size_t kProductOffset = 21;
constexpr uint8_t kIntroduceType = 2;
// Pattern images are made in pieces of 1 MiB, which bounds the memory one takes when streamed to a
// file.
constexpr size_t kPatternChunk = 1 << 20;

}  // namespace

FwPackageBuilder& FwPackageBuilder::product(const std::string& text) {
    m_product = text;
    return *this;
}

FwPackageBuilder& FwPackageBuilder::introduce(FwIntroduce block) {
    SBlock b;
    b.intro = std::move(block);
    m_blocks.push_back(std::move(b));
    return *this;
}

FwPackageBuilder& FwPackageBuilder::chip(FwChipImage block) {
    SBlock b;
    b.isChip = true;
    b.chip = std::move(block);
    m_blocks.push_back(std::move(b));
    return *this;
}

FwPackageBuilder& FwPackageBuilder::flipByte(uint64_t offset) {
    m_flips.push_back(offset);
    return *this;
}

FwPackageBuilder& FwPackageBuilder::crc(uint32_t value) {
    m_crc = value;
    return *this;
}

// The first term alone would repeat every 256 bytes; the second shifts it by 7 every 512, so byte
// 0 is 17 and byte 512 is 24. Misplaced blocks of data thus show up.
uint8_t FwPackageBuilder::patternByte(uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 9) * 7 + 17); }

// Measured from the real content, not from the overriding length fields, so offsets stay right in
// a package with false lengths.
uint64_t FwPackageBuilder::blockSize(const SBlock& block) const {
    return block.isChip ? kChipHeadSize + block.chip.imageSize() : kIntroduceHeadSize + block.intro.text.size();
}

// An index past the end counts all blocks, which size() relies on. With one introduce block of 10
// text bytes, index 1 gives 304 + 268 + 10 = 582, and size() gives 586.
uint64_t FwPackageBuilder::blockOffset(size_t index) const {
    uint64_t offset = kHeaderSize;
    for (size_t i = 0; i < index && i < m_blocks.size(); ++i) offset += blockSize(m_blocks[i]);
    return offset;
}

uint64_t FwPackageBuilder::size() const { return blockOffset(m_blocks.size()) + 4; }

template <class Sink>
void FwPackageBuilder::emit(Sink&& sink) const {
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t position = 0;
    // The CRC covers the bytes as built; flips are applied on the way out.
    auto out = [&](std::vector<uint8_t> bytes, bool counted) {
        if (counted) crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
        // Flip offsets count from the start of the file: 310 falls in the piece starting at 304
        // and inverts its byte 6. An offset given twice cancels itself, one in the last four bytes
        // alters the stored CRC, and one past the end does nothing.
        for (uint64_t flip : m_flips)
            if (flip >= position && flip < position + bytes.size()) bytes[flip - position] ^= 0xFF;
        sink(bytes.data(), bytes.size());
        position += bytes.size();
    };

    std::vector<uint8_t> header(kHeaderSize, 0);
    // Text beyond the header's remaining 283 bytes is cut off.
    std::memcpy(header.data() + kProductOffset, m_product.data(),
                std::min(m_product.size(), kHeaderSize - kProductOffset));
    out(std::move(header), true);

    for (const SBlock& block : m_blocks) {
        if (!block.isChip) {
            const FwIntroduce& intro = block.intro;
            std::vector<uint8_t> head(kIntroduceHeadSize, 0);
            // An override changes just this field; the bytes that follow keep their true length.
            zelvo::putLe32(head, 0, intro.blockLengthField.value_or(static_cast<uint32_t>(blockSize(block))));
            head[5] = kIntroduceType;
            zelvo::putLe32(head, 24, intro.textLengthField.value_or(static_cast<uint32_t>(intro.text.size())));
            head.insert(head.end(), intro.text.begin(), intro.text.end());
            out(std::move(head), true);
            continue;
        }
        const FwChipImage& c = block.chip;
        std::vector<uint8_t> head(kChipHeadSize, 0);
        zelvo::putLe32(head, 0, c.blockLengthField.value_or(static_cast<uint32_t>(blockSize(block))));
        head[5] = c.blockType;
        zelvo::putLe16(head, 8, c.versionMajor);
        zelvo::putLe16(head, 10, c.versionMinor);
        head[12] = c.compatibility;
        head[13] = c.imageType;
        zelvo::putLe16(head, 154, c.ext);
        zelvo::putLe32(head, 156, c.dataLengthField.value_or(static_cast<uint32_t>(c.imageSize())));
        head[552] = c.boardType;
        head[553] = c.boardIndex;
        head[554] = c.chipTypeCode;
        head[555] = c.chipIdx;
        zelvo::putLe16(head, 556, c.svn);
        out(std::move(head), true);
        // Given data wins over patternSize, as in imageSize().
        if (!c.data.empty()) {
            out(c.data, true);
            continue;
        }
        for (uint64_t done = 0; done < c.patternSize;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kPatternChunk, c.patternSize - done));
            std::vector<uint8_t> chunk(n);
            // Indexed from the image's start, not the chunk's, so the pattern runs on across chunk
            // borders.
            for (size_t i = 0; i < n; ++i) chunk[i] = patternByte(done + i);
            out(std::move(chunk), true);
            done += n;
        }
    }
    const uint32_t stored = m_crc.value_or(static_cast<uint32_t>(crc));
    std::vector<uint8_t> trailer(4, 0);
    zelvo::putLe32(trailer, 0, stored);
    // Not counted, since the CRC covers only what comes before it.
    out(std::move(trailer), false);
}

std::vector<uint8_t> FwPackageBuilder::build() const {
    std::vector<uint8_t> bytes;
    emit([&bytes](const uint8_t* data, size_t n) { bytes.insert(bytes.end(), data, data + n); });
    return bytes;
}

bool FwPackageBuilder::writeTo(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    emit([&file](const uint8_t* data, size_t n) {
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    });
    // Closing flushes the buffered bytes first, so a failure to write the last of them still shows
    // in the result.
    file.close();
    return static_cast<bool>(file);
}

}  // namespace zelvotest
