/*
 * Holds one decoded picture as premultiplied RGBA bytes, rows packed, and scales it, saves it as
 * JPEG or reads its pixels. Both loaders pass through takeDecoded, which brings the colours into
 * that form and replaces the held picture. Scaling works on the held bytes and gives its result as
 * another processor, so calls can be chained. The readers differ: getPicPixel undoes the
 * premultiplication, while the row readers hand out the stored colours.
 */
#include "platform/CSkiaImageProcessor.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

namespace {

using picturefiles::premultiply;
using picturefiles::unpremultiply;

// Copies the picture unscaled at (x, y) of the target, cut at its edges.
void copyTile(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dst, uint32_t dstWidth,
              uint32_t dstHeight, uint32_t x, uint32_t y) {
    // x and y must lie inside the target, as the Tile loops ensure: the subtraction is unsigned
    // and would wrap.
    const uint32_t columns = std::min(srcWidth, dstWidth - x);
    const uint32_t rows = std::min(srcHeight, dstHeight - y);
    for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(dst + (size_t(y + r) * dstWidth + x) * 4, src + size_t(r) * srcWidth * 4, size_t(columns) * 4);
}

}  // namespace

// The picture is passed by reference, so takeDecoded sees what the decoding in its first argument
// wrote.
bool CSkiaImageProcessor::loadImage(const std::string& path) {
    picturefiles::SDecodedPicture decoded;
    return takeDecoded(picturefiles::decodePictureFile(path, decoded), decoded);
}

// The size kept afterwards is the one the decoder reports, not the one asked for here.
bool CSkiaImageProcessor::loadImageFor(const std::string& path, uint32_t width, uint32_t height) {
    picturefiles::SDecodedPicture decoded;
    return takeDecoded(picturefiles::decodePictureFileFor(path, width, height, decoded), decoded);
}

bool CSkiaImageProcessor::takeDecoded(bool decoded, picturefiles::SDecodedPicture& picture) {
    // Returning before any member is touched keeps the previously loaded picture after a failure.
    if (!decoded) {
        spdlog::error("Failed to decode image {}:{}", "loadImage", __LINE__);
        return false;
    }
    if (!picture.opaque) {
        for (size_t i = 0; i < picture.rgba.size(); i += 4) {
            const uint8_t a = picture.rgba[i + 3];
            for (size_t c = 0; c < 3; ++c) picture.rgba[i + c] = premultiply(picture.rgba[i + c], a);
        }
    }
    m_width = picture.width;
    m_height = picture.height;
    m_opaque = picture.opaque;
    m_rgba = std::move(picture.rgba);
    return true;
}

bool CSkiaImageProcessor::saveToJpegFile(const std::string& path) {
    if (m_rgba.empty()) {
        spdlog::error("peekPixels failed, {}:{}", "saveToJpegFile", __LINE__);
        return false;
    }
    if (!picturefiles::encodeJpegFile(path, m_rgba.data(), m_width, m_height, picturefiles::EPixelOrder::RGBA)) {
        spdlog::error("save to file failed, {}:{}", "saveToJpegFile", __LINE__);
        return false;
    }
    return true;
}

// An unchanged size returns this very object, not a copy, so it must already be owned by a
// shared_ptr.
std::shared_ptr<CImageProcessorBase> CSkiaImageProcessor::scaleImage(uint32_t width, uint32_t height, uint8_t mode) {
    if (width == m_width && height == m_height) return shared_from_this();
    // Multiplied in 64 bits: 65536 x 65536 would be 0 in 32.
    const uint64_t pixels = uint64_t(width) * height;
    if (pixels == 0 || pixels > kMaxPixels) {
        spdlog::error("{}: cannot scale {}x{} to {}x{}", "scaleImage", m_width, m_height, width, height);
        return nullptr;
    }
    auto scaled = std::make_shared<CSkiaImageProcessor>();
    scaled->m_width = width;
    scaled->m_height = height;
    scaled->m_rgba.assign(pixels * 4, 0);
    // The result is then fully transparent. Leaving here also keeps a zero m_width from stalling
    // the Tile loops.
    if (m_rgba.empty()) return scaled;  // nothing to draw
    const uint8_t* src = m_rgba.data();
    uint8_t* dst = scaled->m_rgba.data();
    if (mode == Tile) {
        for (uint64_t x = 0; x < width; x += m_width)
            for (uint64_t y = 0; y < height; y += m_height)
                copyTile(src, m_width, m_height, dst, width, height, uint32_t(x), uint32_t(y));
    } else if (mode == Fit) {
        // The smaller ratio makes both sides fit: 400x200 into 100x100 gives s = 0.25, drawn as
        // 100x50 with top = 25. The margins keep the zero fill.
        const double s = std::min(double(width) / m_width, double(height) / m_height);
        const auto drawWidth = static_cast<uint32_t>(m_width * s);
        const auto drawHeight = static_cast<uint32_t>(m_height * s);
        // Centred; a half-pixel offset is kept, as the drawing library would.
        const float left = float(width - drawWidth) / 2.0f, top = float(height - drawHeight) / 2.0f;
        picturefiles::stretchNearest(src, m_width, m_height, dst, width, height, left, top, drawWidth, drawHeight);
    } else {
        picturefiles::stretchNearest(src, m_width, m_height, dst, width, height, 0, 0, width, height);
    }
    return scaled;
}

bool CSkiaImageProcessor::getImageSize(int32_t& width, int32_t& height) const {
    if (m_width == 0 || m_height == 0) return false;
    width = static_cast<int32_t>(m_width);
    height = static_cast<int32_t>(m_height);
    return true;
}

// Red is in the low byte: opaque red gives 0x0000FF. Out of bounds gives 0, the same as black.
uint32_t CSkiaImageProcessor::getPicPixel(uint32_t x, uint32_t y) const {
    if (x >= m_width || y >= m_height) {
        spdlog::error("{}:{} Pixel coordinates are out of bounds.", "getPicPixel", __LINE__);
        return 0;
    }
    const uint8_t* p = m_rgba.data() + (size_t(y) * m_width + x) * 4;
    return uint32_t(unpremultiply(p[0], p[3])) | uint32_t(unpremultiply(p[1], p[3])) << 8 |
           uint32_t(unpremultiply(p[2], p[3])) << 16;
}

bool CSkiaImageProcessor::getPicPixels(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const {
    return readPixels("getPicPixels", x, y, count, out, false);
}

bool CSkiaImageProcessor::getPicPixelsWithAlpha(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const {
    return readPixels("getPicPixelsWithAlpha", x, y, count, out, true);
}

bool CSkiaImageProcessor::readPixels(const char* caller, uint32_t x, uint32_t y, uint32_t count, uint8_t* out,
                                     bool alphaBit) const {
    // The sum is 64-bit so that a large count cannot wrap past the check. A run must stay within
    // one row.
    if (!out || uint64_t(x) + count > m_width || y >= m_height) {
        spdlog::error("{}: Pixel coordinates are out of bounds. x{} y{} w{} h{}", caller, x, y, m_width, m_height);
        return false;
    }
    const uint8_t* src = m_rgba.data() + (size_t(y) * m_width + x) * 4;
    for (uint32_t i = 0; i < count; ++i, src += 4, out += 3) {
        out[0] = src[0];
        // The lowest green bit carries the alpha, set for any non-zero value: green 0x81 becomes
        // 0x80 where alpha is 0, and 0x80 becomes 0x81 where it is not. Three bytes a pixel are
        // written, so out needs count * 3.
        out[1] = alphaBit ? static_cast<uint8_t>((src[1] & 0xFE) | (src[3] ? 1 : 0)) : src[1];
        out[2] = src[2];
    }
    return true;
}

// Creating it in a shared_ptr meets what shared_from_this in scaleImage needs.
std::shared_ptr<CImageProcessorBase> makeSkiaImageProcessor() { return std::make_shared<CSkiaImageProcessor>(); }
