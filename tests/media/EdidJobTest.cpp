// The EDID and factory-reset jobs left to themselves: a stop of the service
// ends their progress series at once and lets go of the busy flag.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/CApplication.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/ModelServices.h"
#include "service/ModelServicesImpl.h"
#include "media/CProcessInfoHandle.h"
#include "platform/ShellRunner.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

namespace {

class ReportRecorder : public ModelServicesImpl {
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

bool busy(int32_t kind) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return CDeviceSimulatorHelper::getInstance()->isWorkBusy(kind);
}
bool edidBusy() { return busy(12); }

}  // namespace

TEST(EdidJob, AStopEndsTheSeriesAndReleasesTheBusyFlag) {
    zelvotest::TempRoot root;
    getApplication();
    ReportRecorder recorder;
    IModelServices* previous = setModelServices(&recorder);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // As the EDID command leaves it.
        CDeviceSimulatorHelper::getInstance()->setWorkBusy(CProcessInfoHandle::kSetEdidBusy, true);
    }
    CProcessInfoHandle job;
    job.setCallback([&job] { job.setEdidInfo(); }, tagSProcessParam{});
    zelvotest::JoiningThread worker([&job] { job.run(); });
    {
        // No early return: the stop below must end the series and be cleared.
        std::unique_lock<std::mutex> lock(recorder.mutex);
        EXPECT_TRUE(recorder.cond.wait_for(lock, std::chrono::seconds(30), [&] { return recorder.progressReports > 0; }));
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

TEST(FactoryResetJob, AStopEndsItBeforeTheWebScript) {
    zelvotest::TempRoot root;
    getApplication();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
        helper->setWorkBusy(6, true);  // as the reset command leaves it
        helper->getProcessorParam().setProcessState(6, 0);
    }
    CProcessInfoHandle job;
    job.setCallback([&job] { job.resertFactorySettingInfo(); }, tagSProcessParam{});
    zelvotest::JoiningThread worker([&job] { job.run(); });
    const auto state = [] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        uint32_t value = 0;
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().getProcessState(6, value);
        return value;
    };
    EXPECT_TRUE(zelvotest::waitUntil([&] { return state() == 255; })) << "the first step: running at 0";
    requestServiceStop();
    worker.join();  // five more steps of a second, then the script
    clearServiceStop();
    EXPECT_FALSE(busy(6));
    EXPECT_EQ(state(), 255u) << "a stopped reset never reports itself done";
    for (const std::string& line : platform::recordedCommands())
        EXPECT_EQ(line.find("web2_backup.sh"), std::string::npos) << line;
}
