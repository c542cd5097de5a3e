#pragma once
// The settings of one OSD slot (subtitle or logo) and of one background slot
// of an output group. The media jobs draw the pictures from them. Plain
// values; guarded by the model mutex with their group.
#include <cstdint>
#include <string>

struct SOsdColor {
    uint8_t bitWidth = 0;
    uint8_t flag = 0;
    uint16_t r = 0, g = 0, b = 0;
    friend bool operator==(const SOsdColor&, const SOsdColor&) = default;
};

struct SOsdTextParam {
    uint8_t textEffectFlag = 0;
    std::string faceName;
    uint16_t fontSize = 0;  // percent of the display height
    SOsdColor fontColor{0, 0, 255, 255, 255};
    SOsdColor backColor;
    uint16_t textPictureEffectFlag = 0;  // bit 0: font size follows the width
    uint16_t customPictureWidth = 0;
    uint16_t customPictureHeight = 0;
    uint16_t spacing = 0;
    std::string content;
    friend bool operator==(const SOsdTextParam&, const SOsdTextParam&) = default;
};

class COGOsdInfo {
public:
    uint8_t id = 0;             // 0-5 subtitles, 6-17 logos
    uint8_t flag = 1;           // bit 0 empty, bit 1 in use by a preset scene
    uint32_t enable = 0;
    uint8_t listHidden = 0;     // reserved slot left out of the host's lists
    uint8_t type = 0;           // 0 subtitle, 1 logo
    uint8_t fromImageLib = 0;
    uint32_t citedImageId = 0;
    std::string name;
    SOsdTextParam textParam;
    uint8_t posLock = 0;
    uint16_t displayX = 0, displayY = 0, displayWidth = 0, displayHeight = 0;
    uint8_t scrollEnable = 0;
    uint8_t scrollDirection = 0;
    uint32_t scrollSpeed = 0;
    uint8_t opacity = 0;
    uint16_t pictureWidth = 0, pictureHeight = 0;
    std::string thumbnailPath;
    std::string importPath;

    COGOsdInfo() = default;
    bool isEmpty() const { return flag & 1; }
    // Font size in pixels: the display height (or width) times the font size
    // percentage, at 0.75 point per pixel, rounded.
    int getFontPixelSize() const;
    friend bool operator==(const COGOsdInfo&, const COGOsdInfo&) = default;
};

// One background slot.
struct SOGImageInfo {
    uint8_t id = 0;           // 0-7
    uint8_t flag = 1;         // bit 0 empty, bit 1 in use by a preset scene
    uint8_t shown = 0;
    uint8_t listHidden = 0;
    std::string name;
    uint8_t type = 0;         // 0 image-library picture, else a solid colour
    uint8_t fromImageLib = 0;
    uint32_t citedImageId = 0;
    uint8_t solidR = 0, solidG = 0, solidB = 0;
    std::string thumbnailPath;

    bool isEmpty() const { return flag & 1; }
    friend bool operator==(const SOGImageInfo&, const SOGImageInfo&) = default;
};
