/*
 * Frames built in memory are fed to the host and FPGA parsers, and the answers, counters and log
 * lines are checked. The host fixture registers command classes of these tests under real class
 * names, so a parsed frame ends in an object that records its calls, payload and answers. That
 * object is cached by the parser and fetched through objectFor, so its counts add up across the
 * frames of one test. The threaded tests read it after joining the senders or while holding the
 * model lock. The long-command test also needs the application's worker pool and a gate shared
 * between the command and the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "service/CApplication.h"
#include "core/CFrameDispatcher.h"
#include "core/ModelLock.h"
#include "protocol/CClassRegistry.h"
#include "protocol/CFtaParser.h"
#include "protocol/CHtaParser.h"
#include "tests/protocol/HostFrames.h"
#include "tests/protocol/RecordingCommand.h"
#include "tests/support/FrameClassOverride.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

using namespace hostframes;

namespace {

// A command that waits for the device's parameters, as the block read does.
class NotReadyCommand : public RecordingCommand {
public:
    using RecordingCommand::RecordingCommand;
    bool ready() override { return false; }
};

// gtest builds a new fixture for each test, so a serial changed in `command` by one test does not
// reach the next.
class HostParser : public testing::Test {
protected:
    // The names are a prefix, the main type and the sub-command in hex: main type 0x04aa with
    // sub-command 0x01 gives 04aa01. Declared first, the override is destroyed last, after the
    // other members.
    zelvotest::FrameClassOverride classes{{"CHostToArmFrame04aa01", &zelvo::detail::createObject<RecordingCommand>},
                                          {"CHostToArmFrame000100", &zelvo::detail::createObject<NotReadyCommand>}};

    // The cached object that handles frames like `bytes`.
    template <typename T = RecordingCommand>
    T* objectFor(const std::vector<uint8_t>& bytes) {
        // Gives null when the object is of another class than T, hence the ASSERT_NE in the
        // callers. The raw pointer relies on the parser keeping the object cached.
        return dynamic_cast<T*>(CHtaParser::getInstance()->getFrame(wrap(bytes)).get());
    }

    zelvotest::TempRoot root;
    FakeHostFrameModel model;
    Header command{0x04aa, 0x01};
};

}  // namespace

TEST_F(HostParser, OneCachedObjectHandlesEveryFrameOfItsClass) {
    auto* parser = CHtaParser::getInstance();
    parser->parse(wrap(frame(command)));
    // The first frame carries the default 0x1234, which would put 0x34 into byte 8 of an answer,
    // so 0x02 there can come only from this second request.
    command.serial = 0x0202;
    parser->parse(wrap(frame(command)));
    auto* object = objectFor(frame(command));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getClassName(), "CHostToArmFrame04aa01");
    EXPECT_EQ(object->calls, 2);
    ASSERT_EQ(object->sent.size(), 2u);
    EXPECT_EQ(bytesOf(object->sent[1])[8], 0x02);  // the second answer echoes the second serial
}

TEST_F(HostParser, UnregisteredClassIsLoggedAndItsRepeatsHeldBack) {
    // Written out by hand: length 0x0010, serial 0x1234. With byte 11 at zero the bytes add up to
    // 0x62, and bit 7 set makes it 0xE2, the same sum that seal computes.
    const std::vector<uint8_t> unknown = {0x03, 0x04, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x04, 0x00, 0xE2, 0x34, 0x12, 0x00, 0x00};
    {
        zelvotest::LogCapture log;
        CHtaParser::getInstance()->parse(wrap(unknown));
        CHtaParser::getInstance()->parse(wrap(unknown));
        EXPECT_EQ(log.count("Failed to create frame: CHostToArmFrame040301"), 1u) << "a host repeats it at its rate";
    }
    zelvotest::LogCapture log;
    // Two bytes end before the sub-command in byte 2, so the check matches just the fixed start of
    // the message and no class name.
    CHtaParser::getInstance()->parse(wrap({0x02, 0x04}));
    EXPECT_TRUE(log.contains("Failed to create frame: "));
}

TEST_F(HostParser, SplitCommandReachesItsHandlerOnceJoined) {
    auto* parser = CHtaParser::getInstance();
    const std::vector<uint8_t> d0 = {1, 2, 3}, d1 = {4, 5}, d2 = {6};
    // The total counts whole frames: 16 header and 12 sub-header bytes in each of three parts,
    // plus 6 data bytes, which is 31 + 30 + 29 = 90.
    const uint16_t total = 3 * 28 + 6;
    parser->parse(wrap(splitPart(command, total, 3, 0, d0)));
    parser->parse(wrap(splitPart(command, total, 3, 1, d1)));
    // Fetched before the last part is parsed, so the single call and the single answer checked
    // below belong to the joined set.
    auto* object = objectFor(frame(command));
    ASSERT_NE(object, nullptr) << "the class object exists only once the set is joined";
    parser->parse(wrap(splitPart(command, total, 3, 2, d2)));
    EXPECT_EQ(object->calls, 1);
    EXPECT_EQ(object->payloadSeen, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(object->sent.size(), 1u);
    EXPECT_EQ(bytesOf(object->sent[0])[0], 0xEF);
}

TEST_F(HostParser, SomeBlockReadsAreServedBeforeTheDeviceIsReady) {
    auto blockRead = [](uint8_t codeLow) {
        Header h{0x0001, 0x00};
        h.checksum = false;
        std::vector<uint8_t> payload(8, 0);  // the shortest block read: 24 bytes
        payload[6] = codeLow;                // frame byte 22
        return frame(h, payload);
    };
    struct Case {
        uint8_t codeLow;
        int32_t channel;
        bool served;
    } cases[] = {{0x80, FrameChannelType_HTA_LAN, true},   {0x60, FrameChannelType_HTA_LAN, true},
                 {0x60, FrameChannelType_FMTA_UART, true}, {0x81, FrameChannelType_HTA_LAN, false},
                 {0x80, FrameChannelType_MMCTA_UART, false}};
    auto* parser = CHtaParser::getInstance();
    // A running total, because the cases share one cached object: it goes 1, 2, 3 and then stays
    // at 3 for the two refused reads.
    int expectedCalls = 0;
    for (const auto& c : cases) {
        parser->parse(wrap(blockRead(c.codeLow), c.channel));
        expectedCalls += c.served ? 1 : 0;
        // The lookup frame uses the default LAN channel even for the UART cases, so one object has
        // to serve all channels.
        auto* object = objectFor<NotReadyCommand>(blockRead(c.codeLow));
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->calls, expectedCalls) << std::hex << int(c.codeLow) << " on " << c.channel;
    }
    // Too short to hold the whole block code: never served early.
    auto shortRead = blockRead(0x80);
    // Cuts off byte 23, the upper half of the block code. Sealing again makes the length field say
    // 23, so the frame is consistent and short only of its code.
    shortRead.resize(23);
    seal(shortRead, false);
    parser->parse(wrap(shortRead));
    EXPECT_EQ(objectFor<NotReadyCommand>(shortRead)->calls, expectedCalls);
}

TEST_F(HostParser, FramesFromTwoThreadsNeverMixInTheSharedObject) {
    // The main thread (TCP) and the UDP thread both parse through the
    // dispatcher; every answer must carry the serial of its own request and
    // go back to that request's link.
    CFrameDispatcher dispatcher;
    constexpr int kFrames = 300;
    auto feed = [&](uint64_t connection, uint16_t serialBase) {
        for (int i = 0; i < kFrames; ++i) {
            Header h = command;
            // 300 frames give serials 0x1000 to 0x112B and 0x8000 to 0x812B. The ranges do not
            // meet, so a serial alone tells which thread sent the request.
            h.serial = static_cast<uint16_t>(serialBase + i);
            dispatcher.dispatchReceivedFrame(wrap(frame(h), FrameChannelType_HTA_LAN, connection));
        }
    };
    zelvotest::JoiningThread tcp([&] { feed(0xA, 0x1000); });
    zelvotest::JoiningThread udp([&] { feed(0xB, 0x8000); });
    // Both joins come before `sent` is read, since the reads below take no lock.
    tcp.join();
    udp.join();
    auto* object = objectFor(frame(command));
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->sent.size(), 2u * kFrames);
    for (const auto& answer : object->sent) {
        const auto bytes = bytesOf(answer);
        const uint16_t serial = static_cast<uint16_t>(bytes[8] | (bytes[9] << 8));
        EXPECT_EQ(answer->peerAs<uint64_t>(), serial >= 0x8000 ? 0xBu : 0xAu);
    }
}

namespace {

// A command that runs long, as a factory reset waiting on the FPGA does:
// it holds its thread, the model lock let go of, until the test opens the gate.
struct LongGate {
    // Guards both flags; the command and the test change or read them only while holding it.
    std::mutex mutex;
    std::condition_variable cond;
    bool running = false;
    bool open = false;
};
LongGate& longGate() {
    static LongGate gate;
    return gate;
}

class LongCommand : public RecordingCommand {
public:
    using RecordingCommand::RecordingCommand;
    bool runsLong() const override { return true; }
    std::list<FrameWrapperPtr> localProcess() override {
        LongGate& gate = longGate();
        // The model lock is let go before the wait, because the test takes it while the gate is
        // still shut. Locals end in reverse order, so the gate's mutex is free again before
        // `released` ends.
        zelvo::ModelLockReleased released;
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.running = true;
        gate.cond.notify_all();
        // The predicate covers spurious wake-ups and a gate opened early; the time limit keeps a
        // failed test from blocking the worker forever.
        gate.cond.wait_for(lock, std::chrono::seconds(30), [&] { return gate.open; });
        return {};
    }
};

}  // namespace

TEST_F(HostParser, ALongCommandHoldsOnlyTheLaterFramesOfItsOwnSourceInOrderAndAtMostSoMany) {
    getApplication();  // its worker pool runs the long command
    zelvotest::FrameClassOverride longClass{{"CHostToArmFrame04aa02", &zelvo::detail::createObject<LongCommand>}};
    auto* parser = CHtaParser::getInstance();
    constexpr uint64_t kResetting = 0xA, kOther = 0xB;
    parser->parse(wrap(frame(Header{0x04aa, 0x02}), FrameChannelType_HTA_LAN, kResetting));
    {
        std::unique_lock<std::mutex> lock(longGate().mutex);
        // Proves the command has entered localProcess before any later frame is sent.
        ASSERT_TRUE(longGate().cond.wait_for(lock, std::chrono::seconds(30), [] { return longGate().running; }));
    }
    // Three more than fit: indexes below kMaxHeldFrames must be held silently, and the last three
    // must each log a drop. The capture is new for each frame, so an earlier message cannot
    // satisfy a later check.
    constexpr size_t kBehind = CHtaParser::kMaxHeldFrames + 3;
    for (size_t i = 0; i < kBehind; ++i) {
        Header h = command;
        h.serial = static_cast<uint16_t>(0x1000 + i);
        zelvotest::LogCapture log;
        parser->parse(wrap(frame(h), FrameChannelType_HTA_LAN, kResetting));
        EXPECT_EQ(log.contains("wait behind its long command already: frame dropped"), i >= CHtaParser::kMaxHeldFrames)
            << i;
    }
    Header other = command;
    other.serial = 0x8000;
    parser->parse(wrap(frame(other), FrameChannelType_HTA_LAN, kOther));
    auto* object = objectFor(frame(command));
    ASSERT_NE(object, nullptr);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());  // the held frames are handled under it
        ASSERT_EQ(object->sent.size(), 1u) << "only the other source's frame is handled while the long one runs";
        EXPECT_EQ(object->sent[0]->peerAs<uint64_t>(), kOther);
    }

    {
        // Set under the mutex, so the change cannot slip in between the command's check of the
        // predicate and its sleep.
        std::lock_guard<std::mutex> lock(longGate().mutex);
        longGate().open = true;
    }
    longGate().cond.notify_all();
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        // Taken anew at each poll, so the worker can get the model lock in between and handle the
        // held frames.
        zelvo::ModelLock lock(zelvo::modelMutex());
        return object->sent.size() == 1 + CHtaParser::kMaxHeldFrames;
    }));
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Entry 0 is the other source's answer, so entry 1 must carry serial 0x1000, entry 2 0x1001,
    // and so on.
    for (size_t i = 1; i < object->sent.size(); ++i) {
        const auto bytes = bytesOf(object->sent[i]);
        EXPECT_EQ(object->sent[i]->peerAs<uint64_t>(), kResetting);
        EXPECT_EQ(bytes[8] | bytes[9] << 8, static_cast<int>(0x1000 + i - 1)) << "held frames run in order";
    }
}

namespace {
struct Report : CBaseFrame {
    using CBaseFrame::CBaseFrame;
    std::list<FrameWrapperPtr> process() override {
        ++processed;
        return {};
    }
    // Static, so the test can read the count without a pointer to the object the parser created.
    static inline int processed = 0;
};
}  // namespace

TEST(FpgaParser, RunsReadyCheckedReportsAndSkipsShortOnes) {
    zelvotest::FrameClassOverride reportClass{{"CFpgaToArmFrame7e", &zelvo::detail::createObject<Report>}};
    std::vector<uint8_t> report(20, 0);
    report[16] = 0x7e;
    zelvotest::LogCapture log;
    CFtaParser::getInstance()->parse(wrap(report, FrameChannelType_FTA_SPI));
    // Sixteen bytes end just before byte 16, which holds the report code. Filling them all with
    // 0x7e means a code read from any earlier byte would run Report a second time and fail the
    // count.
    CFtaParser::getInstance()->parse(wrap(std::vector<uint8_t>(16, 0x7e), FrameChannelType_FTA_SPI));
    EXPECT_EQ(Report::processed, 1);
    EXPECT_TRUE(log.contains("Failed to create frame: "));
    // Releases the parser while the class override is still in place; `reportClass` ends only
    // after this.
    CFtaParser::releaseInstance();
}
