// The output manager: which thread serves each channel type, stamping of the
// sequence number and time, serial-line descriptors, the raw Ethernet length
// check and the upgrade gate, through real threads and recording links.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "service/CApplication.h"
#include "core/CFrameDispatcher.h"
#include "fpga/COutputManager.h"
#include "fpga/COutputRawFrame.h"
#include "fpga/COutputSerialFrame.h"
#include "tests/fpga/OutputTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "upgrade/CFwUpgradeBase.h"
#include "upgrade/CUpgradeManager.h"

using namespace outputtest;
using namespace std::chrono_literals;

namespace {

// For tests that need no access to the wrapper afterwards. Those that check stamped fields such as
// tm or descriptor build the wrapper themselves and keep the pointer.
OutputFramePtr managerRawOf(const WrapperSpec& spec) { return std::make_shared<COutputRawFrame>(makeWrapper(spec)); }

// Member order matters: the manager is declared last and so destroyed first, while the sinks and
// the log capture are still in place. The log capture comes first, so it also covers the
// construction of the other two.
struct OutputManagerTest : ::testing::Test {
    zelvotest::LogCapture log;
    RecordingLinks links;
    COutputManager manager;

    // Sums over every link, so a frame that turned up on the wrong one is counted too.
    std::size_t totalSent() {
        std::size_t n = 0;
        for (int i = 0; i < kOutputLinkCount; ++i) n += links[static_cast<EOutputLink>(i)].count();
        return n;
    }
};

// Restricts output like a running front-panel or power-board upgrade, and
// puts back the query it replaced (the application's, when one runs).
struct RestrictedOutput {
    // The setter hands back the query it replaces, which is kept for the destructor. Guards can
    // therefore nest, provided they end in reverse order, as scopes do.
    RestrictedOutput() : previous(OutputLinks::setOutputRestrictedQuery([] { return true; })) {}
    ~RestrictedOutput() { OutputLinks::setOutputRestrictedQuery(previous); }
    std::function<bool()> previous;
};

}  // namespace

TEST_F(OutputManagerTest, EachChannelTypeGoesToItsThreadAndLink) {
    struct Case {
        int32_t channelType;
        std::optional<std::string> thread;  // none: no thread serves it
        // none although a thread is set: only the thread's name is checked and no frame is sent
        std::optional<EOutputLink> link;
    };
    const std::string base = "CBaseOutputThread", lan = "CFpgaLanOutputThread", spi = "CFpgaSpiOutputThread";
    // Type 2 has to stay ahead of 20 and 255. The log is searched for part of a line, and
    // "OutputThread not exist: 2" is also the beginning of the lines for those two, so in another
    // order the count of 1 would be exceeded.
    const Case cases[] = {
        {-1, {}, {}}, {0, {}, {}}, {2, {}, {}}, {6, {}, {}}, {20, {}, {}}, {255, {}, {}},
        {1, base, EOutputLink::Host}, {12, base, EOutputLink::Host},
        {7, base, EOutputLink::McuCascade}, {17, base, EOutputLink::McuCascade},
        {8, base, EOutputLink::McuVideo}, {18, base, EOutputLink::McuVideo},
        {9, base, EOutputLink::FrontPanel}, {19, base, EOutputLink::FrontPanel},
        {3, base, {}}, {4, base, {}}, {5, base, {}}, {13, base, {}}, {14, base, {}}, {15, base, {}}, {16, base, {}},
        {10, spi, EOutputLink::FpgaSpi}, {11, lan, EOutputLink::FpgaLan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channelType);
        CBaseOutputThread* thread = manager.getOutputThread(c.channelType);
        if (!c.thread) {
            EXPECT_EQ(thread, nullptr);
            // Asking for the thread is enough to log the line; no frame has to be queued.
            EXPECT_EQ(log.find("OutputThread not exist: " + std::to_string(c.channelType), spdlog::level::critical).size(), 1u);
            continue;
        }
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(thread->getName(), *c.thread);
        if (!c.link) continue;
        RecordingSink& sink = links[*c.link];
        // Several channel types share a link, for example 1 and 12 the host link, so the count is
        // taken relative to what earlier rows sent. Each row waits for its own frame, which makes
        // the last record the one to look at.
        std::size_t before = sink.count();
        manager.setOutputBaseFrame(managerRawOf({.channelType = c.channelType}));
        ASSERT_TRUE(sink.waitForCount(before + 1));
        // A host frame with nothing before it leaves on the producer's thread,
        // so may a lone device frame that finds its thread idle; the LAN
        // thread sends all of its own.
        const std::string sender = sink.sent().back().thread;
        // Linux keeps at most 15 characters of a thread name, so CFpgaLanOutputThread shows up as
        // CFpgaLanOutputT. The expected name is cut to the same length before it is compared.
        if (*c.link == EOutputLink::Host)
            EXPECT_EQ(sender, zelvo::getThreadName());
        else if (*c.link == EOutputLink::FpgaLan)
            EXPECT_EQ(sender, c.thread->substr(0, 15));
        else
            EXPECT_TRUE(sender == zelvo::getThreadName() || sender == c.thread->substr(0, 15)) << sender;
    }
}

TEST_F(OutputManagerTest, FrameWithoutThreadIsDropped) {
    for (int i = 0; i < 2; ++i) manager.setOutputBaseFrame(managerRawOf({.channelType = FrameChannelType_HTA_USB}));
    std::vector<zelvotest::LoggedLine> lines = log.lines();
    std::vector<std::string> relevant;
    // Other log lines are skipped but the order is kept, so the comparison below also shows that
    // the missing thread is reported before the frame is dropped.
    for (const auto& line : lines) {
        if (line.text.find("OutputThread not exist") != std::string::npos ||
            line.text.find("isOutputFrameThrough false") != std::string::npos)
            relevant.push_back(line.text);
    }
    // Both are dropped; the channel's line of the second, within the same
    // second, is held back (a host may make such frames at its own rate).
    EXPECT_EQ(relevant, (std::vector<std::string>{"OutputThread not exist: 2",
                                                  "COutputManager/setOutputBaseFrame isOutputFrameThrough false",
                                                  "COutputManager/setOutputBaseFrame isOutputFrameThrough false"}));
    // Another channel type is a cause of its own.
    manager.setOutputBaseFrame(managerRawOf({.channelType = 6}));
    // This comes right after the frames of type 2 and is still logged, so the holding back is kept
    // per channel type and not for the message as a whole.
    EXPECT_EQ(log.find("OutputThread not exist: 6", spdlog::level::critical).size(), 1u);
    // A frame of a served type still goes and is the only one.
    manager.setOutputBaseFrame(managerRawOf({.channelType = FrameChannelType_ATH_LAN}));
    ASSERT_TRUE(links[EOutputLink::Host].waitForCount(1));
    // Gives a wrongly kept frame time to reach some link before the total is taken; without the
    // pause the count of 1 could be read too early.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(totalSent(), 1u);
}

TEST_F(OutputManagerTest, WrappersAreNumberedInQueueOrder) {
    // One serial frame with two wrappers, then a raw frame for a different thread. Numbers go to
    // wrappers, not frames, and all threads share one sequence: if the pair gets n and n + 1, the
    // raw frame gets n + 2. Only differences are checked, so the starting number does not matter.
    std::vector<FrameWrapperPtr> pair{makeWrapper({.channelType = 12}), makeWrapper({.channelType = 12})};
    FrameWrapperPtr next = makeWrapper({.channelType = 10});
    manager.setOutputBaseFrame(std::make_shared<COutputSerialFrame>(pair));
    manager.setOutputBaseFrame(std::make_shared<COutputRawFrame>(next));
    ASSERT_TRUE(links[EOutputLink::Host].waitForCount(2));
    ASSERT_TRUE(links[EOutputLink::FpgaSpi].waitForCount(1));
    EXPECT_EQ(pair[1]->tm, pair[0]->tm + 1);
    EXPECT_EQ(next->tm, pair[0]->tm + 2);
    // Equal times are allowed, since two wrappers can be stamped within the same microsecond; only
    // going backwards would be wrong.
    EXPECT_LE(pair[0]->time, next->time);
    EXPECT_LE(next->time, CBaseOutputThread::elapsedUs());
}

TEST_F(OutputManagerTest, SerialLineWrappersGetTheirLinesDescriptor) {
    struct Case {
        int32_t channelType;
        int64_t descriptor;
        int64_t expected;
    } cases[] = {
        {17, 0, 100 + static_cast<int>(EOutputLink::McuCascade)},
        {18, 0, 100 + static_cast<int>(EOutputLink::McuVideo)},
        {19, 0, 100 + static_cast<int>(EOutputLink::FrontPanel)},
        {18, 55, 55},  // a set descriptor is kept
        {12, 0, 0},    // not a serial line
    };
    for (const Case& c : cases) {
        FrameWrapperPtr sfw = makeWrapper({.channelType = c.channelType});
        sfw->descriptor = c.descriptor;
        manager.fillUartFd(sfw);
        EXPECT_EQ(sfw->descriptor, c.expected) << c.channelType;
    }
    // The loop calls fillUartFd directly; this part shows that queueing a frame fills in the
    // descriptor too, without the producer having to ask for it.
    FrameWrapperPtr queued = makeWrapper({.channelType = 18});
    manager.setOutputBaseFrame(std::make_shared<COutputRawFrame>(queued));
    ASSERT_TRUE(links[EOutputLink::McuVideo].waitForCount(1));
    EXPECT_EQ(links[EOutputLink::McuVideo].sent()[0].sfw->descriptor, 100 + static_cast<int>(EOutputLink::McuVideo));
}

TEST_F(OutputManagerTest, ShortRawEthernetWrapperIsLoggedAndStillSent) {
    // The two sizes enclose the limit: 40 bytes is reported and 48 is not. Both frames arrive, so
    // the check only logs and does not hold anything back.
    manager.setOutputBaseFrame(managerRawOf({.channelType = 11, .size = 40}));
    manager.setOutputBaseFrame(managerRawOf({.channelType = 11, .size = 48}));
    ASSERT_TRUE(links[EOutputLink::FpgaLan].waitForCount(2));
    auto errors = log.find("sfw->bufferSize len", spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "updateOutputFrameControlType: sfw->bufferSize len = 40< channel len");
}

TEST_F(OutputManagerTest, UpgradeGateLetsOnlyTheUpgradesOwnFramesOnItsLinks) {
    struct Case {
        int32_t channelType;
        int32_t controlType;
        // expected while output is restricted; without a restriction every row passes
        bool restrictedPasses;
    } cases[] = {
        {16, 0, true}, {16, -1, false}, {16, 1, false},
        {15, 1, true}, {15, -1, false}, {15, 0, false},
        {1, -1, true}, {11, -1, true}, {10, 3, true}, {18, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channelType << "/" << c.controlType);
        CBaseOutputThread* thread = manager.getOutputThread(c.channelType);
        ASSERT_NE(thread, nullptr);
        COutputRawFrame frame(makeWrapper({.channelType = c.channelType, .controlType = c.controlType}));
        // Has to be asked before the guard below exists. The guard ends with the loop body, so
        // each row starts unrestricted again.
        EXPECT_TRUE(thread->isOutputFrameThrough(frame));
        RestrictedOutput restricted;
        EXPECT_EQ(thread->isOutputFrameThrough(frame), c.restrictedPasses);
    }

    // Held back frames are dropped, not delayed.
    {
        RestrictedOutput restricted;
        manager.setOutputBaseFrame(managerRawOf({.channelType = 16, .controlType = -1, .debug = "held"}));
        manager.setOutputBaseFrame(managerRawOf({.channelType = 12, .debug = "host"}));
        // Waiting inside the block keeps the restriction in force until the host frame is out. If
        // the refused frame had merely been postponed, it could leave once the guard is gone, and
        // the pause after the block gives it time to show up in the total.
        ASSERT_TRUE(links[EOutputLink::Host].waitForCount(1));
    }
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(totalSent(), 1u);
    EXPECT_EQ(log.count("COutputManager/setOutputBaseFrame isOutputFrameThrough false"), 1u);
}

namespace {

// An upgrader that says what it flashes; it runs until released.
class FlashingUpgrader : public CFwUpgradeBase {
public:
    FlashingUpgrader(int32_t eventType, bool frontPanel, bool powerBoard, CEventCreator* manager)
        : CFwUpgradeBase({}, nullptr, 0, {}, manager, eventType), m_frontPanel(frontPanel), m_powerBoard(powerBoard) {}
    // Blocks the upgrade until release() is called. A promise gives out its future once and takes
    // its value once, so each upgrader is good for a single run. A release that comes before the
    // wait is not lost, because the promise keeps it.
    void upgrade() override { m_release.get_future().wait(); }
    void lockIO(bool) override {}
    void release() { m_release.set_value(); }
    bool isFrontPanelFlashing() override { return m_frontPanel; }
    bool isPowerBoardFlashing() override { return m_powerBoard; }

private:
    bool m_frontPanel;
    bool m_powerBoard;
    std::promise<void> m_release;
};

// Posts the upgrader the way an upgrade request does and waits until it runs.
void startUpgrader(CUpgradeManager& upgrades, const std::shared_ptr<FlashingUpgrader>& upgrader) {
    // The upgrader has to be filed before the post, which is what sets it going. The ASSERT below
    // ends only this helper when it fails; the calling test carries on.
    upgrades.fileUpgrader(upgrader, 0);
    upgrades.postUpgrade();
    ASSERT_TRUE(upgrades.isUpgrading());
}

void finishUpgrader(CUpgradeManager& upgrades, const std::shared_ptr<FlashingUpgrader>& upgrader) {
    // The release must come before the polling: until then upgrade() is still waiting, and the
    // loop would use up its whole 30 seconds. The steady clock keeps that limit independent of
    // changes to the system time.
    upgrader->release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (upgrades.isUpgrading() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(upgrades.isUpgrading());
}

}  // namespace

TEST(OutputUpgradeGate, FollowsTheUpgradesRunningInTheApplication) {
    zelvotest::TempRoot root;
    zelvotest::LogCapture log;
    // The managers used here are the application's own rather than a fixture's, and no
    // RestrictedOutput is set up, so the gate follows real upgrades instead of a fixed answer.
    getApplication();
    CUpgradeManager& upgrades = *getUpgradeManager();
    CBaseOutputThread* thread = getOutputManager()->getOutputThread(FrameChannelType_ATFA_RS232);
    ASSERT_NE(thread, nullptr);
    const COutputRawFrame ordinary(makeWrapper({.channelType = FrameChannelType_ATFA_RS232}));
    // Differs from the ordinary frame only in its control type, so a different answer for the two
    // can only come from that.
    const COutputRawFrame upgradeOwn(makeWrapper({.channelType = FrameChannelType_ATFA_RS232, .controlType = 0}));

    struct Case {
        const char* what;
        int32_t eventType;
        bool frontPanel, powerBoard;
        bool restricted;
    } cases[] = {
        {"front panel flashing", 2, true, false, true},
        {"power board flashing", 2, false, true, true},
        {"another chip", 2, false, false, false},
        {"the system image never restricts", 7, true, true, false},
    };
    EXPECT_TRUE(thread->isOutputFrameThrough(ordinary)) << "no upgrade";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto upgrader = std::make_shared<FlashingUpgrader>(c.eventType, c.frontPanel, c.powerBoard, &upgrades);
        startUpgrader(upgrades, upgrader);
        EXPECT_EQ(thread->isOutputFrameThrough(ordinary), !c.restricted);
        // Must hold in every row: an upgrade that blocked its own frames could not go on.
        EXPECT_TRUE(thread->isOutputFrameThrough(upgradeOwn));
        finishUpgrader(upgrades, upgrader);
        EXPECT_TRUE(thread->isOutputFrameThrough(ordinary)) << "lifted when the upgrade ends";
    }

    // Through the dispatcher: held back while the front panel is flashed.
    auto upgrader = std::make_shared<FlashingUpgrader>(2, true, false, &upgrades);
    startUpgrader(upgrades, upgrader);
    getFrameDispatcher()->sendRawFrame(makeWrapper({.channelType = FrameChannelType_ATFA_RS232}));
    // The refusal is logged before sendRawFrame returns, so no wait is needed. The checks in the
    // loop ask the thread directly and do not write this line, which is why exactly one is
    // expected.
    EXPECT_EQ(log.count("COutputManager/setOutputBaseFrame isOutputFrameThrough false"), 1u);
    // Needed even though all checks are done: the application's upgrade manager would otherwise be
    // left with an upgrade that waits for a release that never comes.
    finishUpgrader(upgrades, upgrader);
}
