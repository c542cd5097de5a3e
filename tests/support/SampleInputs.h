#pragma once
// Inputs that tests and benchmarks build alike: picture files the picture
// processor reads, layers of a video input. Header-only (libjpeg and the
// model's layer record), so a benchmark can use it without the test
// libraries.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "device/OutputGroupRecords.h"

namespace zelvotest {

// How a sample JPEG is written.
struct SJpegSample {
    J_COLOR_SPACE space = JCS_RGB;  // of the samples: JCS_RGB (3 bytes a pixel) or JCS_CMYK (4)
    int quality = 100;
    bool progressive = false;
    bool adobeMarker = true;  // CMYK only: without it the inks are read as stored
};

// Writes `samples` (w x h, rows top down) as a JPEG; false when the file
// cannot be made.
inline bool writeJpegSample(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& samples,
                            const SJpegSample& how) {
    const int components = how.space == JCS_CMYK ? 4 : 3;
    if (samples.size() < std::size_t(w) * h * components) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, f);
    info.image_width = w;
    info.image_height = h;
    info.input_components = components;
    info.in_color_space = how.space;
    jpeg_set_defaults(&info);
    if (how.space == JCS_CMYK) info.write_Adobe_marker = how.adobeMarker ? TRUE : FALSE;
    jpeg_set_quality(&info, how.quality, TRUE);
    if (how.progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < h) {
        JSAMPROW row = const_cast<uint8_t*>(samples.data() + std::size_t(info.next_scanline) * w * components);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(f) == 0;
}

// Writes `rgb` (w x h, 3 bytes a pixel, rows top down) as a baseline JPEG of
// the given quality; false when the file cannot be made.
inline bool writeJpegFile(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb,
                          int quality = 100) {
    SJpegSample how;
    how.quality = quality;
    return writeJpegSample(path, w, h, rgb, how);
}

// Writes an RGB PNG of w x h whose pixel (x, y) is colour(x, y), interlaced
// (Adam7) or not; false when it cannot be written.
inline bool writePngSample(const std::string& path, uint32_t w, uint32_t h,
                           const std::function<std::array<uint8_t, 3>(uint32_t, uint32_t)>& colour,
                           bool interlaced = false) {
    std::vector<uint8_t> pixels(std::size_t(w) * h * 3);
    std::vector<png_bytep> rows(h);
    for (uint32_t y = 0; y < h; ++y) {
        rows[y] = pixels.data() + std::size_t(y) * w * 3;
        for (uint32_t x = 0; x < w; ++x) {
            const std::array<uint8_t, 3> c = colour(x, y);
            std::copy(c.begin(), c.end(), rows[y] + std::size_t(x) * 3);
        }
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

// The file's bytes with the picture size in its header changed to w x h
// (a PNG's IHDR, its CRC made good again, or a JPEG's frame header): what a
// picture bomb looks like. Unchanged when no header is found.
inline std::vector<uint8_t> withHeaderSize(std::vector<uint8_t> file, uint32_t w, uint32_t h) {
    auto be = [&](std::size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) file[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
    };
    if (file.size() > 33 && file[1] == 'P' && file[12] == 'I' && file[15] == 'R') {
        be(16, w, 4);
        be(20, h, 4);
        be(29, uint32_t(crc32(0, file.data() + 12, 17)), 4);
        return file;
    }
    for (std::size_t i = 2; i + 9 < file.size(); ++i)
        if (file[i] == 0xFF && (file[i + 1] == 0xC0 || file[i + 1] == 0xC2)) {
            be(i + 5, h, 2);
            be(i + 7, w, 2);
            break;
        }
    return file;
}

// A layer of a video input with its source present.
inline tagSOGLayerInfo videoLayer(uint32_t id, uint16_t slot, uint8_t boardType, uint8_t videoIdx, int32_t x,
                                  int32_t y, int32_t w, int32_t h) {
    tagSOGLayerInfo l{};
    l.layerId = id;
    l.boardSlot = slot;
    l.boardType = static_cast<int8_t>(boardType);
    l.videoType = 0x11;
    l.videoIdx = videoIdx;
    l.sourceType = kSourceVideo;
    l.flags = kLayerSourcePresent;
    l.x = x;
    l.y = y;
    l.width = w;
    l.height = h;
    return l;
}

}  // namespace zelvotest
