// The start-up job: busy while the device gets ready, progress up to 10000,
// the dynamic-partition markers removed between remounts, a U disk mounted
// before the start reported.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/CApplication.h"
#include "core/CEventCreator.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "media/CProcessInfoHandle.h"
#include "platform/ShellRunner.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

using namespace std::chrono_literals;

namespace {

class Finished : public CEventCreator {
public:
    ~Finished() override { detachEvents(); }
    void onEventFinished(const std::shared_ptr<CBaseEvent>&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_cond.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return m_done; });
    }

private:
    bool m_done = false;
};

// A start-up job that tells `finished` when it ended.
class StartupEvent : public CProcessInfoHandle {
public:
    explicit StartupEvent(CEventCreator* creator) { init(EWorkerEventType_ProcessInfo, creator); }
};

}  // namespace

TEST(StartupJob, BusyUntilTheDeviceIsReadyThenFinishesRemovesTheMarkersAndFindsTheDisk) {
    zelvotest::TempRoot root;
    getApplication();
    CDeviceSimulator::resetInstanceForTesting();
    for (const char* marker : {"/system/bin/dynamicPartition.bin", "/system_ext/priv-app/dynamicPartition.bin"}) {
        std::filesystem::create_directories(std::filesystem::path(root.at(marker)).parent_path());
        zelvotest::writeFile(root.at(marker), "x");
    }
    std::filesystem::create_directories(root.at("/proc"));
    std::filesystem::create_directories(root.at("/mnt/media_rw/DISK"));
    zelvotest::writeFile(root.at("/proc/mounts"), "/dev/block/vold/public:8,1 /mnt/media_rw/DISK vfat rw 0 0\n");

    Finished finished;
    auto job = std::make_shared<StartupEvent>(&finished);
    StartupEvent* raw = job.get();
    job->setCallback([raw] { raw->devicesStartingInfo(); }, tagSProcessParam{});
    ASSERT_TRUE(getWorkerManager()->run(job));

    auto helper = [] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return CDeviceSimulatorHelper::getInstance();
    };
    // Progress creeps while the device is not ready, and the job is busy.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (helper()->getStartupProgress() < 600 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(helper()->getStartupProgress(), 600);
    EXPECT_LT(helper()->getStartupProgress(), 10000);
    EXPECT_TRUE(helper()->isWorkBusy(1));
    EXPECT_FALSE(finished.wait(200ms));

    helper()->setDeviceParamReady(true);
    ASSERT_TRUE(finished.wait(60s));
    EXPECT_EQ(helper()->getStartupProgress(), 10000);
    EXPECT_FALSE(helper()->isWorkBusy(1));
    EXPECT_FALSE(std::filesystem::exists(root.at("/system/bin/dynamicPartition.bin")));
    EXPECT_FALSE(std::filesystem::exists(root.at("/system_ext/priv-app/dynamicPartition.bin")));
    const std::vector<std::string> expected = {
        "mount -o rw,remount /", "mount -o ro,remount /", "sync",
        "mount -o rw,remount /system_ext", "mount -o ro,remount /system_ext", "sync",
    };
    EXPECT_EQ(platform::recordedCommands(), expected);
    EXPECT_TRUE(helper()->getProcessorParam().isUDiskInserted());
    EXPECT_EQ(helper()->getUpgradeFileManager().getUDiskPath(), root.at("/mnt/media_rw/DISK"));
    CDeviceSimulator::resetInstanceForTesting();
}

// A test process runs one main loop after another: the start-up job of a
// loop that ended leaves with it, though the next loop cleared the stop, and
// does not hold a pool thread for as long as the device is not ready.
TEST(StartupJob, TheJobOfAStoppedRunEndsAfterTheNextRunStarts) {
    zelvotest::TempRoot root;
    getApplication();
    CDeviceSimulator::resetInstanceForTesting();
    Finished finished;
    auto job = std::make_shared<StartupEvent>(&finished);
    StartupEvent* raw = job.get();
    job->setCallback([raw] { raw->devicesStartingInfo(); }, tagSProcessParam{});
    requestServiceStop();  // the run that made the job ends
    clearServiceStop();    // the next one starts
    ASSERT_TRUE(getWorkerManager()->run(job));
    const bool ended = finished.wait(20s);
    EXPECT_TRUE(ended) << "the job of the stopped run goes on";
    if (!ended) {
        requestServiceStop();
        finished.wait(60s);
        clearServiceStop();
    }
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_FALSE(CDeviceSimulatorHelper::getInstance()->isWorkBusy(1));
    }
    CDeviceSimulator::resetInstanceForTesting();
}

// A stop asked during a wait ends it, even when the mark is cleared before
// the waiter wakes.
TEST(ServiceStop, AStopDuringAWaitEndsItThoughClearedAtOnce) {
    const uint64_t stops = serviceStopRequests();
    EXPECT_TRUE(waitUnlessStopping(1ms, stops));
    std::promise<bool> waited;
    zelvotest::JoiningThread waiter([&] { waited.set_value(waitUnlessStopping(60s, stops)); });
    std::this_thread::sleep_for(20ms);
    requestServiceStop();
    clearServiceStop();
    auto result = waited.get_future();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    waiter.join();
    EXPECT_FALSE(waitUnlessStopping(1ms, stops)) << "a stop since the count was taken";
    EXPECT_TRUE(waitUnlessStopping(1ms, serviceStopRequests()));
}

// Whatever becomes of the removal, the partition is made read-only again and
// synced; a marker that stays is logged.
TEST(StartupJob, EveryWritableRemountIsFollowedByReadOnlyAndSync) {
    zelvotest::TempRoot root;
    const std::string marker = root.at("/system/bin/dynamicPartition.bin");
    struct Case {
        const char* what;
        bool removes;
    } cases[] = {{"removed", true}, {"removal fails", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zelvotest::writeFile(marker, "x");
        const size_t before = platform::recordedCommands().size();
        zelvotest::LogCapture log;
        const bool removed = removeDynamicPartitionMarker(marker, "/", "system", [&](const std::string& path) {
            return c.removes && std::filesystem::remove(path);
        });
        EXPECT_EQ(removed, c.removes);
        EXPECT_EQ(std::filesystem::exists(marker), !c.removes);
        std::vector<std::string> commands = platform::recordedCommands();
        commands.erase(commands.begin(), commands.begin() + before);
        EXPECT_EQ(commands, (std::vector<std::string>{"mount -o rw,remount /", "mount -o ro,remount /", "sync"}));
        EXPECT_EQ(log.contains("could not remove"), !c.removes);
    }
    // No marker: no remount at all.
    std::filesystem::remove(marker);
    const size_t before = platform::recordedCommands().size();
    EXPECT_FALSE(removeDynamicPartitionMarker(marker, "/", "system"));
    EXPECT_EQ(platform::recordedCommands().size(), before);
}
