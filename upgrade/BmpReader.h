#pragma once
// The start-up logo of the front panel comes from a BMP file of the host.
// readBmpFile decodes it (1, 4 and 8 bits through the palette, 16 bits
// 5-5-5, 24 and 32 bits, run-length 8 bits, bit fields with 16 or 32 bits)
// into 4 bytes a pixel, rows in the order the file stores them. Every field
// of the file is checked before it is used: a picture beyond the logo's size,
// an unknown compression or depth, a palette index past the palette or
// run-length data that leaves the picture refuse the file, so a bad file
// never reaches the panel's flash. makeLogoImage turns a picture into the
// panel's format. No state; any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The largest logo file, and the largest picture (2 bytes a pixel on the panel).
inline constexpr size_t kMaxLogoFileBytes = 2880000;
inline constexpr uint64_t kMaxLogoPixels = kMaxLogoFileBytes / 2;
// Bytes before the pixels in the panel's image: width at 4-5, height at 6-7.
inline constexpr size_t kLogoImageHead = 16;

struct tagSBmpImage {
    uint8_t fileHeader[14] = {};
    uint8_t infoHeader[108] = {};
    std::vector<uint8_t> palette;  // 4 bytes an entry: red, green, blue, alpha
    uint32_t width = 0;            // absolute values of the file's fields
    uint32_t height = 0;
    bool topDown = false;          // a negative height: the first stored row is the top
    size_t pixelCount = 0;
    std::vector<uint8_t> pixels;  // 4 bytes a pixel: red, green, blue, alpha; rows as stored
};

// Decodes the BMP file at `path`; false (and `image` cleared) when it does
// not open, is larger than the logo's limit or is not a BMP this reader
// decodes whole.
bool readBmpFile(tagSBmpImage& image, const std::string& path);
// The same from bytes in memory.
bool decodeBmp(tagSBmpImage& image, const uint8_t* data, size_t size);

// The panel's image of a decoded picture: the 16-byte head, then the pixels
// as RGB565 with the high byte first, the picture's top row first.
std::vector<uint8_t> makeLogoImage(const tagSBmpImage& image);
