/*
 * Copies an OSD record's settings onto a CSkia, then works out the text length, the space between
 * characters and the canvas size. configSkiaByOsdInfo makes the plain settings first and ends in
 * CSkia::setCanvasSizeAndSpacing, which measures with them. makeThumbnailOsdInfo runs the same
 * setup on the full-size record to learn the canvas it shrinks from.
 */
#include "media/OsdRenderSetup.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "core/CConfigure.h"
#include "core/LogRateLimit.h"

namespace {

constexpr int32_t kAlignSpread = 5;

// Drops the fraction and keeps the result in range: 12.9 gives 12; zero, negative and NaN lengths
// give 0 (NaN fails the comparison); anything above INT32_MAX gives INT32_MAX instead of an
// undefined cast.
int32_t truncToInt(float length) {
    if (!(length > 0)) return 0;
    return static_cast<int32_t>(std::min<double>(std::trunc(double(length)), INT32_MAX));
}

}  // namespace

void setOsdFontFile(const SOsdTextParam& text, CSkia& skia) {
    const CConfigure config;
    if (!skia.setFontFile(config.getSystemFontDir(), text.faceName))
        skia.setFontFile(config.getWebFontDir(), text.faceName, true);  // the web server's uploads
}

void configSkiaByOsdInfo(const COGOsdInfo& osd, const std::shared_ptr<CSkia>& skia) {
    if (!skia) return;
    if (osd.type != 0) {
        skia->setCanvasSize(osd.displayWidth, osd.displayHeight);
        skia->setTextAreaSize(osd.displayWidth, osd.displayHeight);
        return;
    }
    const SOsdTextParam& text = osd.textParam;
    skia->setGgkText(text.content);
    skia->setVertical(text.textPictureEffectFlag & 1);
    setOsdFontFile(text, *skia);
    skia->setBold(text.textEffectFlag & 1);
    skia->setItalic((text.textEffectFlag >> 1) & 1);
    skia->setUnderline((text.textEffectFlag >> 2) & 1);
    skia->setFontColor(text.fontColor.r, text.fontColor.g, text.fontColor.b);
    skia->setBackColor(text.backColor.r, text.backColor.g, text.backColor.b);
    skia->setBackTransparent((text.backColor.flag & 2) ? 1.0f : 0.0f);
    // Spread (5) draws from the start: its spacing fills the display instead.
    skia->setAlign(std::min((text.textPictureEffectFlag >> 2) & 7, 3));
    skia->setFontSize(osd.getFontPixelSize());
    // Has to come last: it measures the text, so the text, font, style and size must be set by
    // now.
    CSkia::setCanvasSizeAndSpacing(osd, skia);
}

void CSkia::setCanvasSizeAndSpacing(const COGOsdInfo& osd, const std::shared_ptr<CSkia>& skia) {
    if (!skia) return;
    CSkia& s = *skia;
    // Bit 0 is vertical, bit 1 the custom display size, bits 2 to 4 the alignment: 22 (binary
    // 10110) means horizontal, custom size, alignment 5.
    const uint16_t flags = osd.textParam.textPictureEffectFlag;
    const bool vertical = flags & 1, customSize = flags & 2, spread = ((flags >> 2) & 7) == kAlignSpread;
    const int characters = s.getTextCharCount();
    const int fontPixels = osd.getFontPixelSize();
    if (fontPixels > kMaxCanvasSide)
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: font size {} above {}: no text drawn", "setCanvasSizeAndSpacing",
                          fontPixels, kMaxCanvasSide);
    s.configPaint();
    s.m_textSpace = 0;
    const float bare = vertical ? s.measureTextHeight() : s.measureTextWidth();
    // Spacing is a percentage of the font size: 10 at 32 pixels gives 3.2 pixels.
    float space = float(osd.textParam.spacing) * float(fontPixels) / 100.0f;
    s.m_textSpace = space;
    const float spaced = vertical ? s.getTextsHeightWithSpace() : s.getTextsWidthWithSpace();
    // With the custom display size the canvas is never shorter than the display.
    const float display = float(vertical ? osd.displayHeight : osd.displayWidth);
    const float natural = spread ? bare : spaced;
    const int32_t length = truncToInt(customSize && natural <= display ? display : natural);
    // Shares the room the bare text leaves among the gaps: bare 300 on a custom display of 500
    // with 5 characters gives (500 - 300) / 4 = 50. A single character has no gap to divide by.
    if (spread) space = characters > 1 ? (float(length) - bare) / float(characters - 1) : 0.0f;
    int32_t width = vertical ? osd.displayWidth : length;
    int32_t height = vertical ? length : osd.displayHeight;
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: canvas.width={}, canvas.height={}, textSpace={}",
                      "setCanvasSizeAndSpacing", width, height,
                      space);
    s.m_textSpace = space;
    // Takes the size before the cut below, so a caller reading the text area still sees the uncut
    // length.
    s.setTextAreaSize(width, height);
    if (width > kMaxCanvasSide) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: width={} max 65500", "setCanvasSizeAndSpacing", width);
        width = kMaxCanvasSide;
    }
    if (height > kMaxCanvasSide) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: height={} max 65500", "setCanvasSizeAndSpacing", height);
        height = kMaxCanvasSide;
    }
    s.setCanvasSize(width, height);
}

COGOsdInfo makeThumbnailOsdInfo(const COGOsdInfo& osd, uint32_t groupWidth, uint32_t groupHeight) {
    auto skia = std::make_shared<CSkia>();
    configSkiaByOsdInfo(osd, skia);
    int32_t cw = 0, ch = 0;
    skia->getCanvasSize(cw, ch);
    COGOsdInfo thumbnail = osd;
    if (osd.type != 0) return thumbnail;
    const bool vertical = osd.textParam.textPictureEffectFlag & 1;
    const float across = float(vertical ? cw : ch);
    const float group = float(static_cast<uint16_t>(vertical ? groupWidth : groupHeight));
    const float frame = vertical ? 400.0f : 200.0f;
    float scale = 1;
    if (group > 0) {
        // A row 400 high in a group 1000 high would show at 400 / 1000 * 200 = 80, so the scale is
        // 5. One 100 high would show at 20, is raised to 60 and gets 1.67; one 40 high would get
        // 0.67 and is held at 1.
        const float shown = std::max(across / group * frame, 60.0f);
        scale = std::max(across / shown, 1.0f);
    }
    thumbnail.displayHeight = static_cast<uint16_t>(float(osd.displayHeight) / scale);
    thumbnail.displayWidth = static_cast<uint16_t>(float(osd.displayWidth) / scale);
    return thumbnail;
}
