// The picture processor on real PNG and JPEG files: decoding, opacity,
// stretching, fitting and tiling, the pixel reads the picture frames use,
// single pixels and saving as JPEG.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/CSkiaImageProcessor.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SampleInputs.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pixels are packed rows of 4 bytes with alpha and 3 without; the stride of 0 lets libpng work
// that out from the format. A failed ASSERT leaves just this helper, and the calling test goes on
// to its own check of loadImage().
void writePng(const std::string& path, uint32_t w, uint32_t h, const Bytes& pixels, bool alpha) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) << image.message;
}


// The output has 3 bytes per pixel in both variants, as alpha travels in a colour bit. Filling it
// with 0xEE first makes bytes that a read left unwritten stand out in the comparison.
Bytes read(const CImageProcessorBase& p, uint32_t x, uint32_t y, uint32_t n, bool alpha) {
    Bytes out(size_t(n) * 3, 0xEE);
    const bool ok = alpha ? p.getPicPixelsWithAlpha(x, y, n, out.data()) : p.getPicPixels(x, y, n, out.data());
    EXPECT_TRUE(ok);
    return out;
}

// GoogleTest builds a new fixture for each test, so each has its own directory and names such as
// a.png can be used again.
class ImageProcessor : public ::testing::Test {
protected:
    std::string file(const std::string& name) { return root.path() + "/" + name; }
    zelvotest::TempRoot root;
};

}  // namespace

TEST_F(ImageProcessor, TransparentPngIsPremultipliedAndCarriesTheAlphaBit) {
    // Opaque red, half-transparent white, fully transparent green.
    writePng(file("a.png"), 3, 1, {255, 0, 0, 255, 255, 255, 255, 128, 0, 255, 0, 0}, true);
    auto p = makeSkiaImageProcessor();
    ASSERT_TRUE(p->loadImage(file("a.png")));
    EXPECT_FALSE(p->isOpaque());
    int32_t w = 0, h = 0;
    ASSERT_TRUE(p->getImageSize(w, h));
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 1);
    // Colours are multiplied by alpha / 255: white at alpha 128 becomes 128, and the green of the
    // fully transparent pixel becomes 0.
    EXPECT_EQ(read(*p, 0, 0, 3, false), (Bytes{255, 0, 0, 128, 128, 128, 0, 0, 0}));
    // Green bit 0: 1 where alpha is not 0.
    EXPECT_EQ(read(*p, 0, 0, 3, true), (Bytes{255, 1, 0, 128, 129, 128, 0, 0, 0}));
}

TEST_F(ImageProcessor, OpaquePicturesOfBothFormats) {
    writePng(file("rgb.png"), 2, 1, {10, 20, 30, 40, 50, 60}, false);
    auto png = makeSkiaImageProcessor();
    ASSERT_TRUE(png->loadImage(file("rgb.png")));
    EXPECT_TRUE(png->isOpaque());
    EXPECT_EQ(read(*png, 0, 0, 2, false), (Bytes{10, 20, 30, 40, 50, 60}));

    Bytes red(16 * 8 * 3);
    for (size_t i = 0; i < red.size(); i += 3) red[i] = 255;
    ASSERT_TRUE(zelvotest::writeJpegFile(file("red.jpg"), 16, 8, red));
    auto jpeg = makeSkiaImageProcessor();
    ASSERT_TRUE(jpeg->loadImage(file("red.jpg")));
    EXPECT_TRUE(jpeg->isOpaque());
    // JPEG is lossy, hence the tolerance. The last pixel of the last row is read to cover the far
    // edge of the picture.
    const Bytes px = read(*jpeg, 15, 7, 1, false);
    EXPECT_GE(px[0], 250);
    EXPECT_LE(px[1], 5);
    EXPECT_LE(px[2], 5);
}

TEST_F(ImageProcessor, StretchTakesTheNearestPixel) {
    writePng(file("two.png"), 2, 1, {255, 0, 0, 0, 0, 255}, false);
    auto p = makeSkiaImageProcessor();
    ASSERT_TRUE(p->loadImage(file("two.png")));
    // The pointers are compared, not the pixels: the result shares the processor, so no copy is
    // made for a size that already fits.
    EXPECT_EQ(p->scaleImage(2, 1, 0), p) << "the same size is the processor itself";
    auto wide = p->scaleImage(5, 2, 0);
    ASSERT_TRUE(wide);
    EXPECT_FALSE(wide->isOpaque()) << "a drawn picture is never marked opaque";
    const Bytes red{255, 0, 0}, blue{0, 0, 255};
    Bytes row;
    // A target pixel takes the source pixel under its centre, (x + 0.5) * 2 / 5: 0.2 and 0.6 fall
    // on the red one, 1.0, 1.4 and 1.8 on the blue one.
    for (const Bytes* px : {&red, &red, &blue, &blue, &blue}) row.insert(row.end(), px->begin(), px->end());
    EXPECT_EQ(read(*wide, 0, 1, 5, false), row);
    EXPECT_EQ(p->scaleImage(0, 10, 0), nullptr);
    EXPECT_EQ(p->scaleImage(10000, 10000, 0), nullptr) << "beyond the pixel limit";
}

TEST_F(ImageProcessor, ReadsOutsideThePictureFailWithALog) {
    writePng(file("two.png"), 2, 1, {1, 2, 3, 4, 5, 6}, false);
    auto p = makeSkiaImageProcessor();
    ASSERT_TRUE(p->loadImage(file("two.png")));
    // The buffer has room for three pixels while the picture is two wide. A read of three must
    // fail without touching the last 3 bytes, which still hold 0xEE.
    Bytes out(9, 0xEE);
    zelvotest::LogCapture log;
    EXPECT_TRUE(p->getPicPixels(0, 0, 2, out.data()));
    EXPECT_FALSE(p->getPicPixels(0, 0, 3, out.data()));
    EXPECT_FALSE(p->getPicPixelsWithAlpha(0, 1, 1, out.data()));
    EXPECT_EQ(Bytes(out.begin() + 6, out.end()), Bytes(3, 0xEE)) << "nothing written past the row";
    // The log gives the position asked for and the size of the picture, not the number of pixels
    // requested.
    EXPECT_TRUE(log.contains("getPicPixels: Pixel coordinates are out of bounds. x0 y0 w2 h1"));
    EXPECT_TRUE(log.contains("getPicPixelsWithAlpha: Pixel coordinates are out of bounds. x0 y1 w2 h1"));
}

TEST_F(ImageProcessor, UnreadableFilesKeepTheFormerPicture) {
    writePng(file("ok.png"), 1, 1, {7, 8, 9}, false);
    std::ofstream(file("text.png")) << "not a picture";
    // The space after \xC0 is needed: a hex escape runs on over hex digits, and the "b" of
    // "broken" is one.
    std::ofstream(file("bad.jpg"), std::ios::binary) << "\xFF\xD8\xFF\xC0 broken";
    // A PNG whose header claims 20000 x 20000 pixels: refused before any pixel is read.
    Bytes huge = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                  0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20, 8, 6, 0, 0, 0};
    // A PNG chunk's checksum covers its type and data, here 4 + 13 = 17 bytes after the 8-byte
    // signature and the 4-byte length. It is appended high byte first. With a correct checksum,
    // the refusal cannot come from a damaged header.
    const uLong crc = crc32(0, huge.data() + 12, 17);
    for (int s = 24; s >= 0; s -= 8) huge.push_back(static_cast<uint8_t>(crc >> s));
    std::ofstream(file("huge.png"), std::ios::binary).write(reinterpret_cast<const char*>(huge.data()), huge.size());

    auto p = makeSkiaImageProcessor();
    ASSERT_TRUE(p->loadImage(file("ok.png")));
    zelvotest::LogCapture log;
    for (const char* name : {"missing.png", "text.png", "bad.jpg", "huge.png"}) EXPECT_FALSE(p->loadImage(file(name))) << name;
    EXPECT_TRUE(log.contains("Failed to decode image loadImage:"));
    EXPECT_EQ(read(*p, 0, 0, 1, false), (Bytes{7, 8, 9}));
}

TEST_F(ImageProcessor, FitKeepsTheAspectCentredAndTileRepeatsFromTheCorner) {
    // 100 x 50, opaque blue with a red top-left pixel.
    Bytes pixels;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x) pixels.insert(pixels.end(), {uint8_t(x || y ? 0 : 255), 0, uint8_t(x || y ? 255 : 0)});
    writePng(file("p.png"), 100, 50, pixels, false);
    auto p = makeSkiaImageProcessor();
    ASSERT_TRUE(p->loadImage(file("p.png")));

    // Fit into 200 x 200: scale 2, the picture fills (0, 50)-(200, 150), the margins stay transparent.
    auto fit = p->scaleImage(200, 200, CImageProcessorBase::Fit);
    ASSERT_TRUE(fit);
    // The rows are taken on both sides of the picture's edges, 49 and 50, 149 and 150, so an
    // offset of one pixel is noticed. Opacity is read from the lowest bit of green.
    for (uint32_t y : {0u, 49u, 50u, 149u, 150u, 199u})
        for (uint32_t x : {0u, 199u}) {
            const bool inside = y >= 50 && y < 150;
            EXPECT_EQ(read(*fit, x, y, 1, true)[1] & 1, inside ? 1 : 0) << x << "," << y;
        }
    // getPicPixel() puts red in the lowest byte, so 0x0000FF is red and 0xFF0000 blue. The doubled
    // corner covers columns 0 to 1 and rows 50 to 51; (2, 52) already comes from source pixel (1,
    // 1).
    EXPECT_EQ(fit->getPicPixel(0, 50), 0x0000FFu) << "the red corner, doubled";
    EXPECT_EQ(fit->getPicPixel(1, 51), 0x0000FFu);
    EXPECT_EQ(fit->getPicPixel(2, 52), 0xFF0000u);

    // Tile into 250 x 120: copies at x 0, 100, 200 and y 0, 50, 100, the last ones cut.
    auto tile = p->scaleImage(250, 120, CImageProcessorBase::Tile);
    ASSERT_TRUE(tile);
    for (uint32_t y = 0; y < 120; ++y)
        for (uint32_t x = 0; x < 250; ++x) {
            const bool corner = x % 100 == 0 && y % 50 == 0;
            ASSERT_EQ(tile->getPicPixel(x, y), corner ? 0x0000FFu : 0xFF0000u) << x << "," << y;
        }

    // An empty picture draws nothing in any mode, tile included.
    auto empty = makeSkiaImageProcessor();
    // An empty processor still yields a picture of the size asked for, with 30 * 3 zero bytes in
    // its last row: neither colour nor alpha bit is set.
    for (uint8_t mode : {0, 1, 2}) {
        auto scaled = empty->scaleImage(30, 20, mode);
        ASSERT_TRUE(scaled) << +mode;
        EXPECT_EQ(read(*scaled, 0, 19, 30, true), Bytes(90, 0)) << +mode;
    }
}

TEST_F(ImageProcessor, SinglePixelsAreUnpremultipliedAndPicturesSaveAsJpeg) {
    // Opaque (10, 20, 30), half-transparent (200, 100, 50), transparent.
    writePng(file("a.png"), 3, 1, {10, 20, 30, 255, 200, 100, 50, 128, 9, 9, 9, 0}, true);
    auto p = makeSkiaImageProcessor();
    ASSERT_TRUE(p->loadImage(file("a.png")));
    EXPECT_EQ(p->getPicPixel(0, 0), 0x1E140Au);
    const uint32_t half = p->getPicPixel(1, 0);
    // Premultiplying rounds 200 * 128 / 255 to 100, and going back gives 100 * 255 / 128, about
    // 199, so an exact match cannot be expected.
    EXPECT_NEAR(int(half & 0xFF), 200, 2);
    EXPECT_NEAR(int(half >> 8 & 0xFF), 100, 2);
    EXPECT_NEAR(int(half >> 16 & 0xFF), 50, 2);
    EXPECT_EQ(half >> 24, 0u);
    EXPECT_EQ(p->getPicPixel(2, 0), 0u);
    zelvotest::LogCapture log;
    // A read out of bounds returns 0, the same as the transparent pixel before it; the log line is
    // what tells them apart.
    EXPECT_EQ(p->getPicPixel(3, 0), 0u);
    EXPECT_TRUE(log.contains("Pixel coordinates are out of bounds."));

    ASSERT_TRUE(p->saveToJpegFile(file("out.png")));  // JPEG whatever the name
    EXPECT_EQ(zelvotest::readFile(file("out.png")).substr(0, 2), "\xFF\xD8");
    // Loading the file again shows that the decoder goes by the content, since JPEG data is stored
    // under a .png name here.
    auto back = makeSkiaImageProcessor();
    ASSERT_TRUE(back->loadImage(file("out.png")));
    int32_t w = 0, h = 0;
    ASSERT_TRUE(back->getImageSize(w, h));
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 1);
    // The two failures have different causes and log lines: a processor without a picture has no
    // pixels to save, while the second has pixels but no directory to write them to.
    EXPECT_FALSE(makeSkiaImageProcessor()->saveToJpegFile(file("none.jpg")));
    EXPECT_TRUE(log.contains("peekPixels failed, saveToJpegFile:"));
    EXPECT_FALSE(p->saveToJpegFile(root.path() + "/no/such/dir/x.jpg"));
    EXPECT_TRUE(log.contains("save to file failed, saveToJpegFile:"));
}
