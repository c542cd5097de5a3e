// The turn of the jobs that share the model, the staged files and the one
// import or export: every pair of kinds of the registry that shares a state
// takes turns, and every pair that shares none runs side by side; a job in
// line is passed only by jobs that share no state with it; the import/export
// state is busy id 3, whoever claims it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ApplicationParts.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/JobTurn.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

void setImportBusy(bool busy) {
    withLockedHelper([busy](CDeviceSimulatorHelper& h) { h.setWorkBusy(DeviceWork_UDiskImport, busy); });
}
bool importBusy() {
    return withLockedHelper([](CDeviceSimulatorHelper& h) { return h.isWorkBusy(DeviceWork_UDiskImport); });
}

}  // namespace

TEST(JobTurn, KindsThatShareAStateTakeTurnsAndTheOthersRunSideBySide) {
    JobTurn& turn = JobTurn::instance();
    for (const SJobKind& held : kJobKinds) {
        for (const SJobKind& asked : kJobKinds) {
            SCOPED_TRACE(std::string(held.name) + " held, " + asked.name + " asked");
            JobTurn::Claim first = turn.tryTake(held.kind);
            ASSERT_TRUE(first);
            EXPECT_EQ(importBusy(), (held.states & JobState_ImportExport) != 0) << "the flag is the state";
            JobTurn::Claim second = turn.tryTake(asked.kind);
            EXPECT_EQ(static_cast<bool>(second), (held.states & asked.states) == 0);
        }
    }
    EXPECT_FALSE(importBusy()) << "every claim gave its states back";
    EXPECT_TRUE(turn.holders(~0u).empty());
}

// Waiters go in the order they asked; a later one passes an earlier one only
// where they share no state, and a now-or-never claim never passes one.
TEST(JobTurn, WaitersGoInOrderAndPassOnlyOnStatesTheyDoNotShare) {
    JobTurn& turn = JobTurn::instance();
    JobTurn::Claim running = turn.tryTake(EJobKind::BackupImport);  // model and import/export
    ASSERT_TRUE(running);
    std::vector<std::string> order;
    std::vector<JobTurn::Claim> started;
    std::mutex orderMutex;
    auto startedCount = [&] {
        std::lock_guard<std::mutex> lock(orderMutex);
        return order.size();
    };
    auto start = [&](const char* name) {
        return [&, name](JobTurn::Claim claim) {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(claim ? name : std::string("dropped ") + name);
            started.push_back(std::move(claim));
        };
    };
    turn.whenTurn(EJobKind::BackupImport, start("second import"));
    turn.whenTurn(EJobKind::ChipUpgrade, start("chip upgrade"));  // staged files only: passes
    turn.whenTurn(EJobKind::FirmwareImport, start("firmware import"));
    EXPECT_EQ(order, std::vector<std::string>{"chip upgrade"});
    EXPECT_FALSE(turn.tryTake(EJobKind::Export)) << "an export never passes the imports in line";
    EXPECT_FALSE(turn.tryTake(EJobKind::Restore)) << "nor a restore the import waiting for the model";

    // A waiter on a thread of its own, behind them all.
    std::promise<void> gotModel;
    zelvotest::JoiningThread backup([&] {
        JobTurn::Claim claim = turn.take(EJobKind::ManualBackup);
        EXPECT_TRUE(claim);
        {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back("manual backup");
        }
        gotModel.set_value();
    });
    ASSERT_TRUE(zelvotest::waitUntil([&] { return turn.waiting(JobState_Model).size() == 2; }, 10s));
    running.release();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return startedCount() == 2; }, 10s));
    EXPECT_EQ(order.back(), "second import");
    // Gives back the claim a start kept (outside the lock: the release hands
    // the turn on, and the next start runs on this thread).
    auto releaseStarted = [&](EJobKind kind) {
        JobTurn::Claim claim;
        {
            std::lock_guard<std::mutex> lock(orderMutex);
            for (JobTurn::Claim& c : started)
                if (c && c.kind() == kind) claim = std::move(c);
        }
        EXPECT_TRUE(claim);
        claim.release();
    };
    releaseStarted(EJobKind::ChipUpgrade);
    EXPECT_EQ(startedCount(), 2u) << "the firmware import still waits for the import/export";
    releaseStarted(EJobKind::BackupImport);
    ASSERT_EQ(gotModel.get_future().wait_for(10s), std::future_status::ready);
    backup.join();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return startedCount() == 4; }, 10s));
    // The two share no state: both go once the import ends.
    EXPECT_EQ(std::set<std::string>(order.begin() + 2, order.end()),
              (std::set<std::string>{"firmware import", "manual backup"}));
    started.clear();
    EXPECT_TRUE(turn.holders(~0u).empty());
    EXPECT_FALSE(importBusy());
}

// A U-disk import claims busy id 3 itself: the turn's imports wait for it and
// go once it is cleared; at a stop the waiting are dropped.
TEST(JobTurn, TheImportFlagClaimedOutsideHoldsTheTurnAndAStopDropsTheWaiting) {
    JobTurn& turn = JobTurn::instance();
    ASSERT_TRUE(withLockedHelper([](CDeviceSimulatorHelper& h) { return h.tryWorkBusy(DeviceWork_UDiskImport); }));
    EXPECT_FALSE(turn.tryTake(EJobKind::Export));
    std::atomic<int> granted{0}, dropped{0};
    JobTurn::Claim kept;
    turn.whenTurn(EJobKind::LogoImport, [&](JobTurn::Claim claim) {
        ++(claim ? granted : dropped);
        kept = std::move(claim);
    });
    EXPECT_EQ(granted, 0);
    setImportBusy(false);
    EXPECT_EQ(granted, 1) << "the flag cleared hands the turn on";
    EXPECT_TRUE(importBusy()) << "now the logo import's";
    EXPECT_FALSE(withLockedHelper([](CDeviceSimulatorHelper& h) { return h.tryWorkBusy(DeviceWork_UDiskImport); }))
        << "a U-disk import is refused meanwhile";

    turn.whenTurn(EJobKind::FirmwareImport, [&](JobTurn::Claim claim) { ++(claim ? granted : dropped); });
    requestServiceStop();
    EXPECT_EQ(dropped, 1);
    clearServiceStop();
    kept.release();
    EXPECT_EQ(granted, 1);
    EXPECT_FALSE(importBusy());
    EXPECT_TRUE(turn.waiting(~0u).empty());
}
