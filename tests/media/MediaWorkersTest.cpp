/*
 * Drives the media events through a CWorkerManager and through workers called directly, and checks
 * what they log, which types they match and what a background job leaves in the model. Waiter
 * stands as the creator: the pool reports each finished event to it, and the test thread sleeps on
 * its condition variable until the count is reached. The background test plants a record in the
 * shared device model, runs a job against it and reads the record back, so it has to remove its
 * group again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "core/ThreadUtils.h"
#include "media/CBackgroundImageHandle.h"
#include "media/CImageLibOpHandle.h"
#include "media/COsdHandle.h"
#include "media/CProcessInfoHandle.h"
#include "media/CQuickFileOpHandle.h"
#include "tests/support/LogCapture.h"

using namespace std::chrono_literals;

namespace {

class Waiter : public CEventCreator {
public:
    // Members are destroyed before the base destructor runs, so detaching has to happen here,
    // while the mutex and the vector still exist for a late onEventFinished.
    ~Waiter() override { detachEvents(); }
    void onEventFinished(const std::shared_ptr<CBaseEvent>& event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        finished.push_back(event->getType());
        m_cond.notify_all();
    }
    // Checks the count before sleeping, so events that finished earlier are not missed; gives
    // false if fewer than n have finished after 60 s.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, 60s, [&] { return finished.size() >= n; });
    }
    std::vector<int32_t> finished;
};

}  // namespace

TEST(MediaWorkers, EachMediaEventRunsOnThePoolAndItsCreatorHearsOfIt) {
    zelvotest::LogCapture log;
    Waiter waiter;
    std::thread::id callbackThread;
    std::string callbackThreadName;

    auto process = std::make_shared<CProcessInfoHandle>();
    tagSProcessParam param;
    param.requestSerial = 0x1234;
    process->setCallback(
        [&] {
            callbackThread = std::this_thread::get_id();
            callbackThreadName = zelvo::getThreadName();
        },
        param);
    std::vector<std::shared_ptr<CBaseEvent>> events = {
        std::make_shared<CBackgroundImageHandle>(2, 1, 77, 0, nullptr),
        process,
        std::make_shared<COsdHandle>(9, nullptr),
        std::make_shared<CImageLibOpHandle>("addImage"),
        std::make_shared<CQuickFileOpHandle>(6, std::vector<uint8_t>(24, 0), true),
    };
    const std::vector<int32_t> types = {0, 8, 10, 11, 13};
    // Declared after the waiter, the events and the callback's variables, so that an early return
    // from an ASSERT destroys the manager before what its threads may use.
    CWorkerManager manager;
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]->getType(), types[i]);
        EXPECT_FALSE(events[i]->hasCreator()) << "media events are built without a creator";
        // The creator goes in before run(), because an event finishing without one would never be
        // counted and waitFor would time out.
        events[i]->init(types[i], &waiter);
        ASSERT_TRUE(manager.run(events[i]));
    }
    ASSERT_TRUE(waiter.waitFor(events.size()));
    EXPECT_EQ(process->getProcessParam().requestSerial, 0x1234);
    // A default thread id also differs from this thread's, so this would pass had the callback not
    // run; the name check below covers that case.
    EXPECT_NE(callbackThread, std::this_thread::get_id());
    EXPECT_EQ(callbackThreadName, "CWorkerManager");
    EXPECT_TRUE(log.contains("end process backgroundimage groupId=1, imageId=77"));
    EXPECT_TRUE(log.contains("osd op type unknow = 9"));
    // An upload job without an upload ends at once.
    EXPECT_TRUE(log.contains("CImageLibOpHandle addImage run!"));
    EXPECT_FALSE(log.contains("no worker for event type"));
}

TEST(MediaWorkers, AProcessJobWithoutCallbackLogsIt) {
    zelvotest::LogCapture log;
    CProcessInfoHandle handle;
    handle.run();
    EXPECT_TRUE(log.contains("CProcessInfoHandle::run : callback function is nullptr"));
}

TEST(MediaWorkers, EachWorkerMatchesOnlyItsOwnType) {
    struct Case {
        std::unique_ptr<CWorker> worker;
        int32_t type;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<CBackgroundImageWorker>(), 0});
    cases.push_back({std::make_unique<CProcessInfoWork>(), 8});
    cases.push_back({std::make_unique<COsdWorker>(), 10});
    cases.push_back({std::make_unique<CImageLibWork>(), 11});
    cases.push_back({std::make_unique<CQuickFileWork>(), 13});
    for (const auto& c : cases) {
        for (int32_t type = -1; type <= 14; ++type) {
            // The same class is used for each number, so a match can come only from the type set
            // by init(), not from the event's class.
            auto event = std::make_shared<CProcessInfoHandle>();
            event->init(type, nullptr);
            EXPECT_EQ(c.worker->match(event), type == c.type) << "worker of " << c.type << " asked for " << type;
        }
    }
}

TEST(MediaWorkers, ADeletedGroupsBackgroundJobClearsItsRecordButNotANewGroups) {
    struct Case {
        // With no group 3 the job's 0xFF replaces the planted 2; with the group made again the 2
        // stays.
        bool madeAgain;
        uint32_t record;
    } cases[] = {{false, 0xFF}, {true, 2}};
    for (const Case& c : cases) {
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
            helper->getProcessorParam().setBgImageProcess(3, 2);  // the deleted group's last background
            if (c.madeAgain) helper->addOutputGroup(3, 1, 0);
        }
        zelvotest::LogCapture log;
        CBackgroundImageWorker().process(
            std::make_shared<CBackgroundImageHandle>(CBackgroundImageHandle::kRecordOnly, 3, 0xFF, 0x0102, nullptr));
        EXPECT_TRUE(log.contains("start process backgroundimage groupIdx=3, imageId=255"));
        EXPECT_TRUE(log.contains("end process backgroundimage groupId=3, imageId=255"));
        EXPECT_FALSE(log.contains("not available")) << "the job is whole";
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
        uint32_t record = 0;
        EXPECT_TRUE(helper->getProcessorParam().getBgImageProcess(3, record));
        EXPECT_EQ(record, c.record) << "made again: " << c.madeAgain;
        EXPECT_FALSE(helper->isWorkBusy(CBackgroundImageHandle::kBusyKind));
        helper->deleteOutputGroup(3);
    }
}
