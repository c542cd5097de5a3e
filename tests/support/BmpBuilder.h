#pragma once
// BMP files for the logo tests, built byte by byte as the format stores
// them: a 14-byte file header, a 40-byte information header, the bit-field
// masks (compression 3) or the palette, then the rows as given.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ByteWriter.h"

namespace zelvotest {

struct BmpSpec {
    int32_t width = 1;
    int32_t height = 1;  // negative: rows stored top-down
    uint16_t bits = 24;
    uint32_t compression = 0;
    std::vector<uint32_t> palette;  // 0xRRGGBB
    std::vector<uint32_t> masks;    // red, green, blue, alpha (compression 3)
    std::vector<uint8_t> pixels;    // the stored rows, padding included
};

inline std::vector<uint8_t> bmpBytes(const BmpSpec& s) {
    const size_t extra = s.compression == 3 ? 16 : s.palette.size() * 4;
    const size_t offset = 14 + 40 + extra;
    std::vector<uint8_t> b(offset, 0);
    b[0] = 'B';
    b[1] = 'M';
    zelvo::putLe32(b, 2, static_cast<uint32_t>(offset + s.pixels.size()));
    zelvo::putLe32(b, 10, static_cast<uint32_t>(offset));
    zelvo::putLe32(b, 14, 40);
    zelvo::putLe32(b, 18, static_cast<uint32_t>(s.width));
    zelvo::putLe32(b, 22, static_cast<uint32_t>(s.height));
    zelvo::putLe16(b, 26, 1);
    zelvo::putLe16(b, 28, s.bits);
    zelvo::putLe32(b, 30, s.compression);
    zelvo::putLe32(b, 34, static_cast<uint32_t>(s.pixels.size()));
    if (s.compression == 3) {
        for (size_t i = 0; i < s.masks.size() && i < 4; ++i) zelvo::putLe32(b, 54 + 4 * i, s.masks[i]);
    } else {
        for (size_t i = 0; i < s.palette.size(); ++i) {
            const uint32_t c = s.palette[i];
            zelvo::putLe(b, 54 + 4 * i, c, 3);
        }
    }
    b.insert(b.end(), s.pixels.begin(), s.pixels.end());
    return b;
}

inline bool writeBmp(const std::string& path, const BmpSpec& s) {
    const auto bytes = bmpBytes(s);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A 24-bit picture, black but for the first pixels of its top row, which
// take `topRow` (0xRRGGBB) from the left; bottom-up, or top-down for a
// negative height.
inline BmpSpec topRowPicture(int32_t width, int32_t height, const std::vector<uint32_t>& topRow) {
    BmpSpec s;
    s.width = width;
    s.height = height;
    const size_t rows = static_cast<size_t>(height < 0 ? -int64_t{height} : height);
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    s.pixels.assign(stride * rows, 0);
    // Bottom-up files store the top row last.
    const size_t topAt = height < 0 ? 0 : rows - 1;
    for (size_t x = 0; x < topRow.size() && x < static_cast<size_t>(width); ++x) {
        uint8_t* p = &s.pixels[stride * topAt + 3 * x];
        p[0] = static_cast<uint8_t>(topRow[x]);
        p[1] = static_cast<uint8_t>(topRow[x] >> 8);
        p[2] = static_cast<uint8_t>(topRow[x] >> 16);
    }
    return s;
}

// The panel's two bytes of a colour 0xRRGGBB.
inline std::vector<uint8_t> rgb565(uint32_t c) {
    const uint8_t r = static_cast<uint8_t>(c >> 16), g = static_cast<uint8_t>(c >> 8), b = static_cast<uint8_t>(c);
    return {static_cast<uint8_t>((r & 0xF8) | (g >> 5)), static_cast<uint8_t>((((g >> 2) & 7) << 5) | (b >> 3))};
}

}  // namespace zelvotest
