/*
 * Feeds hand-made answers to the main board simulator and checks what it stores, what it passes on
 * to the helper and output groups, and what it publishes. Many tests start from the same
 * consistent slot summary and overwrite single fields at byte offsets. The result of parsing is
 * the main signal: 1 when the answer changed something that counts, 0 when not, so an answer is
 * often sent twice to show that the repeat is quiet. The board keeps its state between calls,
 * which makes the order of the answers within a test matter. Other tests drive the chip
 * temperature through a file, the front panel, and the real services over the message bus.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "device/CMainBoardSimulator.h"
#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "device/COutputGroup.h"
#include "monitor/MonitorMessage.h"
#include "service/ModelServicesImpl.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

class MainBoardTest : public ChassisTest {
protected:
    CMainBoardSimulator* main() { return sim->getMainBoard(false); }
    // Returns the parser's own result: 1 for a change that counts, 0 otherwise.
    int apply(const tagSBoardAnswer& a) { return main()->parseBoardAnswer(a); }
};

TEST_F(MainBoardTest, FixedRecordsOfANewMainBoard) {
    auto chips = main()->getChipList();
    ASSERT_EQ(chips.size(), 5u);
    EXPECT_EQ(+chips[0].chipType, 3);
    EXPECT_EQ(+chips[1].chipType, 2);
    EXPECT_EQ(+chips[4].chipType, 1);
    auto own = main()->findChipVersion(3, 0);
    ASSERT_TRUE(own);
    // Reads the record as raw bytes to pin its layout, low byte first: 0x70 at offset 9 and 0x75
    // at offset 10 make 0x7570.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&*own);
    EXPECT_EQ(b[9] | b[10] << 8, 0x7570);
    EXPECT_EQ(b[16] | b[17] << 8 | b[18] << 16 | b[19] << 24, 0x1400);
    EXPECT_EQ(main()->getReportedCount(), 6);
    EXPECT_EQ(main()->getReportedState(), 1);
    // Two values packed in one number: 6 in the low 16 bits, 1 above them.
    EXPECT_EQ(main()->getReportedPair(), (1u << 16) | 6);
    EXPECT_TRUE(main()->isUsable());
}

TEST_F(MainBoardTest, SlotSummaryTable) {
    // The input end is sent as one past the last slot, the output end as the last slot itself. A
    // row is consistent when inCnt = inEnd - inStart and outCnt = outEnd - outStart + 1. The first
    // row gives 20 - 16 = 4 and 24 - 24 + 1 = 1; the second gives 18 - 16 = 2 against a count of
    // 4; the fourth gives 1 output slot against 2.
    struct Case {
        uint16_t inCnt, inStart, inEnd, outCnt, outStart, outEnd;
        bool consistent;
    } cases[] = {
        {4, 16, 20, 1, 24, 24, true},
        {4, 16, 18, 1, 24, 24, false},
        {1, 16, 18, 1, 24, 24, false},  // the last input slot sent as it is, not minus one
        {4, 16, 20, 2, 24, 24, false},
        {1, 1, 2, 4, 5, 8, true},
    };
    for (const Case& c : cases) {
        // A new capture for each row, so an error logged for one is not found in the next.
        LogCapture log;
        EXPECT_EQ(+apply(mainBoardAnswer(c.inCnt, c.inStart, c.inEnd, c.outCnt, c.outStart, c.outEnd)), 0)
            << "slot changes do not count";
        const tagSBoardSlotInfo info = main()->getBoardSlotInfo();
        if (c.consistent) {
            EXPECT_EQ(+info.inputBoardCntFpga, c.inCnt);
            EXPECT_EQ(+info.inputBoardSlotStartFpga, c.inStart);
            EXPECT_EQ(+info.inputBoardSlotEndFpga, c.inEnd - 1) << "stored: the last input slot";
            EXPECT_EQ(+info.outputBoardSlotEndFpga, c.outEnd);
            EXPECT_FALSE(log.contains("main board info error"));
        } else {
            // The same board serves all rows, so the 0 in the second row means that the 4 stored
            // by the first was cleared and not kept.
            EXPECT_EQ(+info.inputBoardCntFpga, 0);
            EXPECT_EQ(+info.outputBoardSlotStartFpga, 0);
            EXPECT_FALSE(log.find("fpga answer main board info error!", spdlog::level::err).empty());
        }
    }
}

TEST_F(MainBoardTest, RepeatedAnswerStoresNothing) {
    tagSBoardAnswer a = mainBoardAnswer(4, 16, 20, 1, 24, 24);
    apply(a);
    // Starts after the first answer, so only what the repeat logs is looked at.
    LogCapture log;
    EXPECT_EQ(apply(a), 0);
    EXPECT_TRUE(log.find("", spdlog::level::info).empty());
}

TEST_F(MainBoardTest, ReportedValues) {
    tagSBoardAnswer a = mainBoardAnswer(4, 16, 20, 1, 24, 24);
    // Count 9 comes back as 6, and state byte 3 as 2. The brightness is sent low byte first, 0x34
    // then 0x12, for 0x1234. Byte 64 goes to the low half of the pair and byte 65 to the upper
    // half.
    a.set16(32, 9);
    a.set8(46, 3);
    a.set8(47, 0x34);
    a.set8(48, 0x12);
    a.set8(64, 9);
    a.set8(65, 2);
    apply(a);
    EXPECT_EQ(main()->getReportedCount(), 6) << "capped";
    EXPECT_EQ(main()->getReportedState(), 2);
    EXPECT_EQ(main()->getAutoBrightValue(), 0x1234);
    EXPECT_EQ(main()->getReportedPair(), (2u << 16) | 9);
    a.set8(46, 1);
    // Byte 65 still holds 2, so a zero in byte 64 alone is enough for the old pair to stay.
    a.set8(64, 0);  // a zero pair is not taken
    apply(a);
    EXPECT_EQ(main()->getReportedState(), 1);
    EXPECT_EQ(main()->getReportedPair(), (2u << 16) | 9);
}

TEST_F(MainBoardTest, ActiveBoardKindPublishesBoardChange) {
    tagSBoardAnswer a = mainBoardAnswer(4, 16, 20, 1, 24, 24);
    a.set8(49, 1);  // the default kind
    EXPECT_EQ(apply(a), 0);
    EXPECT_EQ(+services.boardChanges, 0);
    a.set8(49, 0);
    EXPECT_EQ(apply(a), 1);
    EXPECT_EQ(+services.boardChanges, 1);
    EXPECT_EQ(helper->getProcessorParam().getActiveOutputBoardKind(), 0);
    // The kind is compared with the stored one, so the repeat neither counts nor publishes a
    // second time.
    EXPECT_EQ(apply(a), 0);
    EXPECT_EQ(+services.boardChanges, 1);
}

TEST_F(MainBoardTest, FpgaVsyncAndLayerRecords) {
    tagSBoardAnswer a = mainBoardAnswer(4, 16, 20, 1, 24, 24);
    a.set8(55, 1);
    // The field is a period, not a rate. The rates expected in this file fit 125,000,000 divided
    // by it: 125,000,000 / 2083333 is about 60.
    a.set32(56, 2083333);
    // Two blocks of six records, seven bytes each, begin at offsets 98 and 182; the last byte of a
    // record is its video index. Record 5 has it at 98 + 35 + 6 = 139 with value 5, and record 6,
    // the first of the second block, at 188 with value 10.
    for (size_t i = 0; i < 6; ++i) {
        a.set8(98 + 7 * i, 1);
        a.set8(98 + 7 * i + 6, static_cast<uint8_t>(i));
        a.set8(182 + 7 * i + 6, static_cast<uint8_t>(10 + i));
    }
    EXPECT_EQ(apply(a), 1);
    const tagSFpgaVsyncInfo v = helper->getProcessorParam().getFpgaVsyncInfo();
    EXPECT_EQ(+v.flag, 1);
    EXPECT_NEAR(+v.rate, 60.0, 0.001);
    const auto records = helper->getFpgaLayerRecords();
    ASSERT_EQ(records.size(), 12u);
    EXPECT_EQ(+records[5].videoIdx, 5);
    EXPECT_EQ(+records[6].videoIdx, 10);
    EXPECT_EQ(+records[0].flags, 1);
    // The period bytes keep their value, so the rate of 0 below comes from the flag alone.
    a.set8(55, 0);
    EXPECT_EQ(apply(a), 1);
    EXPECT_EQ(+helper->getProcessorParam().getFpgaVsyncInfo().rate, 0.0f) << "no sync flag, no rate";
    EXPECT_EQ(helper->getFpgaLayerRecords().size(), 12u) << "replaced, not appended";
}

TEST_F(MainBoardTest, GroupZeroGetsReportedValues) {
    COutputGroup* g0 = helper->addOutputGroup(0, 1, 0);
    COutputGroup* g1 = helper->addOutputGroup(1, 1, 0);
    // These two settings pair group 0 with group 1, which is why g1 receives the multiplier state
    // and the second rate further down.
    g0->setDoubleCanvasValid(1);
    g0->setDoubleCanvasMapCanvas(1);
    tagSBoardAnswer a = mainBoardAnswer(4, 16, 20, 1, 24, 24);
    a.set8(50, 2);
    a.set32(51, 2083333);
    a.set8(60, 3);
    a.set8(62, 4);
    a.set8(63, 5);
    a.set8(81, 1);
    EXPECT_EQ(apply(a), 1);
    EXPECT_FLOAT_EQ(g0->getCurrentVsyncRate(), 60.0f);
    EXPECT_NEAR(+g0->getVsyncInfo().secondRate, 60.0, 0.0001);
    EXPECT_EQ(+g0->getFreqMultInfo().fpgaState, 2);
    // Byte 62 lands in the top byte, byte 60 below it, byte 63 in the next, and the lowest stays
    // 0: 04 03 05 00.
    EXPECT_EQ(g0->getLowDelayStatus(), 0x04030500u) << "frame count, condition, effect layer";
    EXPECT_EQ(g0->getInputSignalBackupStatus(), 1);
    EXPECT_EQ(+g1->getFreqMultInfo().fpgaState, 2) << "the paired group follows";
    EXPECT_NEAR(+g1->getVsyncInfo().secondRate, 60.0, 0.0001);
    EXPECT_EQ(g1->getLowDelayStatus(), 0u) << "low delay only on group 0";
    EXPECT_EQ(apply(a), 0);

    a.set32(51, 2083000);  // 60.0096 Hz: within 0.01 Hz
    EXPECT_EQ(apply(a), 0);
    a.set32(51, 2080000);  // 60.096 Hz
    EXPECT_EQ(apply(a), 1);
    EXPECT_NEAR(g0->getCurrentVsyncRate(), 60.096, 0.001);
    // The comparison is with the rate stored last, about 60.096, and no longer with 60: the new
    // value differs from it by some 0.00003 Hz.
    a.set32(51, 2079999);
    EXPECT_EQ(apply(a), 0);
}

TEST_F(MainBoardTest, ChipTemperatureFromThermalFile) {
    const std::string file = root.at(CMainBoardSimulator::kThermalFile);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    struct Case {
        const char* text;
        // The file holds thousandths of a degree and the result hundredths, so the number is
        // divided by 10 and the rest cut off: 123456 gives 12345. A value too large for 16 bits
        // stops at 32767, and text without a number gives 0.
        int16_t value;
    } cases[] = {{"45000\n", 4500}, {"45000", 4500}, {"-5000", -500}, {"123456", 12345}, {"12345678901234", 32767}, {"", 0},
                 {"abc", 0}};
    for (const Case& c : cases) {
        zelvotest::writeFile(file, c.text);
        EXPECT_EQ(getRkChipTemperature(), c.value) << c.text;
    }
    // A file that is gone gives the same 0 as an empty one; only the log line tells them apart.
    std::filesystem::remove(file);
    LogCapture log;
    EXPECT_EQ(getRkChipTemperature(), 0);
    EXPECT_TRUE(log.contains("getRkChipTemperature open file fail"));
}

TEST_F(MainBoardTest, SystemChipSensorFollowsTheFile) {
    const std::string file = root.at(CMainBoardSimulator::kThermalFile);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    zelvotest::writeFile(file, "45000");
    auto s = main()->getRefreshedSensorInfo(0);
    ASSERT_TRUE(s);
    EXPECT_EQ(+s->kind, 3);
    EXPECT_EQ(+s->value, 4500);
    EXPECT_EQ(+s->state, 1);
    zelvotest::writeFile(file, "46000");
    // 46000 reads as 4600, just 100 above the stored 4500, so the old value stays. The drop to 0
    // that follows is far beyond the 3 degrees and is stored at once, with state 3.
    EXPECT_EQ(+main()->getRefreshedSensorInfo(0)->value, 4500) << "within 3 degrees";
    zelvotest::writeFile(file, "0");
    s = main()->getRefreshedSensorInfo(0);
    EXPECT_EQ(+s->value, 0);
    EXPECT_EQ(+s->state, 3);
}

TEST_F(MainBoardTest, FrontPanelStartsNotValid) {
    auto* front = sim->getFrontPanel(false);
    ASSERT_NE(front, nullptr);
    EXPECT_FALSE(front->isValid());
    // With true the getter returns only a valid panel, hence null, although the object exists.
    EXPECT_EQ(sim->getFrontPanel(true), nullptr);
    ASSERT_EQ(front->getChipList().size(), 1u);
    EXPECT_EQ(+front->getChipList()[0].chipType, 2);
    LogCapture log;
    EXPECT_EQ(front->parseBoardAnswer(makeAnswer(0xF8, 0xF8)), 0);
    EXPECT_TRUE(log.contains("EBoardSet_FrontBoard :Should not be here"));
}

TEST_F(MainBoardTest, BuiltInServicesPublishOnTheMessageBus) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint16_t> flags;
    int owner = 0;
    // The handler may run on another thread, so it fills the list under the mutex and wakes the
    // wait below. The two numbers and the address of owner identify the subscription and are given
    // again to remove it.
    SelfMessager::subscribe<MonitorMessage::tagMonitorBoardChange>(
        getMessageTopic(EMessageTopic_MonitorBoardChange),
        {1, 1, &owner, [&](MonitorMessage::tagMonitorBoardChange& msg) {
             std::lock_guard<std::mutex> lock(m);
             flags.push_back(msg.boardChanged);
             cv.notify_all();
         }});
    ModelServicesImpl service;
    IModelServices* recording = setModelServices(&service);
    tagSBoardAnswer a = mainBoardAnswer(4, 16, 20, 1, 24, 24);
    a.set8(49, 0);
    EXPECT_EQ(apply(a), 1);
    // The recording services go back before the wait, since service is a local object and must not
    // stay installed when a failed assertion leaves the test.
    setModelServices(recording);
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !flags.empty(); }));
    EXPECT_EQ(flags, (std::vector<uint16_t>{1}));
    // The handler takes the same mutex; releasing it lets one that is just running finish.
    lock.unlock();
    SelfMessager::unsubscribe<MonitorMessage::tagMonitorBoardChange>(
        getMessageTopic(EMessageTopic_MonitorBoardChange), {1, 1, &owner, nullptr});
}
