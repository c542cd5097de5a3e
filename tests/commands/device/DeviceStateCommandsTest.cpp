// Login, time, chip-version, USB and audio commands as they arrive from a
// host over TCP and from the microcontrollers on their serial lines
// (pseudo-terminals): what the model keeps, what goes back on the lines and
// which blocks are queued for the hosts.
#include <algorithm>
#include <cstring>
#include <string>

#include "commands/device/DeviceCommands.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CMainBoardSimulator.h"
#include "platform/SystemClock.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/support/LogCapture.h"

using namespace devicetest;
using namespace std::chrono_literals;
using zelvotest::hexBytes;

namespace {

class DeviceStateCommands : public DeviceLoop {
protected:
    static void SetUpTestSuite() {
        DeviceLoop::SetUpTestSuite();
        s_serialLines = true;
    }
    static void TearDownTestSuite() {
        s_serialLines = false;
        DeviceLoop::TearDownTestSuite();
    }

    // A frame as a microcontroller sends it on its line, then a wait until the
    // loop took it (the line's heartbeat behind it is answered after it).
    void fromLine(zelvotest::PtyLine& line, const Bytes& frame) {
        ASSERT_TRUE(line.write(frame));
        ASSERT_TRUE(line.settle()) << "the line's heartbeat behind the frame was not answered";
    }

    static uint16_t statusWord() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return CDeviceSimulatorHelper::getInstance()->getProcessorParam().getStatusFlags();
    }
    static tagSAccountInfo account() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo().getAccountInfo();
    }
};

Bytes textField(std::string text, size_t width) {
    Bytes b(text.begin(), text.end());
    b.resize(width, 0);
    return b;
}

// Bytes as the frame dump prints them: " xx" each.
std::string hexText(const std::string& text) {
    std::string out;
    char buf[4];
    for (unsigned char c : text) {
        std::snprintf(buf, sizeof buf, " %02x", c);
        out += buf;
    }
    return out;
}

}  // namespace

TEST_F(DeviceStateCommands, LoginFlagIsStoredAsSentAndQueuedOnlyOnAChange) {
    exchange(command(0x001200, padded({2}, 16)));
    EXPECT_EQ(codesOf(uploadsSoFar()), (std::vector<uint16_t>{0x60}));
    EXPECT_EQ(account().loginFlag, 2);
    exchange(command(0x001200, padded({2}, 16)));
    EXPECT_TRUE(uploadsSoFar().empty());
}

TEST_F(DeviceStateCommands, AccountAndPasswordAreStoredButThePasswordNeverReachesTheLog) {
    zelvotest::LogCapture log;
    // A password of 20 characters: only its first 16 count.
    const std::string password = "Zq7secretPassword123";
    Bytes payload = textField("admin2", 32);
    const Bytes secret = textField(password, 32);
    payload.insert(payload.end(), secret.begin(), secret.end());
    exchange(command(0x001300, payload));
    EXPECT_EQ(codesOf(uploadsSoFar()), (std::vector<uint16_t>{0x60}));
    const tagSAccountInfo stored = account();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.account)), "admin2");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.password), 16), password.substr(0, 16));

    exchange(command(0x001300, payload));  // the same again: no change
    EXPECT_TRUE(uploadsSoFar().empty());

    // Verification (always encrypted): a password differing only after its
    // 16th byte matches; another does not.
    exchange(hostframes::protectedFrame(0x0014, textField("admin2", 32), textField(password.substr(0, 16) + "XYZW", 32)));
    EXPECT_TRUE(log.waitFor("SetLoginVerifyPassword success", 1, 60s));
    exchange(hostframes::protectedFrame(0x0014, textField("admin2", 32), textField("Zq7wrongPassword", 32)));
    EXPECT_TRUE(log.waitFor("SetLoginVerifyPassword Failed account or password error", 1, 60s));

    const std::string all = log.text();
    EXPECT_NE(all.find("account=admin2,password=<hidden>"), std::string::npos);
    EXPECT_NE(all.find(" 0x00: " + hexText(std::string("\x13\x00\x00", 3))), std::string::npos);  // the frames were dumped
    EXPECT_EQ(all.find("Zq7secret"), std::string::npos);
    EXPECT_EQ(all.find(hexText("Zq7s")), std::string::npos);
    EXPECT_EQ(all.find(hexText("Pass")), std::string::npos);
}

TEST_F(DeviceStateCommands, TheHostsTimeGoesToTheClocksAndTheMcuOnce) {
    ASSERT_TRUE(cascadeLine && cascadeLine->ok());
    const size_t clocksBefore = platform::recordedClockSettings().size();
    // 2026-05-17 08:09:10, encrypted as the hosts send it.
    const Bytes time = {0xEA, 0x07, 5, 17, 8, 9, 10};
    Bytes secret = time;
    secret.resize(16, 0);
    const Bytes request = hostframes::protectedFrame(0x0016, {}, secret);
    exchange(request);
    const Bytes frame = cascadeLine->read(25);
    ASSERT_EQ(frame.size(), 25u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 7), hexBytes("F3 00 03 19 00 00 00"));
    EXPECT_EQ(frame[8], 0);
    EXPECT_EQ(Bytes(frame.begin() + 9, frame.begin() + 16), time);
    uint8_t timeSum = 0, all = 0;
    for (size_t i = 9; i < 24; ++i) timeSum = static_cast<uint8_t>(timeSum + frame[i]);
    EXPECT_EQ(frame[24], timeSum);
    for (size_t i = 0; i < 25; ++i)
        if (i != 7) all = static_cast<uint8_t>(all + frame[i]);
    EXPECT_EQ(frame[7], all | 0x80);
    EXPECT_GT(platform::recordedClockSettings().size(), clocksBefore);
    EXPECT_EQ(codesOf(uploadsSoFar()), (std::vector<uint16_t>{0x60}));

    // The same time again, and impossible dates: no frame, no clock.
    const size_t clocksAfter = platform::recordedClockSettings().size();
    exchange(request);
    const Bytes impossible[] = {
        {0xEA, 0x07, 13, 1, 0, 0, 0},   // month 13
        {0xEA, 0x07, 2, 29, 0, 0, 0},   // 29 February 2026
        {0xEA, 0x07, 4, 31, 0, 0, 0},   // 31 April
        {0xEA, 0x07, 5, 17, 24, 0, 0},  // hour 24
    };
    for (Bytes date : impossible) {
        date.resize(16, 0);
        exchange(hostframes::protectedFrame(0x0016, {}, date));
    }
    EXPECT_TRUE(cascadeLine->readFor(200ms).empty());
    EXPECT_EQ(platform::recordedClockSettings().size(), clocksAfter);
    EXPECT_TRUE(uploadsSoFar().empty());
}

TEST_F(DeviceStateCommands, TheRtcReportCountsOnlyFromTheCascadeLine) {
    ASSERT_TRUE(cascadeLine && cascadeLine->ok());
    const Bytes report = padded({0, 0xEB, 0x07, 2, 3, 4, 5, 6}, 17);
    const size_t clocksBefore = platform::recordedClockSettings().size();
    exchange(command(0x004601, report));
    EXPECT_TRUE(cascadeLine->readFor(200ms).empty());
    EXPECT_EQ(platform::recordedClockSettings().size(), clocksBefore);

    for (int round = 0; round < 2; ++round) {  // the second time the clocks are not set again
        fromLine(*cascadeLine, command(0x004601, report));
        const Bytes ack = cascadeLine->read(25);
        ASSERT_EQ(ack.size(), 25u);
        EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 7), hexBytes("F3 00 03 19 00 00 00"));
        EXPECT_EQ(ack[8], 1);
        EXPECT_TRUE(std::all_of(ack.begin() + 9, ack.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(platform::recordedClockSettings().size(), clocksBefore + 2);
    }
}

TEST_F(DeviceStateCommands, UsbStateIsAcknowledgedOnTheCascadeLineEveryTime) {
    ASSERT_TRUE(cascadeLine && cascadeLine->ok());
    const Bytes ack = hexBytes("F3 00 02 09 00 00 00 FF 01");
    exchange(command(0x004200, padded({1, 1}, 12)));
    EXPECT_EQ(cascadeLine->read(9), ack);
    EXPECT_EQ(codesOf(uploadsSoFar()), (std::vector<uint16_t>{0x60}));
    EXPECT_EQ(statusWord() & 0x70, 0x60);  // up, down; bit 4 clear

    exchange(command(0x004200, padded({1, 1}, 12)));
    EXPECT_EQ(cascadeLine->read(9), ack);
    EXPECT_TRUE(uploadsSoFar().empty());

    exchange(command(0x004200, padded({1, 0}, 12)));  // down 1 -> 0: bit 6 clears, bit 4 sets
    EXPECT_EQ(cascadeLine->read(9), ack);
    EXPECT_EQ(statusWord() & 0x70, 0x30);
}

TEST_F(DeviceStateCommands, ChipReportsAreTakenOnlyFromTheirOwnLine) {
    ASSERT_TRUE(frontLine && frontLine->ok() && cascadeLine && cascadeLine->ok());
    Bytes report(32, 0);
    report[0] = 2;
    report[7] = 3;
    report[8] = 1;
    exchange(command(0x004100, report));  // a host cannot pose as the front panel
    EXPECT_TRUE(uploadsSoFar().empty());
    EXPECT_EQ(statusWord() & (1u << 11), 0u);

    fromLine(*frontLine, command(0x004100, report));
    auto uploads = uploadsSoFar();
    ASSERT_EQ(codesOf(uploads), (std::vector<uint16_t>{0xF0}));
    EXPECT_EQ(uploads[0].previewOrMainBoardKey, (tagSUploadBoardKey{0xF8, 0xF8}));
    EXPECT_NE(statusWord() & (1u << 11), 0u);
    fromLine(*frontLine, command(0x004100, report));  // unchanged: nothing queued
    EXPECT_TRUE(uploadsSoFar().empty());

    // Kind 1 from the host is ignored; from the MCU it is stored and acknowledged once.
    report[0] = 1;
    exchange(command(0x004100, report));
    EXPECT_TRUE(uploadsSoFar().empty());
    const bool mainBoard = [] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return CDeviceSimulator::getInstance()->getMainBoard(true) != nullptr;
    }();
    if (!mainBoard) GTEST_SKIP() << "no usable main board in this chassis";
    fromLine(*cascadeLine, command(0x004100, report));
    EXPECT_EQ(cascadeLine->read(9).size(), 9u);
    EXPECT_EQ(codesOf(uploadsSoFar()), (std::vector<uint16_t>{0xF0}));
    fromLine(*cascadeLine, command(0x004100, report));
    EXPECT_TRUE(cascadeLine->readFor(200ms).empty());
    EXPECT_TRUE(uploadsSoFar().empty());
}

TEST_F(DeviceStateCommands, AudioChangesAreQueuedOnce) {
    exchange(command(0x004c02, padded({0x1E, 0, 0x28}, 20)));
    EXPECT_EQ(codesOf(uploadsSoFar()), (std::vector<uint16_t>{0x71}));
    exchange(command(0x004c02, padded({0x1E, 0, 0x28}, 20)));
    EXPECT_TRUE(uploadsSoFar().empty());
    exchange(command(0x004c01, {1, 0x10, 0, 0x18, 0, 0x22, 1}));
    EXPECT_EQ(codesOf(uploadsSoFar()), (std::vector<uint16_t>{0x71}));
}
