#pragma once
// Inputs that tests and benchmarks build alike: picture files the picture
// processor reads, layers of a video input. Header-only (libjpeg and the
// model's layer record), so a benchmark can use it without the test
// libraries.
#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "device/OutputGroupRecords.h"

namespace zelvotest {

// Writes `rgb` (w x h, 3 bytes a pixel, rows top down) as a baseline JPEG of
// the given quality; false when the file cannot be made.
inline bool writeJpegFile(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb,
                          int quality = 100) {
    if (rgb.size() < std::size_t(w) * h * 3) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, f);
    info.image_width = w;
    info.image_height = h;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < h) {
        JSAMPROW row = const_cast<uint8_t*>(rgb.data() + std::size_t(info.next_scanline) * w * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(f) == 0;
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
