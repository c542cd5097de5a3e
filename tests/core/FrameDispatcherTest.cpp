/*
 * Follows frames through CFrameDispatcher in both directions. A received frame is sorted by
 * channel type to the host or the FPGA parser, which builds a class name from the frame's bytes,
 * creates that class through the registry and keeps the object for later frames. The ParserTest
 * cases watch this through an observer and a registered class that only counts; the last test
 * replaces the parsers and the output queue with recording routes. Outgoing frames are checked for
 * their sequence numbers and for reaching the queue. Counters, observer and routes are shared by
 * the whole process, so each has to be reset or restored around a test.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "service/CApplication.h"
#include "core/CFrameDispatcher.h"
#include "fpga/COutputRawFrame.h"
#include "protocol/CAbstractParser.h"
#include "protocol/CClassRegistry.h"
#include "protocol/CFtaParser.h"
#include "protocol/CHtaParser.h"
#include "tests/support/LogCapture.h"
#include "tests/support/JoiningThread.h"

namespace {

// Counts the objects made and the frames each one handled.
struct Counters {
    // The parser creates the counting objects itself and the tests never hold one, so the counts
    // are static. SetUp resets them, since they outlive each test.
    static inline int created = 0;
    static inline int processed = 0;
    static inline int sent = 0;
    static inline bool ready = true;
};

// Each processed frame yields two results, so the number sent must be twice the number processed
// when every result is passed on.
class CountingCommand : public CBaseFrame {
public:
    explicit CountingCommand(std::string name) : CBaseFrame(std::move(name)) { ++Counters::created; }
    bool ready() override { return Counters::ready; }
    std::list<FrameWrapperPtr> process() override {
        ++Counters::processed;
        return {frame(), frame()};
    }
    void send(FrameWrapperPtr) override { ++Counters::sent; }
};

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name has to match the bytes 01 7d 00 used below: the second byte comes first, then
        // the first, then the third, giving 7d0100.
        registerClassCreator("CHostToArmFrame7d0100", &zelvo::detail::createObject<CountingCommand>);
        Counters::created = Counters::processed = Counters::sent = 0;
        Counters::ready = true;
        // The observer keeps a pointer to this fixture, so it must be removed before the fixture
        // is destroyed; TearDown does that.
        CAbstractParser::setObserverForTesting([this](const std::string& parser, const FrameWrapperPtr& frame) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_routed.emplace_back(parser, frame->channelType);
        });
    }
    void TearDown() override { CAbstractParser::setObserverForTesting(nullptr); }

    // Returns a copy made under the lock, so a test can compare it while the observer is still
    // able to add entries.
    std::vector<std::pair<std::string, int>> routed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_routed;
    }

    std::mutex m_mutex;
    std::vector<std::pair<std::string, int>> m_routed;
};

// The default of 32 zero bytes serves tests that look only at the channel type.
FrameWrapperPtr frame(int channelType, std::vector<uint8_t> bytes = std::vector<uint8_t>(32, 0)) {
    auto w = makeFrameWrapper(true);
    w->channelType = channelType;
    w->assignData(bytes.data(), bytes.size());
    return w;
}

// Of the 24 channel types only 0 to 9 reach a parser, with 0, 6 and 8 going to the FPGA side. The
// negative values, 10 to 20 and 255 are dropped without a trace in the list.
TEST_F(ParserTest, DispatcherRoutesEachChannelTypeToItsParser) {
    CFrameDispatcher dispatcher;
    const int channels[] = {-5, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 255};
    for (int c : channels) dispatcher.dispatchReceivedFrame(frame(c));
    std::vector<std::pair<std::string, int>> expected = {
        {"CFtaParser", 0}, {"CHtaParser", 1}, {"CHtaParser", 2}, {"CHtaParser", 3}, {"CHtaParser", 4},
        {"CHtaParser", 5}, {"CFtaParser", 6}, {"CHtaParser", 7}, {"CFtaParser", 8}, {"CHtaParser", 9},
    };
    EXPECT_EQ(routed(), expected);
    // A null frame must be ignored, leaving the list at its ten entries.
    dispatcher.dispatchReceivedFrame(nullptr);
    EXPECT_EQ(routed().size(), expected.size());
}

TEST_F(ParserTest, OneObjectPerClassIsReusedAndEveryResultIsSent) {
    CFrameDispatcher dispatcher;
    auto command = std::vector<uint8_t>{0x01, 0x7d, 0x00, 0x10};
    dispatcher.dispatchReceivedFrame(frame(1, command));
    // Channel 9 goes to the same parser as channel 1, so the object made for the first frame is
    // found again. Two frames with two results each give the 4 sends.
    dispatcher.dispatchReceivedFrame(frame(9, command));
    EXPECT_EQ(Counters::created, 1);
    EXPECT_EQ(Counters::processed, 2);
    EXPECT_EQ(Counters::sent, 4);

    // A frame that is not ready is not processed.
    Counters::ready = false;
    dispatcher.dispatchReceivedFrame(frame(1, command));
    EXPECT_EQ(Counters::processed, 2);
}

TEST_F(ParserTest, UnregisteredClassIsLoggedAndDropped) {
    CFrameDispatcher dispatcher;
    std::vector<uint8_t> report(64, 0);
    // The FPGA parser takes its class name from byte 16, so 0x0b here leads to CFpgaToArmFrame0b.
    report[16] = 0x0b;
    // Not cached: the next frame of that class is logged again.
    const std::pair<FrameWrapperPtr, const char*> cases[] = {
        {frame(1, {0x03, 0x04, 0x01, 0x10}), "Failed to create frame: CHostToArmFrame040301"},
        {frame(0, report), "Failed to create frame: CFpgaToArmFrame0b"},
        {frame(1, {0x03, 0x04, 0x01, 0x10}), "Failed to create frame: CHostToArmFrame040301"},
    };
    for (const auto& [bytes, line] : cases) {
        // A fresh capture for each case means the third, which repeats the first, passes only if
        // the line is logged again.
        zelvotest::LogCapture log;
        dispatcher.dispatchReceivedFrame(bytes);
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

TEST_F(ParserTest, ParsersAreReleasedWithTheDispatcher) {
    {
        CFrameDispatcher dispatcher;
        dispatcher.dispatchReceivedFrame(frame(1, {0x01, 0x7d, 0x00, 0x10}));
        EXPECT_EQ(Counters::created, 1);
    }
    // A new parser starts with an empty cache.
    CFrameDispatcher dispatcher;
    // The bytes are the same as before, so a second creation can only mean that the earlier object
    // went away with its dispatcher.
    dispatcher.dispatchReceivedFrame(frame(1, {0x01, 0x7d, 0x00, 0x10}));
    EXPECT_EQ(Counters::created, 2);
}

TEST(FrameDispatcher, ElapsedMicrosecondsCountFromCreation) {
    CFrameDispatcher dispatcher;
    int64_t first = dispatcher.getElapsedUs();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int64_t second = dispatcher.getElapsedUs();
    EXPECT_GE(first, 0);
    // A sleep may last longer than asked but not shorter, so only a lower bound of 5 ms, or 5000
    // microseconds, is checked.
    EXPECT_GE(second - first, 5000);
}

}  // namespace

namespace {

// Both threads use the dispatcher shared by the process, which writes the number and time into the
// wrapper while sending. The test keeps the wrappers and reads those fields afterwards.
TEST(FrameDispatcher, FramesSentFromTwoThreadsGetIncreasingSequenceNumbers) {
    CFrameDispatcher* dispatcher = getFrameDispatcher();
    ASSERT_NE(dispatcher, nullptr);
    constexpr int kPerThread = 200;
    std::vector<FrameWrapperPtr> sent[2];
    // Each thread appends only to the list of its own index, so the lists need no lock.
    auto sender = [&](int index) {
        for (int i = 0; i < kPerThread; ++i) {
            auto w = makeFrameWrapper(true);
            w->channelType = FrameChannelType_ATH_LAN;
            const uint8_t bytes[] = {0xEF, 0, 0, 0};
            w->assignData(bytes, sizeof bytes);
            dispatcher->sendRawFrame(w);
            sent[index].push_back(w);
        }
    };
    zelvotest::JoiningThread a([&] { sender(0); });
    zelvotest::JoiningThread b([&] { sender(1); });
    // Both threads must have ended before the lists are read.
    a.join();
    b.join();
    std::set<int64_t> all;
    for (auto& list : sent) {
        for (size_t i = 1; i < list.size(); ++i) {
            // Numbers must rise strictly within a thread, while two frames sent close together may
            // carry the same time.
            EXPECT_GT(list[i]->tm, list[i - 1]->tm);
            EXPECT_GE(list[i]->time, list[i - 1]->time);
        }
        for (auto& w : list) all.insert(w->tm);
    }
    // The set drops duplicates, so 400 entries prove that no number was given out twice, even
    // across the threads.
    EXPECT_EQ(all.size(), 2u * kPerThread);
}

}  // namespace

namespace {

// Routes that only record what the dispatcher handed them.
class RecordingRoutes : public IFrameRoutes {
public:
    void parseHostFrame(const FrameWrapperPtr& frame) override { host.push_back(frame->channelType); }
    void parseFpgaFrame(const FrameWrapperPtr& frame) override { fpga.push_back(frame->channelType); }
    std::shared_ptr<COutputBaseFrame> makeRawFrame(const FrameWrapperPtr& frame) override {
        ++made;
        // A real output frame is made here, so the test can ask it for the wrapper it was built
        // from.
        return std::make_shared<COutputRawFrame>(frame);
    }
    void queueOutputFrame(const std::shared_ptr<COutputBaseFrame>& frame) override { queued.push_back(frame); }
    void releaseParsers() override { ++released; }

    std::vector<int> host, fpga;
    int made = 0, released = 0;
    std::vector<std::shared_ptr<COutputBaseFrame>> queued;
};

// Puts the routes of the process back whatever the case did.
struct RoutesSwap {
    // setRoutes returns the routes that were installed before, and these are kept for the
    // destructor to put back.
    explicit RoutesSwap(IFrameRoutes* routes) : previous(CFrameDispatcher::setRoutes(routes)) {}
    ~RoutesSwap() { CFrameDispatcher::setRoutes(previous); }
    IFrameRoutes* previous;
};

TEST(FrameDispatcher, HandsFramesOnOnlyThroughTheInstalledRoutes) {
    RecordingRoutes routes;
    {
        // The swap must be declared before the dispatcher. Locals are destroyed in reverse order,
        // so the dispatcher goes first and its release of the parsers still reaches the recording
        // routes.
        RoutesSwap swap(&routes);
        CFrameDispatcher dispatcher;
        // Channel 12 is an outgoing type and must appear in neither list.
        for (int channel : {1, 0, 12, 9, 8}) dispatcher.dispatchReceivedFrame(frame(channel));
        EXPECT_EQ(routes.host, (std::vector<int>{1, 9}));
        EXPECT_EQ(routes.fpga, (std::vector<int>{0, 8}));

        auto raw = frame(FrameChannelType_ATH_LAN);
        dispatcher.sendRawFrame(raw);
        ASSERT_EQ(routes.made, 1);
        ASSERT_EQ(routes.queued.size(), 1u);
        EXPECT_EQ(routes.queued[0]->getFrameWrapper(), raw);

        // Without routes every frame is dropped, received or to send.
        CFrameDispatcher::setRoutes(nullptr);
        dispatcher.dispatchReceivedFrame(frame(1));
        dispatcher.sendRawFrame(frame(FrameChannelType_ATH_LAN));
        dispatcher.sendOutputFrame(routes.queued[0]);
        // Two host frames, two FPGA frames and one queued frame were there before the routes were
        // taken away, so a total of 5 means nothing was added.
        EXPECT_EQ(routes.host.size() + routes.fpga.size() + routes.queued.size(), 5u);
        EXPECT_EQ(routes.made, 1);
        // Installed again so that the dispatcher's end at the closing brace is recorded.
        CFrameDispatcher::setRoutes(&routes);
        EXPECT_EQ(routes.released, 0);
    }
    EXPECT_EQ(routes.released, 1) << "the parsers go with the dispatcher";
}

}  // namespace
