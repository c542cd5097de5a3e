#pragma once
// The drawing engine's interface: one set of text settings (text, font file,
// colours, canvas size) drawn into a 32-bit canvas and handed out as a picture
// file, a 1-bit-per-pixel buffer or a 24-bit buffer; it also measures text and
// scales picture files. CSkia is the one implementation.
//
// An object belongs to one thread at a time (a job or a host command makes
// one, configures it, draws or measures, and drops it): no locks inside.
#include <cstdint>
#include <string>
#include <vector>

class CGraphicProcessor {
public:
    virtual ~CGraphicProcessor() = default;

    // Renders, then saves the canvas to `path` (PNG or JPEG, see CSkia).
    virtual bool drawToPictureFile(const std::string& path) = 0;
    // Renders, then packs the canvas into `buffer`: height rows of
    // (width + 7) / 8 bytes, pixel x in bit x % 8 of byte x / 8. False (and
    // `buffer` untouched) when nothing could be drawn.
    virtual bool drawToMonoBuffer(std::vector<uint8_t>& buffer) = 0;
    // Renders, then copies the canvas into `buffer`: B, G, R a pixel.
    virtual bool drawToRgbBuffer(std::vector<uint8_t>& buffer) = 0;
    virtual bool drawToPicture(const std::string& path) = 0;
    // Scales the picture file `source` to width x height (aspect not kept)
    // and saves it to `destination`; the canvas is not touched.
    virtual bool drawImageFile(const std::string& source, int32_t width, int32_t height,
                               const std::string& destination) = 0;
    // The pixel size of a picture file; false (outputs untouched) when it
    // cannot be read.
    virtual bool getImageFileSize(const std::string& path, int32_t& width, int32_t& height) = 0;
    virtual void getCanvasSize(int32_t& width, int32_t& height) const = 0;
    virtual void getTextAreaSize(int32_t& width, int32_t& height) const = 0;
    // Prepares paint and font from the settings; measuring needs it first.
    virtual void configPaint() = 0;
    // Length of the text on one line, or down one column, without text space.
    virtual float measureTextWidth() = 0;
    virtual float measureTextHeight() = 0;
    // The last rendered canvas in the two buffer forms (see above).
    virtual bool getBitmapMonoData(std::vector<uint8_t>& buffer) const = 0;
    virtual bool getBitmapRgbData(std::vector<uint8_t>& buffer) const = 0;

    void setCanvasSize(int32_t width, int32_t height) {
        m_canvasWidth = width;
        m_canvasHeight = height;
    }
    void setTextAreaSize(int32_t width, int32_t height) {
        m_textAreaWidth = width;
        m_textAreaHeight = height;
    }
    // Opaque colours from the low 8 bits of each argument.
    void setFontColor(uint32_t r, uint32_t g, uint32_t b) { m_fontColor = opaqueColor(r, g, b); }
    void setBackColor(uint32_t r, uint32_t g, uint32_t b) { m_backColor = opaqueColor(r, g, b); }
    const std::string& getText() const { return m_text; }
    const std::string& getFontFile() const { return m_fontFile; }

protected:
    static uint32_t opaqueColor(uint32_t r, uint32_t g, uint32_t b) {
        return 0xFF000000u | (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
    }

    std::string m_text;  // UTF-8
    int32_t m_canvasWidth = 0;
    int32_t m_canvasHeight = 0;
    int32_t m_textAreaWidth = 0;   // the length the text needs, before the canvas limit
    int32_t m_textAreaHeight = 0;
    std::string m_fontFile;        // full path
    uint32_t m_fontColor = 0xFFFFFFFF;  // 0xAARRGGBB
    uint32_t m_backColor = 0xFF000000;
};
