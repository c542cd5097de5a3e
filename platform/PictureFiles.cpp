#include "platform/PictureFiles.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace picturefiles {

namespace {

struct SJpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<SJpegError*>(info->err)->jump, 1); }
void jpegSilent(j_common_ptr, int) {}

// No object with a destructor lives in this frame: a decoder error jumps back
// into it. `out` and `row` belong to the caller. With `headerOnly` only the
// size is read.
bool decodeJpegFile(std::FILE* file, SDecodedPicture& out, std::vector<uint8_t>& row, bool headerOnly) {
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
    if (headerOnly) {
        out.width = info.image_width;
        out.height = info.image_height;
        jpeg_destroy_decompress(&info);
        return out.width > 0 && out.height > 0;
    }
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const uint64_t pixels = uint64_t(info.output_width) * info.output_height;
    if (info.output_components != 3 || pixels == 0 || pixels > kMaxDecodedPixels) {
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

bool decodePng(const std::string& path, SDecodedPicture& out, bool headerOnly) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    const uint64_t pixels = uint64_t(image.width) * image.height;
    if (headerOnly || pixels == 0 || pixels > kMaxDecodedPixels) {
        out.width = image.width;
        out.height = image.height;
        png_image_free(&image);
        return headerOnly && pixels > 0;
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

bool decode(const std::string& path, SDecodedPicture& out, bool headerOnly) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    uint8_t magic[8] = {};
    const size_t n = std::fread(magic, 1, sizeof magic, file);
    static constexpr uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    bool ok = false;
    if (n == sizeof magic && std::memcmp(magic, kPngMagic, sizeof magic) == 0) {
        std::fclose(file);
        return decodePng(path, out, headerOnly);
    }
    if (n >= 2 && magic[0] == 0xFF && magic[1] == 0xD8) {
        std::rewind(file);
        std::vector<uint8_t> row;
        ok = decodeJpegFile(file, out, row, headerOnly);
    }
    std::fclose(file);
    return ok;
}

// As decodeJpegFile: nothing with a destructor in this frame.
bool writeJpeg(std::FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height, EPixelOrder order) {
    jpeg_compress_struct info;
    SJpegError error;
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpegErrorExit;
    error.mgr.emit_message = jpegSilent;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 4;
    info.in_color_space = order == EPixelOrder::BGRA ? JCS_EXT_BGRX : JCS_EXT_RGBX;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels + size_t(info.next_scanline) * width * 4);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// Rows are unpremultiplied one at a time into `row`, owned by the caller: a
// libpng error jumps back into this frame.
bool writePng(std::FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height, EPixelOrder order,
              std::vector<uint8_t>& row) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    const size_t red = order == EPixelOrder::BGRA ? 2 : 0, blue = 2 - red;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src = pixels + size_t(y) * width * 4;
        for (uint32_t x = 0; x < width; ++x, src += 4) {
            uint8_t* dst = row.data() + size_t(x) * 4;
            dst[0] = unpremultiply(src[red], src[3]);
            dst[1] = unpremultiply(src[1], src[3]);
            dst[2] = unpremultiply(src[blue], src[3]);
            dst[3] = src[3];
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

template <typename Writer>
bool encodeFile(const std::string& path, Writer write) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = write(file);
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

}  // namespace

bool decodePictureFile(const std::string& path, SDecodedPicture& out) { return decode(path, out, false); }

bool readPictureFileSize(const std::string& path, uint32_t& width, uint32_t& height) {
    SDecodedPicture header;
    if (!decode(path, header, true)) return false;
    width = header.width;
    height = header.height;
    return true;
}

bool encodeJpegFile(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
                    EPixelOrder order) {
    if (!pixels || width == 0 || height == 0) return false;
    return encodeFile(path, [&](std::FILE* file) { return writeJpeg(file, pixels, width, height, order); });
}

bool encodePngFile(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
                   EPixelOrder order) {
    if (!pixels || width == 0 || height == 0) return false;
    std::vector<uint8_t> row(size_t(width) * 4);
    return encodeFile(path, [&](std::FILE* file) { return writePng(file, pixels, width, height, order, row); });
}

void stretchNearest(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dst, uint32_t dstWidth,
                    uint32_t dstHeight, double left, double top, double drawWidth, double drawHeight) {
    if (!src || !dst || srcWidth == 0 || srcHeight == 0 || !(drawWidth > 0) || !(drawHeight > 0)) return;
    // Doubled coordinates keep whole and half-pixel rectangles exact: the
    // source index is floor((2x + 1 - 2 left) * srcWidth / (2 drawWidth)).
    auto sourceIndex = [](uint32_t i, double start, double length, uint32_t size) -> int64_t {
        const double centre2 = 2.0 * i + 1.0 - 2.0 * start;
        if (centre2 < 0 || centre2 >= 2.0 * length) return -1;
        const auto s = static_cast<int64_t>(centre2 * size / (2.0 * length));
        return s < int64_t(size) ? s : int64_t(size) - 1;
    };
    std::vector<int64_t> columns(dstWidth);
    for (uint32_t x = 0; x < dstWidth; ++x) columns[x] = sourceIndex(x, left, drawWidth, srcWidth);
    for (uint32_t y = 0; y < dstHeight; ++y) {
        const int64_t sy = sourceIndex(y, top, drawHeight, srcHeight);
        if (sy < 0) continue;
        const uint8_t* from = src + size_t(sy) * srcWidth * 4;
        uint8_t* to = dst + size_t(y) * dstWidth * 4;
        for (uint32_t x = 0; x < dstWidth; ++x)
            if (columns[x] >= 0) std::memcpy(to + size_t(x) * 4, from + size_t(columns[x]) * 4, 4);
    }
}

}  // namespace picturefiles
