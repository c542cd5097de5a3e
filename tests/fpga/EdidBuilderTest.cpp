// Input EDIDs built from EDID records: bytes compared with hand-checked
// values, and every built EDID read back by edid-decode, which must find
// nothing wrong besides what the fixed layout of these EDIDs brings with it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/BoardTypes.h"
#include "device/CVideoSource.h"
#include "fpga/BuildInputEdid.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads bytes separated by blanks, so expected values can be written as in a hex dump. Text that
// is no hex number makes std::stoul throw, and a value above FF keeps its low byte.
Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// Does no bounds check: from + n must not pass the end of b.
Bytes edidSlice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// The rate is in hundredths of a hertz, 6000 for 60 Hz. In the flags, bits 8 to 10 hold the timing
// standard, the low bits the depth type, and bit 11 drops the extension. The embedded EDID data
// starts as zeros.
tagSOGEDIDInfo record(uint16_t freq, uint16_t width, uint16_t height, uint16_t flags) {
    tagSOGEDIDInfo r{};
    r.freq = freq;
    r.width = width;
    r.height = height;
    r.flags = flags;
    return r;
}

// The buffer is filled with 0xEE so that a byte the builder skips shows up in the comparisons. A
// failed build is reported, but the buffer is still returned. The default address 2 appears as 20
// 00 after 03 0C 00 in the HDMI block.
Bytes build(uint8_t portType, const tagSOGEDIDInfo& r, uint32_t physicalAddress = 2, uint8_t custom = 0) {
    Bytes out(kEdidSize, 0xEE);
    EXPECT_TRUE(BuildInputEdid(portType, physicalAddress, portTypeToEdidType(portType), &r, out.data(), custom));
    return out;
}

// Findings of edid-decode that the fixed layout of these EDIDs causes: no
// colorimetry (VCDB) block, the fixed HDMI blocks (HDMI VICs 1-3, 600 MHz
// TMDS), the fixed range limits, VIC 16 as native VIC of a mode the VIC table
// lacks, and the DisplayID extension's fixed blocks.
const std::set<std::string> kLayoutFindings = {
    "CTA-861: Native progressive timings are a mix of several resolutions.",
    "Missing VCDB, needed for Set Selectable RGB Quantization to avoid interop issues.",
    "HDMI VIC Codes must have their CTA-861 VIC equivalents in the VSB.",
    "Vendor-Specific Data Block (HDMI), OUI 00-0C-03: HDMI VSDB Max TMDS rate is > 340.",
    "Base EDID: Some timings are out of range of the Monitor Ranges:",
    "Audio Data Block: Audio information is present, but bit 6 of Byte 3 of the CTA-861 Extension header "
    "indicates no Basic Audio support.",
    "DisplayID: Missing DisplayID Product Identification Data Block.",
    "DisplayID: Missing DisplayID Display Interface Features Data Block.",
};

// If the tool's pipe cannot be opened both members stay empty, so an empty failure list alone
// proves nothing; the text has to be checked first.
struct SDecoded {
    std::string text;
    std::vector<std::string> failures;  // findings of the "Failures:" part
};

// Runs edid-decode on the EDID as a source reads it (the extension only when
// the base block announces it).
SDecoded edidDecode(const Bytes& edid, const std::string& dir) {
    const std::string path = dir + "/edid.bin";
    // Byte 126 is the number of extension blocks; with 0 there, the tool gets the base block
    // alone.
    const size_t size = edid[126] ? kEdidSize : kEdidBlockSize;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(edid.data()), std::streamsize(size));
    SDecoded out;
    std::FILE* pipe = ::popen(("edid-decode --check " + path + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
    ::pclose(pipe);
    std::istringstream lines(out.text);
    std::string line;
    // Findings count from the "Failures:" line up to the "EDID conformity" line, so warnings
    // printed before are ignored. Two leading blanks and a third character that is not blank make
    // a finding, stored without its indent.
    bool inFailures = false;
    while (std::getline(lines, line)) {
        if (line == "Failures:") inFailures = true;
        else if (line.rfind("EDID conformity", 0) == 0) inFailures = false;
        // Findings are indented by two; their details by more.
        else if (inFailures && line.size() > 2 && line.rfind("  ", 0) == 0 && line[2] != ' ')
            out.failures.push_back(line.substr(2));
    }
    return out;
}

// Gives each test its own directory for the file handed to edid-decode. A test that checks several
// EDIDs overwrites that file each time, which works because the tool has finished before the
// helper returns.
class EdidBuilder : public ::testing::Test {
protected:
    // Checks the EDID with edid-decode: ZRQ, model 42, the mode line, and no
    // failure (a wrong checksum among them) beyond the layout's own.
    void expectDecodes(const Bytes& edid, const std::string& modeLine) {
        const SDecoded decoded = edidDecode(edid, root.path());
        // A failed ASSERT leaves just this helper; the calling test goes on with its next
        // statement.
        ASSERT_NE(decoded.text.find("edid-decode"), std::string::npos)
            << "edid-decode is missing: scripts/install-deps.sh installs it\n" << decoded.text;
        EXPECT_NE(decoded.text.find("Manufacturer: ZRQ"), std::string::npos) << decoded.text;
        EXPECT_NE(decoded.text.find("Model: 42"), std::string::npos) << decoded.text;
        EXPECT_NE(decoded.text.find(modeLine), std::string::npos) << decoded.text;
        for (const std::string& failure : decoded.failures)
            EXPECT_TRUE(kLayoutFindings.count(failure)) << "unexpected finding: " << failure << "\n" << decoded.text;
    }

    zelvotest::TempRoot root;
};

// An EDID block ends in a byte chosen so that its 128 bytes add up to a multiple of 256. A result
// of 0 therefore means a right checksum for the block starting at from.
uint8_t sumOf(const Bytes& b, size_t from) {
    uint32_t s = 0;
    for (size_t i = from; i < from + kEdidBlockSize; ++i) s += b[i];
    return static_cast<uint8_t>(s);
}

}  // namespace

TEST_F(EdidBuilder, HdmiFullHdFromTheFixedTable) {
    const Bytes edid = build(0x11, record(6000, 1920, 1080, 0x0200));
    // After the fixed eight-byte header, 6A 51 packs the maker as three five-bit letters, 26, 18,
    // 17 for ZRQ; 2A 00 is model 42, low byte first; 01 03 is the EDID version.
    EXPECT_EQ(edidSlice(edid, 0, 20), hex("00 FF FF FF FF FF FF 00 6A 51 2A 00 00 00 00 00 00 1B 01 03"));
    // 0x3A02 = 14850 units of 10 kHz, so 148.5 MHz. 80 18 71 gives 0x780 = 1920 active and 0x118 =
    // 280 blank pixels, 38 2D 40 gives 0x438 = 1080 lines and 45 blank ones.
    EXPECT_EQ(edidSlice(edid, 54, 18), hex("02 3A 80 18 71 38 2D 40 58 2C 45 00 00 00 00 00 00 1E"));
    EXPECT_EQ(edidSlice(edid, 90, 18), hex("00 00 00 FC 00 50 45 4C 4D 4F 20 48 44 4D 49 0A 20 20"));  // "PELMO HDMI"
    EXPECT_EQ(edid[117], 0x11) << "170 MHz at level 0";
    EXPECT_EQ(edid[126], 1);
    EXPECT_EQ(edid[127], 0x42);
    // 1B is the offset of the first descriptor: 128 + 27 = 155, where the next slice starts. 47
    // opens a video block of seven codes, and 90 is VIC 16 with the native bit set.
    EXPECT_EQ(edidSlice(edid, 128, 27),
              hex("02 03 1B F1 47 90 01 02 04 12 13 1F 23 09 06 01 6A 03 0C 00 20 00 00 00 00 00 00"));
    // A second mode, 1920 x 1200 with 160 blank pixels and 35 blank lines at 154 MHz.
    EXPECT_EQ(edidSlice(edid, 155, 18), hex("28 3C 80 A0 70 B0 23 40 30 20 36 00 00 00 00 00 00 1A"));
    EXPECT_EQ(edidSlice(edid, 173, 82), Bytes(82, 0));
    EXPECT_EQ(edid[255], 0x5A);
    expectDecodes(edid, "DTD 1:  1920x1080   60.000000 Hz");
}

TEST_F(EdidBuilder, UltraHdAtLevelOneWithDeepColour) {
    // Port type 0x20: HDMI at level 1; flags: depth type 2, fixed table.
    const Bytes edid = build(0x20, record(6000, 3840, 2160, 0x0202));
    EXPECT_EQ(edid[117], 0x3C) << "600 MHz at levels 1 and 2";
    // 128 + 69 = 197, the place where the repeated descriptor is looked for below. A data block of
    // another length moves both.
    EXPECT_EQ(edid[130], 69) << "descriptor offset";
    // The top three bits are the block type, 2 for video, and the low five the length: 0x5E = 2 x
    // 32 + 30. The audio block thus starts at 132 + 1 + 30 = 163.
    EXPECT_EQ(edid[132], 0x5E) << "30 VICs";
    EXPECT_EQ(edid[133], 97) << "native VIC above 64 carries no native bit";
    EXPECT_EQ(edidSlice(edid, 163, 4), hex("23 09 06 01"));
    EXPECT_EQ(edidSlice(edid, 167, 14), hex("6D 03 0C 00 20 00 38 78 20 00 60 01 02 03"));
    EXPECT_EQ(edidSlice(edid, 181, 8), hex("67 D8 5D C4 01 78 C8 03"));
    EXPECT_EQ(edidSlice(edid, 189, 8), hex("E3 06 0F 01 E3 05 FF 80"));
    EXPECT_EQ(edidSlice(edid, 197, 18), edidSlice(edid, 54, 18)) << "level 1 repeats descriptor 1";
    EXPECT_EQ(sumOf(edid, 128), 0);
    expectDecodes(edid, "DTD 1:  3840x2160   60.000000 Hz");
}

TEST_F(EdidBuilder, WideDisplayPortModeGetsADisplayIdExtension) {
    // Port type 0x21: DisplayPort at level 1; standard 1 (reduced blanking).
    const Bytes edid = build(0x21, record(6000, 5120, 2160, 0x0100));
    EXPECT_EQ(edidSlice(edid, 128, 5), hex("70 13 44 03 00"));
    // Plain little-endian: 0x1400 = 5120 and 0x0870 = 2160.
    EXPECT_EQ(edidSlice(edid, 147, 4), hex("00 14 70 08")) << "5120 x 2160";
    // (5120 + 160) x (2160 + 62) x 60 is about 703.93 MHz; the three bytes hold 0x0112F8 = 70392
    // units of 10 kHz.
    EXPECT_EQ(edidSlice(edid, 176, 4), hex("F8 12 01 80")) << "703.92 MHz, preferred";
    // Blanking is stored less one: 0x9F = 159 stands for 160 pixels, 0x3D = 61 for 62 lines.
    EXPECT_EQ(edidSlice(edid, 182, 2), hex("9F 00")) << "hBlank 160";
    EXPECT_EQ(edidSlice(edid, 190, 2), hex("3D 00")) << "vBlank 62";
    EXPECT_EQ(edid[193], 0x80);
    EXPECT_EQ(edid[255], 0x90);
    uint32_t section = 0;
    // The DisplayID section has a checksum of its own, besides the one in byte 255 that covers the
    // whole extension block.
    for (size_t i = 129; i <= 196; ++i) section += edid[i];
    EXPECT_EQ(section % 256, 0u);
    // The base block cannot hold 5120: it describes 3840 x 2160 at 60 Hz.
    EXPECT_EQ(edid[56], 0x00);
    // The upper four bits of the width: 0xF with the low byte 0x00 gives 0xF00 = 3840. Twelve bits
    // end at 4095.
    EXPECT_EQ(edid[58] >> 4, 0x0F);
    expectDecodes(edid, "5120x2160   60.0000");
}

TEST_F(EdidBuilder, LargeHdmiModesAtLevelTwo) {
    struct Case {
        uint16_t freq, width, height;
        Bytes afterVideoBlock;  // what follows the 32-byte video data block
        Bytes preference;       // video format preference block
    };
    // C7 is VIC 199 and DB VIC 219. For 7680 x 4320 the block after the video codes names the VIC
    // itself; for 4096 x 2160 it is a bit map over the video block, and 01 marks its first code.
    const Case cases[] = {
        // No row of the 29-row table: VIC 16 stays native, a 4:2:0 video block follows.
        {6000, 7680, 4320, hex("E2 0E C7"), hex("E2 0D C7")},
        {12000, 4096, 2160, hex("E5 0F 01 00 00 00"), hex("E2 0D DB")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const Bytes edid = build(0x23, record(c.freq, c.width, c.height, 0x0202));
        const size_t vdb = 132;
        // The low five bits leave out the header byte, hence the 1. The offsets below build on
        // this one: audio 4 bytes, preference 3, HDMI block 14, then the HDMI Forum block.
        const size_t vdbLen = (edid[vdb] & 0x1F) + 1u;
        EXPECT_EQ(edidSlice(edid, vdb + vdbLen, c.afterVideoBlock.size()), c.afterVideoBlock);
        const size_t audio = vdb + vdbLen + c.afterVideoBlock.size();
        EXPECT_EQ(edidSlice(edid, audio + 4, 3), c.preference);
        const size_t forum = audio + 4 + 3 + 14;
        EXPECT_EQ(edidSlice(edid, forum, 11), hex("6A D8 5D C4 01 78 C8 63 00 18 78")) << "above 600 MHz";
        EXPECT_EQ(sumOf(edid, 128), 0);
        // Neither width fits the base descriptor, 4096 being one more than twelve bits hold, so
        // both modes fall back to 3840 x 2160 there.
        expectDecodes(edid, "DTD 1:  3840x2160   60.000000 Hz");
    }
}

TEST_F(EdidBuilder, NoExtensionForDviOrWhenTheRecordSaysSo) {
    struct Case {
        uint8_t portType;
        uint16_t flags;
        Bytes name;
    };
    const Case cases[] = {
        {0x10, 0x0200, hex("50 45 4C 4D 4F 20 44 56 49 0A 20 20 20")},   // "PELMO DVI"
        {0x11, 0x0A00, hex("50 45 4C 4D 4F 20 48 44 4D 49 0A 20 20")},   // bit 11
    };
    for (const Case& c : cases) {
        const Bytes edid = build(c.portType, record(6000, 1920, 1080, c.flags));
        EXPECT_EQ(edidSlice(edid, 95, 13), c.name);
        EXPECT_EQ(edid[126], 0);
        // The unused half must be cleared, not skipped: the buffer came in filled with 0xEE.
        EXPECT_EQ(edidSlice(edid, 128, 128), Bytes(128, 0));
        EXPECT_EQ(sumOf(edid, 0), 0);
        expectDecodes(edid, "DTD 1:  1920x1080   60.000000 Hz");
    }
}

TEST_F(EdidBuilder, CustomProductTypeDropsTheMakerFromTheName) {
    // The name fills its 13 bytes with a line feed and blanks and has no terminating null, so the
    // strings below are built with an explicit size.
    char name[kMonitorNameSize];
    MakeMonitorName(3, 1, name);
    EXPECT_EQ(std::string(name, kMonitorNameSize), std::string("DP\n          "));
    MakeMonitorName(2, 0, name);
    EXPECT_EQ(std::string(name, kMonitorNameSize), std::string("PELMO HDMI\n  "));
}

TEST_F(EdidBuilder, DetailedTimings) {
    struct Case {
        uint16_t width, height;
        int32_t standard;
        float rate;
        uint16_t hBlank, hFront, hSync, vBlank;
        uint8_t vFront, vSync, polarity;
        uint32_t clock;
    };
    // The clock is total pixels times total lines times rate. First case: (1920 + 160) x (1080 +
    // 31) x 60 = 138652800; third: 2200 x 1125 x 30 = 74250000.
    const Case cases[] = {
        {1920, 1080, EdidTiming_CvtReduced, 60.0f, 160, 48, 32, 31, 3, 5, 1, 138652800},
        {1920, 1080, EdidTiming_CvtNormal, 60.0f, 656, 128, 200, 40, 3, 5, 2, 173107200},
        // Row 9 serves 30 Hz with the 60 Hz blanking.
        {1920, 1080, EdidTiming_FixedTable, 30.0f, 280, 88, 44, 45, 4, 5, 3, 74250000},
        // 59.94 Hz has no row: reduced blanking.
        {1920, 1080, EdidTiming_FixedTable, 59.94006f, 160, 48, 32, 31, 3, 5, 1, 138514285},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.standard << " " << c.rate);
        tagSDetailTiming t;
        CalculateDetailTiming(c.width, c.height, c.standard, 0, t, c.rate);
        EXPECT_EQ(t.hBlank, c.hBlank);
        EXPECT_EQ(t.hFrontPorch, c.hFront);
        EXPECT_EQ(t.hSync, c.hSync);
        EXPECT_EQ(t.vBlank, c.vBlank);
        EXPECT_EQ(t.vFrontPorch, c.vFront);
        EXPECT_EQ(t.vSync, c.vSync);
        EXPECT_EQ(t.polarity, c.polarity);
        // Near 60 a float moves in steps of about 0.000004 Hz, which over 2080 x 1111 pixels is
        // some 9 Hz of clock, so exact equality would be too strict.
        EXPECT_NEAR(double(t.pixelClock), double(c.clock), 16.0);
    }
}

TEST_F(EdidBuilder, ClockBeyondTheDescriptorIsNotWrapped) {
    // CVT with normal blanking needs 713 MHz; descriptor 1 holds 655.35 MHz.
    const Bytes edid = build(0x11, record(6000, 3840, 2160, 0x0000));
    // The field has 16 bits in units of 10 kHz. 713 MHz is 71300 units and would wrap to 71300 -
    // 65536 = 5764, a clock of 57.64 MHz.
    const uint32_t clock10k = edid[54] | edid[55] << 8;
    EXPECT_EQ(clock10k, 59400u) << "the fixed table's 594 MHz";
    EXPECT_EQ(edid[56], 0x00);
    EXPECT_EQ(edid[57], 0x30) << "hBlank 560";
    expectDecodes(edid, "DTD 1:  3840x2160   60.000000 Hz");
}

TEST_F(EdidBuilder, UnknownTimingStandardCodesTakePlainCvt) {
    // Standard code 0, normal blanking, is the yardstick; codes 1 and 2 have timings of their own,
    // and 3 to 7 are what remains of the three-bit field.
    const Bytes plain = build(0x11, record(6000, 1920, 1080, 0x0000));
    for (uint16_t code = 3; code <= 7; ++code)
        EXPECT_EQ(build(0x11, record(6000, 1920, 1080, uint16_t(code << 8))), plain) << code;
}

TEST_F(EdidBuilder, CompleteEdidPassesThroughUnchanged) {
    // A rate, width and height no mode has, with bit 11 set among the flags, show that a complete
    // EDID is taken before any of these fields count.
    tagSOGEDIDInfo r = record(1, 65535, 3, 0x2FFF);
    // The step of 7 runs through all 256 byte values before repeating, so a shifted or altered
    // byte would show. The data has no EDID header, and none may be added.
    for (size_t i = 0; i < kEdidSize; ++i) r.data[i] = static_cast<uint8_t>(i * 7 + 3);
    const Bytes edid = build(0x23, r);
    EXPECT_EQ(edid, Bytes(r.data, r.data + kEdidSize));
}

TEST_F(EdidBuilder, MissingRecordOrBufferWritesNothing) {
    // The calls go to the builder directly because build() expects success. After both refusals
    // the fill must be intact.
    Bytes out(kEdidSize, 0xEE);
    const tagSOGEDIDInfo r = record(6000, 1920, 1080, 0);
    EXPECT_FALSE(BuildInputEdid(0x11, 0, 2, nullptr, out.data(), 0));
    EXPECT_FALSE(BuildInputEdid(0x11, 0, 2, &r, nullptr, 0));
    EXPECT_EQ(out, Bytes(kEdidSize, 0xEE));
}
