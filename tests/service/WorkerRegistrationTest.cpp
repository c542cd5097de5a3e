#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/CBaseEvent.h"
#include "core/CWorkerManager.h"
#include "upgrade/CFwUpgradeBase.h"
#include "upgrade/CUpgradeManager.h"
#include "upgrade/CUpgradeWorker.h"

namespace {

class PlainEvent : public CBaseEvent {
public:
    explicit PlainEvent(int32_t type) { init(type, nullptr); }
};

class TestUpgrader : public CFwUpgradeBase {
public:
    TestUpgrader(int32_t type, CEventCreator* manager) : CFwUpgradeBase({}, nullptr, 0, {}, manager, type) {}
    void upgrade() override { upgraded = true; }
    void lockIO(bool) override {}
    std::atomic<bool> upgraded{false};
};

}  // namespace

TEST(ServiceWorkers, EveryUpgraderTheUpgradeManagerPostsRunsAndLeavesItIdle) {
    // Type 6 is the system-image upgrader: it must run too, or the manager
    // stays busy until restart.
    for (int32_t type : {2, 6, 7}) {
        CUpgradeManager upgrades;
        auto upgrader = std::make_shared<TestUpgrader>(type, &upgrades);
        {
            CWorkerManager manager;
            ASSERT_TRUE(manager.run(upgrader));
            // Before the manager goes: a job not begun then is dropped.
            ASSERT_TRUE(manager.waitIdle(std::chrono::seconds(30)));
        }
        EXPECT_TRUE(upgrader->upgraded) << type;
        EXPECT_FALSE(upgrades.isUpgrading()) << type;
    }
    CUpgradeWorker worker;
    for (int32_t type : {0, 1, 5, 8, 9, 12}) {
        auto other = std::make_shared<PlainEvent>(type);
        EXPECT_FALSE(worker.match(other)) << type;
    }
}
