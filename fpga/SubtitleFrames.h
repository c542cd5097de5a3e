#pragma once
// Subtitle frames of a screen: the subtitle parameter frame (0x66 kind 2), the
// 1-bit subtitle bitmap in row pieces (0x65 kind 2), and the OSD window
// computation that the logo frames share. Also the picture data frame that
// the subtitle bitmap, background and logo pictures are cut into.
// Builders (_ex) return wrappers and send nothing. Call with the model lock held.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

// A rectangle as origin and size.
struct SOsdRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    friend bool operator==(const SOsdRect&, const SOsdRect&) = default;
};

// Clips a layer to the visible area and gives the part of the OSD picture to
// show (`input`, within `source`: its origin and size) and where it lands
// (`output`); halved on a PVW canvas (bit 0 of `pvw`). Writes neither window
// when the layer or the area is empty or they do not meet.
void calcOsdWindow(SOsdRect& input, SOsdRect& output, const SOsdRect& source, const SOsdRect& visible,
                   const SOsdRect& layer, uint8_t pvw);

// One frame per non-null group: the single enabled subtitle when update and
// force are 0 and exactly one is enabled, else the group's current subtitle.
std::vector<FrameWrapperPtr> setSubtitleParam_ex(const std::vector<COutputGroup*>& groups, uint8_t update,
                                                 uint8_t force);
std::vector<FrameWrapperPtr> disableSubtitle_ex(const std::vector<COutputGroup*>& groups);
// The bitmap of whole rows of (rowBits + 7) / 8 bytes, cut into frames of at
// most 1344 bytes, for every non-null group. A short last row goes as far as
// the data; a row width of 0 gives no frames.
std::vector<FrameWrapperPtr> osdBitmapData_ex(const std::vector<COutputGroup*>& groups, const uint8_t* data,
                                              size_t length, uint32_t rowBits);

// The fields of a picture data frame (command 0x65) besides its data.
struct SPictureFrameHeader {
    uint8_t groupIdx = 0;      // the group's own index
    uint8_t kind = 0;          // 1 background, 2 subtitle, 4 logo
    uint8_t id = 0;            // background id, subtitle OSD id or logo index
    uint16_t pixelCount = 0;
    uint8_t bitsPerPixel = 8;
    uint8_t alpha = 0;         // 1: the green bytes carry the alpha bit
    uint16_t firstColumn = 0;  // first pixel of the piece within its row
    uint16_t row = 0;
};
// The raw Ethernet wrapper of one picture piece: LAN header, 54-byte header, data.
FrameWrapperPtr makePictureDataFrame(const SPictureFrameHeader& header, const uint8_t* data, size_t length);

// Writes a window as the OSD parameter frames carry it: x, width, y, height,
// 16 bits each, from `offset` of the payload.
struct tagSFrame;
void putOsdWindow(tagSFrame& frame, size_t offset, const SOsdRect& window);
