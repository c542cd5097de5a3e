// Colour, vsync and area commands against the running service on a fresh data
// root: the FPGA frames they cause, the change reports the registered host
// receives, nothing for a repeat, and a hostile area count that does not hold
// up the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/commands/group10/Group10Loop.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using namespace group10test;

namespace {

// The 24-bit code is split for the header: 0x108503 becomes main type 0x1085 and sub command 0x03,
// the casts dropping the rest.
Bytes frame(uint32_t code, const Bytes& payload, uint16_t serial) {
    hostframes::Header h;
    h.mainType = static_cast<uint16_t>(code >> 8);
    h.subCmd = static_cast<uint8_t>(code);
    h.flags = 0x04;  // answer wanted: none comes
    h.serial = serial;
    return hostframes::frame(h, payload);
}

}  // namespace

// One service for the suite: each case changes a setting of its own, through
// its own registered host connection.
class ColourService : public zelvotest::SharedServiceTest<ColourService> {
protected:

    // The parameter frames logged since `before` of them (those long enough
    // to carry a command byte).
    std::vector<Bytes> framesSince(size_t before) {
        // The tests read f[16] without a check of their own, so shorter frames must be dropped
        // here.
        std::vector<Bytes> out;
        for (Bytes& f : s_service->fpgaFramesSince(before))
            if (f.size() >= 17) out.push_back(std::move(f));
        return out;
    }
    // Counts the short frames too, because the number is used as a position in the unfiltered log.
    size_t framesSoFar() { return s_service->fpgaFrames().size(); }
};

TEST_F(ColourService, BrightnessReachesTheNetPortsAndTheHostOnce) {
    // Taken before the request is sent, so no frame it causes can fall before the mark.
    const size_t before = framesSoFar();
    const Bytes request = frame(0x105000, zelvotest::hexBytes("00 88 13"), 0x0441);
    ASSERT_TRUE(host.send(request));
    const zelvotest::HostReport report = zelvotest::readHostReport(host, 0x0441, 30s);
    EXPECT_FALSE(report.answered);
    EXPECT_TRUE(report.closed);
    ASSERT_TRUE(report.hasBlock(0x3D));
    for (const auto& b : report.blocks) {
        ASSERT_EQ(b.code, 0x3D);
        // Guards the reads of bytes 32 to 34 below. The brightness is stored low byte first: 0x88
        // | 0x13 << 8 = 5000.
        ASSERT_GE(b.data.size(), 32u + 56u);
        EXPECT_EQ(b.data[32], 0) << "group 0";
        EXPECT_EQ(b.data[33] | b.data[34] << 8, 5000);
    }
    EXPECT_TRUE(s_service->zelvo.waitForOutput("CHostToArmFrame105000:SSetOGBright groupIdx=0,brightness=5000", 60s));
    ASSERT_TRUE(s_service->zelvo.waitForOutput("SetParamToFpga end", 30s));
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        for (const Bytes& f : framesSince(before))
            if (f[16] == 0x80) return true;
        return false;
    })) << "the net-port brightness frames";

    // Counted only after the end of the parameter push was logged and a brightness frame was seen.
    // Counted earlier, late frames of the first request would look like an effect of the repeat.
    const size_t after = framesSoFar();
    ASSERT_TRUE(host.send(request));
    const zelvotest::HostReport again = zelvotest::readHostReport(host, 0x0441, 1500ms);
    EXPECT_FALSE(again.closed || again.answered || !again.blocks.empty());
    EXPECT_EQ(framesSoFar(), after);
}

TEST_F(ColourService, FrameIntervalReachesTheVsyncFrame) {
    // Take the vsync from the frame interval at 50 Hz, then change the interval.
    ASSERT_TRUE(host.send(frame(0x108501, Bytes{0, 2}, 0x0501)));
    zelvotest::readHostReport(host, 0x0501, 1500ms);
    // 88 13 is 5000 for 50 Hz and 70 17 below is 6000 for 60 Hz. Setting 5000 first makes 6000 a
    // real change, whatever the shared service held before.
    ASSERT_TRUE(host.send(frame(0x108503, zelvotest::hexBytes("00 88 13 00 00"), 0x0503)));
    zelvotest::readHostReport(host, 0x0503, 1500ms);
    const size_t before = framesSoFar();
    ASSERT_TRUE(host.send(frame(0x108503, zelvotest::hexBytes("00 70 17 00 00"), 0x0502)));
    const zelvotest::HostReport report = zelvotest::readHostReport(host, 0x0502, 30s);
    EXPECT_TRUE(report.hasBlock(0x55));
    EXPECT_TRUE(s_service->zelvo.waitForOutput("CHostToArmFrame108503:SSetOGFrameInterval groupIdx=0,frameInterval=6000", 60s));
    // The size is tested before bytes 21 to 24 are read, as the helper vouches for 17 bytes only.
    // Matching the value skips vsync frames still arriving for the earlier interval.
    EXPECT_TRUE(zelvotest::waitUntil([&] {
        for (const Bytes& f : framesSince(before))
            if (f[16] == 0x34 && f.size() >= 25 && f[21] == 0x05 && f[22] == 0xCA && f[23] == 0x1F && f[24] == 0x00)
                return true;
        return false;
    })) << "the vsync frame at 60 Hz: " << [&] {
        // Runs only when the check fails, and lists the start of each vsync frame seen in decimal.
        std::string seen;
        for (const Bytes& f : framesSince(before)) {
            if (f[16] != 0x34) continue;
            for (size_t i = 0; i < std::min<size_t>(f.size(), 40); ++i) seen += std::to_string(f[i]) + " ";
            seen += "\n";
        }
        return seen;
    }();
}

TEST_F(ColourService, AHostileAreaCountEndsAtOnceAndHeartbeatsAreAnswered) {
    Bytes payload(24, 0);
    // 0x10001 is 65537, which cut to 16 bits would be 1, a count that the two records sent could
    // satisfy. The full count must be used.
    put(payload, 8, 0x10001);
    put(payload, 12, 32);
    for (int i = 0; i < 2; ++i) {
        Bytes sub(32, 0);
        sub[9] = static_cast<uint8_t>(i);
        put(sub, 24, 64);
        put(sub, 28, 64);
        payload.insert(payload.end(), sub.begin(), sub.end());
    }
    ASSERT_TRUE(host.send(frame(0x10a806, payload, 0x0601)));
    const Bytes heartbeat = zelvotest::hexBytes("99 99 00 08 00 00 00 00");
    // Sent without waiting, so its echo shows that the connection is still served after the
    // refused command.
    ASSERT_TRUE(host.send(heartbeat));
    const auto start = std::chrono::steady_clock::now();
    Bytes got;
    // The echo may arrive split over several reads, so everything is gathered in one buffer and
    // searched as a whole.
    while (std::chrono::steady_clock::now() - start < 10s) {
        const Bytes more = host.receiveFor(100ms);
        got.insert(got.end(), more.begin(), more.end());
        if (std::search(got.begin(), got.end(), heartbeat.begin(), heartbeat.end()) != got.end()) break;
    }
    EXPECT_NE(std::search(got.begin(), got.end(), heartbeat.begin(), heartbeat.end()), got.end())
        << "the heartbeat is echoed";
    // Needed are 24 + 65537 * 32 = 2097208 bytes; sent were 24 + 2 * 32 = 88.
    EXPECT_TRUE(s_service->zelvo.waitForOutput("CHostToArmFrame10a806: 88 payload bytes, its fields need 2097208: refused",
                                               10s));
}
