// Input EDIDs sent to the MCU video line and to the FPGA, the background
// canvas frame, and the fan speed written to the hwmon PWM files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "fpga/BuildInputEdid.h"
#include "fpga/CanvasPreviewFrames.h"
#include "fpga/FanPwm.h"
#include "fpga/InputEdidFrames.h"
#include "platform/DeviceRoot.h"
#include "tests/fpga/FrameBuilderFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/PtyLines.h"

using namespace framebuild;

namespace {

// Runs the input EDID, canvas background, preview and fan builders against a small chassis and
// checks the bytes that come out. SetUp lays the boards out so that the routes split: the board in
// slot 16 sends ports 2 and 3 through the MCU, slot 17 sends both its ports there, and slot 18
// sends its two over raw Ethernet. Tests call a sender, take the frames from the recording links,
// the returned list or a pseudo serial line, and compare the payload with literal headers and with
// edidOf(). The base SetUp must run first, as it creates the model the boards are added to.
class InputEdidFrames : public FrameBuilderTest {
protected:
    void SetUp() override {
        FrameBuilderTest::SetUp();
        applyStandardSlots();
        // The mixed-video board serves ports 2 and 3 through the MCU.
        mixed = board(16, 16, 0x18, 0, 4, 0x11);
        // Only port 2 gets this record, so its EDID can be told apart by content. The rate is in
        // hundredths of a hertz: 6000 is 60.00 Hz.
        tagSOGEDIDInfo edid{};
        edid.freq = 6000;
        edid.width = 1920;
        edid.height = 1080;
        edid.flags = 0x0200;
        mixed->getInputPort(2)->getVideoSource()->setVideoEdid(edid);
        board(17, 17, 0x26, 1, 2, 0x11);
        board(18, 0x0012, 0x10, 3, 2, 0x20);
    }
    // Ports get the same number as video index and FPGA index, so a port byte in a frame can be
    // compared directly with the loop index. The cast is unchecked: pass input board types only.
    CInputBoardSimulator* board(uint16_t slot, uint16_t fpgaSlot, uint8_t type, uint8_t fpgaIdx, int ports,
                                uint8_t portType) {
        auto* b = static_cast<CInputBoardSimulator*>(sim->createSubBoard(slot, fpgaSlot, type, fpgaIdx, 4, 1, 1, 0xF0));
        for (int i = 0; i < ports; ++i) b->addInputPort(portType, static_cast<uint8_t>(i), static_cast<uint8_t>(i));
        return b;
    }
    // Builds the expected block with the production BuildInputEdid, so comparing with it proves
    // which port's EDID was framed, not that the EDID bytes themselves are right.
    static Bytes edidOf(const CInputPortSimulator* port) {
        const tagSOGEDIDInfo r = port->getVideoSource()->getVideoEdid();
        Bytes out(kEdidSize);
        BuildInputEdid(port->getPortType(), port->getFpgaPortIdx(), portTypeToEdidType(port->getPortType()), &r,
                       out.data(), 0);
        return out;
    }
    CInputBoardSimulator* mixed = nullptr;
};

}  // namespace

TEST_F(InputEdidFrames, McuFormGoesToTheVideoLineForItsPortsOnly) {
    auto& mcu = links[EOutputLink::McuVideo];
    setInputVideoEDID2Mcu(kAnySlot, 0, 0, 0);
    // Refused or not served: no board type, port 6, port 0 of the mixed board.
    setInputVideoEDID(16, 0, 0, 2);
    setInputVideoEDID(16, 0x18, 0, 6);
    setInputVideoEDID(16, 0x18, 0, 0);
    // The accepted call comes last on purpose: a frame from one of the three calls before it would
    // sit ahead of this one and break the name list, so no waiting is needed to prove that they
    // sent nothing.
    setInputVideoEDID(17, 0x26, 0, 1);
    ASSERT_TRUE(mcu.waitForCount(5));
    EXPECT_EQ(outputtest::sentNames(mcu),
              (std::vector<std::string>{"setInputVideoEDID2Mcu", "setInputVideoEDID2Mcu", "setInputVideoEDID2Mcu",
                                        "setInputVideoEDID2Mcu", "setInputVideoEDID"}));
    const FrameWrapperPtr first = mcu.sent()[0].sfw;
    EXPECT_EQ(first->channelType, FrameChannelType_ATMMV_UART);
    EXPECT_EQ(first->interval, 10u);
    EXPECT_EQ(first->chipIdx, 0);
    const Bytes payload = payloadOf(first);
    // 24 header bytes plus the 256-byte EDID. Bytes 14 and 15 hold the length after the first 16
    // bytes, low byte first: 0x0108 = 264 = 280 - 16. Bytes 22 and 23 hold the EDID size, 0x0100.
    ASSERT_EQ(payload.size(), 280u);
    const Bytes header = {0x01, 0x10, 0x00, 0x0A, 0x00, 0x00, 0x18, 0x01, 0, 0, 0, 0,
                          0,    0,    0x08, 0x01, 0x69, 0x00, 0x02, 0,   0, 0, 0x00, 0x01};
    EXPECT_EQ(slice(payload, 0, 24), header);
    EXPECT_EQ(slice(payload, 24, 256), edidOf(mixed->getInputPort(2)));
    // Offset 54 of an EDID starts its first detailed timing. 0x3A02 = 14850 units of 10 kHz, the
    // 148.5 MHz pixel clock of 1920 x 1080 at 60 Hz.
    EXPECT_EQ(slice(payload, 24 + 54, 4), (Bytes{0x02, 0x3A, 0x80, 0x18})) << "the port's 1920 x 1080 record";
    EXPECT_EQ(payloadOf(mcu.sent()[1].sfw)[18], 3);
    EXPECT_TRUE(services.sleeps.empty()) << "the MCU form does not pause";
}

TEST_F(InputEdidFrames, FpgaFormIsRawEthernetAndPausesPerFrameAndBoard) {
    auto& lan = links[EOutputLink::FpgaLan];
    setInputVideoEDID2Fpga(kAnySlot, 0, 0, 0);
    ASSERT_TRUE(lan.waitForCount(2));
    for (size_t i = 0; i < 2; ++i) {
        const FrameWrapperPtr w = lan.sent()[i].sfw;
        // The 32-byte LAN header plus the same 280-byte payload as the MCU form.
        EXPECT_EQ(w->bufferSize, 312);
        EXPECT_EQ(w->interval, 12u);
        EXPECT_EQ(w->debug, "setInputVideoEDID2Fpga");
        const Bytes payload = payloadOf(w);
        // Byte 1 is the FPGA slot, here 0x12 of the board in slot 18.
        EXPECT_EQ(slice(payload, 0, 8), (Bytes{0x01, 0x12, 0x00, 0x0C, 0x00, 0x00, 0x03, 0x00}));
        EXPECT_EQ(payload[18], i);
    }
    // Two frames and three boards; every host command may go on meanwhile.
    EXPECT_EQ(services.sleeps, (std::vector<int64_t>(5, 5)));
    // The fixture holds the model lock during the call, so the sender has to let go of that outer
    // hold for each pause and take it back before returning.
    EXPECT_EQ(services.sleptWithModelLock, 0u);
    EXPECT_TRUE(zelvo::modelMutex().heldByCurrentThread()) << "the test's own hold comes back";
}

TEST_F(InputEdidFrames, BackgroundCanvasCarriesTheCanvasSize) {
    COutputGroup* g = helper->addOutputGroup(2, 1, 0);
    g->setCanvasSize(1920, 1080);
    // The null group adds no frame, so the list has one entry for the one real group.
    const auto frames = setBackground_ex({nullptr, g});
    ASSERT_EQ(frames.size(), 1u);
    const Bytes p = payloadOf(frames[0]);
    ASSERT_EQ(p.size(), 44u);
    // Byte 14 is again the length after the first 16 bytes: 44 - 16 = 28.
    EXPECT_EQ(slice(p, 0, 17), (Bytes{1, 0xF0, 0, 0, 1, 2, 0xF0, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0x15}));
    EXPECT_EQ(u16At(p, 24), 1920);
    EXPECT_EQ(u16At(p, 26), 1080);
}

TEST_F(InputEdidFrames, FanSpeedGoesToEveryPwmFileThatOpens) {
    for (int n : {11, 12, 13}) {
        const std::string dir = platform::devicePath("/sys/class/hwmon/hwmon" + std::to_string(n));
        std::filesystem::create_directories(dir);
        // Creates an empty pwm1. hwmon14 gets no directory, so its file cannot be opened.
        std::ofstream(dir + "/pwm1") << "";
    }
    zelvotest::LogCapture log;
    // The value is percent * 255 / 100, rounded down: 85 gives 216.75 and is written as 216.
    for (const auto& [percent, text] : std::vector<std::pair<uint8_t, std::string>>{
             {20, "51"}, {85, "216"}, {100, "255"}}) {
        helper->getProcessorParam().setFanSpeed(percent);
        setFanPwm();
        for (int n : {11, 12, 13})
            EXPECT_EQ(zelvotest::readFile(platform::devicePath("/sys/class/hwmon/hwmon" + std::to_string(n) + "/pwm1")),
                      text);
    }
    // setFanPwm() ran three times, so the failure is not logged again on later calls.
    EXPECT_EQ(log.count("hwmon14/pwm1"), 1u) << "the missing file is logged once";
}

TEST_F(InputEdidFrames, PreviewOutputNamesTheShownInput) {
    board(19, 0x00F0, 0x11, 0, 2, 0x11);  // an input of the main board itself
    helper->addOutputGroup(0, 1, 0);
    CPreviewBoardSimulator* preview = sim->getPreviewBoard(false);
    ASSERT_NE(preview, nullptr);
    CVideoOutputPortSimulator* port = preview->getOutputPort(0);
    ASSERT_NE(port, nullptr);
    struct Case {
        tagSPreviewDisplayInfo shown;
        bool framed;
        uint16_t slot;
        uint8_t value;
    };
    // The expected slot is the board's FPGA slot, 0x00F0 for slot 19 and 0x0010 for slot 16. On
    // slot 19, index 5 becomes 6, 2 stays 2 and 4 gives no frame, although that board has only
    // ports 0 and 1. Display mode 0 ignores the named input and gives the same result as index 5
    // of slot 19.
    const Case cases[] = {
        {{1, 1, 19, 0x11, 0x22, 4}, false, 0, 0},
        {{1, 1, 19, 0x11, 0x22, 5}, true, 0x00F0, 6},
        {{1, 1, 19, 0x11, 0x22, 2}, true, 0x00F0, 2},
        {{1, 1, 16, 0x18, 0x22, 3}, true, 0x0010, 3},
        {{0, 1, 16, 0x18, 0x22, 3}, true, 0x00F0, 6},  // display mode 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shown.singleVideoSlot << "/" << int(c.shown.singleVideoVideoIdx));
        port->setPreviewDisplayInfo(c.shown);
        const auto frames = setPreviewInfo_ex();
        ASSERT_EQ(frames.size(), c.framed ? 1u : 0u);
        // An unframed case has an empty list, so frames[0] must not be read.
        if (!c.framed) continue;
        const Bytes p = payloadOf(frames[0]);
        ASSERT_EQ(p.size(), 43u);
        EXPECT_EQ(slice(p, 14, 3), (Bytes{27, 0, 0x25}));
        EXPECT_EQ(u16At(p, 22), c.slot);
        EXPECT_EQ(p[27], c.value);
    }
}

TEST_F(InputEdidFrames, McuFormIsWrittenOnTheVideoSerialLine) {
    zelvotest::PtyLine video(root.path(), "/dev/ttyS5");
    ASSERT_TRUE(video.ok());
    zelvotest::MainLoopThread loop;
    {
        // A nested hold: the fixture already owns this mutex on the same thread.
        zelvo::ModelLock lock(zelvo::modelMutex());
        setInputVideoEDID2Mcu(kAnySlot, 0, 0, 0);
    }
    Bytes expected = {0x01, 0x10, 0x00, 0x0A, 0x00, 0x00, 0x18, 0x01, 0, 0, 0, 0,
                      0,    0,    0x08, 0x01, 0x69, 0x00, 0x02, 0,   0, 0, 0x00, 0x01};
    const Bytes edid = edidOf(mixed->getInputPort(2));
    expected.insert(expected.end(), edid.begin(), edid.end());
    // Other frames of the line (board detection) may come between the EDIDs.
    Bytes line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Searches everything read so far, not just the latest piece, because the 280 bytes may arrive
    // split over several reads. The deadline ends the loop if they never come, and the search
    // after it then fails the test.
    while (std::search(line.begin(), line.end(), expected.begin(), expected.end()) == line.end() &&
           std::chrono::steady_clock::now() < deadline) {
        const Bytes more = video.readFor(std::chrono::milliseconds(100));
        line.insert(line.end(), more.begin(), more.end());
    }
    EXPECT_NE(std::search(line.begin(), line.end(), expected.begin(), expected.end()), line.end())
        << line.size() << " bytes on the line";
}
