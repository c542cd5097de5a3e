// The net-port link state (ee): the relayed form and where it goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ByteWriter.h"
#include "core/CLibevent.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "protocol/CFpgaToArmFrameee.h"
#include "tests/protocol/FpgaReportFrames.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PtyLines.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

using namespace fpgareports;

namespace {

// Apart from the header fields, a byte holds its own index, so a tail copied from the wrong offset
// shows in a comparison. The buffer starts with at least 24 bytes to keep the header writes in
// bounds and is cut last: size 17 loses the flags at byte 23 and ends right after the type byte.
std::vector<uint8_t> linkState(uint8_t flags, size_t size) {
    std::vector<uint8_t> b(std::max<size_t>(size, 24), 0);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    b[0] = 2;
    zelvo::putLe16(b, 1, 24);
    b[6] = 0x9A;
    b[16] = 0xee;
    zelvo::putLe16(b, 21, 3);
    b[23] = flags;
    b.resize(size);
    return b;
}

class LinkStateReportTest : public ::testing::Test {
protected:
    void SetUp() override { CDeviceSimulator::resetInstanceForTesting(); }
    void TearDown() override { CDeviceSimulator::resetInstanceForTesting(); }

    // Runs the report as the parser does, under the model lock.
    std::list<FrameWrapperPtr> run(const std::vector<uint8_t>& bytes) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CFpgaToArmFrameee report("CFpgaToArmFrameee");
        report.setData(wrapReport(bytes));
        // Reports that are too short are expected to pass here as well; their refusal shows as the
        // empty list from process().
        EXPECT_TRUE(report.ready() && report.check());
        return report.process();
    }

    zelvotest::TempRoot root;
};

}  // namespace

TEST_F(LinkStateReportTest, RelaysTheFormTheFlagsName) {
    struct Case {
        const char* what;
        uint8_t flags;
        size_t size;
        size_t relayed;  // 0: dropped
    };
    // The relayed part starts at byte 16. Flags 0x03 and 0x02 ask for 64 bytes, so the report must
    // reach 16 + 64 = 80 and one of 79 is dropped; 0x05 and 0x01 give everything from byte 16 on,
    // as in 40 - 16 = 24.
    const Case cases[] = {
        {"64-byte form", 0x03, 96, 64},
        {"bit 2 set: the whole tail", 0x05, 96, 80},
        {"bit 1 clear: the whole tail", 0x01, 40, 24},
        {"64-byte form, 79 bytes", 0x03, 79, 0},
        {"64-byte form, exactly 80 bytes", 0x02, 80, 64},
        {"header without its flags byte", 0x05, 23, 0},
        {"nothing after the type byte", 0x05, 17, 0},
        {"the header alone", 0x05, 24, 8},
    };
    for (const auto& c : cases) {
        zelvotest::LogCapture log;
        const auto bytes = linkState(c.flags, c.size);
        const auto out = run(bytes);
        if (c.relayed == 0) {
            EXPECT_TRUE(out.empty()) << c.what;
            // The text stops before the required length, so it fits reports short of the header
            // and of the 64-byte form alike.
            EXPECT_TRUE(log.contains("link-state report of " + std::to_string(c.size) + " bytes is shorter than its"))
                << c.what;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.what;
        const auto relayed = out.front()->bytes();
        ASSERT_EQ(relayed.size(), c.relayed) << c.what;
        EXPECT_EQ(0, std::memcmp(relayed.data(), bytes.data() + 16, c.relayed)) << c.what;
    }
}

TEST_F(LinkStateReportTest, GoesToTheLinkOfTheLastForwardedCommand) {
    auto out = run(linkState(0x03, 96));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front()->channelType, -1) << "no command was forwarded yet";

    tagSLastRequester requester;
    requester.channelType = FrameChannelType_HTA_LAN;
    requester.descriptor = 0;
    const TcpClientHandle handle = 42;
    // The handle travels as raw bytes in the peer field; tcpHandleOf must read the same 42 back
    // from the relayed frame.
    std::memcpy(requester.peer, &handle, sizeof handle);
    {
        // Scoped so that the lock is released before run() takes it again.
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setLastRequester(requester);
    }
    out = run(linkState(0x03, 96));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front()->channelType, FrameChannelType_HTA_LAN);
    EXPECT_EQ(CLibevent::tcpHandleOf(*out.front()), handle);
    EXPECT_FALSE(out.front()->id.empty());
}

namespace {

// A link-state report as the video serial line carries it: its length in
// bytes 14-15, the ee type at 16 and, when it is that long, the flags at 23.
std::vector<uint8_t> videoLineLinkState(size_t size) {
    std::vector<uint8_t> b(size, 0);
    b[0] = 2;
    b[14] = static_cast<uint8_t>(size);
    b[15] = static_cast<uint8_t>(size >> 8);
    b[16] = 0xee;
    // Starts behind the type byte to spare the length and type fields. The flags are set after the
    // loop, which would otherwise leave 23 (0x17) there, with bits 1 and 2 set.
    for (size_t i = 17; i < size; ++i) b[i] = static_cast<uint8_t>(i);
    if (size > 23) b[23] = 0x01;  // valid, not the 64-byte form: the whole tail is relayed
    return b;
}

}  // namespace

TEST(LinkStateInService, AReportShorterThanItsHeaderNeverReachesTheHost) {
    zelvotest::RestartableService service;
    zelvotest::PtyLine video(service.root().path(), "/dev/ttyS5");
    ASSERT_TRUE(video.ok());
    ASSERT_TRUE(service.start()) << service.output();
    zelvotest::TcpHostClient host = service.connect();
    ASSERT_TRUE(host.connected());

    // A block read addressed to the next device of the cascade makes this
    // connection the one the link-state reports go back to.
    hostframes::Header forward;
    forward.mainType = 0x0001;
    forward.subCmd = 0x00;
    forward.target = 1;
    // With bit 2 clear the read asks for no answer, which would otherwise reach the host ahead of
    // the relayed report.
    forward.flags = 0;
    forward.checksum = false;
    const size_t mark = service.mark();
    zelvotest::exchange(host, hostframes::frame(forward, std::vector<uint8_t>(20, 0)));
    // The socket and the serial line have no order between them: a report written before the
    // forward is handled could find no requester to go to.
    ASSERT_TRUE(service.waitForOutputSince(mark, "No cascading devices.")) << service.outputSince(mark);

    ASSERT_TRUE(video.write(videoLineLinkState(20)));
    ASSERT_TRUE(service.waitForOutputSince(mark, "link-state report of 20 bytes is shorter than its 24-byte header"))
        << service.outputSince(mark);
    // A whole report behind it is relayed: the first bytes the host gets.
    const std::vector<uint8_t> whole = videoLineLinkState(40);
    ASSERT_TRUE(video.write(whole));
    // 40 - 16 = 24 bytes. Had the short report been relayed, its 20 - 16 = 4 bytes would come
    // first and spoil the comparison.
    const zelvotest::Bytes got = host.receive(24, std::chrono::seconds(30));
    EXPECT_EQ(got, zelvotest::Bytes(whole.begin() + 16, whole.end()));
}
