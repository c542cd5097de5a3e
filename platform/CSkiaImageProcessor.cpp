#include "platform/CSkiaImageProcessor.h"

#include <spdlog/spdlog.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace {

struct SDecoded {
    uint32_t width = 0;
    uint32_t height = 0;
    bool opaque = false;
    std::vector<uint8_t> rgba;  // straight (not premultiplied) alpha
};

struct SJpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<SJpegError*>(info->err)->jump, 1); }
void jpegSilent(j_common_ptr, int) {}

// No object with a destructor lives in this frame: a decoder error jumps back
// into it. `out` and `row` belong to the caller.
bool decodeJpegFile(std::FILE* file, SDecoded& out, std::vector<uint8_t>& row) {
    jpeg_decompress_struct info;
    SJpegError error;
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpegErrorExit;
    error.mgr.emit_message = jpegSilent;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const uint64_t pixels = uint64_t(info.output_width) * info.output_height;
    if (info.output_components != 3 || pixels == 0 || pixels > CSkiaImageProcessor::kMaxPixels) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    out.width = info.output_width;
    out.height = info.output_height;
    out.opaque = true;
    out.rgba.assign(pixels * 4, 0xFF);
    row.resize(size_t(out.width) * 3);
    while (info.output_scanline < info.output_height) {
        const uint32_t y = info.output_scanline;
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        uint8_t* dst = out.rgba.data() + size_t(y) * out.width * 4;
        for (uint32_t x = 0; x < out.width; ++x) std::memcpy(dst + 4 * x, row.data() + 3 * x, 3);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

bool decodePng(const std::string& path, SDecoded& out) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    const uint64_t pixels = uint64_t(image.width) * image.height;
    if (pixels == 0 || pixels > CSkiaImageProcessor::kMaxPixels) {
        png_image_free(&image);
        return false;
    }
    out.opaque = (image.format & PNG_FORMAT_FLAG_ALPHA) == 0;
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.rgba.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

bool decodeFile(const std::string& path, SDecoded& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    uint8_t magic[8] = {};
    const size_t n = std::fread(magic, 1, sizeof magic, file);
    static constexpr uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    bool ok = false;
    if (n == sizeof magic && std::memcmp(magic, kPngMagic, sizeof magic) == 0) {
        std::fclose(file);
        return decodePng(path, out);
    }
    if (n >= 2 && magic[0] == 0xFF && magic[1] == 0xD8) {
        std::rewind(file);
        std::vector<uint8_t> row;
        ok = decodeJpegFile(file, out, row);
    }
    std::fclose(file);
    return ok;
}

uint8_t premultiply(uint8_t c, uint8_t a) { return static_cast<uint8_t>((c * a + 127) / 255); }

}  // namespace

bool CSkiaImageProcessor::loadImage(const std::string& path) {
    SDecoded decoded;
    if (!decodeFile(path, decoded)) {
        spdlog::error("Failed to decode image {}:{}", "loadImage", __LINE__);
        return false;
    }
    if (!decoded.opaque) {
        for (size_t i = 0; i < decoded.rgba.size(); i += 4) {
            const uint8_t a = decoded.rgba[i + 3];
            for (size_t c = 0; c < 3; ++c) decoded.rgba[i + c] = premultiply(decoded.rgba[i + c], a);
        }
    }
    m_width = decoded.width;
    m_height = decoded.height;
    m_opaque = decoded.opaque;
    m_rgba = std::move(decoded.rgba);
    return true;
}

std::shared_ptr<CImageProcessorBase> CSkiaImageProcessor::scaleImage(uint32_t width, uint32_t height, uint8_t) {
    if (width == m_width && height == m_height) return shared_from_this();
    const uint64_t pixels = uint64_t(width) * height;
    if (pixels == 0 || pixels > kMaxPixels || m_rgba.empty()) {
        spdlog::error("{}: cannot stretch {}x{} to {}x{}", "scaleImage", m_width, m_height, width, height);
        return nullptr;
    }
    auto scaled = std::make_shared<CSkiaImageProcessor>();
    scaled->m_width = width;
    scaled->m_height = height;
    scaled->m_rgba.resize(pixels * 4);
    // Nearest pixel: the source pixel under the centre of each target pixel.
    std::vector<uint32_t> columns(width);
    for (uint32_t x = 0; x < width; ++x)
        columns[x] = static_cast<uint32_t>((uint64_t(2 * x + 1) * m_width) / (uint64_t(2) * width));
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t sy = static_cast<uint32_t>((uint64_t(2 * y + 1) * m_height) / (uint64_t(2) * height));
        const uint8_t* src = m_rgba.data() + size_t(sy) * m_width * 4;
        uint8_t* dst = scaled->m_rgba.data() + size_t(y) * width * 4;
        for (uint32_t x = 0; x < width; ++x) std::memcpy(dst + 4 * x, src + 4 * size_t(columns[x]), 4);
    }
    return scaled;
}

bool CSkiaImageProcessor::getImageSize(int32_t& width, int32_t& height) const {
    if (m_width == 0 || m_height == 0) return false;
    width = static_cast<int32_t>(m_width);
    height = static_cast<int32_t>(m_height);
    return true;
}

bool CSkiaImageProcessor::getPicPixels(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const {
    return readPixels("getPicPixels", x, y, count, out, false);
}

bool CSkiaImageProcessor::getPicPixelsWithAlpha(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const {
    return readPixels("getPicPixelsWithAlpha", x, y, count, out, true);
}

bool CSkiaImageProcessor::readPixels(const char* caller, uint32_t x, uint32_t y, uint32_t count, uint8_t* out,
                                     bool alphaBit) const {
    if (!out || uint64_t(x) + count > m_width || y >= m_height) {
        spdlog::error("{}: Pixel coordinates are out of bounds. x{} y{} w{} h{}", caller, x, y, m_width, m_height);
        return false;
    }
    const uint8_t* src = m_rgba.data() + (size_t(y) * m_width + x) * 4;
    for (uint32_t i = 0; i < count; ++i, src += 4, out += 3) {
        out[0] = src[0];
        out[1] = alphaBit ? static_cast<uint8_t>((src[1] & 0xFE) | (src[3] ? 1 : 0)) : src[1];
        out[2] = src[2];
    }
    return true;
}

std::shared_ptr<CImageProcessorBase> makeSkiaImageProcessor() { return std::make_shared<CSkiaImageProcessor>(); }
