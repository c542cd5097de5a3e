// The two extension blocks of an input EDID: CTA-861 (revision 3) and, for a
// DisplayPort mode too large for the base block's 12-bit fields, DisplayID 1.3.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "platform/ByteWriter.h"
#include "fpga/BuildInputEdid.h"
#include "fpga/FloatToInt.h"

namespace {

struct SModeVic {
    uint16_t width, height;
    float rate;
    uint8_t vic;
};

// The first 7 rows serve level 0, the first 21 levels 1 and 2, all 29 a mode
// clock above 600 MHz.
constexpr SModeVic kModeVics[] = {
    {1920, 1080, 60, 16},   {640, 480, 60, 1},      {720, 480, 60, 2},      {1280, 720, 60, 4},
    {720, 576, 60, 18},     {1280, 720, 50, 19},    {1920, 1080, 50, 31},   {1280, 720, 100, 41},
    {1280, 720, 120, 47},   {1920, 1080, 100, 64},  {1920, 1080, 120, 63},  {2560, 1080, 50, 89},
    {2560, 1080, 60, 90},   {2560, 1080, 100, 91},  {2560, 1080, 120, 92},  {3840, 2160, 30, 95},
    {3840, 2160, 50, 96},   {3840, 2160, 60, 97},   {4096, 2160, 30, 100},  {4096, 2160, 50, 101},
    {4096, 2160, 60, 102},  {3840, 2160, 120, 120}, {4096, 2160, 120, 219}, {5120, 2160, 30, 123},
    {5120, 2160, 50, 125},  {5120, 2160, 60, 126},  {5120, 2160, 120, 193}, {7680, 4320, 30, 196},
    {10240, 4320, 30, 212},
};
// These counts cut kModeVics into prefixes, so a row inserted early in the table shifts what each
// level can find.
constexpr size_t kLevel0Rows = 7;
constexpr size_t kLevel12Rows = 21;

// The first entry doubles as the native mode when the requested one is unknown.
constexpr uint8_t kLevel0Vics[] = {16, 1, 2, 4, 18, 19, 31};
// With 30 entries plus a native code outside the list, the video block reaches 31 bytes, the most
// its 5-bit length can hold. One more entry would spill into the tag bits of the header.
constexpr uint8_t kLevel12Vics[] = {16, 1,  2,  4,  18, 19, 31, 68, 69, 76,  41,  47,  63,  64,  70,
                                    71, 77, 78, 89, 90, 91, 92, 95, 96, 97, 100, 101, 102, 106, 107};

struct SLargeMode {
    uint16_t width, height;
    float rate;
    uint8_t vic;
    uint32_t clockMHz;
};

// Every width here exceeds 4095, so in BuildCtaExtension a match always replaces the caller's
// pixel clock. Clocks are whole MHz and feed the 600 MHz comparison.
constexpr SLargeMode kLargeModes[] = {
    {4096, 2160, 60, 102, 594},   {4096, 2160, 50, 101, 594},   {4096, 2160, 30, 100, 297},
    {4096, 2160, 120, 219, 1188}, {5120, 2160, 30, 123, 396},   {5120, 2160, 50, 125, 743},
    {5120, 2160, 60, 126, 743},   {5120, 2160, 120, 193, 1485}, {7680, 4320, 60, 199, 2970},
    {7680, 4320, 50, 198, 2376},  {7680, 4320, 30, 196, 1188},  {10240, 4320, 60, 215, 2970},
    {10240, 4320, 50, 214, 2970}, {10240, 4320, 30, 212, 1485},
};

constexpr SModeVic kVics420[] = {
    {7680, 4320, 50, 198}, {7680, 4320, 60, 199}, {10240, 4320, 50, 214}, {10240, 4320, 60, 215}};

constexpr uint8_t kLevel0Descriptor[18] = {0x28, 0x3C, 0x80, 0xA0, 0x70, 0xB0, 0x23, 0x40, 0x30,
                                           0x20, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1A};

constexpr uint32_t kTmds600MHz = 600000000;

// The tolerance absorbs float noise only: 59.94 does not match 60.
bool sameMode(uint16_t w, uint16_t h, float r, uint16_t width, uint16_t height, float rate) {
    return w == width && h == height && std::fabs(r - rate) < 0.001f;
}

const SModeVic* findVic(size_t rows, uint16_t width, uint16_t height, float rate) {
    for (size_t i = 0; i < rows; ++i)
        if (sameMode(kModeVics[i].width, kModeVics[i].height, kModeVics[i].rate, width, height, rate))
            return &kModeVics[i];
    return nullptr;
}

const SLargeMode* findLargeMode(uint16_t width, uint16_t height, float rate) {
    for (const SLargeMode& m : kLargeModes)
        if (sameMode(m.width, m.height, m.rate, width, height, rate)) return &m;
    return nullptr;
}

// Compares the rate exactly, unlike sameMode, and falls back to 198 for a mode outside the table.
uint8_t vic420(uint16_t width, uint16_t height, float rate) {
    for (const SModeVic& m : kVics420)
        if (m.width == width && m.height == height && m.rate == rate) return m.vic;
    return 198;
}

uint8_t sumOf(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<uint8_t>(sum);
}

}  // namespace

// Writes at most 38 bytes to dest, one header, 31 codes and a 6-byte capability map, and returns
// the number written; 0 without a destination.
size_t BuildVideoDataBlock(uint16_t width, uint16_t height, uint32_t pixelClock, uint8_t level, uint8_t featureFlags,
                           uint8_t* dest, float rate) {
    if (!dest) return 0;
    const uint8_t* list = level == 0 ? kLevel0Vics : kLevel12Vics;
    const size_t listSize = level == 0 ? std::size(kLevel0Vics) : std::size(kLevel12Vics);

    // Any of the three low feature bits together with a clock above 600 MHz opens the whole table,
    // whatever the level. 3840x2160 at 120 Hz is then found as code 120; otherwise it falls back
    // to 16.
    const bool fast = (featureFlags & 7) != 0 && pixelClock > kTmds600MHz;
    const SModeVic* row = findVic(fast ? std::size(kModeVics) : level == 0 ? kLevel0Rows : kLevel12Rows, width,
                                  height, rate);
    const uint8_t native = row ? row->vic : list[0];
    const bool nativeFrom29 = fast && row != nullptr;

    bool inList = false;
    for (size_t i = 0; i < listSize; ++i) inList = inList || list[i] == native;
    const size_t count = listSize + (inList ? 0 : 1);

    size_t n = 0;
    // The top three bits of a data block header are the tag, 2 for video, and the low five the
    // length: 7 codes give 0x47.
    dest[n++] = static_cast<uint8_t>(0x40 + count);
    // Bit 7 marks a code as native, but CTA-861 allows that only for codes 1 to 64. So 16 becomes
    // 0x90, while 97 is written as it is and stands out only by coming first.
    dest[n++] = static_cast<uint8_t>(native >= 1 && native <= 64 ? native | 0x80 : native);
    for (size_t i = 0; i < listSize; ++i)
        if (list[i] != native) dest[n++] = list[i];

    if ((featureFlags & 8) && pixelClock > kTmds600MHz && level == 2) {
        // The first bit of a 4:2:0 capability map refers to the first code of the video block, so
        // this branch relies on the native code having been written first. Without a native code
        // from the full table, a separate 4:2:0 video block names the mode instead.
        if (nativeFrom29) {
            static constexpr uint8_t kCapabilityMap[6] = {0xE5, 0x0F, 0x01, 0x00, 0x00, 0x00};
            std::memcpy(dest + n, kCapabilityMap, sizeof kCapabilityMap);
            n += sizeof kCapabilityMap;
        } else {
            dest[n++] = 0xE2;
            dest[n++] = 0x0E;
            dest[n++] = vic420(width, height, rate);
        }
    }
    return n;
}

// The buffer must hold two blocks, and for levels 1 and 2 the base block must be filled first,
// because its descriptor at byte 54 is copied. Bytes between the copied descriptor and the
// checksum are left as found yet counted in the sum. Returns false only without a buffer.
bool BuildCtaExtension(uint16_t width, uint16_t height, uint8_t physicalAddress, int32_t colorDepthType,
                       uint8_t featureFlags, uint8_t audio, uint8_t level, float rate, uint32_t pixelClock,
                       uint8_t* buffer) {
    if (!buffer) return false;
    uint8_t* ext = buffer + kEdidBlockSize;
    const SLargeMode* large = findLargeMode(width, height, rate);
    uint32_t clock = pixelClock;
    // Sizes beyond the 12-bit fields take their clock from the table or a CVT calculation, and the
    // caller's pixelClock is ignored.
    if (width > 4095 || height > 4095) {
        if (large) {
            clock = large->clockMHz * 1000000u;
        } else {
            tagSDetailTiming cvt;
            CalculateCvtTiming(width, height, true, cvt, rate);
            clock = cvt.pixelClock;
        }
    }
    ext[0] = 0x02;
    ext[1] = 0x03;
    // Bits 6, 5 and 4 announce basic audio, YCbCr 4:4:4 and YCbCr 4:2:2; the low nibble counts one
    // native timing. Audio with feature bits 2 and 4 gives 0xF1.
    ext[3] = static_cast<uint8_t>(0x80 | (audio ? 0x40 : 0) | ((featureFlags & 2) ? 0x20 : 0) |
                                  ((featureFlags & 4) ? 0x10 : 0) | 0x01);

    // Data blocks start after the four header bytes. In the longest case they end at offset 82,
    // and the 18-byte descriptor brings that to 100, clear of the checksum at 127.
    size_t n = 4;
    n += BuildVideoDataBlock(width, height, clock, level, featureFlags, ext + n, rate);
    // Each call passes a whole block whose first byte carries the length in its low five bits, so
    // adding or removing a byte means changing that header too.
    auto put = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) ext[n++] = b;
    };
    if (audio) put({0x23, 0x09, 0x06, 0x01});
    // The preference block names the large mode by its code.
    if (large) put({0xE2, 0x0D, large->vic});

    const bool deep = colorDepthType == 1 || colorDepthType == 2;
    // The input number becomes the first digit of the HDMI physical address: 1 gives 0x10, read as
    // 1.0.0.0.
    const uint8_t p = static_cast<uint8_t>(physicalAddress << 4);
    // Type 1 announces 30-bit colour, type 2 both 30 and 36 bits; 0x08 extends this to YCbCr
    // 4:4:4, so type 2 with feature bit 2 gives 0x38.
    const uint8_t d = static_cast<uint8_t>((colorDepthType == 2 ? 0x30 : colorDepthType == 1 ? 0x10 : 0) |
                                           ((featureFlags & 2) && deep ? 0x08 : 0));
    const bool high = level == 1 || level == 2;
    if (high)
        put({0x6D, 0x03, 0x0C, 0x00, p, 0x00, d, 0x78, 0x20, 0x00, 0x60, 0x01, 0x02, 0x03});
    else
        put({0x6A, 0x03, 0x0C, 0x00, p, 0x00, d, static_cast<uint8_t>(deep ? 0x21 : 0), 0x00, 0x00, 0x00});
    if (high) {
        const uint8_t f = (colorDepthType == 2 && (featureFlags & 8)) ? 0x03 : 0;
        // The longer HDMI Forum block uses the corrected clock, not the pixelClock argument, so a
        // large mode from the table is judged by its table entry.
        if (level == 2 && clock > kTmds600MHz)
            put({0x6A, 0xD8, 0x5D, 0xC4, 0x01, 0x78, 0xC8, static_cast<uint8_t>(0x60 + f), 0x00, 0x18, 0x78});
        else
            put({0x67, 0xD8, 0x5D, 0xC4, 0x01, 0x78, 0xC8, f});
        // HDR static metadata, then colorimetry.
        put({0xE3, 0x06, 0x0F, 0x01});
        put({0xE3, 0x05, 0xFF, 0x80});
    }
    // Byte 2 is the offset of the first detailed timing, known only once the last data block is in
    // place.
    ext[2] = static_cast<uint8_t>(n);
    if (high)
        std::memcpy(ext + n, buffer + 54, 18);
    else
        std::memcpy(ext + n, kLevel0Descriptor, sizeof kLevel0Descriptor);
    // Makes all 128 bytes sum to 0 modulo 256, so it must come last. A sum of 0 gives 0x100, which
    // the cast turns into 0.
    ext[127] = static_cast<uint8_t>(0x100 - sumOf(ext, 127));
    return true;
}

// Fills bytes 128 to 255 of the buffer, with offsets counted from the base block. Returns false
// only without a buffer.
bool BuildDisplayIdExtension(uint16_t width, uint16_t height, int32_t timingStandard, uint8_t level, float rate,
                             uint8_t* buffer) {
    if (!buffer) return false;
    tagSDetailTiming t;
    CalculateDetailTiming(width, height, timingStandard, level, t, rate);
    const uint64_t total = uint64_t(width + t.hBlank) * uint64_t(height + t.vBlank);
    // The clock is stored in 10 kHz steps: 4400 x 2250 total pixels at 60 Hz are 594 MHz, stored
    // as 59400.
    uint32_t clock = wholeU32Of(static_cast<float>(total) * rate) / 10000;
    if (clock > 0xFFFFFF) clock = 0xFFFFFF;

    uint8_t* b = buffer;
    // Bytes 197 to 254 are not written again, and the constant checksum in byte 255 holds only
    // while they are zero.
    std::memset(b + 128, 0, 128);
    static constexpr uint8_t kFixed[] = {
        0x70, 0x13, 0x44, 0x03, 0x00,                    // 128-132 DisplayID 1.3, 68 bytes, product type 3
        0x81, 0x00, 0x04, 0x23, 0x09, 0x06, 0x01,        // 133-139 CTA data block: the audio block
        0x01, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00,        // 140-146 display parameters, no image size
    };
    std::memcpy(b + 128, kFixed, sizeof kFixed);
    zelvo::putLe16(b + 147, width);
    zelvo::putLe16(b + 149, height);
    static constexpr uint8_t kRest[] = {
        0xA8, 0x78, 0x4E, 0x77,                          // 151-154 features, gamma, aspect, depth
        0x09, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x9F, 0xF0,  // 155-162 range limits, pixel clock
        0x00, 0x01, 0xFF, 0x01, 0x00, 0x01, 0xFF, 0x01,  // 163-170
        0x00, 0x60, 0x03, 0x00, 0x14,                    // 171-175 CVT support, type I timing
    };
    std::memcpy(b + 151, kRest, sizeof kRest);
    b[176] = static_cast<uint8_t>(clock);
    b[177] = static_cast<uint8_t>(clock >> 8);
    b[178] = static_cast<uint8_t>(clock >> 16);
    b[179] = 0x80;
    // Sizes and blanking are stored minus one, low byte first: a width of 3840 becomes 3839, bytes
    // FF 0E.
    zelvo::putLe16(b + 180, width - 1u);
    zelvo::putLe16(b + 182, t.hBlank - 1u);
    zelvo::putLe16(b + 184, t.hFrontPorch - 1u);
    // Byte 185 is the high byte of the front porch just written, so the flag has to be set after
    // that write.
    if (timingStandard == EdidTiming_CvtNormal) b[185] |= 0x80;
    zelvo::putLe16(b + 186, t.hSync - 1u);
    zelvo::putLe16(b + 188, height - 1u);
    zelvo::putLe16(b + 190, t.vBlank - 1u);
    b[192] = static_cast<uint8_t>(t.vFrontPorch - 1);
    // A zero porch wraps the low byte to 0xFF, and 0xFF here makes the pair 0xFFFF, as putLe16
    // does for the other fields.
    b[193] = t.vFrontPorch == 0 ? 0xFF : timingStandard == EdidTiming_CvtReduced ? 0x80 : 0x00;
    b[194] = static_cast<uint8_t>(t.vSync - 1);
    b[195] = t.vSync == 0 ? 0xFF : 0x00;
    // Covers the DisplayID section from 129 to 195, leaving out the extension tag at 128.
    b[196] = static_cast<uint8_t>(0x100 - sumOf(b + 129, 67));
    // The section including its checksum sums to 0 and the rest is zero, so only the tag 0x70
    // remains, and 0x70 + 0x90 = 0x100 completes the block. A different tag would need a different
    // constant.
    b[255] = 0x90;
    return true;
}
