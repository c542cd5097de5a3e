#pragma once
// The 256-byte EDID each input port presents: either the complete EDID its
// record carries, passed through unchanged, or one built from the record's
// mode: a VESA E-EDID 1.3 base block (manufacturer "ZRQ", product 42) and, for
// HDMI and DisplayPort inputs, one CTA-861 or DisplayID 1.3 extension.
//
// Pure functions: no state survives a build, so builds may run on any thread
// at once.
#include <cstddef>
#include <cstdint>

struct tagSOGEDIDInfo;

inline constexpr size_t kEdidSize = 256;
inline constexpr size_t kEdidBlockSize = 128;
inline constexpr size_t kMonitorNameSize = 13;

// One mode's detailed timing. Width, height and rate are filled only for the
// custom timing of a record.
struct tagSDetailTiming {
    uint16_t hBlank = 0;
    uint16_t hFrontPorch = 0;
    uint16_t hSync = 0;
    uint16_t vBlank = 0;
    uint8_t vFrontPorch = 0;
    uint8_t vSync = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    float rate = 0;
    uint32_t pixelClock = 0;  // Hz
    uint8_t polarity = 0;     // bit 0 horizontal sync positive, bit 1 vertical
};

// Timing standards of tagSEdidParam.
enum EEdidTimingStandard : int32_t {
    EdidTiming_CvtNormal = 0,
    EdidTiming_CvtReduced = 1,
    EdidTiming_Custom = 2,
    EdidTiming_FixedTable = 3,
};

// Everything the block builders read, taken from an input's EDID record.
struct tagSEdidParam {
    uint16_t width = 0;
    uint16_t height = 0;
    float rate = 0;                 // Hz
    int32_t timingStandard = 0;     // EEdidTimingStandard
    int32_t interface = 0;          // 1 DVI, 2 HDMI, 3 DisplayPort
    int32_t colorDepthType = 0;     // 0, 1 or 2
    uint8_t featureFlags = 15;
    uint8_t productCode = 42;
    uint8_t physicalAddress = 0;    // one digit, 0-15
    uint8_t audio = 1;
    bool extension = false;
    uint8_t level = 0;              // 0, 1 or 2
    tagSDetailTiming customTiming;
    char monitorName[kMonitorNameSize] = {};
};

// Builds the EDID of an input into `out` (256 bytes). False, with nothing
// written, when the record or the buffer is missing.
bool BuildInputEdid(uint8_t portType, uint32_t physicalAddress, uint8_t edidType, const tagSOGEDIDInfo* record,
                    uint8_t* out, uint8_t customProductType);

bool FillEdidParams(uint8_t productCode, uint8_t portType, uint32_t physicalAddress, uint8_t edidType,
                    const tagSOGEDIDInfo* record, tagSEdidParam* out);

// The 13-byte monitor name: "PELMO " (unless the custom product type is on),
// the port text, a line feed, then spaces.
void MakeMonitorName(int32_t interface, uint8_t customProductType, char name[kMonitorNameSize]);

void InitBaseBlock(uint8_t* block, uint8_t productCode, bool extension, uint8_t level);
void BuildBaseBlock(const tagSEdidParam& param, uint8_t* buffer);

void CalculateDetailTiming(uint16_t width, uint16_t height, int32_t timingStandard, uint8_t level,
                           tagSDetailTiming& out, float rate);
// Sets `index` to the fixed-table row of the mode; leaves it when none fits.
void FindFixedTimingIndex(uint16_t width, uint16_t height, uint32_t wholeRate, int32_t& index);
// VESA CVT without interlace and margins; the pixel clock is also the result.
float CalculateCvtTiming(uint16_t width, uint16_t height, bool reduced, tagSDetailTiming& out, float rate);

void BuildEdidWithCta(const tagSEdidParam& param, uint8_t* buffer);
void BuildEdidWithDisplayId(const tagSEdidParam& param, uint8_t* buffer);

// Extension blocks (bytes 128-255 of a buffer whose base block is complete).
bool BuildCtaExtension(uint16_t width, uint16_t height, uint8_t physicalAddress, int32_t colorDepthType,
                       uint8_t featureFlags, uint8_t audio, uint8_t level, float rate, uint32_t pixelClock,
                       uint8_t* buffer);
// The CTA video data block (and the 4:2:0 block that may follow it) written
// at `dest`; the number of bytes written.
size_t BuildVideoDataBlock(uint16_t width, uint16_t height, uint32_t pixelClock, uint8_t level, uint8_t featureFlags,
                           uint8_t* dest, float rate);
bool BuildDisplayIdExtension(uint16_t width, uint16_t height, int32_t timingStandard, uint8_t level, float rate,
                             uint8_t* buffer);
