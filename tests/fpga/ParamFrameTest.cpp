// FPGA parameter frames: the payload header, requests turned into wrappers for
// each link, lists, batch frames, board detection and the start-up flush. The
// sent frames are followed through the real output path to recording links.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/CFpgaRawLink.h"
#include "core/ModelLock.h"
#include "device/COutputGroup.h"
#include "fpga/FpgaParamFrame.h"
#include "tests/fpga/OutputTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

using namespace outputtest;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// These 32 bytes stand before the payload of every raw Ethernet frame expected here. Offsets into
// a whole LAN frame therefore start with 32, as in numberOf further down.
const Bytes kLanHeader = {0x30, 0x22, 0x33, 0x44, 0x55, 0x66, 0x40, 0x22, 0x33, 0x44, 0x55,
                          0x66, 0x0A, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

Bytes bytesOf(const FrameWrapperPtr& w) { return Bytes(w->bytes().begin(), w->bytes().end()); }

// Zeros fill a payload shorter than 32 bytes, so a 5-byte payload gives a 64-byte frame. From 32
// bytes on, the payload is taken over unchanged.
Bytes lanFrame(Bytes payload) {
    if (payload.size() < 32) payload.resize(32, 0);
    Bytes frame(kLanHeader);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The 16-byte header as the FPGA reads it, then the rest of the payload.
Bytes header(uint16_t slot, uint8_t byte3, uint8_t flag, uint8_t group, uint8_t boardType, uint8_t chip,
             uint16_t bodyLength) {
    // The slot and the body length go low byte first: slot 0x0105 becomes 05 01, and a body of
    // 3440 bytes (0x0D70) becomes 70 0D. The body length leaves these 16 bytes out.
    return {1,   uint8_t(slot), uint8_t(slot >> 8), byte3, flag, group, boardType, chip, 0, 0, 0, 0, 0, 0,
            uint8_t(bodyLength), uint8_t(bodyLength >> 8)};
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a record whose header comes from initParamFrame and whose bytes from 17 on hold their own
// index, so a shifted or shortened copy no longer compares equal. From index 256 on the cast wraps
// to 0 again. A payload of 17 bytes or fewer gets no pattern.
tagSFrame request(int32_t mode, int32_t controlType, size_t payloadLen, uint8_t boardType = 0xF0,
                  uint8_t chipIdx = 0) {
    tagSFrame frame;
    SParamFrameTarget target;
    target.boardType = boardType;
    target.chipIdx = chipIdx;
    initParamFrame(frame, target, 0x21, payloadLen, mode);
    frame.controlType = controlType;
    for (size_t i = 17; i < payloadLen; ++i) frame.payload[i] = static_cast<uint8_t>(i);
    return frame;
}

class ParamFrames : public ::testing::Test {
protected:
    void SetUp() override {
        // The loop set-up fills the LAN header template (the link itself is
        // unusable on a PC root).
        CFpgaRawLink::getInstance().open();
    }

    // Members are built in the order they are declared and destroyed in reverse, so the root
    // exists before the links and outlives them. Both are ready when SetUp runs.
    zelvotest::TempRoot root;
    RecordingLinks links;
};

}  // namespace

TEST_F(ParamFrames, HeaderBeginsEveryPayload) {
    struct Case {
        SParamFrameTarget target;
        uint8_t command;
        size_t payloadLen;
        Bytes expected;  // payload bytes 0-16
    };
    // The body length is the payload length less the 16 header bytes: 20 gives 4 and 3456 gives
    // 3440. The second target uses a different value in each field, so two header bytes swapped by
    // mistake would show. The empty target stands for slot 0x00F0, board type 0xF0 and chip 0.
    const Case cases[] = {
        {{}, 0x81, 20, concat(header(0x00F0, 0, 0, 0, 0xF0, 0, 4), {0x81})},
        {{0x0012, 0x18, 2, 1, 5, 7}, 0x15, 3456, concat(header(0x0012, 7, 1, 5, 0x18, 2, 3440), {0x15})},
        // Longer than one transfer: brought down to the largest payload.
        {{}, 0x09, 5000, concat(header(0x00F0, 0, 0, 0, 0xF0, 0, 3440), {0x09})},
    };
    for (const Case& c : cases) {
        tagSFrame frame;
        // The record starts out full of 0xEE, so a field or payload byte that initParamFrame
        // leaves alone shows up below.
        std::memset(&frame, 0xEE, sizeof frame);
        initParamFrame(frame, c.target, c.command, c.payloadLen, 1);
        EXPECT_EQ(Bytes(frame.payload, frame.payload + 17), c.expected);
        // Unary plus makes a promoted copy, so EXPECT_EQ binds no reference to the record's own
        // field. A length of 5000 has to come back as 3456.
        EXPECT_EQ(+frame.payloadLen, std::min<size_t>(c.payloadLen, 3456));
        EXPECT_EQ(+frame.slot, c.target.slot);
        EXPECT_EQ(+frame.boardType, c.target.boardType);
        EXPECT_EQ(+frame.chipIdx, c.target.chipIdx);
        EXPECT_EQ(+frame.interval, 0);
        EXPECT_EQ(+frame.mode, 1);
        EXPECT_EQ(+frame.queueHint, 1);
        EXPECT_EQ(+frame.controlType, -1);
        EXPECT_EQ(frame.payload[17], 0) << "the record is cleared first";
        EXPECT_EQ(frame.payload[3455], 0);
    }
}

TEST_F(ParamFrames, RecordBecomesAWrapperForItsLink) {
    struct Case {
        const char* name;
        tagSFrame frame;
        // The two paths can choose different channels for one record. In these cases the _ex path
        // follows the mode alone (0 gives 11, 1 gives 10), while the path that sends at once looks
        // at the control type too: mode 1 with control type 5 gives 10 in the first and 18 in the
        // second.
        int32_t exChannel;      // through sendSFrameWrapper_ex
        int32_t sentChannel;    // through sendSFrameWrapper
        // Tells whether the bytes sent at once carry the LAN header and padding. For the _ex
        // wrapper the layout follows from exChannel instead, so the case with control type 3 has
        // the LAN layout there although this is false.
        bool lanLayout;
        // The chip index the wrapper must hold, which may differ from the record's: board type
        // 0x80 turns chip 3 into 0, while 0xF1 and 0x90 keep theirs.
        uint8_t wrapperChip;
    };
    const Case cases[] = {
        {"raw Ethernet, 5-byte payload padded", request(0, -1, 5), 11, 11, true, 0},
        {"raw Ethernet, 40 bytes", request(0, -1, 40), 11, 11, true, 0},
        {"SPI", request(1, -1, 25), 10, 10, false, 0},
        {"MCU video line", request(1, 5, 25), 10, 18, false, 0},
        {"other control type", request(0, 3, 25), 11, -1, false, 0},
        {"chip of an output board is dropped", request(0, -1, 20, 0x80, 3), 11, 11, true, 0},
        {"chip of the back board is kept", request(0, -1, 20, 0xF1, 3), 11, 11, true, 3},
        {"chip of board 0x90 is kept", request(1, -1, 20, 0x90, 2), 10, 10, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tagSFrame frame = c.frame;
        frame.interval = 7;
        frame.queueHint = 4;
        // Set after the header was built, so payload bytes 1 and 2 still hold 0x00F0. The
        // wrapper's slot of 0x0105 can then only come from this field of the record.
        frame.slot = 0x0105;
        const Bytes payload(frame.payload, frame.payload + frame.payloadLen);

        auto ex = sendSFrameWrapper_ex(frame, "builder_ex");
        EXPECT_EQ(ex->channelType, c.exChannel);
        EXPECT_EQ(bytesOf(ex), c.exChannel == 11 ? lanFrame(payload) : payload);
        EXPECT_EQ(ex->controlType, +frame.controlType);
        EXPECT_EQ(ex->chipIdx, c.wrapperChip);
        EXPECT_EQ(ex->boardType, +frame.boardType);
        EXPECT_EQ(ex->slot, 0x0105);
        EXPECT_EQ(ex->interval, 7u);
        EXPECT_EQ(ex->queueHint, 4);
        EXPECT_EQ(ex->debug, "builder_ex");
        EXPECT_EQ(ex->id.size(), 36u);

        // The same record sent at once.
        zelvotest::LogCapture log;
        // Channel -1 has no output thread, so the log line is the only trace of the frame and
        // there is no link to wait on.
        if (c.sentChannel == -1) {
            sendSFrameWrapper(frame, "builder");
            EXPECT_TRUE(log.waitFor("OutputThread not exist: -1"));
            continue;
        }
        const EOutputLink link = c.sentChannel == 11   ? EOutputLink::FpgaLan
                                 : c.sentChannel == 10 ? EOutputLink::FpgaSpi
                                                       : EOutputLink::McuVideo;
        // The links keep the frames of earlier cases, so the count taken before sending is also
        // the index of the frame this case adds.
        const size_t before = links[link].count();
        sendSFrameWrapper(frame, "builder");
        ASSERT_TRUE(links[link].waitForCount(before + 1));
        const auto sent = links[link].sent()[before].sfw;
        EXPECT_EQ(sent->channelType, c.sentChannel);
        EXPECT_EQ(bytesOf(sent), c.lanLayout ? lanFrame(payload) : payload);
        EXPECT_EQ(sent->chipIdx, c.wrapperChip);
        EXPECT_EQ(sent->controlType, +frame.controlType);
        EXPECT_EQ(sent->debug, "builder");
    }
}

// An empty list must add nothing and a single frame must pass like any other. The three frames of
// the last list differ much in length (40, 900 and 17 bytes), and their order must still hold.
TEST_F(ParamFrames, FrameListsGoOutWholeAndInOrder) {
    auto named = [](const char* name, size_t len) {
        tagSFrame frame = request(0, -1, len);
        return sendSFrameWrapper_ex(frame, name);
    };
    sendFrameList({});
    sendFrameList({named("alone", 40)});
    sendFrameList({named("first", 40), named("second", 900), named("third", 17)});
    ASSERT_TRUE(links[EOutputLink::FpgaLan].waitForCount(4));
    // waitForCount is satisfied as soon as four frames are there. The pause gives a surplus frame
    // time to arrive, which the comparison of the whole name list would then catch.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sentNames(links[EOutputLink::FpgaLan]), (std::vector<std::string>{"alone", "first", "second", "third"}));
}

TEST_F(ParamFrames, BatchFramesCarryOneNumberPerBatch) {
    // Made as a command makes them, under the model lock.
    zelvo::ModelUniqueLock model(zelvo::modelMutex());
    COutputGroup group0(0, 1, 0);
    COutputGroup group3(3, 1, 0);
    model.unlock();
    // The null entry still gets a start and an end frame, but with flag and group both 0. Group 3
    // gives flag 1 and group 3.
    const std::vector<COutputGroup*> groups = {&group3, nullptr};

    // The body is 8 bytes long and starts at payload byte 16 with the command, which puts the
    // batch number in bytes 19 and 20, low byte first.
    auto batchPayload = [](uint8_t command, uint8_t flag, uint8_t group, uint16_t number) {
        return concat(header(0x00F0, 0, flag, group, 0xF0, 0, 8),
                      {command, 0, 0, uint8_t(number), uint8_t(number >> 8), 0, 0, 0});
    };

    // The counter is read rather than taken to be 0, as other tests in the same process may have
    // used numbers. What it returns is the number the next start takes.
    const uint16_t n = static_cast<uint16_t>(getBatchCounter());
    auto start = setBatchStart_ex(groups);
    tagSFrame body = request(0, -1, 30);
    auto display = sendSFrameWrapper_ex(body, "display");
    // The end repeats the number of its start. The counter moves on with the end, not with the
    // start, which is why the frames of both carry n.
    auto end = setBatchEnd_ex(groups);
    ASSERT_EQ(start.size(), 2u);
    ASSERT_EQ(end.size(), 2u);
    EXPECT_EQ(bytesOf(start[0]), lanFrame(batchPayload(0x48, 1, 3, n)));
    EXPECT_EQ(bytesOf(start[1]), lanFrame(batchPayload(0x48, 0, 0, n)));
    EXPECT_EQ(bytesOf(end[0]), lanFrame(batchPayload(0x49, 1, 3, n)));
    EXPECT_EQ(bytesOf(end[1]), lanFrame(batchPayload(0x49, 0, 0, n)));
    EXPECT_EQ(start[0]->debug, "setBatchStart_ex");
    EXPECT_EQ(end[0]->debug, "setBatchEnd_ex");
    EXPECT_EQ(start[0]->channelType, FrameChannelType_ATF_LAN);

    // The list as a sender posts it: start, the display frames, end.
    std::vector<FrameWrapperPtr> list(start);
    list.push_back(display);
    list.insert(list.end(), end.begin(), end.end());
    sendFrameList(list);
    ASSERT_TRUE(links[EOutputLink::FpgaLan].waitForCount(5));
    std::vector<Bytes> sent;
    for (const auto& s : links[EOutputLink::FpgaLan].sent()) sent.push_back(bytesOf(s.sfw));
    std::vector<Bytes> expected;
    for (const auto& w : list) expected.push_back(bytesOf(w));
    EXPECT_EQ(sent, expected);

    // The next batch carries the next number; an end of no groups builds no
    // frame but still uses up a number.
    auto next = setBatchStart_ex({&group0});
    EXPECT_EQ(bytesOf(next[0]), lanFrame(batchPayload(0x48, 1, 0, uint16_t(n + 1))));
    // Ends batch n+1. The empty end on the next line uses up n+2, so the start after it has to
    // carry n+3.
    setBatchEnd_ex({&group0});
    EXPECT_TRUE(setBatchEnd_ex({}).empty());
    EXPECT_EQ(bytesOf(setBatchStart_ex({nullptr})[0]), lanFrame(batchPayload(0x48, 0, 0, uint16_t(n + 3))));
    setBatchEnd_ex({nullptr});
}

// Three threads each build 300 batches. Within a batch the start and the end must agree on the
// number, and over all threads the 900 numbers must differ, so a start in one thread may not
// disturb a batch still open in another.
TEST_F(ParamFrames, BatchesBuiltAtOnceNeverShareANumber) {
    constexpr int kPerThread = 300;
    auto numberOf = [](const FrameWrapperPtr& w) { return uint16_t(w->bytes()[32 + 19] | (w->bytes()[32 + 20] << 8)); };
    std::vector<std::vector<uint16_t>> numbers(3);
    // Every thread writes only to its own element of the two outer vectors, so no lock is needed.
    // The results are read after the joins.
    std::vector<int> mismatched(3, 0);
    std::vector<zelvotest::JoiningThread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const auto start = setBatchStart_ex({nullptr});
                // Gives the other threads a chance to run between start and end, where a number
                // shared by mistake would show.
                std::this_thread::yield();
                const auto end = setBatchEnd_ex({nullptr});
                if (numberOf(start[0]) != numberOf(end[0])) ++mismatched[t];
                numbers[t].push_back(numberOf(start[0]));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<uint16_t> all;
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(mismatched[t], 0);
        all.insert(numbers[t].begin(), numbers[t].end());
    }
    // 900 numbers in a row fit into 16 bits without repeating, even if the counter wraps on the
    // way, so a smaller set means that two batches shared one.
    EXPECT_EQ(all.size(), size_t(3 * kPerThread));
}

TEST_F(ParamFrames, BoardDetectionFrames) {
    // Whatever earlier calls left, a count of 1 brings the part index back to 0.
    setStatusPartCount(1);
    detectAllBoardInfo();
    auto& spi = links[EOutputLink::FpgaSpi];
    auto& mcu = links[EOutputLink::McuVideo];
    ASSERT_TRUE(spi.waitForCount(1));

    // The part index is payload byte 18, the third byte of the 9-byte body. SPI frames have
    // neither LAN header nor padding, so the whole frame is these 25 bytes.
    auto detectAll = [](uint8_t part) {
        return concat(header(0x00F0, 0, 0, 0, 0xF0, 0, 9), {0x09, 0, part, 1, 0xE8, 0x03, 0, 0, 0});
    };
    // Before a status report: always part 0.
    detectAllBoardInfo();
    detectAllBoardInfo();
    // A report of 3 parts: 0, 1, 2, 0, 1.
    setStatusPartCount(3);
    // With 3 parts the index runs 0, 1, 2 and starts over. Together with the three calls before
    // the report this makes the eight frames awaited below.
    for (int i = 0; i < 5; ++i) detectAllBoardInfo();
    ASSERT_TRUE(spi.waitForCount(8));
    std::this_thread::sleep_for(20ms);
    const auto sent = spi.sent();
    ASSERT_EQ(sent.size(), 8u);
    const uint8_t parts[] = {0, 0, 0, 0, 1, 2, 0, 1};
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bytesOf(sent[i].sfw), detectAll(parts[i]));
        EXPECT_EQ(sent[i].sfw->channelType, FrameChannelType_ATF_SPI);
        EXPECT_EQ(sent[i].sfw->controlType, -1);
        EXPECT_EQ(sent[i].sfw->debug, "detectAllBoardInfo");
    }
    // The part count outlives the call that set it, so it goes back to 1 for whatever runs next.
    setStatusPartCount(1);

    // The argument lands in payload byte 18, as the two expected frames show with 0 and 4. These
    // requests take the MCU video line with control type 5, not SPI.
    detectOneBoardInfo(0);
    detectOneBoardInfo(4);
    ASSERT_TRUE(mcu.waitForCount(2));
    const auto one = mcu.sent();
    EXPECT_EQ(bytesOf(one[0].sfw), concat(header(0x00F0, 0, 0, 0, 0xF0, 0, 9), {0x07, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytesOf(one[1].sfw), concat(header(0x00F0, 0, 0, 0, 0xF0, 0, 9), {0x07, 0, 4, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(one[0].sfw->channelType, FrameChannelType_ATMMV_UART);
    EXPECT_EQ(one[0].sfw->controlType, 5);
    EXPECT_EQ(one[0].sfw->debug, "detectOneBoardInfo");
}

// The flush frames are compared as they are returned, without being sent. Each payload is 1418
// bytes, the 16-byte header and 1402 zeros, so even the command byte is 0. With the LAN header
// that makes 1450 bytes.
TEST_F(ParamFrames, InvalidFramesFlushWith256EmptyBodies) {
    const auto frames = setInvalidFrame();
    ASSERT_EQ(frames.size(), 256u);
    Bytes payload = header(0x00F0, 0, 0, 0, 0xF0, 0, 1402);
    payload.resize(1418, 0);
    const Bytes expected = lanFrame(payload);
    std::set<std::string> ids;
    for (const auto& w : frames) {
        EXPECT_EQ(bytesOf(w), expected);
        EXPECT_EQ(w->channelType, FrameChannelType_ATF_LAN);
        EXPECT_EQ(w->debug, "setInvalidFrame");
        ids.insert(w->id);
    }
    EXPECT_EQ(ids.size(), 256u) << "each flush frame is a wrapper of its own";
}
