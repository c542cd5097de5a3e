/*
 * Builds the frames that show subtitles: a parameter frame for each group and the bitmap cut into
 * picture data frames. setSubtitleParam_ex picks the subtitle, gets its windows from calcOsdWindow
 * or from the stored display area, adds colours and the scroll step and wraps the frame;
 * disableSubtitle_ex is the same path with another update value. osdBitmapData_ex walks the bitmap
 * row by row and has makePictureDataFrame lay out each piece. The functions return the frames to
 * their caller, and null groups are skipped.
 */
#include "fpga/SubtitleFrames.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/ByteWriter.h"
#include "core/CFpgaRawLink.h"
#include "device/COGOsdInfo.h"
#include "device/COutputGroup.h"
#include "fpga/FloatToInt.h"
#include "fpga/FpgaParamFrame.h"

namespace {

constexpr uint8_t kOsdParam = 0x66;
constexpr uint8_t kOsdData = 0x65;
constexpr uint8_t kKindSubtitle = 2;
constexpr size_t kOsdParamPayload = 99;
// Bytes between the LAN header and the picture data.
constexpr size_t kPictureHeader = 54;
constexpr size_t kBitmapPieceBytes = 1344;
constexpr uint8_t kSourceTypeSubtitle = 4;

// Fills 8 bytes: bit width, flags, then red, green and blue with 16 bits each. The flags come from
// the caller because font and background derive them differently.
void putColor(tagSFrame& frame, size_t offset, const SOsdColor& c, uint8_t flags) {
    putPayloadU8(frame, offset, c.bitWidth);
    putPayloadU8(frame, offset + 1, flags);
    putPayloadU16(frame, offset + 2, c.r);
    putPayloadU16(frame, offset + 4, c.g);
    putPayloadU16(frame, offset + 6, c.b);
}

// Scroll step of a subtitle: kind 1 moves `value` pixels a frame, kind 0 one
// pixel every `value` frames; the font size of 200 at 60 Hz is the unit.
void scrollStep(float rate, uint16_t fontSize, uint32_t speed, uint8_t& kind, uint32_t& value) {
    kind = 0;
    value = 0;
    // Written as a negation so that a NaN rate also ends here, with kind 0 and value 0.
    if (!(rate > 0) || speed == 0) return;
    // A larger font raises the step and a higher frame rate lowers it, so the speed on screen
    // stays in proportion to the text. Font size 100 at 60 Hz gives 0.5.
    const float k = (static_cast<float>(fontSize) / 200.0f) / (rate / 60.0f);
    float v;
    // With k = 0.5, speed 7 gives 0.5 * 4 + 0.5 = 2.5, so 2 pixels a frame; speed 2 gives 3 / 0.5
    // + 0.5 = 6.5, so one pixel every 6 frames.
    if (speed > 4) {
        kind = 1;
        v = k * static_cast<float>(speed - 3) + 0.5f;
    } else {
        // A font size of 0 would divide by zero: the fastest slow step then.
        if (!(k > 0)) {
            kind = 1;
            value = 1;
            return;
        }
        v = static_cast<float>(5 - speed) / k + 0.5f;
    }
    // One pixel every frame and one pixel a frame are the same movement, so both kinds meet here
    // as kind 1, value 1. This also keeps a value of 0 from being sent for a valid speed.
    if (v < 1.0f || wholePartOf(v) == 1) {
        kind = 1;
        value = 1;
        return;
    }
    value = wholeU32Of(v);
}

}  // namespace

// The order is x, width, y, height, not both positions first. Each field keeps the low 16 bits, so
// a negative position goes out in two's complement.
void putOsdWindow(tagSFrame& frame, size_t offset, const SOsdRect& r) {
    putPayloadU16(frame, offset, static_cast<uint16_t>(r.x));
    putPayloadU16(frame, offset + 2, static_cast<uint16_t>(r.width));
    putPayloadU16(frame, offset + 4, static_cast<uint16_t>(r.y));
    putPayloadU16(frame, offset + 6, static_cast<uint16_t>(r.height));
}

// Cuts the layer to the visible area and scales that part back to source pixels. A 3840 x 2160
// source on a 1920 x 1080 layer at x = -960, seen through a 1920 x 1080 area, gives input x 1920,
// width 1920 and output x 0, width 960. When a size is zero or nothing is visible, both results
// stay as the caller passed them.
void calcOsdWindow(SOsdRect& input, SOsdRect& output, const SOsdRect& source, const SOsdRect& visible,
                   const SOsdRect& layer, uint8_t pvw) {
    if (layer.width == 0 || layer.height == 0 || visible.width == 0 || visible.height == 0) return;
    const int64_t left = std::max<int64_t>(visible.x, layer.x);
    const int64_t top = std::max<int64_t>(visible.y, layer.y);
    const int64_t right = std::min<int64_t>(int64_t(visible.x) + visible.width, int64_t(layer.x) + layer.width);
    const int64_t bottom = std::min<int64_t>(int64_t(visible.y) + visible.height, int64_t(layer.y) + layer.height);
    if (right - left <= 0 || bottom - top <= 0) return;

    const bool halved = pvw & 1;
    float sx, sy;
    int32_t endX, endY, originX, originY;
    if (!halved) {
        sx = static_cast<float>(source.width) / static_cast<float>(layer.width);
        sy = static_cast<float>(source.height) / static_cast<float>(layer.height);
        // The last pixel is rounded and held inside the source, since rounding up could otherwise
        // pass its edge.
        endX = std::min(wholePartOf(sx * static_cast<float>(right - layer.x) - 1.0f + 0.5f), source.width - 1);
        endY = std::min(wholePartOf(sy * static_cast<float>(bottom - layer.y) - 1.0f + 0.5f), source.height - 1);
        originX = source.x;
        originY = source.y;
    } else {
        sx = static_cast<float>(source.width / 2) / static_cast<float>(layer.width);
        sy = static_cast<float>(source.height / 2) / static_cast<float>(layer.height);
        endX = wholePartOf(sx * static_cast<float>(right - layer.x) - 1.0f);
        endY = wholePartOf(sy * static_cast<float>(bottom - layer.y) - 1.0f);
        originX = source.x / 2;
        originY = source.y / 2;
    }
    const int32_t startX = wholePartOf(sx * static_cast<float>(left - layer.x));
    const int32_t startY = wholePartOf(sy * static_cast<float>(top - layer.y));
    // The end is inclusive, hence the + 1.
    input = {originX + startX, originY + startY, endX - startX + 1, endY - startY + 1};
    if (!halved)
        output = {int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top)};
    else
        output = {int32_t(left / 2), int32_t(top / 2), int32_t(right / 2 - left / 2), int32_t(bottom / 2 - top / 2)};
    spdlog::debug("inputArea.x={}, inputArea.y={}, inputArea.w={}, inputArea.h={}", input.x, input.y, input.width,
                  input.height);
    spdlog::debug("outputArea.x={}, outputArea.y={}, outputArea.w={}, outputArea.h={}", output.x, output.y,
                  output.width, output.height);
}

// `update` goes into the frame, while `force` does not: it only rules out the single-subtitle
// branch.
std::vector<FrameWrapperPtr> setSubtitleParam_ex(const std::vector<COutputGroup*>& groups, uint8_t update,
                                                 uint8_t force) {
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        if (!group) continue;
        SParamFrameTarget target;
        target.groupFlag = 1;
        target.groupIdx = group->getFpgaGroupIdx();
        tagSFrame frame;
        initParamFrame(frame, target, kOsdParam, kOsdParamPayload, 0);
        frame.slot = 0;
        frame.boardType = 0;
        putPayloadU8(frame, 17, kKindSubtitle);
        putPayloadU8(frame, 18, update);

        const std::set<uint8_t> enabled = group->getEnabledLiveOsdIds(0);
        // Exactly one enabled id is required, which also makes reading the first element valid. In
        // the other cases the group's current subtitle is used.
        const bool single = update == 0 && force == 0 && enabled.size() == 1;
        const uint8_t id = single ? *enabled.begin() : group->getCurrentSubtitleOsdId();
        // Bit 0 marks the single case and the id's low four bits take the upper half: id 3 gives
        // 0x31, or 0x30 otherwise.
        putPayloadU8(frame, 34, static_cast<uint8_t>((single ? 1 : 0) | (id & 0x0F) << 4));
        COGOsdInfo osd;
        group->getOsd(id, osd);

        if (single) {
            tagSOGLayerInfo layer{};
            if (group->getShownLayerBySourceType(0, layer, kSourceTypeSubtitle)) {
                const tagSOGCanvasInfo canvas = group->getCanvasInfo();
                SOsdRect input, output;
                // The source has the layer's own size, so the scale is 1 and the call only clips
                // to the canvas. A layer 1000 wide at x = -100 gives input x 100, width 900 and
                // output x 0, width 900.
                calcOsdWindow(input, output, {0, 0, layer.width, layer.height},
                              {0, 0, int32_t(canvas.width), int32_t(canvas.height)},
                              {layer.x, layer.y, layer.width, layer.height}, 0);
                putOsdWindow(frame, 47, input);
                putOsdWindow(frame, 55, output);
                putPayloadU16(frame, 63, static_cast<uint16_t>(input.x));
                putPayloadU16(frame, 65, static_cast<uint16_t>(input.y));
            }
        } else {
            putOsdWindow(frame, 47, {0, 0, osd.displayWidth, osd.displayHeight});
            putOsdWindow(frame, 55, {int16_t(osd.displayX), int16_t(osd.displayY), osd.displayWidth, osd.displayHeight});
        }
        putPayloadU16(frame, 39, osd.pictureWidth);
        putPayloadU16(frame, 41, osd.pictureHeight);
        putPayloadU8(frame, 43, 1);
        const SOsdColor& font = osd.textParam.fontColor;
        const SOsdColor& back = osd.textParam.backColor;
        putColor(frame, 67, font, font.flag & 1);
        // Bit 0 is copied and bit 1 is inverted: flag 0 is sent as 2, flag 3 as 1.
        putColor(frame, 75, back, static_cast<uint8_t>((back.flag & 1) | ((back.flag & 2) ? 0 : 2)));
        putPayloadU8(frame, 85, osd.scrollEnable);
        putPayloadU8(frame, 86, static_cast<uint8_t>((osd.scrollDirection != 0 ? 1 : 0) |
                                                     ((osd.textParam.textPictureEffectFlag & 1) << 1)));
        uint8_t kind;
        uint32_t value;
        scrollStep(group->getCurrentVsyncRate(), static_cast<uint16_t>(osd.getFontPixelSize()), osd.scrollSpeed,
                   kind, value);
        putPayloadU8(frame, 87, kind);
        // The step is sent as 24 bits, low byte first; higher bits are dropped.
        putPayloadU8(frame, 88, static_cast<uint8_t>(value));
        putPayloadU8(frame, 89, static_cast<uint8_t>(value >> 8));
        putPayloadU8(frame, 90, static_cast<uint8_t>(value >> 16));
        frames.push_back(sendSFrameWrapper_ex(frame, "setSubtitleParam_ex"));
    }
    return frames;
}

// The result is still a full parameter frame. The non-zero update value also forces the current
// subtitle and its stored display window.
std::vector<FrameWrapperPtr> disableSubtitle_ex(const std::vector<COutputGroup*>& groups) {
    return setSubtitleParam_ex(groups, 1, 0);
}

FrameWrapperPtr makePictureDataFrame(const SPictureFrameHeader& h, const uint8_t* data, size_t length) {
    auto wrapper = makeFrameWrapper(false);
    wrapper->channelType = FrameChannelType_ATF_LAN;
    wrapper->slot = 0x00F0;
    wrapper->boardType = 0xF0;
    wrapper->allocData(kLanFrameHeaderSize + kPictureHeader + length);
    uint8_t* frame = wrapper->data.get();
    CFpgaRawLink::getInstance().getLanFrameHeader(frame);
    uint8_t* p = frame + kLanFrameHeaderSize;
    p[0] = 1;
    p[1] = 0xF0;
    p[4] = 1;
    p[5] = h.groupIdx;
    p[6] = 0xF0;
    // Counts what follows byte 15: the remaining 38 header bytes (54 - 16) plus the data, so a
    // piece of 1344 bytes gives 1382. The field has 16 bits, which limits the data to 65497 bytes.
    zelvo::putLe16(p + 14, static_cast<uint16_t>(38 + length));
    p[16] = kOsdData;
    p[17] = h.kind;
    p[18] = h.id;
    zelvo::putLe16(p + 42, h.pixelCount);
    p[44] = h.bitsPerPixel;
    p[45] = h.alpha;
    zelvo::putLe16(p + 46, h.firstColumn);
    zelvo::putLe16(p + 48, h.row);
    // The data length is one 32-bit value, sent as two halves with the low one first.
    zelvo::putLe16(p + 50, static_cast<uint16_t>(length));
    zelvo::putLe16(p + 52, static_cast<uint16_t>(length >> 16));
    // The check allows a null pointer with length 0, which memcpy does not permit.
    if (length) std::memcpy(p + kPictureHeader, data, length);
    return wrapper;
}

// Rows start on whole bytes and are packed one after another in `data`. The whole bitmap is framed
// again for each group; null data or a row of 0 bits gives no frames.
std::vector<FrameWrapperPtr> osdBitmapData_ex(const std::vector<COutputGroup*>& groups, const uint8_t* data,
                                              size_t length, uint32_t rowBits) {
    std::vector<FrameWrapperPtr> frames;
    const size_t rowBytes = (size_t(rowBits) + 7) / 8;
    if (!data || rowBytes == 0) return frames;
    for (const COutputGroup* group : groups) {
        if (!group) continue;
        SPictureFrameHeader header;
        // Picture frames carry getGroupIdx, while the parameter frames carry getFpgaGroupIdx; the
        // two are not interchangeable.
        header.groupIdx = group->getGroupIdx();
        header.kind = kKindSubtitle;
        header.id = group->getCurrentSubtitleOsdId();
        header.bitsPerPixel = 1;
        size_t offset = 0, column = 0;
        uint32_t row = 0;
        while (offset < length) {
            // A frame never crosses a row end. A row of 12000 bits is 1500 bytes and goes out as
            // 1344 and 156 bytes, the second starting at pixel 10752. With >= a row of exactly
            // 1344 bytes ends at once instead of leaving an empty piece.
            const bool lastOfRow = column + kBitmapPieceBytes >= rowBytes;
            // The second limit lets the data end in the middle of a row; the last frame is then
            // shorter.
            const size_t n = std::min(lastOfRow ? rowBytes - column : kBitmapPieceBytes, length - offset);
            // One byte holds 8 pixels, so the padding bits at a row's end are counted too. The
            // count, column and row fields have 16 bits each.
            header.pixelCount = static_cast<uint16_t>(8 * n);
            header.firstColumn = static_cast<uint16_t>(8 * column);
            header.row = static_cast<uint16_t>(row);
            frames.push_back(makePictureDataFrame(header, data + offset, n));
            offset += n;
            if (lastOfRow) {
                column = 0;
                ++row;
            } else {
                column += kBitmapPieceBytes;
            }
        }
    }
    return frames;
}
