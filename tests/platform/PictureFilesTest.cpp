// Picture files against what a host may upload: headers that promise more
// pixels than the file holds, progressive files whose decoding would take
// more memory than allowed, CMYK JPEGs, and decoding at a reduced scale.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/PictureFiles.h"
#include "tests/support/SampleInputs.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PictureFiles : public ::testing::Test {
protected:
    std::string file(const std::string& name) { return root.path() + "/" + name; }
    Bytes bytesOf(const std::string& name) {
        const std::string s = zelvotest::readFile(file(name));
        return Bytes(s.begin(), s.end());
    }
    void put(const std::string& name, const Bytes& bytes) {
        zelvotest::writeFile(file(name), std::string(bytes.begin(), bytes.end()));
    }
    std::string grey(const std::string& name, uint32_t w, uint32_t h, bool progressive) {
        zelvotest::SJpegSample how;
        how.progressive = progressive;
        EXPECT_TRUE(zelvotest::writeJpegSample(file(name), w, h, Bytes(size_t(w) * h * 3, 128), how));
        return file(name);
    }
    zelvotest::TempRoot root;
};

std::array<uint8_t, 3> ramp(uint32_t x, uint32_t y) { return {uint8_t(x), uint8_t(y), uint8_t(x ^ y)}; }

}  // namespace

TEST_F(PictureFiles, SizesInTheHeaderAboveTheCapOrTheDecoderMemoryAreRefusedAndTheSizeStillRead) {
    grey("small.jpg", 16, 16, true);
    zelvotest::writePngSample(file("small.png"), 16, 16, ramp);
    struct SCase {
        const char* source;
        uint32_t width, height;
        bool decoded;
    };
    const SCase cases[] = {
        // Over the pixel cap: refused on the header.
        {"small.jpg", 12000, 12000, false},
        {"small.png", 50000, 50000, false},
        // Under the cap, but a progressive file keeps all its coefficients:
        // 36 Mpx would take about 108 MB.
        {"small.jpg", 6000, 6000, false},
        // 4 Mpx progressive fits (the missing data decodes grey).
        {"small.jpg", 2000, 2000, true},
    };
    for (const SCase& c : cases) {
        const std::string name = "bomb-" + std::to_string(c.width) + std::string(c.source);
        put(name, zelvotest::withHeaderSize(bytesOf(c.source), c.width, c.height));
        uint32_t w = 0, h = 0;
        EXPECT_TRUE(picturefiles::readPictureFileSize(file(name), w, h)) << name;
        EXPECT_EQ(w, c.width) << name;
        EXPECT_EQ(h, c.height) << name;
        picturefiles::SDecodedPicture picture;
        EXPECT_EQ(picturefiles::decodePictureFile(file(name), picture), c.decoded) << name;
        if (!c.decoded) {
            EXPECT_TRUE(picture.rgba.empty()) << name;
        }
    }
}

TEST_F(PictureFiles, CmykJpegsComeOutAsRgbWithAdobeFilesReadAsInverted) {
    // Pure inks: red (magenta and yellow), then 50 % black alone.
    struct SCase {
        bool adobe;
        std::array<uint8_t, 4> red, grey;
    };
    // An Adobe file stores the inks inverted (255 = no ink).
    const SCase cases[] = {{true, {255, 0, 0, 255}, {255, 255, 255, 128}}, {false, {0, 255, 255, 0}, {0, 0, 0, 127}}};
    for (const SCase& c : cases) {
        Bytes samples;
        for (int i = 0; i < 16 * 8; ++i) samples.insert(samples.end(), c.red.begin(), c.red.end());
        for (int i = 0; i < 16 * 8; ++i) samples.insert(samples.end(), c.grey.begin(), c.grey.end());
        zelvotest::SJpegSample how;
        how.space = JCS_CMYK;
        how.adobeMarker = c.adobe;
        ASSERT_TRUE(zelvotest::writeJpegSample(file("cmyk.jpg"), 16, 16, samples, how));
        picturefiles::SDecodedPicture picture;
        ASSERT_TRUE(picturefiles::decodePictureFile(file("cmyk.jpg"), picture)) << "Adobe " << c.adobe;
        ASSERT_EQ(picture.width, 16u);
        ASSERT_EQ(picture.height, 16u);
        EXPECT_TRUE(picture.opaque);
        auto near = [&](uint32_t x, uint32_t y, std::array<int, 3> rgb) {
            const uint8_t* p = picture.rgba.data() + (size_t(y) * 16 + x) * 4;
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], rgb[i], 6) << "Adobe " << c.adobe << " at " << x << "," << y;
            EXPECT_EQ(p[3], 255);
        };
        near(8, 3, {255, 0, 0});
        near(8, 12, {128, 128, 128});
    }
}

TEST_F(PictureFiles, AReducedDecodeStillCoversTheSizeAskedFor) {
    // JPEG in eighths: 1600 x 900 for 320 x 180 is decoded at 2/8.
    grey("wide.jpg", 1600, 900, false);
    picturefiles::SDecodedPicture jpeg;
    ASSERT_TRUE(picturefiles::decodePictureFileFor(file("wide.jpg"), 320, 180, jpeg));
    EXPECT_EQ(jpeg.width, 400u);
    EXPECT_EQ(jpeg.height, 225u);
    EXPECT_NEAR(jpeg.rgba[4 * 200], 128, 2);
    // Not larger than asked: the full size.
    ASSERT_TRUE(picturefiles::decodePictureFileFor(file("wide.jpg"), 1600, 900, jpeg));
    EXPECT_EQ(jpeg.width, 1600u);

    // PNG by a whole factor, the middle pixel of each run, plain or interlaced:
    // 2000 x 1000 for 320 x 180 by 5.
    for (bool interlaced : {false, true}) {
        ASSERT_TRUE(zelvotest::writePngSample(file("big.png"), 2000, 1000, ramp, interlaced));
        picturefiles::SDecodedPicture png;
        ASSERT_TRUE(picturefiles::decodePictureFileFor(file("big.png"), 320, 180, png)) << interlaced;
        ASSERT_EQ(png.width, 400u);
        ASSERT_EQ(png.height, 200u);
        EXPECT_TRUE(png.opaque);
        int wrong = 0;
        for (uint32_t y = 0; y < png.height; ++y)
            for (uint32_t x = 0; x < png.width; ++x) {
                const std::array<uint8_t, 3> want = ramp(5 * x + 2, 5 * y + 2);
                const uint8_t* p = png.rgba.data() + (size_t(y) * png.width + x) * 4;
                wrong += p[0] != want[0] || p[1] != want[1] || p[2] != want[2] || p[3] != 255;
            }
        EXPECT_EQ(wrong, 0) << "interlaced " << interlaced;
        // The full picture is the same either way.
        picturefiles::SDecodedPicture full;
        ASSERT_TRUE(picturefiles::decodePictureFile(file("big.png"), full));
        EXPECT_EQ(full.width, 2000u);
        EXPECT_EQ(full.rgba[(size_t(999) * 2000 + 1999) * 4 + 2], uint8_t(1999 ^ 999));
    }
}
