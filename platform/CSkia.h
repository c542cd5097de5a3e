#pragma once
// The drawing engine on cairo and FreeType: one line of OSD text (a subtitle)
// laid out character by character by each character's own ink bounds plus
// fixed gaps (0.085 x size after a one-byte character, 0.17 x size after a
// wide one, plus the text space), on one line or down one column, with bold,
// italic and underline, into a premultiplied 0xAARRGGBB canvas.
//
// Fonts are loaded into a process-wide typeface cache (safe from any thread),
// again when their file is replaced; a font being loaded holds back only the
// drawings that asked for it (each FreeType face has a library of its own, so
// no open or release of a face waits for another's). A font that cannot be loaded draws in the default face,
// WenQuanYi Micro Hei, which holds every GBK character. A canvas is at most
// kMaxCanvasSide a side and kMaxCanvasPixels in all: larger ones are refused
// before anything is allocated. A canvas is painted in bands of at most
// kBandPixels, each packed or written out before the next, so a long subtitle
// never holds its whole 32-bit canvas; the last canvas is kept for the
// getters only when it was one band. An object belongs to one thread at a
// time.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/CGraphicProcessor.h"
#include "platform/PictureFiles.h"

class COGOsdInfo;
struct _cairo_scaled_font;
struct STypeface;

class CSkia : public CGraphicProcessor {
public:
    static constexpr int32_t kMaxCanvasSide = 65500;
    static constexpr uint64_t kMaxCanvasPixels = 10000000;
    static constexpr uint64_t kBandPixels = 1u << 20;
    // The face drawn when the font file cannot be used.
    static const char* const kDefaultFontFile;

    CSkia();
    ~CSkia() override;
    CSkia(const CSkia&) = delete;
    CSkia& operator=(const CSkia&) = delete;

    bool drawToPictureFile(const std::string& path) override;
    bool drawToMonoBuffer(std::vector<uint8_t>& buffer) override;
    bool drawToRgbBuffer(std::vector<uint8_t>& buffer) override;
    bool drawToPicture(const std::string& path) override;
    bool drawImageFile(const std::string& source, int32_t width, int32_t height,
                       const std::string& destination) override;
    bool getImageFileSize(const std::string& path, int32_t& width, int32_t& height) override;
    void getCanvasSize(int32_t& width, int32_t& height) const override;
    void getTextAreaSize(int32_t& width, int32_t& height) const override;
    void configPaint() override;
    float measureTextWidth() override;
    float measureTextHeight() override;
    bool getBitmapMonoData(std::vector<uint8_t>& buffer) const override;
    bool getBitmapRgbData(std::vector<uint8_t>& buffer) const override;

    // The text in GBK, held as UTF-8.
    void setGgkText(const std::string& gbk);
    // Font file = directory / face name (GBK, held as UTF-8); true when it is
    // a regular file. A face name that is not a plain file name (empty, a
    // path, "." or "..", control bytes) sets no file: the default face. A
    // folder filled from outside (uploads of the web server) gives only a
    // regular file of its own within kMaxFontBytes (platform/OutsideFile.h);
    // any other file there draws with the default face.
    bool setFontFile(const std::string& directory, const std::string& gbkFaceName, bool fromOutside = false);
    static constexpr uint64_t kMaxFontBytes = 64ull << 20;  // CJK collections reach 30 MB
    // Fonts from outside kept loaded: those used last. A font replaced under
    // its name is loaded anew; one that leaves is released once no drawing
    // (nor cairo's own caches) uses it.
    static constexpr size_t kMaxOutsideFonts = 8;
    // Bytes of the font file set that the next drawing or measure reads and
    // parses first: the file's size while it is not loaded, else 0.
    uint64_t fontBytesToLoad() const;
    // Tests: sees the path of every font file as FreeType first reads it,
    // within the open of its face (on the loading thread, no lock of the
    // cache held); null stops it.
    static void setFontLoadObserverForTesting(std::function<void(const std::string& path)> observer);
    void setFontSize(int32_t pixels) { m_fontSize = static_cast<float>(pixels); }
    void setTextSpace(float pixels) { m_textSpace = pixels; }
    void setBold(uint32_t flag) { m_bold = flag & 1; }
    void setItalic(uint32_t flag) { m_italic = flag & 1; }
    void setUnderline(uint32_t flag) { m_underline = flag & 1; }
    // Not 0: the background is fully transparent.
    void setBackTransparent(float value) { m_backTransparent = value; }
    // 1: one column, top to bottom.
    void setVertical(uint32_t value) { m_vertical = value; }
    // 0 centre, 2 end, anything else start.
    void setAlign(uint32_t value) { m_align = value; }
    // A transparent canvas is then saved as PNG (otherwise always JPEG).
    void setSaveWithAlpha() { m_saveWithAlpha = 1; }

    int getTextCharCount() const;
    // Length with the text space between characters (0 for an empty text);
    // measured with the font as last configured.
    float getTextsWidthWithSpace();
    float getTextsHeightWithSpace();

    // Text space, text area and canvas size of an OSD record's text; the
    // last step of configSkiaByOsdInfo (defined with it, in media/).
    static void setCanvasSizeAndSpacing(const COGOsdInfo& osd, const std::shared_ptr<CSkia>& skia);

    // Characters with ink placed by the last drawing: 0 when nothing of a
    // text (none of its characters drawable in the font) reached the canvas.
    size_t getDrawnCharCount() const { return m_drawnChars; }
    // Whether the text holds a character that should leave ink: anything but
    // blanks (a text of spaces draws an empty canvas, as it should).
    bool hasVisibleCharacter() const;

    float getFontSize() const { return m_fontSize; }
    float getTextSpace() const { return m_textSpace; }

private:
    struct SBounds {
        float left = 0, top = 0, right = 0, bottom = 0;
        float width() const { return right - left; }
        float height() const { return bottom - top; }
    };
    struct SGlyphRun;

    struct SBands;
    // Lays the text out and readies the band buffer; false (logged) when the
    // canvas is empty, over the limits or cannot be had.
    bool beginBands(SBands& bands, uint64_t maxBandPixels);
    // Row y of the canvas, painting the band that holds it when needed.
    const uint32_t* bandRow(SBands& bands, int32_t y);
    // Keeps a one-band canvas for the getters, or none.
    void endBands(SBands& bands);
    // One canvas row as 1 bit a pixel: ink where the pixel is not background.
    void packMonoRow(const uint32_t* pixels, int32_t width, uint8_t* row) const;
    bool renderToBitmap();
    void drawBackground();
    void calcTextOrigin();
    void layOutText(SGlyphRun& run);
    void place(SGlyphRun& run, const std::string& piece, float x, float y, const SBounds& ink);
    void drawHorizontalText(SGlyphRun& run);
    void drawVerticalText(SGlyphRun& run);
    void drawVerticalChar(SGlyphRun& run, const std::string& piece, float& penY);
    void drawHorizontalUnderline(SGlyphRun& run);
    void drawVerticalUnderline(SGlyphRun& run);
    // Paints rows top .. top + rows - 1 of the canvas into `pixels` (rows packed).
    void paintRun(const SGlyphRun& run, uint32_t* pixels, int32_t top, int32_t rows);
    SBounds measureTextBounds(const std::string& text) const;
    SBounds measureWholeTextBounds() const;
    float getTextTopOffset(const SBounds& bounds) const { return -bounds.top; }
    float getTextLeftOffset(const SBounds& bounds) const { return bounds.left; }
    bool saveBitmapAsPicture(const picturefiles::RowSource& rowAt, int32_t width, int32_t height, bool bgra,
                             const std::string& path) const;

    float m_fontSize = 0;
    float m_textSpace = 0;
    float m_strokeWidth = 0;
    uint8_t m_bold = 0, m_italic = 0, m_underline = 0;
    float m_backTransparent = 0;
    uint32_t m_vertical = 0;
    uint32_t m_align = 0;
    float m_originX = 0, m_originY = 0;
    uint8_t m_saveWithAlpha = 0;
    uint32_t m_paintColor = 0xFFFFFFFF;
    // The canvas of the last drawing: premultiplied 0xAARRGGBB words, rows packed.
    int32_t m_bitmapWidth = 0, m_bitmapHeight = 0;
    std::unique_ptr<uint32_t[]> m_bitmap;
    size_t m_drawnChars = 0;
    _cairo_scaled_font* m_font = nullptr;
    // The font last configured, held from layout to drawing, and its file.
    std::shared_ptr<const STypeface> m_typeface;
    std::string m_typefaceFile;
    bool m_typefaceFromOutside = false;
    bool m_fontFromOutside = false;
};

// GBK <-> UTF-8 for host texts. The buffer forms convert into `output`
// (zero-terminated, at most outputSize - 1 bytes) and give 0, or -1 with
// "iconv failed : <reason>" reported: printed on standard output, or handed
// to the reporter set (the service's log, which bounds what a host's texts
// can repeat).
using CharsetFailureReporter = void (*)(const char* reason);
void setCharsetFailureReporter(CharsetFailureReporter reporter);
int gbkToUtf8(const char* input, size_t inputLength, char* output, size_t outputSize);
int utf8ToGbkBuffer(const char* input, size_t inputLength, char* output, size_t outputSize);
// The string forms keep what was converted before a failure.
std::string gbkToUtf8String(const std::string& gbk);
std::string utf8ToGbk(const std::string& utf8);
