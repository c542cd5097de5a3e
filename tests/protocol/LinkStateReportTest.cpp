// The net-port link state (ee): the relayed form and where it goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ByteWriter.h"
#include "core/CLibevent.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "protocol/CFpgaToArmFrameee.h"
#include "tests/protocol/FpgaReportFrames.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace fpgareports;

namespace {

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
    const Case cases[] = {
        {"64-byte form", 0x03, 96, 64},
        {"bit 2 set: the whole tail", 0x05, 96, 80},
        {"bit 1 clear: the whole tail", 0x01, 40, 24},
        {"64-byte form, 79 bytes", 0x03, 79, 0},
        {"64-byte form, exactly 80 bytes", 0x02, 80, 64},
        {"nothing after the type byte", 0x05, 17, 1},
    };
    for (const auto& c : cases) {
        zelvotest::LogCapture log;
        const auto bytes = linkState(c.flags, c.size);
        const auto out = run(bytes);
        if (c.relayed == 0) {
            EXPECT_TRUE(out.empty()) << c.what;
            EXPECT_TRUE(log.contains("link-state report of 79 bytes is shorter than its form")) << c.what;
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
    std::memcpy(requester.peer, &handle, sizeof handle);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setLastRequester(requester);
    }
    out = run(linkState(0x03, 96));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front()->channelType, FrameChannelType_HTA_LAN);
    EXPECT_EQ(CLibevent::tcpHandleOf(*out.front()), handle);
    EXPECT_FALSE(out.front()->id.empty());
}
