#include "platform/PictureFiles.h"

#include <algorithm>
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

// The largest whole reduction 1/factor that still covers minWidth x
// minHeight; a minimum of 0 asks for the full size.
uint32_t reductionFactor(uint32_t width, uint32_t height, uint32_t minWidth, uint32_t minHeight) {
    if (minWidth == 0 || minHeight == 0) return 1;
    const uint32_t f = std::min(width / minWidth, height / minHeight);
    return std::max<uint32_t>(f, 1);
}

// The same for libjpeg's scaling, in eighths: the smallest numerator n of n/8.
uint32_t jpegScaleNumerator(uint32_t width, uint32_t height, uint32_t minWidth, uint32_t minHeight) {
    if (minWidth == 0 || minHeight == 0) return 8;
    for (uint32_t n = 1; n < 8; ++n)
        if ((uint64_t(width) * n + 7) / 8 >= minWidth && (uint64_t(height) * n + 7) / 8 >= minHeight) return n;
    return 8;
}

// One colour of a CMYK pixel, from the light its ink and the black ink leave
// (255 - ink, as an Adobe file stores them).
inline uint8_t lightOf(uint8_t inkLight, uint8_t blackLight) {
    return static_cast<uint8_t>((inkLight * blackLight + 127) / 255);
}

// No object with a destructor lives in this frame: a decoder error jumps back
// into it. `out` and `row` belong to the caller. With `headerOnly` only the
// size is read. The size is checked on the header, before the decoder sets
// up its buffers, and the decoder's own memory is bounded: a progressive
// file whose coefficients do not fit fails instead of growing.
bool decodeJpegFile(std::FILE* file, SDecodedPicture& out, std::vector<uint8_t>& row, bool headerOnly,
                    uint32_t minWidth, uint32_t minHeight) {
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
    info.mem->max_memory_to_use = long(kMaxDecoderMemory);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    const uint64_t sourcePixels = uint64_t(info.image_width) * info.image_height;
    if (headerOnly || sourcePixels == 0 || sourcePixels > kMaxDecodedPixels) {
        out.width = info.image_width;
        out.height = info.image_height;
        jpeg_destroy_decompress(&info);
        return headerOnly && sourcePixels > 0;
    }
    // Printing inks come out as CMYK (Adobe files store them inverted);
    // everything else as RGB.
    const bool inks = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    const bool inverted = info.saw_Adobe_marker;
    info.out_color_space = inks ? JCS_CMYK : JCS_RGB;
    info.scale_num = jpegScaleNumerator(info.image_width, info.image_height, minWidth, minHeight);
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    const uint64_t pixels = uint64_t(info.output_width) * info.output_height;
    const int components = inks ? 4 : 3;
    if (info.output_components != components || pixels == 0 || pixels > kMaxDecodedPixels) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    out.width = info.output_width;
    out.height = info.output_height;
    out.opaque = true;
    out.rgba.assign(pixels * 4, 0xFF);
    row.resize(size_t(out.width) * components);
    while (info.output_scanline < info.output_height) {
        const uint32_t y = info.output_scanline;
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        uint8_t* dst = out.rgba.data() + size_t(y) * out.width * 4;
        if (!inks) {
            for (uint32_t x = 0; x < out.width; ++x) std::memcpy(dst + 4 * x, row.data() + 3 * x, 3);
            continue;
        }
        for (uint32_t x = 0; x < out.width; ++x) {
            const uint8_t* p = row.data() + 4 * x;
            const uint8_t k = inverted ? p[3] : uint8_t(255 - p[3]);
            for (int c = 0; c < 3; ++c) dst[4 * x + c] = lightOf(inverted ? p[c] : uint8_t(255 - p[c]), k);
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// Copies every factor-th pixel of a row of `width` RGBA pixels (the middle
// one of each run of `factor`) into `dst`.
void samplePixels(const uint8_t* src, uint32_t width, uint32_t factor, uint8_t* dst, uint32_t count) {
    for (uint32_t x = 0; x < count; ++x) {
        const uint32_t sx = std::min(x * factor + factor / 2, width - 1);
        std::memcpy(dst + size_t(x) * 4, src + size_t(sx) * 4, 4);
    }
}

// As decodeJpegFile: nothing with a destructor in this frame; `out` and
// `row` belong to the caller. Rows are read one at a time, so a reduced
// picture never needs the whole one; only an interlaced file reduced is read
// whole first, and only within the decoder's memory bound.
bool decodePngFile(std::FILE* file, SDecodedPicture& out, std::vector<uint8_t>& row, bool headerOnly,
                   uint32_t minWidth, uint32_t minHeight) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_set_sig_bytes(png, 8);
    png_set_chunk_malloc_max(png, kMaxDecoderMemory);
    png_read_info(png, info);
    const uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    const uint64_t sourcePixels = uint64_t(width) * height;
    if (headerOnly || sourcePixels == 0 || sourcePixels > kMaxDecodedPixels) {
        out.width = width;
        out.height = height;
        png_destroy_read_struct(&png, &info, nullptr);
        return headerOnly && sourcePixels > 0;
    }
    const int colour = png_get_color_type(png, info);
    out.opaque = (colour & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(png, info, PNG_INFO_tRNS);
    png_set_expand(png);
    png_set_scale_16(png);
    if (!(colour & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    if (out.opaque) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    const uint32_t factor = reductionFactor(width, height, minWidth, minHeight);
    out.width = (width + factor - 1) / factor;
    out.height = (height + factor - 1) / factor;
    const size_t outRow = size_t(out.width) * 4;
    if (passes > 1 && factor > 1 && sourcePixels * 4 > kMaxDecoderMemory) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Interlaced rows come in several passes, each adding to the row before:
    // the whole picture is the working buffer.
    const bool whole = passes > 1;
    if (whole && factor == 1) {
        out.rgba.assign(size_t(sourcePixels) * 4, 0);
    } else {
        out.rgba.assign(outRow * out.height, 0);
        row.assign(whole ? size_t(sourcePixels) * 4 : size_t(width) * 4, 0);
    }
    uint8_t* image = whole && factor == 1 ? out.rgba.data() : row.data();
    auto sourceRow = [&](uint32_t y) { return std::min(y * factor + factor / 2, height - 1); };
    uint32_t next = 0;  // the next reduced row to fill from a plain file
    for (int pass = 0; pass < passes; ++pass) {
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* line = whole ? image + size_t(y) * width * 4 : image;
            png_read_row(png, line, nullptr);
            if (whole || next >= out.height || y != sourceRow(next)) continue;
            samplePixels(line, width, factor, out.rgba.data() + size_t(next) * outRow, out.width);
            ++next;
        }
    }
    if (whole && factor > 1)
        for (uint32_t y = 0; y < out.height; ++y)
            samplePixels(image + size_t(sourceRow(y)) * width * 4, width, factor, out.rgba.data() + size_t(y) * outRow,
                         out.width);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool decode(const std::string& path, SDecodedPicture& out, bool headerOnly, uint32_t minWidth = 0,
            uint32_t minHeight = 0) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    uint8_t magic[8] = {};
    const size_t n = std::fread(magic, 1, sizeof magic, file);
    static constexpr uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    bool ok = false;
    std::vector<uint8_t> row;
    if (n == sizeof magic && std::memcmp(magic, kPngMagic, sizeof magic) == 0) {
        ok = decodePngFile(file, out, row, headerOnly, minWidth, minHeight);
    } else if (n >= 2 && magic[0] == 0xFF && magic[1] == 0xD8) {
        std::rewind(file);
        ok = decodeJpegFile(file, out, row, headerOnly, minWidth, minHeight);
    }
    std::fclose(file);
    if (!ok && !headerOnly) out = SDecodedPicture{};
    return ok;
}

// As decodeJpegFile: nothing with a destructor in this frame.
bool writeJpeg(std::FILE* file, const RowSource& rowAt, uint32_t width, uint32_t height, EPixelOrder order) {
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
        JSAMPROW row = const_cast<uint8_t*>(rowAt(info.next_scanline));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// Rows are unpremultiplied one at a time into `row`, owned by the caller: a
// libpng error jumps back into this frame.
bool writePng(std::FILE* file, const RowSource& rowAt, uint32_t width, uint32_t height, EPixelOrder order,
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
        const uint8_t* src = rowAt(y);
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

bool decodePictureFileFor(const std::string& path, uint32_t minWidth, uint32_t minHeight, SDecodedPicture& out) {
    return decode(path, out, false, minWidth, minHeight);
}

bool readPictureFileSize(const std::string& path, uint32_t& width, uint32_t& height) {
    SDecodedPicture header;
    if (!decode(path, header, true)) return false;
    width = header.width;
    height = header.height;
    return true;
}

bool encodeJpegRows(const std::string& path, uint32_t width, uint32_t height, EPixelOrder order,
                    const RowSource& rowAt) {
    if (!rowAt || width == 0 || height == 0) return false;
    return encodeFile(path, [&](std::FILE* file) { return writeJpeg(file, rowAt, width, height, order); });
}

bool encodePngRows(const std::string& path, uint32_t width, uint32_t height, EPixelOrder order,
                   const RowSource& rowAt) {
    if (!rowAt || width == 0 || height == 0) return false;
    std::vector<uint8_t> row(size_t(width) * 4);
    return encodeFile(path, [&](std::FILE* file) { return writePng(file, rowAt, width, height, order, row); });
}

namespace {

RowSource packedRows(const uint8_t* pixels, uint32_t width) {
    if (!pixels) return {};
    return [=](uint32_t y) { return pixels + size_t(y) * width * 4; };
}

}  // namespace

bool encodeJpegFile(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
                    EPixelOrder order) {
    return encodeJpegRows(path, width, height, order, packedRows(pixels, width));
}

bool encodePngFile(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
                   EPixelOrder order) {
    return encodePngRows(path, width, height, order, packedRows(pixels, width));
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
