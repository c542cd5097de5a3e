#pragma once
// One decoded picture (a background picture or an OSD logo): loaded from a
// JPEG or PNG file, stretched to the size an output group needs and read out
// row piece by row piece, 3 bytes a pixel, for the FPGA's picture frames.
// It stands in for the device's 2D graphics library and keeps its ways:
// pixels are held premultiplied, stretching samples the nearest pixel, and a
// stretched picture is never marked opaque.
//
// A processor is used by one thread at a time; processors share nothing.
// Memory is bounded: a picture or a scale target above kMaxPixels is refused.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageProcessorBase : public std::enable_shared_from_this<CImageProcessorBase> {
public:
    virtual ~CImageProcessorBase() = default;
    virtual bool loadImage(const std::string& path) = 0;
    // Mode 0 stretches; the device's other modes are not used here and
    // stretch too. Null when the target is empty or too large.
    virtual std::shared_ptr<CImageProcessorBase> scaleImage(uint32_t width, uint32_t height, uint8_t mode) = 0;
    virtual bool getImageSize(int32_t& width, int32_t& height) const = 0;
    // `count` pixels of row y from column x, 3 bytes each: red, green, blue.
    virtual bool getPicPixels(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const = 0;
    // The same with bit 0 of the green byte set when the alpha is not 0 and
    // clear when it is.
    virtual bool getPicPixelsWithAlpha(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const = 0;
    virtual bool isOpaque() const = 0;
};

class CSkiaImageProcessor : public CImageProcessorBase {
public:
    // Pixels of the largest picture decoded or drawn (a little over 8K UHD).
    static constexpr uint64_t kMaxPixels = 40000000;

    bool loadImage(const std::string& path) override;
    std::shared_ptr<CImageProcessorBase> scaleImage(uint32_t width, uint32_t height, uint8_t mode) override;
    bool getImageSize(int32_t& width, int32_t& height) const override;
    bool getPicPixels(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const override;
    bool getPicPixelsWithAlpha(uint32_t x, uint32_t y, uint32_t count, uint8_t* out) const override;
    bool isOpaque() const override { return m_opaque; }

private:
    bool readPixels(const char* caller, uint32_t x, uint32_t y, uint32_t count, uint8_t* out, bool alphaBit) const;

    uint32_t m_width = 0;
    uint32_t m_height = 0;
    bool m_opaque = false;
    std::vector<uint8_t> m_rgba;  // premultiplied, row after row
};

// A new empty processor, held by a shared pointer.
std::shared_ptr<CImageProcessorBase> makeSkiaImageProcessor();
