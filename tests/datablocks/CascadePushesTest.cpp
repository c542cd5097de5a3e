// The pushes to the cascade MCU (on a pseudo-terminal in place of its serial
// line) and the framing of file-read answers.
#include <gtest/gtest.h>

#include "core/ModelLock.h"
#include "datablocks/CascadePushes.h"
#include "device/CDeviceSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/datablocks/FrameBytes.h"
#include "tests/device/DeviceFixture.h"

using namespace std::chrono_literals;
using framebytes::slice;
using framebytes::u16At;
using framebytes::u32At;

namespace {

class CascadePushes : public devicetest::DeviceLoop {
protected:
    static void SetUpTestSuite() {
        DeviceLoop::SetUpTestSuite();
        s_serialLines = true;
    }
    static void TearDownTestSuite() {
        s_serialLines = false;
        DeviceLoop::TearDownTestSuite();
    }
};

uint16_t mainBoardAutoBright() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CMainBoardSimulator* main = CDeviceSimulator::getInstance()->getMainBoard(true);
    return main ? main->getAutoBrightValue() : 0;
}

}  // namespace

TEST_F(CascadePushes, AutoBrightnessGoesToTheCascadeLineAsAHostFrame) {
    ASSERT_TRUE(cascadeLine && cascadeLine->ok());
    {
        // The main board reports the value in its board answer.
        zelvo::ModelLock lock(zelvo::modelMutex());
        tagSBoardAnswer answer = devtest::mainBoardAnswer(4, 16, 20, 4, 24, 27);
        answer.set16(47, 0x1234);
        tagSBoardChangeRecord record;
        CDeviceSimulator::getInstance()->updateSubBoardSimulator(answer, record);
    }
    ASSERT_EQ(mainBoardAutoBright(), 0x1234);
    cascadeLine->readFor(100ms);  // whatever the loop sent before
    // The device's status steps send the same frame on a change and resend it
    // now and then: a frame of this value may come at any time.
    const zelvotest::Bytes frame = zelvotest::hexBytes("56 00 00 12 00 00 00 FF FF 00 00 AC 00 00 00 00 34 12");
    sendAutoBright();
    EXPECT_EQ(cascadeLine->read(18), frame);

    // Nothing for no bytes: up to a marker frame the line carries only the
    // device's own frames of the value.
    sendToCascadeMcu(nullptr, 18, "test");
    const uint8_t none[1] = {0};
    sendToCascadeMcu(none, 0, "test");
    const std::vector<uint8_t> marker = buildAutoBrightFrame(0x0001);
    sendToCascadeMcu(marker.data(), marker.size(), "marker");
    for (;;) {
        const zelvotest::Bytes next = cascadeLine->read(18);
        ASSERT_EQ(next.size(), 18u) << "the marker never came";
        if (u16At(next, 16) == 0x0001) break;
        EXPECT_EQ(next, frame);
    }
}

TEST(FileReadFrames, DataIsCutIn1400ByteFramesBehindA26ByteHeader) {
    std::vector<uint8_t> data(1440);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    tagSRequesterLink link;
    link.descriptor = 33;
    link.peer[0] = 0x5A;
    const auto frames = framingFileReadHeader(1, splitFileData(data.data(), data.size()), 0xBEEF, link);
    ASSERT_EQ(frames.size(), 2u);
    size_t offset = 0;
    const size_t sizes[] = {1426, 66};
    for (size_t i = 0; i < 2; ++i) {
        const auto span = frames[i]->bytes();
        const framebytes::Bytes f(span.begin(), span.end());
        ASSERT_EQ(f.size(), sizes[i]);
        EXPECT_EQ(slice(f, 0, 8), (framebytes::Bytes{0xFB, 0x00, 0x01, uint8_t(sizes[i]), uint8_t(sizes[i] >> 8), 0, 0, 0}));
        EXPECT_EQ(u32At(f, 8), 1492u);
        EXPECT_EQ(u16At(f, 12), 2);
        EXPECT_EQ(u16At(f, 14), i);
        EXPECT_EQ(u16At(f, 16), 0xBEEF);
        EXPECT_EQ(slice(f, 18, 8), framebytes::Bytes(8, 0));
        EXPECT_EQ(slice(f, 26, f.size() - 26), slice(data, offset, f.size() - 26));
        offset += f.size() - 26;
        EXPECT_EQ(frames[i]->channelType, FrameChannelType_ATH_LAN);
        EXPECT_EQ(frames[i]->descriptor, 33);
        EXPECT_EQ(frames[i]->peer[0], 0x5A);
        EXPECT_EQ(frames[i]->debug, "framingHeader");
    }

    const auto one = framingFileReadHeader(1, splitFileData(data.data(), 1400), 1, link);
    ASSERT_EQ(one.size(), 1u);
    const auto span = one[0]->bytes();
    const framebytes::Bytes f(span.begin(), span.end());
    EXPECT_EQ(f.size(), 1426u);
    EXPECT_EQ(u32At(f, 8), 1426u);
    EXPECT_EQ(u16At(f, 12), 1);
    EXPECT_TRUE(splitFileData(data.data(), 0).empty());
}
