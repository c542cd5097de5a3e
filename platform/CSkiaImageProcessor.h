#pragma once
// One decoded picture (a background picture or an OSD logo): loaded from a
// JPEG or PNG file, scaled to the size an output group needs (stretched,
// tiled or fitted) and read out row piece by row piece, 3 bytes a pixel, for
// the FPGA's picture frames; it can also be saved as a JPEG file. It stands
// in for the device's 2D graphics library and keeps its ways: pixels are held
// premultiplied (R, G, B, A in memory), scaling samples the nearest pixel,
// and a scaled picture is never marked opaque.
//
// A processor is used by one thread at a time; processors share nothing.
// Memory is bounded: a picture or a scale target above kMaxPixels is refused.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/PictureFiles.h"

class CImageProcessorBase : public std::enable_shared_from_this<CImageProcessorBase> {
public:
    // Third argument of scaleImage; any other value stretches.
    enum EScaleMode : uint8_t { Stretch = 0, Tile = 1, Fit = 2 };

    virtual ~CImageProcessorBase() = default;
    virtual bool loadImage(const std::string& path) = 0;
    // The picture only as large as drawing it at width x height needs: a
    // larger one is decoded at a reduced scale still covering that size.
    virtual bool loadImageFor(const std::string& path, uint32_t width, uint32_t height) = 0;
    // JPEG at quality 100 (alpha ignored); false when there is no picture or
    // the file cannot be written.
    virtual bool saveToJpegFile(const std::string& path) = 0;
    // A new processor holding the picture drawn at width x height: stretched
    // over it, tiled from the top left corner unscaled, or fitted (scaled
    // with its aspect kept and centred, the margins transparent). The
    // processor itself when it already has that size; null when the target
    // is empty or too large. An empty picture gives a transparent target.
    virtual std::shared_ptr<CImageProcessorBase> scaleImage(uint32_t width, uint32_t height, uint8_t mode) = 0;
    virtual bool getImageSize(int32_t& width, int32_t& height) const = 0;
    // The unpremultiplied colour of one pixel as 0x00BBGGRR; 0 outside.
    virtual uint32_t getPicPixel(uint32_t x, uint32_t y) const = 0;
    // `count` pixels of row y from column x, 3 bytes each: red, green, blue.
    virtual bool getPicPixels(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const = 0;
    // The same with bit 0 of the green byte set when the alpha is not 0 and
    // clear when it is.
    virtual bool getPicPixelsWithAlpha(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const = 0;
    virtual bool isOpaque() const = 0;
};

class CSkiaImageProcessor : public CImageProcessorBase {
public:
    static constexpr uint64_t kMaxPixels = picturefiles::kMaxDecodedPixels;

    bool loadImage(const std::string& path) override;
    bool loadImageFor(const std::string& path, uint32_t width, uint32_t height) override;
    bool saveToJpegFile(const std::string& path) override;
    std::shared_ptr<CImageProcessorBase> scaleImage(uint32_t width, uint32_t height, uint8_t mode) override;
    bool getImageSize(int32_t& width, int32_t& height) const override;
    uint32_t getPicPixel(uint32_t x, uint32_t y) const override;
    bool getPicPixels(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const override;
    bool getPicPixelsWithAlpha(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const override;
    bool isOpaque() const override { return m_opaque; }

private:
    bool takeDecoded(bool decoded, picturefiles::SDecodedPicture& picture);
    bool readPixels(const char* caller, uint32_t x, uint32_t y, uint32_t count, uint8_t* out, bool alphaBit) const;

    uint32_t m_width = 0;
    uint32_t m_height = 0;
    bool m_opaque = false;
    std::vector<uint8_t> m_rgba;  // premultiplied R, G, B, A, row after row
};

// A new empty processor, held by a shared pointer.
std::shared_ptr<CImageProcessorBase> makeSkiaImageProcessor();
