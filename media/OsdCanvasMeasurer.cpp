#include "media/OsdCanvasMeasurer.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "core/CConfigure.h"

namespace {

std::mutex& measurerMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<IOsdCanvasMeasurer>& installed() {
    static std::shared_ptr<IOsdCanvasMeasurer> m = std::make_shared<COsdCanvasEstimate>();
    return m;
}

bool isPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

SOsdCanvasSize COsdCanvasEstimate::canvasSize(const COGOsdInfo& osd, const std::string&) {
    if (osd.type != 0) return {osd.displayWidth, osd.displayHeight};
    const uint64_t pixel = static_cast<uint64_t>(std::max(osd.getFontPixelSize(), 0));
    // GBK text: a byte of 0x80 or above starts a two-byte character.
    uint64_t length = 0, count = 0;
    const std::string& text = osd.textParam.content;
    for (size_t i = 0; i < text.size(); ++count) {
        const bool wide = static_cast<unsigned char>(text[i]) >= 0x80;
        length += wide ? pixel : pixel / 2;
        i += wide ? 2 : 1;
    }
    if (count > 1) length += (count - 1) * (uint64_t(osd.textParam.spacing) * pixel / 100);
    const uint16_t flags = osd.textParam.textPictureEffectFlag;
    const bool vertical = flags & 1, customSize = flags & 2;
    const uint64_t display = vertical ? osd.displayHeight : osd.displayWidth;
    if (customSize && length <= display) length = display;
    if (vertical) return {osd.displayWidth, length};
    return {length, osd.displayHeight};
}

std::shared_ptr<IOsdCanvasMeasurer> osdCanvasMeasurer() {
    std::lock_guard<std::mutex> lock(measurerMutex());
    return installed();
}

void setOsdCanvasMeasurer(std::shared_ptr<IOsdCanvasMeasurer> measurer) {
    std::lock_guard<std::mutex> lock(measurerMutex());
    installed() = measurer ? std::move(measurer) : std::make_shared<COsdCanvasEstimate>();
}

SOsdCanvasSize measureOsdCanvas(const COGOsdInfo& osd) {
    std::string font;
    if (osd.type == 0) {
        const CConfigure config;
        font = osdFontFilePath(osd.textParam.faceName, config.getSystemFontDir(), config.getWebFontDir());
    }
    return osdCanvasMeasurer()->canvasSize(osd, font);
}

std::string osdFontFilePath(const std::string& faceName, const std::string& systemFontDir,
                            const std::string& webFontDir) {
    if (!isPlainFileName(faceName)) return {};
    const std::string system = systemFontDir + "/" + faceName;
    return isRegularFile(system) ? system : webFontDir + "/" + faceName;
}
