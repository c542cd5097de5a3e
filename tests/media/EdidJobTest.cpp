// The EDID job left to itself: a stop of the service ends its progress
// series at once and lets go of the busy flag.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/CApplication.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/ModelServices.h"
#include "media/CProcessInfoHandle.h"
#include "tests/support/TestSupport.h"

namespace {

class ReportRecorder : public IModelServices {
public:
    void uploadProcessInfo(int32_t kind, uint16_t, const FrameWrapperPtr&) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (kind == 12) ++progressReports;
        cond.notify_all();
    }
    void uploadInputBoardBlocks(uint32_t, const std::vector<uint16_t>&, uint16_t, const FrameWrapperPtr&) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++boardReports;
    }
    std::mutex mutex;
    std::condition_variable cond;
    int progressReports = 0;
    int boardReports = 0;
};

bool edidBusy() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return CDeviceSimulatorHelper::getInstance()->isWorkBusy(12);
}

}  // namespace

TEST(EdidJob, AStopEndsTheSeriesAndReleasesTheBusyFlag) {
    zelvotest::TempRoot root;
    getApplication();
    ReportRecorder recorder;
    IModelServices* previous = setModelServices(&recorder);
    CProcessInfoHandle job;
    job.setCallback([&job] { job.setEdidInfo(); }, tagSProcessParam{});
    std::thread worker([&job] { job.run(); });
    {
        std::unique_lock<std::mutex> lock(recorder.mutex);
        ASSERT_TRUE(recorder.cond.wait_for(lock, std::chrono::seconds(30), [&] { return recorder.progressReports > 0; }));
    }
    EXPECT_TRUE(edidBusy());
    requestServiceStop();
    worker.join();  // the series would last eleven more seconds
    clearServiceStop();
    setModelServices(previous);
    EXPECT_FALSE(edidBusy());
    EXPECT_EQ(recorder.progressReports, 1);
    EXPECT_EQ(recorder.boardReports, 0) << "no EDID report after a stop";
}
