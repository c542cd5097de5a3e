// The road of a host command through the running service: real `zelvo` on a
// temporary root, frames over real TCP and UDP sockets, answers read back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;
using namespace std::chrono_literals;
using hostframes::Header;

namespace {

const Bytes kRoadProbe = hexBytes("02 04 05 10 00 00 00 00 00 04 00 E5 34 12 00 00");

Bytes roadProbeAnswer() {
    Bytes a = hexBytes("EF 00 00 24 00 00 00 E7 34 12 02 04 05 00 00 00 00 00 00 00 00 00 03 00");
    a.resize(36, 0);
    return a;
}


class HostRoad : public testing::Test {
protected:
    void SetUp() override {
        udpPort = freePort(SOCK_DGRAM);
        process = std::make_unique<ZelvoProcess>(root.path(), std::vector<std::string>{std::to_string(udpPort)});
        // Generous: a sanitizer build starts slowly on a busy machine.
        tcpPort = tcpPortOf(*process, 60s);
        ASSERT_GT(tcpPort, 0) << process->output();
        ASSERT_TRUE(process->waitForOutput("main thread enter: ", 60s)) << process->output();
        // The port asked for may have been taken meanwhile: the service then binds the next free one.
        udpPort = udpPortOf(*process, 60s);
        ASSERT_GT(udpPort, 0) << process->output();
        client.connect(tcpPort);
        ASSERT_TRUE(client.connected());
    }

    // Sends a frame and a probe behind it: the probe's answer marks that the
    // service is done with the frame, so "nothing came" is known, not guessed.
    Bytes sendThenProbe(const Bytes& frame) {
        EXPECT_TRUE(client.send(frame));
        EXPECT_TRUE(client.send(kRoadProbe));
        // Until the probe's answer is in: uploads to a registered host may
        // come first, and a busy machine answers the probe later than them.
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (immediateAnswerTo(got, kRoadProbe).empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const Bytes more = client.receive(1, std::max(left, 0ms));
            if (more.empty()) break;  // ended, or nothing in time
            const Bytes rest = client.receiveFor(0ms);
            got.insert(got.end(), more.begin(), more.end());
            got.insert(got.end(), rest.begin(), rest.end());
        }
        Bytes tail = client.receiveFor(100ms);
        got.insert(got.end(), tail.begin(), tail.end());
        return got;
    }

    TempRoot root;
    std::unique_ptr<ZelvoProcess> process;
    TcpHostClient client;
    int tcpPort = -1;
    int udpPort = -1;
};

}  // namespace

TEST_F(HostRoad, ProbeIsAnsweredExactlyOverTcpAndUdp) {
    ASSERT_TRUE(client.send(kRoadProbe));
    EXPECT_EQ(client.receive(36, 60s), roadProbeAnswer());
    EXPECT_TRUE(client.receiveFor(200ms).empty());

    UdpHostClient udp;
    ASSERT_TRUE(udp.sendTo(udpPort, kRoadProbe));
    EXPECT_EQ(udp.receive(60s), roadProbeAnswer());
    // The handler's line names its call (the second, within a second of the
    // first, is held back by the line's limit; its answer showed it ran).
    EXPECT_TRUE(process->waitForOutput("CHostToArmFrame040205: probe call 1 serial=0x1234")) << process->output();
}

TEST_F(HostRoad, NoAnswerWithoutBit2AndNoneForBadChecksums) {
    Header quiet;
    quiet.flags = 0;
    quiet.serial = 0x0777;
    EXPECT_EQ(sendThenProbe(hostframes::frame(quiet)), roadProbeAnswer());
    // The handler's first call is the quiet frame's.
    EXPECT_TRUE(process->waitForOutput("probe call 1 serial=0x0777")) << "the quiet frame was handled";

    Bytes bad = kRoadProbe;
    bad[11] = 0xE6;
    EXPECT_EQ(sendThenProbe(bad), roadProbeAnswer());
    EXPECT_TRUE(process->waitForOutput(
        "updateValidationSuccess: mainType = 0x0402, subCmdNum = 0x05, rcvChecksum = 102, calcChecksum = 101"));

    Bytes unflagged = kRoadProbe;
    unflagged[11] = 0x00;
    EXPECT_EQ(sendThenProbe(unflagged), roadProbeAnswer());
    EXPECT_EQ(zelvotest::countOccurrences(process->output(), "updateValidationSuccess"), 1u);
    // Only valid frames reach the handler: four calls so far. Its line names
    // the call, one a second: probes of serials of their own until one is let
    // out tell the count.
    int extra = 0;
    bool counted = false;
    ASSERT_TRUE(waitUntil([&] {
        const std::string out = process->output();
        for (int k = 1; k <= extra; ++k) {
            char serial[8];
            std::snprintf(serial, sizeof serial, "%04x", 0x5000 + k);
            if (out.find(" serial=0x" + std::string(serial)) == std::string::npos) continue;
            counted = out.find("probe call " + std::to_string(4 + k) + " serial=0x" + serial) != std::string::npos;
            return true;
        }
        Header probe;
        probe.serial = static_cast<uint16_t>(0x5000 + ++extra);
        EXPECT_TRUE(client.send(hostframes::frame(probe)));
        const Bytes answer = client.receive(36, 60s);
        EXPECT_TRUE(answer.size() == 36 && (answer[8] | answer[9] << 8) == probe.serial) << "probe " << extra;
        return false;
    }, 60s));
    EXPECT_TRUE(counted) << "only valid frames reach the handler\n" << process->output();
}

TEST_F(HostRoad, ExemptMainTypePassesWithoutChecksum) {
    // Peer registration (0x0082) needs no checksum byte.
    Header registration{0x0082, 0x00};
    registration.checksum = false;
    Bytes frame = hostframes::frame(registration, {255, 0, 0, 0, 0x01});
    // Handled, and (a registration) not answered. Its line is let out once
    // a second (the image-library stand-in registers too): registered again
    // until it is. The probe behind it is answered (a registered host is
    // sent the blocks it takes, too).
    EXPECT_TRUE(waitUntil([&] {
        EXPECT_EQ(immediateAnswerTo(sendThenProbe(frame), kRoadProbe), roadProbeAnswer());
        return process->output().find("CHostToArmFrame008200::SOpInternalCommunicationObject object=255") !=
               std::string::npos;
    })) << process->output();
}

TEST_F(HostRoad, AddressingWithSixteenAndFortyEightByteHeaders) {
    struct Case {
        const char* what;
        Header h;
        bool answered;
    };
    auto h16 = [](uint16_t position, uint16_t target) {
        Header h;
        h.position = position;
        h.target = target;
        return h;
    };
    auto h48 = [](uint16_t position, std::vector<int> bits) {
        Header h;
        h.flags |= 0x01;
        h.position = position;
        h.bitmapPositions = std::move(bits);
        return h;
    };
    const Case cases[] = {
        {"all devices", h16(0, 0xFFFF), true},
        {"another device", h16(1, 2), false},
        {"bitmap bit of position 9 set", h48(9, {9}), true},
        {"bitmap bit of position 9 clear", h48(9, {}), false},
    };
    for (const auto& c : cases) {
        Bytes got = sendThenProbe(hostframes::frame(c.h));
        EXPECT_EQ(got.size(), c.answered ? 72u : 36u) << c.what;
    }
    // Every case but the local-only ones wanted a forward; there is no
    // cascade here. The line is let out once a second with the count held
    // back since the one before; on a loaded machine the forwards may fall
    // across several periods, so every line and every count are summed.
    constexpr const char* kNoCascade = "NotLocalProcess No cascading devices.";
    EXPECT_TRUE(process->waitForOutput(kNoCascade));
    const auto forwardsLogged = [&] {
        const std::string out = process->output();
        const std::string line = kNoCascade;
        std::size_t forwards = 0;
        for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
            forwards += 1;
            if (out.compare(at + line.size(), 2, " (") == 0) forwards += std::stoul(out.substr(at + line.size() + 2, 12));
        }
        return forwards;
    };
    // Those held back after the last line show once another is let out:
    // forwards sent until the lines count the four cases' and every extra.
    std::size_t extra = 0;
    ASSERT_TRUE(waitUntil([&] {
        if (forwardsLogged() >= 4 + extra) return true;
        const Bytes got = sendThenProbe(hostframes::frame(h16(1, 2)));
        EXPECT_EQ(got.size(), 36u);
        ++extra;
        return false;
    }, 60s)) << forwardsLogged() << " of 4 + " << extra << "\n" << process->output();
    EXPECT_EQ(forwardsLogged(), 4 + extra) << process->output();
}

TEST_F(HostRoad, SplitCommandIsJoinedFromItsParts) {
    Header h;
    const Bytes d0 = {1, 2, 3, 4}, d1 = {5, 6}, d2 = {7};
    const uint16_t total = 3 * 28 + 7;
    ASSERT_TRUE(client.send(hostframes::splitPart(h, total, 3, 0, d0)));
    ASSERT_TRUE(client.send(hostframes::splitPart(h, total, 3, 1, d1)));
    EXPECT_TRUE(client.receiveFor(200ms).empty());
    ASSERT_TRUE(client.send(hostframes::splitPart(h, total, 3, 2, d2)));
    EXPECT_EQ(client.receive(36, 60s), roadProbeAnswer());

    // Over UDP the parts of one sender are joined as well.
    UdpHostClient udp;
    for (uint16_t i = 0; i < 3; ++i)
        ASSERT_TRUE(udp.sendTo(udpPort, hostframes::splitPart(h, total, 3, i, i == 0 ? d0 : i == 1 ? d1 : d2)));
    EXPECT_EQ(udp.receive(60s), roadProbeAnswer());
    EXPECT_TRUE(process->waitForOutput("probe call 1 serial=0x1234"));
}

TEST_F(HostRoad, MissingClassIsLoggedAndGetsNoAnswer) {
    const Bytes unknown = hexBytes("03 04 01 10 00 00 00 00 00 04 00 E2 34 12 00 00");
    EXPECT_EQ(sendThenProbe(unknown), roadProbeAnswer());
    EXPECT_TRUE(process->waitForOutput("Failed to create frame: CHostToArmFrame040301")) << process->output();
}

TEST_F(HostRoad, MalformedDatagramsAreDroppedAndTheServiceCarriesOn) {
    UdpHostClient udp;
    Bytes longer = kRoadProbe;
    longer.push_back(0);          // length field says 16, 17 bytes came
    Bytes claimsMore = kRoadProbe;
    claimsMore[3] = 0x40;         // says 64
    Bytes badSplit(20, 0xFF);     // a split part far too short for its sub-header
    badSplit[9] = 0x80;
    for (const Bytes& b : {longer, claimsMore, badSplit, Bytes{0x02}}) ASSERT_TRUE(udp.sendTo(udpPort, b));
    ASSERT_TRUE(udp.sendTo(udpPort, kRoadProbe));
    EXPECT_EQ(udp.receive(60s), roadProbeAnswer());
    EXPECT_EQ(udp.receive(300ms), Bytes{});
    EXPECT_TRUE(process->running());
}

TEST_F(HostRoad, ProtectedCommandsSentInTheClearAreDroppedWithALogLine) {
    for (uint16_t mainType : {uint16_t{0x0014}, uint16_t{0x0016}}) {
        Header clear{mainType, 0x00};
        const Bytes frame = hostframes::frame(clear, Bytes(64, 0x31));
        char line[96];
        std::snprintf(line, sizeof line, "DealAESCmd: mainType = 0x%04x came without encryption: dropped", mainType);
        // The line is let out once a second: sent again until it is.
        EXPECT_TRUE(waitUntil([&] {
            EXPECT_EQ(sendThenProbe(frame), roadProbeAnswer()) << "no answer of its own";
            return process->output().find(line) != std::string::npos;
        })) << process->output();
    }
}
