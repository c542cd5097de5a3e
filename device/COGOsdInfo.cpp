/*
 * Converts the percentage font size to whole pixels: height 1080 at 10 gives 81.
 */
#include "device/COGOsdInfo.h"

int COGOsdInfo::getFontPixelSize() const {
    const uint16_t base = (textParam.textPictureEffectFlag & 1) ? displayWidth : displayHeight;
    const float points = float(base) * float(textParam.fontSize) / 100.0f * 0.75f;
    return static_cast<int>(double(points) + 0.5);
}
