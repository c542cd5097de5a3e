// The bound on what waits for the device, on its own: who waits past the
// marks, who is told when room is made, and which new connection continues
// closed ones. The quick-file backlog is used, which nothing else in this
// binary fills.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Backlog.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvo::BacklogCharge;
using zelvo::BacklogSender;
using zelvo::BacklogSenderPtr;

namespace {

constexpr zelvo::EBacklog kKind = zelvo::EBacklog::QuickFiles;
constexpr zelvo::SBacklogMarks kMarks = zelvo::kBacklogMarks[static_cast<int>(kKind)];
constexpr std::uint32_t kHostA = 0x0A000001;  // 10.0.0.1
constexpr std::uint32_t kHostB = 0x0A000002;

class Backlog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(zelvo::backlogBytes(kKind), 0u) << "an earlier case left work charged";
        zelvo::setBacklogRoomListener([this] { ++rooms; });
    }
    void TearDown() override { zelvo::setBacklogRoomListener(nullptr); }

    // `bytes` charged to `sender`, as a queue does for what its command queued.
    static BacklogCharge charge(const BacklogSenderPtr& sender, std::size_t bytes) {
        zelvo::ScopedBacklogSender scope(sender);
        return zelvo::chargeBacklog(kKind, bytes);
    }
    static bool waits(const BacklogSenderPtr& sender, bool notify = false) { return sender->mustWait(notify); }

    std::atomic<int> rooms{0};
};

}  // namespace

TEST_F(Backlog, OnlyASenderWithWorkOfItsOwnWaitsPastTheHoldMarkAndIsToldWhenItIsDone) {
    const BacklogSenderPtr busy = BacklogSender::forConnection(kHostA);
    const BacklogSenderPtr idle = BacklogSender::forConnection(kHostB);
    const BacklogSenderPtr udp = BacklogSender::forUdpHost(kHostB);
    BacklogCharge first = charge(busy, kMarks.hold);
    EXPECT_FALSE(waits(busy)) << "at the mark, not past it";
    BacklogCharge second = charge(busy, 1);
    EXPECT_TRUE(zelvo::isBacklogHolding(kKind));
    EXPECT_TRUE(waits(busy, true));
    EXPECT_FALSE(waits(idle));
    EXPECT_FALSE(waits(udp));
    EXPECT_EQ(busy->outstanding(kKind), kMarks.hold + 1);

    // Another sender's work makes it wait too, and one release of its own is
    // not yet room for it.
    BacklogCharge idlesWork = charge(idle, 1);
    EXPECT_TRUE(waits(idle, true));
    second.release();
    second.release();  // once only
    EXPECT_EQ(rooms.load(), 0);
    EXPECT_TRUE(waits(busy));
    idlesWork.release();
    EXPECT_EQ(rooms.load(), 1) << "the sender told to wait is told its work is done";
    EXPECT_FALSE(waits(idle));
    EXPECT_TRUE(zelvo::isBacklogHolding(kKind)) << "holds until down to the resume mark";

    first.release();
    EXPECT_FALSE(zelvo::isBacklogHolding(kKind));
    EXPECT_GE(rooms.load(), 2);
    EXPECT_FALSE(waits(busy));
    EXPECT_EQ(zelvo::backlogBytes(kKind), 0u);
}

// A UDP source address costs nothing to forge: past the hold mark the UDP
// hosts are one sender (one with nothing of its own waits for the others'
// work, and is told when it is done), and they take one lane; a TCP
// connection with nothing waiting is not held by them.
TEST_F(Backlog, PastTheHoldMarkTheUdpHostsWaitAsOneSenderAndTakeOneLane) {
    const BacklogSenderPtr flooding = BacklogSender::forUdpHost(kHostA);
    const BacklogSenderPtr forged = BacklogSender::forUdpHost(kHostB);
    const BacklogSenderPtr tcp = BacklogSender::forConnection(kHostB);
    EXPECT_EQ(flooding->lane(), forged->lane());
    EXPECT_NE(flooding->lane(), tcp->lane());
    BacklogCharge below = charge(flooding, kMarks.hold);
    EXPECT_FALSE(waits(forged)) << "below the hold mark nobody is held";
    BacklogCharge past = charge(flooding, 1);
    EXPECT_TRUE(waits(forged, true)) << "a UDP host with nothing of its own went past the hold mark";
    EXPECT_FALSE(waits(tcp));
    past.release();
    EXPECT_TRUE(waits(forged)) << "held until down to the resume mark, while a UDP host's work waits";
    below.release();
    EXPECT_GE(rooms.load(), 1) << "the UDP host told to wait is not told the others' work is done";
    EXPECT_FALSE(waits(forged));
}

TEST_F(Backlog, PastTheLimitEverySenderWaitsUntilItIsBelowAgain) {
    const BacklogSenderPtr heavy = BacklogSender::forConnection(kHostA);
    const BacklogSenderPtr fresh = BacklogSender::forUdpHost(kHostB);
    BacklogCharge work = charge(heavy, kMarks.limit);
    EXPECT_FALSE(waits(fresh));
    BacklogCharge more = charge(heavy, 1);
    EXPECT_TRUE(waits(fresh, true));
    EXPECT_TRUE(waits(BacklogSender::service()));
    more.release();
    EXPECT_EQ(rooms.load(), 1);
    EXPECT_FALSE(waits(fresh));
    EXPECT_TRUE(waits(heavy)) << "its own work still waits past the hold mark";
}

TEST_F(Backlog, ANewConnectionContinuesTheClosedOnesOfItsAddressButNoOther) {
    const BacklogSenderPtr before = BacklogSender::forConnection(kHostA);
    const BacklogSenderPtr closing = BacklogSender::forConnection(kHostA);
    BacklogCharge left = charge(closing, kMarks.hold + 1);
    closing->close();
    const BacklogSenderPtr after = BacklogSender::forConnection(kHostA);
    const BacklogSenderPtr elsewhere = BacklogSender::forConnection(kHostB);
    EXPECT_TRUE(waits(after, true)) << "a host that connects again per command";
    EXPECT_FALSE(waits(before)) << "opened before the close: another host on the same address";
    EXPECT_FALSE(waits(elsewhere));

    // What the closed one still queues (its last commands running) counts
    // too, while another host's work keeps the backlog past the mark.
    BacklogCharge others = charge(elsewhere, kMarks.hold + 1);
    BacklogCharge last = charge(closing, 1);
    left.release();
    EXPECT_TRUE(waits(after, true));
    last.release();
    EXPECT_GE(rooms.load(), 1) << "told when what its address left is done";
    EXPECT_FALSE(waits(after));
    EXPECT_TRUE(waits(elsewhere));
}

TEST_F(Backlog, AServiceThreadBlocksUntilRoomOrUntilItIsCancelled) {
    const BacklogSenderPtr job = BacklogSender::forThread("job");
    std::atomic<bool> cancelled{false};
    // The wait's result (1 room, 0 cancelled), the wait joined on every path.
    const auto waitOn = [&](const std::function<void()>& meanwhile) {
        std::atomic<int> result{-1};
        std::thread waiter([&] {
            result = zelvo::waitForBacklogRoom(*job, BacklogSender::kAllKinds, [&] { return cancelled.load(); });
        });
        meanwhile();
        if (!zelvotest::waitUntil([&] { return result.load() != -1; }, 30s)) {
            cancelled = true;
            zelvo::wakeBacklogWaiters();
        }
        waiter.join();
        return result.load();
    };

    BacklogCharge work = charge(job, kMarks.hold + 1);
    EXPECT_EQ(waitOn([&] { work.release(); }), 1);
    work = charge(job, kMarks.hold + 1);
    EXPECT_EQ(waitOn([&] {
                  cancelled = true;
                  zelvo::wakeBacklogWaiters();
              }),
              0);
}

TEST_F(Backlog, ACommandCountsAsAddingToABacklogOnlyOnceARunOfItQueuedThere) {
    const BacklogSenderPtr host = BacklogSender::forConnection(kHostA);
    constexpr std::uint32_t kRead = 0x7f0001, kWrite = 0x7f0002, kOuter = 0x7f0003;
    { zelvo::ScopedBacklogCommand read(kRead); }
    EXPECT_EQ(zelvo::backlogKindsOf(kRead), 0u) << "a command that queued nothing";
    {
        zelvo::ScopedBacklogCommand outer(kOuter);
        {
            zelvo::ScopedBacklogCommand write(kWrite);
            BacklogCharge work = charge(host, 10);
        }
        EXPECT_EQ(zelvo::currentBacklogCommand(), kOuter) << "scopes nest";
    }
    EXPECT_EQ(zelvo::currentBacklogCommand(), zelvo::ScopedBacklogCommand::kNone);
    EXPECT_EQ(zelvo::backlogKindsOf(kWrite), 1u << static_cast<int>(kKind));
    EXPECT_EQ(zelvo::backlogKindsOf(kOuter), 0u) << "counted against the command that queued, not its caller";
    EXPECT_EQ(zelvo::backlogKindsOf(kRead), 0u);
}

// A host's record lasts while its work waits, then goes with its entry,
// whether it came over UDP or TCP: a flood from thousands of addresses, forged
// ones among them, leaves no record behind (each small record kept would pin
// a page of the memory the flood's frames took).
TEST_F(Backlog, AnAddressRecordLastsWhileItsWorkWaitsAndGoesAfter) {
    struct SDoor {
        const char* name;
        std::function<BacklogSenderPtr(std::uint32_t)> sender;
    };
    const SDoor doors[] = {
        {"udp", [](std::uint32_t ip) { return BacklogSender::forUdpHost(ip); }},
        {"tcp, closed with work left", [](std::uint32_t ip) {
             BacklogSenderPtr connection = BacklogSender::forConnection(ip);
             connection->close();
             return connection;
         }},
    };
    constexpr std::uint32_t kFirst = 0x7F010001;  // 127.1.0.1 ...
    constexpr int kAddresses = 3000;
    const std::size_t resting = zelvo::backlogAddressRecordsForTesting();
    for (const SDoor& door : doors) {
        SCOPED_TRACE(door.name);
        std::vector<BacklogCharge> work;
        for (int i = 0; i < kAddresses; ++i) work.push_back(charge(door.sender(kFirst + static_cast<std::uint32_t>(i)), 1));
        EXPECT_EQ(zelvo::backlogAddressRecordsForTesting(), resting + kAddresses);
        // While its work waits, a UDP host's next datagram is the same sender.
        if (door.name == std::string("udp")) {
            const BacklogSenderPtr again = BacklogSender::forUdpHost(kFirst);
            EXPECT_EQ(again.get(), work.front().sender());
            EXPECT_EQ(again->outstanding(kKind), 1u);
        }
        work.clear();
        EXPECT_EQ(zelvo::backlogAddressRecordsForTesting(), resting) << "records left after the work was done";
        EXPECT_EQ(BacklogSender::forUdpHost(kFirst)->outstanding(kKind), 0u) << "a fresh host starts with nothing";
    }
}
