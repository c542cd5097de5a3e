/*
 * Exercises a video source built straight from a port type, without a chassis fixture: its clip,
 * signal, EDID, name, mosaic and picture settings. The clip is the main thread. It is held both as
 * pixels and as fractions; a host's pixels yield fractions, and a later signal turns the fractions
 * back into pixels. A second, applied clip is checked beside the single one. Setters answer 1 for
 * a change and 0 for none, and each step builds on the state left by the one before, so the order
 * of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "device/CVideoSource.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

namespace {

// The rate is in 1/100 Hz, so the default stands for 60 Hz. With present false only the flag goes
// to 0; size and rate stay as given, which lets a test drop a signal without altering its format.
tagSSignalInfo signal(uint16_t w, uint16_t h, float rate = 6000.0f, bool present = true) {
    tagSSignalInfo s{};
    s.flags = present ? 1 : 0;
    s.width = w;
    s.height = h;
    s.frameRate = rate;
    return s;
}

// The pixel fields stay 0. Pass the result with true as the second argument of setVideoClip, so
// that the fractions are taken as given.
tagSVideoClipInfo fractions(float x, float y, float w, float h) {
    tagSVideoClipInfo c{};
    c.xPercent = x;
    c.yPercent = y;
    c.widthPercent = w;
    c.heightPercent = h;
    return c;
}

// The fractions stay 0. Passed with false, setVideoClip works them out itself from the pixels.
tagSVideoClipInfo pixels(uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    tagSVideoClipInfo c{};
    c.x = x;
    c.y = y;
    c.width = w;
    c.height = h;
    return c;
}

}  // namespace

// The unary plus hands gtest a promoted value instead of the field itself: a uint8_t then prints
// as a number, not as a character.
TEST(VideoSource, DefaultsDependOnPortType) {
    CVideoSource hdmi(0x11), uhd(0x20), mosaic(0x25);
    EXPECT_EQ(+hdmi.getVideoEdid().width, 1920);
    EXPECT_EQ(+hdmi.getVideoEdid().flags, 0x0200);
    EXPECT_EQ(+uhd.getVideoEdid().width, 3840);
    EXPECT_EQ(+uhd.getVideoClip().height, 2160) << "single clip covers the default EDID size";
    EXPECT_EQ(+uhd.getAppliedVideoClip().widthPercent, 1.0f);
    EXPECT_EQ(hdmi.getBalance(), 0x030308u);
    EXPECT_EQ(+hdmi.getColorTemp().colorTemp, 6500);
    EXPECT_EQ(+hdmi.getPortNetwork().ip[3], 10);
    EXPECT_EQ(+hdmi.getMultiClipList().enable, 1);
    EXPECT_TRUE(hdmi.getMosaic().items.empty());
    const auto m = mosaic.getMosaic();
    // An ASSERT, because the lines below index item 3 and would read past the end of a shorter
    // list.
    ASSERT_EQ(m.items.size(), 4u);
    EXPECT_EQ(+m.items[3].x, 1920);
    EXPECT_EQ(+m.items[3].y, 1080);
    EXPECT_EQ(+m.items[3].video.videoIdx, 3);
}

// A reset puts settings back but spares what describes the outside world: the EDID data bytes and
// the present signal.
TEST(VideoSource, ResetRestoresDefaultsButKeepsEdidDataAndSignal) {
    CVideoSource vs(0x11);
    tagSOGEDIDInfo edid = vs.getVideoEdid();
    edid.width = 1280;
    edid.flags = 0xFFFF;
    edid.data[7] = 0x5A;
    vs.setVideoEdid(edid);
    vs.setVideoBright(10);
    vs.setSignalInfo(signal(1920, 1080));
    vs.initDefaultParam(0x11);
    EXPECT_EQ(vs.getVideoBright(), 10000);
    EXPECT_EQ(+vs.getVideoEdid().width, 1920);
    // The flags are merged, not overwritten: 0xFFFF & 0xC0FC clears bits 0, 1 and 8 to 13, then
    // bit 9 is set again, which gives 0xC2FC.
    EXPECT_EQ(+vs.getVideoEdid().flags, (0xFFFF & 0xC0FC) | 0x0200);
    EXPECT_EQ(+vs.getVideoEdid().data[7], 0x5A);
    EXPECT_TRUE(vs.getSignalInfo().hasSignal());
}

// Size is settled before position. In the second case 0.95 of 1920 is 1824 and the width is 192;
// the end at 2016 lies past 1920, so x moves back to 1728 and the width is kept. In the first,
// 0.01 of 1920 is about 19 pixels, raised to 128.
TEST(VideoSource, ClipFromFractionsOnTheSignal) {
    struct Case {
        float fx, fy, fw, fh;
        uint16_t x, y, w, h;
    } cases[] = {
        {0, 0, 0.01f, 0.01f, 0, 0, 128, 128},         // raised to the smallest clip
        {0.95f, 0, 0.1f, 1.0f, 1728, 0, 192, 1080},   // moved left to end at 1920
        {0.5f, 0.5f, 0.5f, 0.5f, 960, 540, 960, 540},
        {-1.0f, 0, 2.0f, 1.0f, 0, 0, 1920, 1080},     // out-of-range host fractions are clamped
    };
    for (const Case& c : cases) {
        CVideoSource vs(0x11);
        vs.setSignalInfo(signal(1920, 1080));
        vs.setVideoClip(fractions(c.fx, c.fy, c.fw, c.fh), true);  // stores the fractions
        vs.setSingleClipSwitch(1);
        // A resolution change recomputes the single clip from its fractions.
        vs.setSignalInfo(signal(1920, 1080, 6000.0f, false));
        // The drop just before makes this count as a change; the same signal sent twice in a row
        // is reported as none.
        vs.setSignalInfo(signal(1920, 1080));
        const tagSVideoClipInfo clip = vs.getVideoClip();
        EXPECT_EQ(+clip.x, c.x) << c.fx;
        EXPECT_EQ(+clip.y, c.y) << c.fy;
        EXPECT_EQ(+clip.width, c.w) << c.fw;
        EXPECT_EQ(+clip.height, c.h) << c.fh;
    }
}

// With a signal, a host's clip is what that signal gives from the clip's
// fractions: the same rectangle comes back when the signal comes again, as
// it does after a restart. Without a signal the pixels stay as sent.
TEST(VideoSource, AHostClipIsTheOneItsSignalGivesBack) {
    struct Case {
        uint16_t x, y, w, h;      // sent
        uint16_t ex, ey, ew, eh;  // kept
    } cases[] = {
        {959, 1218, 1500, 300, 420, 780, 1500, 300},  // fitted into 1920 x 1080
        {10, 10, 20, 20, 10, 10, 128, 128},           // raised to the smallest clip
        {63, 7, 1001, 555, 63, 7, 1001, 555},         // 63 / 1920 and 7 / 1080 are a little under in floats
    };
    // Fitting moves the offset and keeps the size: 959 + 1500 passes 1920, so x becomes 420, and
    // 1218 + 300 passes 1080, so y becomes 780. The last case guards the way back from fractions,
    // where simply cutting to whole pixels could lose one.
    for (const Case& c : cases) {
        CVideoSource vs(0x11);
        vs.setSignalInfo(signal(1920, 1080));
        ASSERT_EQ(vs.setVideoClip(pixels(c.x, c.y, c.w, c.h), false), 1);
        const tagSVideoClipInfo kept = vs.getVideoClip();
        EXPECT_EQ(+kept.x, c.ex) << c.x;
        EXPECT_EQ(+kept.y, c.ey) << c.y;
        EXPECT_EQ(+kept.width, c.ew) << c.w;
        EXPECT_EQ(+kept.height, c.eh) << c.h;
        // The comparison has to use the fitted rectangle. Held against the raw request, 959 would
        // differ from the kept 420 and every repeat would look like a change.
        EXPECT_EQ(vs.setVideoClip(pixels(c.x, c.y, c.w, c.h), false), 0) << "the same request again changes nothing";

        CVideoSource again(0x11);  // a start: the fractions come back, then the signal
        again.setVideoClip(kept, true);
        again.setSignalInfo(signal(1920, 1080));
        const tagSVideoClipInfo back = again.getVideoClip();
        EXPECT_EQ(+back.x, +kept.x);
        EXPECT_EQ(+back.y, +kept.y);
        EXPECT_EQ(+back.width, +kept.width);
        EXPECT_EQ(+back.height, +kept.height);
    }
    CVideoSource unplugged(0x11);
    // 1218 + 300 also passes the default EDID height of 1080, yet nothing is fitted until there is
    // a signal.
    ASSERT_EQ(unplugged.setVideoClip(pixels(959, 1218, 1500, 300), false), 1);
    EXPECT_EQ(+unplugged.getVideoClip().y, 1218) << "no signal: kept as sent";
}

// The smallest clip, 128, is wider than this source. Moving it left to end at 100 would give x =
// -28, which is 65508 in 16 unsigned bits; the clip must cover the whole source from 0 instead.
TEST(VideoSource, ClipOnASourceNarrowerThanTheSmallestClip) {
    tagSVideoClip clip{0, 0, 0, 0, 0, 0.5f, 0.0f, 0.1f, 1.0f};
    CVideoSource::calculateClip(clip, 100, 100);
    EXPECT_EQ(+clip.x, 0) << "no offset wrapped around 16 bits";
    EXPECT_EQ(+clip.width, 100);
    EXPECT_EQ(+clip.height, 100);
}

// Without a signal the fractions refer to the EDID size, so 960 of 1920 gives 0.5. An equal
// rectangle ends the call early: the 0.9 sent with it is dropped, even though the flag says to
// take the fractions.
TEST(VideoSource, SetVideoClipComparesPixelsOnly) {
    CVideoSource vs(0x11);
    EXPECT_EQ(vs.setVideoClip(pixels(0, 0, 960, 540), false), 1);
    const auto stored = vs.getVideoClip();
    EXPECT_FLOAT_EQ(+stored.widthPercent, 0.5f);
    EXPECT_FLOAT_EQ(+vs.getAppliedVideoClip().heightPercent, 0.5f) << "applied clip follows";
    tagSVideoClipInfo sameRect = pixels(0, 0, 960, 540);
    sameRect.widthPercent = 0.9f;
    EXPECT_EQ(vs.setVideoClip(sameRect, true), 0);
    EXPECT_FLOAT_EQ(+vs.getVideoClip().widthPercent, 0.5f);
}

// Fractions come from dividing by the EDID size, so a zero width must skip that division on its
// axis alone. The height is still 1080: 270 gives 0.25 and 540 gives 0.5.
TEST(VideoSource, ZeroSizedEdidGivesFractionZeroOnThatAxisAndKeepsThePixels) {
    CVideoSource vs(0x11);
    tagSOGEDIDInfo edid = vs.getVideoEdid();
    edid.width = 0;
    EXPECT_EQ(vs.setVideoEdid(edid), 1);
    EXPECT_FALSE(vs.isEdidClipReset()) << "a zero-sized EDID resets no clip";
    EXPECT_EQ(vs.setVideoClip(pixels(64, 270, 640, 540), false), 1);
    const tagSVideoClipInfo clip = vs.getVideoClip();
    EXPECT_EQ(+clip.x, 64);
    EXPECT_EQ(+clip.width, 640);
    EXPECT_EQ(+clip.xPercent, 0.f);
    EXPECT_EQ(+clip.widthPercent, 0.f);
    EXPECT_FLOAT_EQ(+clip.yPercent, 0.25f);
    EXPECT_FLOAT_EQ(+clip.heightPercent, 0.5f) << "the other axis still refers to the EDID height";
    // Fractions given by the host need no division and are taken.
    EXPECT_EQ(vs.setVideoClip(fractions(0, 0, 0.5f, 0.5f), true), 1);
    // The automatic clip stores the pixels without fractions.
    EXPECT_EQ(vs.setVibVideoClipAutoInfo(pixels(0, 0, 320, 240)), 1);
    EXPECT_EQ(+vs.getAppliedVideoClip().width, 320);
}

TEST(VideoSource, SignalChangeBits) {
    CVideoSource vs(0x11);
    EXPECT_EQ(vs.setSignalInfo(signal(1920, 1080, 6000.0f)), 1);
    // Rates are in 1/100 Hz: a change of 0.05 is no change, 0.5 is.
    EXPECT_EQ(vs.setSignalInfo(signal(1920, 1080, 6000.05f)), 0);
    EXPECT_EQ(vs.setSignalInfo(signal(1920, 1080, 6000.5f)), 1);
    tagSSignalInfo s = vs.getSignalInfo();
    // Signals are compared by chosen fields, not as raw memory, so noise in reserved bytes
    // triggers no recompute.
    s.reserved2[0] = 9;  // bytes that carry no meaning here
    EXPECT_EQ(vs.setSignalInfo(s), 0);
    s.signalFlags = 3;
    EXPECT_EQ(vs.setSignalInfo(s), 1);
    s.interfaceKind = 2;
    EXPECT_EQ(vs.setSignalInfo(s), 1);
}

TEST(VideoSource, SmallSignalStoredWithoutClipRecompute) {
    CVideoSource vs(0x11);
    vs.setVideoClip(fractions(0, 0, 0.5f, 0.5f), true);
    // This replaces the fractions set above with those of the pixels; x becomes 1 / 1920. On the
    // 1280 wide signal below that is about 0.67 of a pixel, which must not come back as 1.
    vs.setVideoClip(pixels(1, 1, 960, 540), false);
    EXPECT_EQ(vs.setSignalInfo(signal(300, 200)), 1);
    EXPECT_EQ(+vs.getSignalInfo().width, 300);
    EXPECT_EQ(+vs.getVideoClip().x, 1) << "no recompute below 320 x 240";
    EXPECT_EQ(vs.setSignalInfo(signal(1280, 720)), 1);
    EXPECT_NE(+vs.getVideoClip().x, 1) << "recomputed from the fractions";
}

// Each clip is recomputed from its own fractions. The single clip holds 0.5 and goes to 1920,
// while the applied one was set to the full width and goes to 3840.
TEST(VideoSource, SignalChangeMovesAppliedClipOnlyWhenSwitchOn) {
    CVideoSource vs(0x11);
    vs.setSignalInfo(signal(1920, 1080));
    vs.setVideoClip(pixels(0, 0, 960, 540), false);
    EXPECT_EQ(vs.setSingleClipSwitch(1), 1);
    EXPECT_EQ(vs.setSingleClipSwitch(1), 0);
    // Simulate the FPGA clip drifting away from the single clip.
    vs.setVibVideoClipAutoInfo(pixels(0, 0, 1920, 1080));
    vs.setSignalInfo(signal(3840, 2160));
    EXPECT_TRUE(vs.isAppliedClipChanged());
    EXPECT_EQ(+vs.getAppliedVideoClip().width, 3840) << "the applied clip keeps its own fractions (1.0)";
    EXPECT_EQ(+vs.getVideoClip().width, 1920);
}

TEST(VideoSource, EdidChangeResetsAppliedClipWithoutSignal) {
    CVideoSource vs(0x11);
    tagSOGEDIDInfo edid = vs.getVideoEdid();
    edid.width = 1280;
    edid.height = 720;
    EXPECT_EQ(vs.setVideoEdid(edid), 1);
    EXPECT_TRUE(vs.isEdidClipReset());
    EXPECT_EQ(+vs.getAppliedVideoClip().width, 1280);
    EXPECT_EQ(vs.setVideoEdid(edid), 0);

    // Gets the same changed EDID as the first source, so the live signal is the only difference
    // between the two outcomes.
    CVideoSource live(0x11);
    live.setSignalInfo(signal(1920, 1080));
    EXPECT_EQ(live.setVideoEdid(edid), 1);
    EXPECT_FALSE(live.isEdidClipReset()) << "a live signal keeps its clip";
}

// In visible pixels a second the cases are about 124, 249 and 498 million. Kind 0 takes the first
// but not the second, kind 1 the second but not the third, and kind 2 takes all three. A kind
// outside these, such as 9, is not reported as over at the highest of them.
TEST(VideoSource, PixelRateLimitsPerResourceKind) {
    struct Case {
        uint16_t w, h;
        float rate;
        uint8_t kind;
        bool over;
    } cases[] = {{1920, 1080, 6000, 0, false}, {3840, 2160, 3000, 0, true}, {3840, 2160, 3000, 1, false},
                 {3840, 2160, 6000, 1, true},  {3840, 2160, 6000, 2, false}, {3840, 2160, 6000, 9, false}};
    for (const Case& c : cases) {
        CVideoSource vs(0x11);
        vs.setSignalInfo(signal(c.w, c.h, c.rate));
        EXPECT_EQ(vs.isOverPixelRate(c.kind), c.over) << c.w << "x" << c.h << "@" << c.rate << " kind " << int(c.kind);
    }
    CVideoSource broken(0x11);
    // Converting a float this large to an integer type is undefined in C++, so the rate has to be
    // capped before any such step.
    broken.setSignalInfo(signal(3840, 2160, 1e30f));
    EXPECT_TRUE(broken.isOverPixelRate(2)) << "a huge reported rate saturates instead of overflowing";
}

TEST(VideoSource, NameStoredUpToItsTerminator) {
    CVideoSource vs(0x11);
    uint8_t name[64] = {'c', 'a', 'm', 0, 'x', 'y'};
    EXPECT_EQ(vs.setVideoName(name), 1);
    EXPECT_EQ(vs.getVideoName()[4], 0) << "bytes after the NUL are not kept";
    EXPECT_EQ(vs.setVideoName(name), 0) << "compared as stored, up to the zero";
    uint8_t clean[64] = {'c', 'a', 'm'};
    EXPECT_EQ(vs.setVideoName(clean), 0);
    uint8_t full[64];
    std::memset(full, 'n', 64);
    EXPECT_EQ(vs.setVideoName(full), 1);
    // Compared by length, since a name that fills all 64 bytes has no terminator among them.
    EXPECT_EQ(std::memcmp(vs.getVideoName(), full, 64), 0);
}

// A mosaic differs if one field of one item differs or if the number of items does. The empty clip
// is turned down with 0 and leaves the list as it was.
TEST(VideoSource, MosaicAndMultiClips) {
    CVideoSource vs(0x25);
    tagSVideoMosaicInfo m = vs.getMosaic();
    EXPECT_EQ(vs.setMosaic(m), 0);
    m.items[1].x = 1;
    EXPECT_EQ(vs.setMosaic(m), 1);
    m.items.pop_back();
    EXPECT_EQ(vs.setMosaic(m), 1);
    EXPECT_EQ(vs.getMosaic().items.size(), 3u);

    EXPECT_EQ(vs.addMultiClip(tagSVideoClipInfo{}), 0);
    EXPECT_EQ(vs.deleteMultiClip(0), 0) << "no clip 0 to delete";
    EXPECT_TRUE(vs.getMultiClipList().clips.empty());
}

// Every setter runs twice with the same value: the first call must report a change, the second
// none. A value added here has to differ from the setting's default, or the first call already
// returns 0; brightness, for one, starts at 10000.
TEST(VideoSource, SetterContract) {
    CVideoSource vs(0x11);
    const uint8_t balance[3] = {1, 2, 3};
    uint8_t hdr[CVideoSource::kHdrSize] = {};
    hdr[34] = 1;
    tagSVideoNetworkInfo net = vs.getPortNetwork();
    net.workMode = 1;
    struct Step {
        const char* name;
        std::function<int()> set;
    } steps[] = {
        {"bright", [&] { return vs.setVideoBright(5000); }},
        {"hue", [&] { return vs.setHue(-5); }},
        {"saturation", [&] { return vs.setSaturation(1); }},
        {"contrast", [&] { return vs.setContrast(1); }},
        {"brightCompensation", [&] { return vs.setBrightCompensation(1); }},
        {"colorTempEnable", [&] { return vs.enableColorTemp(1); }},
        {"colorTemp", [&] { return vs.setColorTemp(9300); }},
        {"r", [&] { return vs.setColorR(1); }},
        {"g", [&] { return vs.setColorG(1); }},
        {"b", [&] { return vs.setColorB(1); }},
        {"lowDelay", [&] { return vs.setLowDelay(1); }},
        {"gray", [&] { return vs.setGrayRangeExtend(1); }},
        {"freeze", [&] { return vs.setVideoFreeze(1); }},
        {"state", [&] { return vs.setSignalState(4); }},
        {"balance", [&] { return vs.setBalance(balance); }},
        {"network", [&] { return vs.setPortNetwork(net); }},
        {"hdr", [&] { return vs.setHdrColorInfo(hdr); }},
    };
    for (auto& s : steps) {
        EXPECT_EQ(s.set(), 1) << s.name;
        EXPECT_EQ(s.set(), 0) << s.name;
    }
}
