/*
 * Holds the one measurer the whole process shares and routes the free measuring functions to it.
 * The default one runs the normal OSD setup on a throwaway CSkia and reads back the size worked
 * out there.
 */
#include "media/OsdCanvasMeasurer.h"

#include <algorithm>
#include <mutex>

#include "media/OsdRenderSetup.h"

namespace {

std::mutex& measurerMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<IOsdCanvasMeasurer>& installed() {
    static std::shared_ptr<IOsdCanvasMeasurer> m = std::make_shared<COsdTextMeasurer>();
    return m;
}

}  // namespace

SOsdCanvasSize COsdTextMeasurer::canvasSize(const COGOsdInfo& osd) {
    auto skia = std::make_shared<CSkia>();
    configSkiaByOsdInfo(osd, skia);
    int32_t width = 0, height = 0;
    skia->getTextAreaSize(width, height);
    // A negative side becomes 0 first: cast straight to uint64_t, -1 would turn into
    // 18446744073709551615.
    return {uint64_t(std::max(width, 0)), uint64_t(std::max(height, 0))};
}

uint64_t COsdTextMeasurer::fontBytesToLoad(const COGOsdInfo& osd) {
    if (osd.type != 0) return 0;
    CSkia skia;
    setOsdFontFile(osd.textParam, skia);
    return skia.fontBytesToLoad();
}

std::shared_ptr<IOsdCanvasMeasurer> osdCanvasMeasurer() {
    std::lock_guard<std::mutex> lock(measurerMutex());
    return installed();
}

void setOsdCanvasMeasurer(std::shared_ptr<IOsdCanvasMeasurer> measurer) {
    std::lock_guard<std::mutex> lock(measurerMutex());
    installed() = measurer ? std::move(measurer) : std::make_shared<COsdTextMeasurer>();
}

// The lock is released once the pointer is copied out, so a slow measure holds up no swap; the
// temporary pointer keeps the measurer alive until the call returns.
SOsdCanvasSize measureOsdCanvas(const COGOsdInfo& osd) { return osdCanvasMeasurer()->canvasSize(osd); }

uint64_t osdFontBytesToLoad(const COGOsdInfo& osd) { return osdCanvasMeasurer()->fontBytesToLoad(osd); }
