#pragma once
// Picture files for the drawing engine and the picture processor: JPEG and
// PNG decoded into straight-alpha RGBA, 32-bit pixel rows (premultiplied)
// encoded as JPEG at quality 100 or as PNG, and the nearest-pixel stretch
// both use. Pictures above kMaxDecodedPixels are refused on their header,
// before any pixel buffer, and a decoder's working memory is bounded, so a
// file costs bounded memory. Plain functions, safe on any
// thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace picturefiles {

// Pixels of the largest picture decoded (a little over 8K UHD).
constexpr uint64_t kMaxDecodedPixels = 40000000;
// Working memory a decoder may take beside the decoded pixels: the
// coefficients of a progressive JPEG, the rows of an interlaced PNG that is
// reduced. A file that needs more is refused.
constexpr size_t kMaxDecoderMemory = 32u << 20;

struct SDecodedPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    bool opaque = false;        // no alpha channel in the file
    std::vector<uint8_t> rgba;  // straight (not premultiplied) alpha, rows packed
};

// False when the file is missing, not a JPEG or PNG, broken or too large.
// A CMYK JPEG comes out as RGB.
bool decodePictureFile(const std::string& path, SDecodedPicture& out);
// The same at a reduced scale where the picture is larger than needed: the
// smallest reduction that still covers minWidth x minHeight (JPEG in eighths,
// PNG by whole factors, taking the middle pixel), the full size otherwise.
bool decodePictureFileFor(const std::string& path, uint32_t minWidth, uint32_t minHeight, SDecodedPicture& out);
// The size from the file's header alone (no pixel is decoded).
bool readPictureFileSize(const std::string& path, uint32_t& width, uint32_t& height);

inline uint8_t premultiply(uint8_t c, uint8_t a) { return static_cast<uint8_t>((c * a + 127) / 255); }
inline uint8_t unpremultiply(uint8_t c, uint8_t a) {
    if (a == 0) return 0;
    const unsigned v = (unsigned(c) * 255 + a / 2) / a;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// Byte order of a 32-bit pixel in memory; the colour bytes are premultiplied.
enum class EPixelOrder { RGBA, BGRA };

// Rows packed (4 x width bytes a row). JPEG: quality 100, 4:2:0, alpha
// ignored (the premultiplied colour is written). PNG: unpremultiplied RGBA,
// default filters and compression. The file is created or truncated first.
bool encodeJpegFile(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
                    EPixelOrder order);
bool encodePngFile(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
                   EPixelOrder order);
// The same with the rows asked for one at a time, top down: the pointer a
// call gives stays valid until the next call. A picture drawn in bands is so
// written without the whole of it in memory.
using RowSource = std::function<const uint8_t*(uint32_t y)>;
bool encodeJpegRows(const std::string& path, uint32_t width, uint32_t height, EPixelOrder order,
                    const RowSource& rowAt);
bool encodePngRows(const std::string& path, uint32_t width, uint32_t height, EPixelOrder order,
                   const RowSource& rowAt);

// Draws the whole `src` (4 bytes a pixel, rows packed) stretched into the rectangle
// (left, top, drawWidth, drawHeight) of `dst`, taking for each target pixel
// the source pixel under its centre; only target pixels whose centre lies in
// the rectangle and inside `dst` are written.
void stretchNearest(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dst, uint32_t dstWidth,
                    uint32_t dstHeight, double left, double top, double drawWidth, double drawHeight);

}  // namespace picturefiles
