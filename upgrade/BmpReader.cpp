/*
 * Decodes a BMP into RGBA pixels and turns such a picture into the panel's RGB565 image.
 * readBmpFile loads the bytes and passes them to decodeBmp, which runs a BmpDecoder once over
 * them: headers and limits first, then the palette, then plain rows or run-length data. The
 * palette has to come before the pixels, because setIndexed looks colours up in it. Decoding keeps
 * the stored row order and records topDown; makeLogoImage uses that flag to put the top row first.
 */
#include "upgrade/BmpReader.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Put together byte by byte, low byte first, so it works at any alignment: 42 4D reads as 0x4D42.
uint16_t bmpU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t bmpU32(const uint8_t* p) {
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would not
    // fit after moving up 24 bits.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// One channel of a bit-field pixel, scaled to 8 bits.
uint8_t bmpFieldChannel(uint32_t value, uint32_t mask) {
    // Without this, countr_zero would give 32, and shifting a 32-bit value that far is undefined.
    // A channel with no mask therefore reads as 0.
    if (mask == 0) return 0;
    const int low = std::countr_zero(mask);
    const int width = std::popcount(mask);
    // Mask 0x07E0 has low 5 and width 6: the value 0xFFFF gives 0x3F, shifted up by 2 to 0xFC. A
    // full narrow channel thus ends a little below 255, and a channel wider than 8 bits loses its
    // lowest bits.
    uint32_t v = (value & mask) >> low;
    if (width < 8) v <<= (8 - width);
    if (width > 8) v >>= (width - 8);
    return static_cast<uint8_t>(v);
}

// Serves one run over bytes it only borrows. The image must start out cleared, since readPalette
// appends to its palette.
class BmpDecoder {
public:
    BmpDecoder(tagSBmpImage& image, const uint8_t* data, size_t size) : m_image(image), m_data(data), m_size(size) {}

    bool run() {
        // The 14-byte file header and 40-byte info header must be there in full, which covers the
        // fixed offsets read below. 0x4D42 is "BM".
        if (m_size < 14 + 40 || bmpU16(m_data) != 0x4D42) return false;
        std::memcpy(m_image.fileHeader, m_data, 14);
        // Longer info headers are copied up to 108 bytes; what a short file lacks stays 0.
        std::memcpy(m_image.infoHeader, m_data + 14, std::min<size_t>(108, m_size - 14));
        const uint8_t* info = m_image.infoHeader;
        const uint32_t infoSize = bmpU32(info);
        const int32_t width = static_cast<int32_t>(bmpU32(info + 4));
        const int32_t height = static_cast<int32_t>(bmpU32(info + 8));
        m_bits = bmpU16(info + 14);
        m_compression = bmpU32(info + 16);
        // Widened to 64 bits before the sign is turned, because the lowest 32-bit value has no
        // positive counterpart in 32 bits.
        const uint64_t w = width < 0 ? -int64_t{width} : width;
        const uint64_t h = height < 0 ? -int64_t{height} : height;
        // Tested before the pixels are allocated. Sides must fit the two bytes makeLogoImage gives
        // them, and the area may reach 1,440,000: 1200 by 1200 just passes.
        if (infoSize < 40 || w == 0 || h == 0 || w > 65535 || h > 65535 || w * h > kMaxLogoPixels) return false;
        m_image.width = static_cast<uint32_t>(w);
        m_image.height = static_cast<uint32_t>(h);
        m_image.topDown = height < 0;
        m_image.pixelCount = static_cast<size_t>(w * h);
        // Zero-filled because run-length data may skip pixels; those stay black with alpha 0.
        m_image.pixels.assign(m_image.pixelCount * 4, 0);
        // The palette follows the info header, at byte 54 when that header has 40 bytes. This call
        // also refuses unknown depths, so it is needed for pictures without a palette too.
        if (!readPalette(14 + uint64_t{infoSize})) return false;
        m_offset = bmpU32(m_data + 10);
        if (m_offset >= m_size) return false;
        switch (m_compression) {
            case 0:
                return readRows();
            case 1:
                return m_bits == 8 && readRle8();
            case 3:
                return (m_bits == 16 || m_bits == 32) && readRows();
            default:
                return false;
        }
    }

private:
    bool readPalette(uint64_t at) {
        size_t entries = 0;
        if (m_bits == 1) entries = 2;
        else if (m_bits == 4) entries = 16;
        else if (m_bits == 8) entries = 256;
        else if (m_bits != 16 && m_bits != 24 && m_bits != 32) return false;
        // A short palette keeps the entries the file holds; an index past
        // them refuses the file.
        for (size_t i = 0; i < entries && at + 4 * i + 4 <= m_size; ++i) {
            const uint8_t* e = m_data + at + 4 * i;
            // The file stores blue, green, red; the entry is turned to red, green, blue and its
            // fourth byte kept as alpha.
            m_image.palette.insert(m_image.palette.end(), {e[2], e[1], e[0], e[3]});
        }
        return true;
    }

    bool setIndexed(size_t pixel, uint32_t index) {
        // Ten entries take 40 bytes: index 9 needs exactly 40 and passes, index 10 needs 44 and is
        // refused.
        if (uint64_t{index} * 4 + 4 > m_image.palette.size()) return false;
        std::memcpy(&m_image.pixels[pixel * 4], &m_image.palette[index * 4], 4);
        return true;
    }
    void setRgba(size_t pixel, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        uint8_t* p = &m_image.pixels[pixel * 4];
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    }

    bool readRows() {
        const uint64_t w = m_image.width;
        // Rows are padded to whole groups of 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) /
        // 32 is 3, so the stride is 12 bytes for 9 bytes of colour.
        const uint64_t stride = (w * m_bits + 31) / 32 * 4;
        // Covers every row at once, so the pixel reads below need no bounds test of their own.
        if (m_offset + stride * m_image.height > m_size) return false;
        uint32_t masks[4] = {};
        if (m_compression == 3) {
            if (66 + 4 > m_size) return false;
            // The masks are read from bytes 54, 58, 62 and 66, in the order red, green, blue,
            // alpha.
            for (int i = 0; i < 4; ++i) masks[i] = bmpU32(m_data + 54 + 4 * i);
        }
        for (uint32_t y = 0; y < m_image.height; ++y) {
            const uint8_t* row = m_data + m_offset + stride * y;
            for (uint32_t x = 0; x < w; ++x) {
                const size_t pixel = size_t{y} * w + x;
                switch (m_bits) {
                    case 1:
                    case 4:
                    case 8: {
                        const uint64_t bit = uint64_t{x} * m_bits;
                        const uint8_t byte = row[bit / 8];
                        // The leftmost pixel sits in the highest bits. At 4 bits, pixel 0 gets
                        // shift 4 and pixel 1 shift 0, so both come from byte 0.
                        const unsigned shift = 8 - m_bits - bit % 8;
                        if (!setIndexed(pixel, (byte >> shift) & ((1u << m_bits) - 1))) return false;
                        break;
                    }
                    case 16: {
                        // Without masks the layout is 5-5-5: 0x7FFF gives 248 in each colour. The
                        // top bit is ignored and alpha set to 255.
                        const uint16_t v = bmpU16(row + 2 * x);
                        if (m_compression == 3)
                            setRgba(pixel, bmpFieldChannel(v, masks[0]), bmpFieldChannel(v, masks[1]),
                                    bmpFieldChannel(v, masks[2]), bmpFieldChannel(v, masks[3]));
                        else
                            setRgba(pixel, static_cast<uint8_t>(((v >> 10) & 0x1F) << 3),
                                    static_cast<uint8_t>(((v >> 5) & 0x1F) << 3), static_cast<uint8_t>((v & 0x1F) << 3),
                                    255);
                        break;
                    }
                    case 24: {
                        const uint8_t* p = row + 3 * x;
                        setRgba(pixel, p[2], p[1], p[0], 255);
                        break;
                    }
                    case 32: {
                        const uint8_t* p = row + 4 * x;
                        if (m_compression == 3) {
                            const uint32_t v = bmpU32(p);
                            setRgba(pixel, bmpFieldChannel(v, masks[0]), bmpFieldChannel(v, masks[1]),
                                    bmpFieldChannel(v, masks[2]), bmpFieldChannel(v, masks[3]));
                        } else {
                            setRgba(pixel, p[2], p[1], p[0], p[3]);
                        }
                        break;
                    }
                    default:
                        return false;
                }
            }
        }
        return true;
    }

    // Run-length 8 bits; rows in file order. Data that would place a pixel
    // outside the picture refuses the file.
    bool readRle8() {
        const uint64_t w = m_image.width;
        const uint64_t h = m_image.height;
        uint64_t x = 0;
        uint64_t y = 0;
        size_t at = m_offset;
        while (at + 2 <= m_size) {
            const uint8_t count = m_data[at];
            const uint8_t value = m_data[at + 1];
            at += 2;
            if (count > 0) {
                // A run must fit in the rest of its row; it never wraps into the next one.
                if (y >= h || x + count > w) return false;
                for (int i = 0; i < count; ++i)
                    if (!setIndexed(static_cast<size_t>(y * w + x++), value)) return false;
                continue;
            }
            // A count of 0 makes the second byte a command: 0 ends the row, 1 ends the picture, 2
            // moves the position, and 3 or more announces that many literal indexes.
            if (value == 0) {
                x = 0;
                ++y;
            } else if (value == 1) {
                return true;
            } else if (value == 2) {
                if (at + 2 > m_size) return false;
                x += m_data[at];
                y += m_data[at + 1];
                at += 2;
                // The position may stand just past the last column or row, since an end mark can
                // still follow; placing a pixel there is refused by the run checks.
                if (x > w || y > h) return false;
            } else {
                if (at + value > m_size || y >= h || x + value > w) return false;
                for (int i = 0; i < value; ++i)
                    if (!setIndexed(static_cast<size_t>(y * w + x++), m_data[at + i])) return false;
                at += value;
                // Literal runs are padded to an even offset: three bytes from 100 end at 103, and
                // the next pair starts at 104.
                if (at % 2) ++at;
            }
        }
        return false;  // no end-of-picture mark
    }

    tagSBmpImage& m_image;
    const uint8_t* m_data;
    size_t m_size;
    uint16_t m_bits = 0;
    uint32_t m_compression = 0;
    uint64_t m_offset = 0;
};

}  // namespace

bool decodeBmp(tagSBmpImage& image, const uint8_t* data, size_t size) {
    image = tagSBmpImage{};
    if (!data || size > kMaxLogoFileBytes) return false;
    if (BmpDecoder(image, data, size).run()) return true;
    // The decoder may have filled part of the image before it failed, so it is cleared again.
    image = tagSBmpImage{};
    return false;
}

bool readBmpFile(tagSBmpImage& image, const std::string& path) {
    image = tagSBmpImage{};
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return false;
    // The file was opened at its end, so the position is its size. The limit is applied before
    // memory is taken for the content.
    const std::streamoff size = file.tellg();
    if (size < 0 || static_cast<uint64_t>(size) > kMaxLogoFileBytes) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) return false;
    return decodeBmp(image, bytes.data(), bytes.size());
}

std::vector<uint8_t> makeLogoImage(const tagSBmpImage& image) {
    const size_t w = image.width;
    const size_t h = image.height;
    // Guards the reads below when the sizes and the pixel buffer disagree. A cleared image, 0 by
    // 0, passes and gives just the head.
    if (image.pixels.size() < w * h * 4) return {};
    std::vector<uint8_t> out(kLogoImageHead + w * h * 2, 0);
    // Width and height go in low byte first, unlike the pixels: 320 is stored as 40 01.
    out[4] = static_cast<uint8_t>(w);
    out[5] = static_cast<uint8_t>(w >> 8);
    out[6] = static_cast<uint8_t>(h);
    out[7] = static_cast<uint8_t>(h >> 8);
    uint8_t* dst = out.data() + kLogoImageHead;
    for (size_t row = 0; row < h; ++row) {
        // A bottom-up file (positive height) stores the picture's top row last.
        const size_t stored = image.topDown ? row : h - 1 - row;
        const uint8_t* src = image.pixels.data() + stored * w * 4;
        for (size_t x = 0; x < w; ++x, src += 4) {
            // Red FF, green 9C, blue 10 become FC E2: five bits of red, six of green split across
            // both bytes, five of blue. Alpha is dropped.
            const uint8_t r = src[0], g = src[1], b = src[2];
            *dst++ = static_cast<uint8_t>((r & 0xF8) | (g >> 5));
            *dst++ = static_cast<uint8_t>((((g >> 2) & 0x07) << 5) | (b >> 3));
        }
    }
    return out;
}
