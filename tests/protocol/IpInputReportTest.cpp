// The IP-input sub-frames (08): part checks, per-key completion and the port
// updates of sub-frame 0x20.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ByteWriter.h"
#include "core/ModelLock.h"
#include "device/BoardAnswer.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/CVideoSource.h"
#include "protocol/CFpgaToArmFrame08.h"
#include "tests/protocol/FpgaReportFrames.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace fpgareports;

namespace {

constexpr uint8_t kInputBoardSet = 4;

class IpInputReportTest : public ::testing::Test {
protected:
    // The test plays the parser's part, which holds the model lock; it lets
    // go (modelHold.unlock()) only while other threads use the model.
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    void SetUp() override {
        CDeviceSimulator::resetInstanceForTesting();
        sim = CDeviceSimulator::getInstance();
        report = std::make_unique<CFpgaToArmFrame08>("CFpgaToArmFrame08");
    }
    void TearDown() override {
        report.reset();
        CDeviceSimulator::resetInstanceForTesting();
    }

    // Runs one part through the report as the parser does; true when it
    // completed a sub-frame.
    bool feed(const std::vector<uint8_t>& part) {
        report->setData(wrapReport(part));
        if (!report->ready() || !report->check()) return false;
        report->process();
        return true;
    }

    CInputBoardSimulator* ipBoard(uint16_t slot = 17) {
        // The main board's summary puts the input boards in slots 16 to 19
        // (outside them a board would be disabled).
        tagSBoardAnswer main{};
        main.slot = 0xF0;
        main.boardType = 0xF0;
        main.validFlag = 1;
        main.set16(34, 3);
        main.set16(36, 16);
        main.set16(38, 18);  // the last input slot minus one
        main.set16(40, 1);
        main.set16(42, 24);
        main.set16(44, 24);
        tagSBoardChangeRecord record;
        sim->updateSubBoardSimulator(main, record);
        return dynamic_cast<CInputBoardSimulator*>(
            sim->createSubBoard(slot, slot, 0x24, 0, kInputBoardSet, 1, 0, 0));
    }

    zelvotest::TempRoot root;
    CDeviceSimulator* sim = nullptr;
    std::unique_ptr<CFpgaToArmFrame08> report;
};

}  // namespace

TEST_F(IpInputReportTest, MalformedPartsAreRefusedWithTheirLog) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* log;
    };
    SubFramePart base;
    base.count = 3;  // not completing, so an accepted part stays held
    std::vector<Case> cases;
    cases.push_back({"41 bytes", std::vector<uint8_t>(41, 0), "bufferSize error, fw->bufferSize = 41"});
    for (uint16_t len : {0, 3433}) {
        auto p = base;
        p.transferLength = len;
        cases.push_back({"transfer length", p.bytes(), "Fpga Frame transLen over, len = "});
    }
    for (uint16_t len : {0, 3415}) {
        auto p = base;
        p.payloadLength = len;
        cases.push_back({"payload length", p.bytes(), "Ip Board Frame payloadLen over, len = "});
    }
    {
        auto p = base;
        p.byte17 = 1;
        p.byte24 = 2;
        p.index = 3;
        cases.push_back({"index 3 of 3", p.bytes(), "Ip Board Frame index error, slot=0x11, subCmdIdx = 3, subCmdCnt = 3"});
    }
    {
        auto b = base.bytes();
        zelvo::putLe16(b, 14, static_cast<uint16_t>(b.size() + 1));  // claims a byte that never came
        cases.push_back({"total length past the frame", b, "Ip Board Frame total len error"});
        zelvo::putLe16(b, 14, 0);
        cases.push_back({"total length 0", b, "Ip Board Frame total len error, len = 0"});
    }
    {
        auto b = base.bytes();
        b.back() ^= 0xFF;
        cases.push_back({"bad check byte", b, "arm Frame bCheckSuccess error, bCheckSuccess = 0"});
    }
    for (const auto& c : cases) {
        zelvotest::LogCapture log;
        EXPECT_FALSE(feed(c.bytes)) << c.what;
        EXPECT_EQ(report->heldParts(0x20, {17, 0x24}), 0u) << c.what;
        EXPECT_TRUE(log.contains(c.log)) << c.what;
    }

    // The index test applies only when byte 17 is 1 and byte 24 is 2.
    auto p = base;
    p.byte17 = 1;
    p.byte24 = 1;
    p.index = 3;
    EXPECT_FALSE(feed(p.bytes()));
    EXPECT_EQ(report->heldParts(0x20, {17, 0x24}), 1u) << "accepted and waiting";
}

TEST_F(IpInputReportTest, SubFramesOfTwoBoardsCompleteIndependently) {
    ipBoard(17);
    ipBoard(18);
    auto part = [](uint16_t slot, uint16_t index) {
        SubFramePart p;
        p.slot = slot;
        p.boardSlot = slot;
        p.count = 2;
        p.index = index;
        p.entries[0] = {0x22, static_cast<uint8_t>(index), 0, 1};
        return p.bytes();
    };
    EXPECT_FALSE(feed(part(17, 0)));
    EXPECT_FALSE(feed(part(18, 0)));
    EXPECT_TRUE(feed(part(17, 1)));
    EXPECT_EQ(report->heldParts(0x20, {17, 0x24}), 0u);
    EXPECT_EQ(report->heldParts(0x20, {18, 0x24}), 1u) << "the other board's part waits";
    EXPECT_TRUE(feed(part(18, 1)));
    for (uint16_t slot : {17, 18})
        for (uint8_t port : {0, 1}) EXPECT_NE(sim->getInputPort(slot, 0x24, port, true), nullptr) << slot << "/" << +port;
}

TEST_F(IpInputReportTest, SubFrame20UpdatesTheNamedPortsOnly) {
    CInputBoardSimulator* board = ipBoard();
    SubFramePart p;
    p.entries[0] = {0, 1, 0x0C, 1};  // no port in entry 0
    // Port 2: flags bits 2-3 = 0b11, HDR byte bit 0 set, colour indication 3
    // on an HDMI 2.0 port type (0x21) with a selector: colour code 3.
    p.entries[1] = {0x21, 2, 0x0C, 7, 0x01, 0x03, 0x44};
    zelvotest::LogCapture log;
    ASSERT_TRUE(feed(p.bytes()));
    EXPECT_EQ(board->getInputPort(1), nullptr);
    CInputPortSimulator* port = board->getInputPort(2);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(log.contains("portType: 33 portIdx: 2 "));
    const CVideoSource* vs = port->getVideoSource();
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(vs->getSignalInfo().flags & 0x2C, 0x2C) << "bits 2-3 from the entry, bit 5 from the HDR byte";
    EXPECT_EQ(vs->getSignalState(), 7);
    const uint8_t* hdr = vs->getHdrColorInfo();
    EXPECT_EQ(hdr[0], 0x01);
    EXPECT_EQ(hdr[5], 0x44);
    EXPECT_EQ(hdr[33], 3);
    EXPECT_EQ(hdr[34], 0x01);
    EXPECT_TRUE(log.contains("processSubFrame20 bChane true"));

    // The same sub-frame again changes nothing.
    zelvotest::LogCapture again;
    ASSERT_TRUE(feed(p.bytes()));
    EXPECT_FALSE(again.contains("bChane"));
    EXPECT_EQ(board->getInputPorts().size(), 1u);
}

TEST_F(IpInputReportTest, SubFrame20IgnoresWhatItCannotApply) {
    CInputBoardSimulator* board = ipBoard();
    struct Case {
        const char* what;
        SubFramePart part;
        const char* log;  // nullptr: nothing logged at error level
    };
    std::vector<Case> cases;
    {
        SubFramePart p;
        p.entries[0] = {0x22, 6, 0, 1};
        cases.push_back({"port index 6", p, nullptr});
    }
    {
        SubFramePart p;
        p.portCount = 7;
        p.entries[0] = {0x22, 0, 0, 1};
        cases.push_back({"7 ports", p, "输入端口数量大于最大数量6"});
    }
    {
        SubFramePart p;
        p.boardSlot = 40;
        p.entries[0] = {0x22, 0, 0, 1};
        cases.push_back({"unknown board", p, "processSubFrame20 getInputBoardSimulator fail, slot = 40, boardType = 36"});
    }
    {
        SubFramePart p;
        p.size = 600;  // the second port entry never arrived
        p.entries[0] = {0x22, 0, 0, 1};
        cases.push_back({"part too short", p, "part of 600 bytes too short for its port entries"});
    }
    for (const auto& c : cases) {
        zelvotest::LogCapture log;
        EXPECT_TRUE(feed(c.part.bytes())) << c.what;
        EXPECT_TRUE(board->getInputPorts().empty()) << c.what;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.what;
        } else {
            EXPECT_TRUE(log.find("", spdlog::level::err).empty()) << c.what;
        }
    }
}

TEST_F(IpInputReportTest, HeldPartsStayBoundedWhenASubFrameNeverCompletes) {
    SubFramePart p;
    p.count = 0;  // can never complete
    for (int i = 0; i < 100; ++i) feed(p.bytes());
    EXPECT_LE(report->heldParts(0x20, {17, 0x24}), 1u);
    p.count = 3;
    for (int i = 0; i < 100; ++i) feed(p.bytes());
    EXPECT_LE(report->heldParts(0x20, {17, 0x24}), 3u);

    // First parts from ever new slots and sub-frame types: the whole store is capped.
    for (int i = 0; i < 2000; ++i) {
        p.slot = static_cast<uint16_t>(i);
        p.subFrameType = static_cast<uint8_t>(i % 7);
        feed(p.bytes());
        ASSERT_LE(report->heldParts(), CFpgaToArmFrame08::kMaxHeldParts);
    }
    EXPECT_GT(report->heldParts(), 0u);
}

TEST_F(IpInputReportTest, OtherSubFrameTypesAreCollectedAndDropped) {
    CInputBoardSimulator* board = ipBoard();
    SubFramePart p;
    p.subFrameType = 0x21;
    p.entries[0] = {0x22, 0, 0, 1};
    EXPECT_TRUE(feed(p.bytes()));
    EXPECT_TRUE(board->getInputPorts().empty());
    EXPECT_EQ(report->heldParts(0x21, {17, 0x24}), 0u);
}
