/*
 * Produces the EDID bytes an input presents, from a stored record. A record holding a complete
 * EDID is copied as it is; otherwise its fields are unpacked into one parameter struct, which is
 * passed down to the base block and, when allowed, an extension block. The base block's timing
 * comes from the record, the fixed table or the CVT formulas, and is replaced when its clock does
 * not fit the descriptor. Later steps overwrite parts of what earlier ones cleared or preset, so
 * their order matters, and the base checksum comes last.
 */
#include "fpga/BuildInputEdid.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>
#include <limits>

#include "device/CVideoSource.h"
#include "fpga/FloatToInt.h"

namespace {

// Source of the EDID (flag bits 12-13).
constexpr uint16_t kSourceCustomTiming = 1;
constexpr uint16_t kSourceCompleteEdid = 2;
// Vetoes the extension for EDID types that would otherwise have one; it cannot add one to the
// types without.
constexpr uint16_t kFlagNoExtension = 1u << 11;
// Descriptor 1 holds the clock in 10 kHz units in 16 bits.
constexpr uint32_t kMaxDescriptorClock = 0xFFFFu * 10000u;

// The back porch is not stored, as it is what remains of the blanking: 280 - 88 - 44 = 148 for
// 1920 x 1080 at 60 Hz.
struct SFixedTiming {
    uint16_t width, height;
    uint32_t rates[2];  // whole rates the row serves (0: none)
    uint16_t hBlank, hFrontPorch, hSync, vBlank;
    uint8_t vFrontPorch, vSync, polarity;
};

// The first matching row wins. 1920 x 1080 has a separate 50 Hz row with wider blanking, which
// keeps the clock equal: 2200 x 1125 x 60 and 2640 x 1125 x 50 are both 148.5 MHz.
constexpr SFixedTiming kFixedTimings[] = {
    {800, 600, {60, 0}, 256, 40, 128, 28, 1, 4, 3},
    {1024, 768, {60, 0}, 320, 24, 136, 38, 3, 6, 0},
    {1280, 960, {60, 0}, 520, 96, 112, 40, 1, 3, 3},
    {1280, 1024, {60, 0}, 408, 48, 112, 42, 1, 3, 3},
    {1366, 768, {60, 0}, 426, 70, 143, 30, 3, 3, 3},
    {1400, 1050, {60, 0}, 464, 88, 144, 39, 3, 4, 2},
    {1440, 900, {60, 0}, 464, 80, 152, 34, 3, 6, 2},
    {1600, 900, {60, 0}, 200, 24, 80, 100, 1, 3, 3},
    {1680, 1050, {60, 0}, 560, 104, 176, 39, 3, 6, 2},
    {1920, 1080, {60, 30}, 280, 88, 44, 45, 4, 5, 3},
    {1920, 1080, {50, 0}, 720, 528, 44, 45, 4, 5, 3},
    {1920, 1200, {60, 0}, 672, 136, 200, 45, 3, 6, 2},
    {2048, 1152, {60, 0}, 202, 26, 80, 48, 1, 3, 3},
    {800, 600, {120, 0}, 160, 48, 32, 36, 3, 4, 1},
    {2560, 1600, {60, 0}, 944, 192, 280, 58, 3, 6, 2},
    {3840, 2160, {60, 30}, 560, 176, 88, 90, 8, 10, 3},
    {3840, 2160, {50, 0}, 1440, 1056, 88, 90, 8, 10, 3},
    {4096, 2160, {60, 30}, 304, 88, 88, 90, 8, 10, 3},
    {4096, 2160, {50, 0}, 1184, 968, 88, 90, 8, 10, 3},
};

constexpr uint8_t kChromaticity[10] = {0xC0, 0x01, 0xAF, 0x50, 0x30, 0xB6, 0x23, 0x0D, 0x50, 0x54};

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Clamps instead of wrapping: -5 becomes 0 and 70000 becomes 65535, so extreme CVT results stay at
// the nearest value that fits.
uint16_t toU16(int32_t v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v); }

// (width + hBlank) x (height + vBlank) x rate, as the clock of a mode.
uint32_t modeClock(uint32_t width, uint32_t hBlank, uint32_t height, uint32_t vBlank, float rate) {
    // The total is formed in 64 bits because large sizes with blanking exceed 32. The product with
    // the rate is a float, which near 148 MHz moves in steps of 16 Hz, far finer than the
    // descriptor's 10 kHz unit.
    const uint64_t total = uint64_t(width + hBlank) * uint64_t(height + vBlank);
    return wholeU32Of(static_cast<float>(total) * rate);
}

// Makes the sum of the n bytes and the result a multiple of 256: a sum of 0x1F4 gives 0x0C. When
// the low byte is already 0, the cast turns 0x100 into 0.
uint8_t checksumOf(const uint8_t* bytes, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// Writes the 18 bytes of a detailed timing. Sizes and blankings have 12 bits, a low byte plus a
// shared nibble byte: width 1920 (0x780) and blanking 280 (0x118) give 0x80, 0x18, 0x71. Larger
// values would lose their top bits.
void writeDescriptor(uint8_t* d, uint16_t width, uint16_t height, const tagSDetailTiming& t) {
    // Low byte first: 148.5 MHz is 14850 units, 0x3A02, stored as 02 3A. The caller must keep the
    // clock within 16 bits of these units.
    const uint32_t clock = t.pixelClock / 10000;
    d[0] = static_cast<uint8_t>(clock);
    d[1] = static_cast<uint8_t>(clock >> 8);
    d[2] = static_cast<uint8_t>(width);
    d[3] = static_cast<uint8_t>(t.hBlank);
    d[4] = static_cast<uint8_t>(((width >> 8) & 0x0F) << 4 | ((t.hBlank >> 8) & 0x0F));
    d[5] = static_cast<uint8_t>(height);
    d[6] = static_cast<uint8_t>(t.vBlank);
    d[7] = static_cast<uint8_t>(((height >> 8) & 0x0F) << 4 | ((t.vBlank >> 8) & 0x0F));
    d[8] = static_cast<uint8_t>(t.hFrontPorch);
    d[9] = static_cast<uint8_t>(t.hSync);
    d[10] = static_cast<uint8_t>((t.vFrontPorch & 0x0F) << 4 | (t.vSync & 0x0F));
    // Gathers the upper two bits of both porches and both sync widths, whose lower bits are in
    // bytes 8 to 10.
    d[11] = static_cast<uint8_t>(((t.hFrontPorch >> 8) & 0x03) << 6 | ((t.hSync >> 8) & 0x03) << 4 |
                                 ((t.vFrontPorch >> 4) & 0x03) << 2 | ((t.vSync >> 4) & 0x03));
    std::memset(d + 12, 0, 5);
    // Polarity bit 0 is horizontal and bit 1 vertical, set for positive; both set gives 0x18 + 6 =
    // 0x1E.
    d[17] = static_cast<uint8_t>(0x18 + ((t.polarity & 3) << 1));
}

}  // namespace

// Returns false only for a null record or output; out must have room for kEdidSize bytes.
bool BuildInputEdid(uint8_t portType, uint32_t physicalAddress, uint8_t edidType, const tagSOGEDIDInfo* record,
                    uint8_t* out, uint8_t customProductType) {
    if (!record || !out) return false;
    if (((record->flags >> 12) & 3) == kSourceCompleteEdid) {
        // Copied byte for byte, checksums included; port type, address and product type have no
        // effect on it.
        std::memcpy(out, record->data, kEdidSize);
        return true;
    }
    tagSEdidParam param;
    FillEdidParams(42, portType, physicalAddress, edidType, record, &param);
    // Must follow FillEdidParams, which resets the whole struct and sets the interface the name
    // depends on.
    MakeMonitorName(param.interface, customProductType, param.monitorName);
    // Only interface 3 with a side above 4095 takes the DisplayID route. Other interfaces keep the
    // CTA extension at any size.
    if (param.interface == 3 && (param.width > 4095 || param.height > 4095))
        BuildEdidWithDisplayId(param, out);
    else
        BuildEdidWithCta(param, out);
    return true;
}

bool FillEdidParams(uint8_t productCode, uint8_t portType, uint32_t physicalAddress, uint8_t edidType,
                    const tagSOGEDIDInfo* record, tagSEdidParam* out) {
    if (!record || !out) return false;
    tagSEdidParam& p = *out;
    p = tagSEdidParam{};
    p.width = record->width;
    p.height = record->height;
    // Frequencies are in hundredths of a hertz. 5994 and 2997 stand for 60000/1001 and 30000/1001,
    // which a plain division by 100 would miss slightly.
    if (record->freq == 5994)
        p.rate = 59.94006f;
    else if (record->freq == 2997)
        p.rate = 29.97003f;
    else
        p.rate = static_cast<float>(record->freq) / 100.0f;

    // Layout as read here: bits 0-1 colour depth, 8-10 timing standard, 11 no extension, 12-13
    // source. A custom timing source overrides bits 8-10.
    const uint16_t flags = record->flags;
    if (((flags >> 12) & 3) == kSourceCustomTiming) {
        p.timingStandard = EdidTiming_Custom;
    } else {
        // Codes 3-7 name no standard: plain CVT then.
        switch ((flags >> 8) & 7) {
            case 1: p.timingStandard = EdidTiming_CvtReduced; break;
            case 2: p.timingStandard = EdidTiming_FixedTable; break;
            default: p.timingStandard = EdidTiming_CvtNormal; break;
        }
    }
    switch (portType) {
        case 0x10: p.interface = 1; break;
        case 0x11: case 0x20: case 0x23: p.interface = 2; break;
        default: p.interface = 3; break;
    }
    // The unused code 3 is treated as 0.
    p.colorDepthType = (flags & 3) == 2 ? 2 : (flags & 3) == 1 ? 1 : 0;
    p.featureFlags = 15;
    p.productCode = productCode;
    p.physicalAddress = static_cast<uint8_t>(physicalAddress & 0x0F);
    p.audio = 1;
    const bool extensionAllowed = (flags & kFlagNoExtension) == 0;
    // Types outside 2-6 get no extension, whatever the flag says. The level also picks the clock
    // limit in the base block's range descriptor.
    switch (edidType) {
        case 2: p.level = 0; p.extension = extensionAllowed; break;
        case 3: case 5: case 6: p.level = 1; p.extension = extensionAllowed; break;
        case 4: p.level = 2; p.extension = extensionAllowed; break;
        default: p.level = 0; p.extension = false; break;
    }

    // Unless it holds a complete EDID, the data is a list of little-endian 16-bit values: front
    // porches, sync widths, then two polarity bytes and the back porches. It is unpacked even when
    // the standard is not custom.
    const uint8_t* d = record->data;
    tagSDetailTiming& t = p.customTiming;
    const uint16_t hFront = readU16(d), vFront = readU16(d + 2), hSync = readU16(d + 4), vSync = readU16(d + 6);
    const uint16_t hBack = readU16(d + 10), vBack = readU16(d + 12);
    // Blanking is stored as a sum: 88 + 44 + 148 = 280.
    t.hBlank = static_cast<uint16_t>(hFront + hSync + hBack);
    t.vBlank = static_cast<uint16_t>(vFront + vSync + vBack);
    t.hFrontPorch = hFront;
    t.hSync = hSync;
    t.vFrontPorch = static_cast<uint8_t>(vFront);
    t.vSync = static_cast<uint8_t>(vSync);
    t.width = p.width;
    t.height = p.height;
    t.rate = p.rate;
    t.polarity = static_cast<uint8_t>((d[9] & 1) << 1 | (d[8] & 1));
    t.pixelClock = modeClock(p.width, t.hBlank, p.height, t.vBlank, p.rate);
    return true;
}

// The name is not null-terminated: it ends with 0x0A and is padded with spaces. Text that fills
// the field is cut there and gets no 0x0A.
void MakeMonitorName(int32_t interface, uint8_t customProductType, char name[kMonitorNameSize]) {
    std::memset(name, ' ', kMonitorNameSize);
    size_t n = 0;
    auto put = [&](const char* text) {
        for (; *text && n < kMonitorNameSize; ++text) name[n++] = *text;
    };
    if (customProductType != 1) put("PELMO ");
    put(interface == 1 || interface == 4 ? "DVI" : interface == 3 ? "DP" : "HDMI");
    if (n < kMonitorNameSize) name[n] = 0x0A;
}

// Clears the block and lays down the fixed fields. The timing at 54, the name text at 95 and the
// checksum at 127 are left to BuildBaseBlock.
void InitBaseBlock(uint8_t* block, uint8_t productCode, bool extension, uint8_t level) {
    static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memset(block, 0, kEdidBlockSize);
    std::memcpy(block, kHeader, sizeof kHeader);
    block[8] = 0x6A;  // "ZRQ"
    block[9] = 0x51;
    block[10] = productCode;
    // The year counts from 1990: 1990 + 27 = 2017.
    block[17] = 0x1B;  // 2017
    block[18] = 1;
    block[19] = 3;
    block[20] = 0x80;
    block[23] = 0x78;
    block[24] = 0x0A;
    std::memcpy(block + 25, kChromaticity, sizeof kChromaticity);
    block[35] = 0x20;
    std::memset(block + 38, 0x01, 16);
    // Serial number text.
    static constexpr uint8_t kSerial[18] = {0, 0, 0, 0xFF, 0, '0', '0', '0', 0x0A,
                                            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    std::memcpy(block + 72, kSerial, sizeof kSerial);
    // Tag of the name descriptor that starts at 90; its text follows at 95.
    block[93] = 0xFC;
    // Range limits: 23-120 Hz, 30-255 kHz, 600 or 170 MHz.
    static constexpr uint8_t kRange[18] = {0, 0, 0, 0xFD, 0, 0x17, 0x78, 0x1E, 0xFF,
                                           0x11, 0x00, 0x0A, ' ', ' ', ' ', ' ', ' ', ' '};
    std::memcpy(block + 108, kRange, sizeof kRange);
    // Overwrites byte 9 of the range descriptor just copied, in units of 10 MHz: 0x3C is 600 MHz,
    // 0x11 is 170 MHz.
    block[117] = (level == 1 || level == 2) ? 0x3C : 0x11;
    block[126] = extension ? 1 : 0;
}

void BuildBaseBlock(const tagSEdidParam& param, uint8_t* buffer) {
    uint16_t width = param.width, height = param.height;
    float rate = param.rate;
    // The descriptor's 12-bit sizes end at 4095, so a larger mode is replaced here by 3840 x 2160
    // at 60 Hz. The extension builders still receive the requested size.
    if (width > 4095 || height > 4095) {
        width = 3840;
        height = 2160;
        rate = 60.0f;
    }
    InitBaseBlock(buffer, param.productCode, param.extension, param.level);
    std::memcpy(buffer + 95, param.monitorName, kMonitorNameSize);

    tagSDetailTiming timing;
    if (param.timingStandard == EdidTiming_Custom)
        timing = param.customTiming;
    else
        CalculateDetailTiming(width, height, param.timingStandard, param.level, timing, rate);
    // Descriptor 1 cannot carry a clock above 655.35 MHz: describe the mode
    // with the fixed table or reduced blanking, and as a last resort with
    // 3840 x 2160 at 60 Hz, instead of a wrapped clock.
    if (timing.pixelClock > kMaxDescriptorClock) {
        spdlog::warn("{}: {}x{} at {} Hz needs {} Hz, more than descriptor 1 holds", "BuildBaseBlock", width, height,
                     rate, timing.pixelClock);
        CalculateDetailTiming(width, height, EdidTiming_FixedTable, param.level, timing, rate);
        // For instance, 3840 x 2160 at 120 Hz has no table row, and reduced blanking still needs
        // 4000 x 2287 x 120, about 1098 MHz. The last resort takes 4400 x 2250 x 60 = 594 MHz,
        // which fits.
        if (timing.pixelClock > kMaxDescriptorClock) {
            width = 3840;
            height = 2160;
            CalculateDetailTiming(width, height, EdidTiming_FixedTable, param.level, timing, 60.0f);
        }
    }
    writeDescriptor(buffer + 54, width, height, timing);
    // Must stay last, as it covers every byte written before it, including the extension count at
    // 126.
    buffer[127] = checksumOf(buffer, 127);
}

// Leaves index untouched when no row matches, so the caller must preset it to a negative value.
void FindFixedTimingIndex(uint16_t width, uint16_t height, uint32_t wholeRate, int32_t& index) {
    for (size_t i = 0; i < std::size(kFixedTimings); ++i) {
        const SFixedTiming& row = kFixedTimings[i];
        if (row.width != width || row.height != height) continue;
        // The test for 0 keeps an empty second rate from matching a requested rate of 0.
        if (row.rates[0] == wholeRate || (row.rates[1] != 0 && row.rates[1] == wholeRate)) {
            index = static_cast<int32_t>(i);
            return;
        }
    }
}

// Fills blanking, porches, sync, polarity and clock, but not the width, height and rate members of
// out. The level has no influence.
void CalculateDetailTiming(uint16_t width, uint16_t height, int32_t timingStandard, uint8_t, tagSDetailTiming& out,
                           float rate) {
    int32_t index = -1;
    if (timingStandard == EdidTiming_FixedTable) {
        const int32_t whole = wholePartOf(rate);
        FindFixedTimingIndex(width, height, whole < 0 ? 0u : static_cast<uint32_t>(whole), index);
    }
    if (index >= 0) {
        const SFixedTiming& row = kFixedTimings[index];
        out.hBlank = row.hBlank;
        out.hFrontPorch = row.hFrontPorch;
        out.hSync = row.hSync;
        out.vBlank = row.vBlank;
        out.vFrontPorch = row.vFrontPorch;
        out.vSync = row.vSync;
        out.polarity = row.polarity;
        // Uses the requested rate, not the row's first one: 1920 x 1080 at 30 Hz shares the 60 Hz
        // row but gets 74.25 MHz.
        out.pixelClock = modeClock(width, row.hBlank, height, row.vBlank, rate);
    } else {
        // A mode the table lacks falls back to reduced blanking, not to plain CVT, which keeps its
        // clock low.
        const bool reduced = timingStandard == EdidTiming_CvtReduced || timingStandard == EdidTiming_FixedTable;
        CalculateCvtTiming(width, height, reduced, out, rate);
    }
    spdlog::debug("{}: h_pixels={}, v_lines={}, freq={}, standard={}, timingId={}", "CalculateDetailTiming", width,
                  height, rate, timingStandard, index);
    spdlog::debug("{}: hBlank={}, hFrontPorch={}, hSync={}, vBlank={}, vFrontPorch={}, vSync={}",
                  "CalculateDetailTiming", out.hBlank, out.hFrontPorch, out.hSync, out.vBlank, out.vFrontPorch,
                  out.vSync);
    spdlog::debug("{}: vsynPositivePol={}, hsyncPositivePol={}, pixelClk={}", "CalculateDetailTiming",
                  (out.polarity & 2) ? 1 : 0, (out.polarity & 1) ? 1 : 0, out.pixelClock);
}

float CalculateCvtTiming(uint16_t width, uint16_t height, bool reduced, tagSDetailTiming& out, float rate) {
    // Rounded up to a multiple of 8 pixels: 1366 becomes 1368.
    const int32_t cellWidth = (width + 7) / 8 * 8;
    static constexpr float kAspects[5] = {4.0f / 3.0f, 16.0f / 9.0f, 16.0f / 10.0f, 5.0f / 4.0f, 15.0f / 9.0f};
    static constexpr uint8_t kAspectSync[5] = {4, 5, 6, 7, 7};
    // Sync width tells the aspect ratio, as in CVT; 10 is kept for a size that matches none of the
    // five. 1920 x 1080 matches 16:9 and gets 5.
    uint8_t vSync = 10;
    for (size_t i = 0; i < 5; ++i) {
        if (wholePartOf(static_cast<float>(height) * kAspects[i] / 8.0f) * 8 == cellWidth) {
            vSync = kAspectSync[i];
            break;
        }
    }
    int32_t hBlank, hSync, hFront, vBlank;
    if (reduced) {
        const float linePeriod = (1000000.0f / rate - 460.0f) / static_cast<float>(height);
        // Enough lines to fill 460 microseconds, but at least front porch 3, sync and back porch
        // 6. 1920 x 1080 at 60 Hz has 15.006 microseconds a line, so 30 + 1 = 31 lines.
        vBlank = std::max(wholePartOf(460.0f / linePeriod) + 1, vSync + 9);
        hBlank = 160;
        hSync = 32;
        hFront = 48;
        out.polarity = 1;
    } else {
        // Microseconds per line once 550 are set aside for sync and back porch; the 3 added lines
        // are the front porch. 1920 x 1080 at 60 Hz gives 14.88.
        const float linePeriod = (1.0f / rate - 0.00055f) / static_cast<float>(height + 3) * 1000000.0f;
        float duty = 30.0f - 300.0f * linePeriod / 1000.0f;
        // Written as a negated test so that a NaN also ends at 20. A rate of 0 makes the line
        // period infinite and lands here too.
        if (!(duty >= 20.0f)) duty = 20.0f;
        // Blanking is cut to a multiple of 16 pixels: a duty of 25.54 percent at width 1920 gives
        // 658, cut to 656. Sync is then 200, back porch 328 and front porch 128.
        hBlank = wholePartOf(duty * static_cast<float>(cellWidth) / (100.0f - duty) / 16.0f) * 16;
        hSync = wholePartOf(static_cast<float>(cellWidth + hBlank) * 0.08f / 8.0f) * 8;
        const int32_t backPorch = hBlank / 2;
        hFront = hBlank - backPorch - hSync;
        vBlank = std::max(wholePartOf(550.0f / linePeriod) + 1, vSync + 3) + 3;
        out.polarity = 2;
    }
    out.hBlank = toU16(hBlank);
    out.hSync = toU16(hSync);
    out.hFrontPorch = toU16(hFront);
    out.vBlank = toU16(vBlank);
    out.vFrontPorch = 3;
    out.vSync = vSync;
    // Uses the clamped blanking and the width as given, not the rounded one, so the clock agrees
    // with what the descriptor states.
    out.pixelClock = modeClock(width, out.hBlank, height, out.vBlank, rate);
    return static_cast<float>(out.pixelClock);
}

void BuildEdidWithCta(const tagSEdidParam& param, uint8_t* buffer) {
    // Clears the extension area as well, which InitBaseBlock does not touch; without an extension
    // it stays zero.
    std::memset(buffer, 0, kEdidSize);
    BuildBaseBlock(param, buffer);
    if (param.extension)
        BuildCtaExtension(param.width, param.height, param.physicalAddress, param.colorDepthType, param.featureFlags,
                          param.audio, param.level, param.rate, param.customTiming.pixelClock, buffer);
}

// Same steps as the CTA variant. A 5120 x 1440 mode keeps its real size in the extension, while
// the base block offers 3840 x 2160.
void BuildEdidWithDisplayId(const tagSEdidParam& param, uint8_t* buffer) {
    std::memset(buffer, 0, kEdidSize);
    BuildBaseBlock(param, buffer);
    if (param.extension)
        BuildDisplayIdExtension(param.width, param.height, param.timingStandard, param.level, param.rate, buffer);
}
