// A backup package loaded into the running device: the whole model replaced,
// every parameter pushed, the OSD job waited for, a refused package pushing
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/CApplication.h"
#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "device/COutputGroup.h"
#include "fpga/SetParamToFpga.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/CLoadAllParam.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using zelvotest::LogCapture;

namespace {

std::string restoredDeviceName(CDeviceSimulatorHelper* helper) {
    return reinterpret_cast<const char*>(helper->getProcessorParam().getDeviceName());
}

void nameDevice(CDeviceSimulatorHelper* helper, const std::string& name) {
    uint8_t bytes[64] = {};
    name.copy(reinterpret_cast<char*>(bytes), 63);
    helper->getProcessorParam().setDeviceName(bytes);
}

class RestoreLoad : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        getApplication();  // the worker pool the OSD job runs on
        helper->initDefaultOutputGroups();
        nameDevice(helper, "Backed up");
        SSaveParamRequest request;
        request.kind = ESaveParamType_All;
        request.outputGroups = helper->getOutputGroupIndexes();
        package = CSaveAllParam(request, "").saveParam(true, 3);
        ASSERT_FALSE(package.empty());
        nameDevice(helper, "Changed since");
        setParamToFpgaObserverForTesting([this](const std::set<EFpgaParamType>& types,
                                                const std::vector<COutputGroup*>&) {
            std::lock_guard<std::mutex> lock(pushMutex);
            pushes.push_back(types);
        });
    }
    void TearDown() override {
        setParamToFpgaObserverForTesting(nullptr);
        ChassisTest::TearDown();
    }

    // Runs the load without the model lock, as the backup thread does.
    bool restore(const std::string& file, const std::string& dir) {
        CSaveProcessorParamThread save;
        CLoadAllParam loader;
        loader.setSaveThread(&save);
        loader.setImportMode(false);
        modelHold.unlock();
        const bool result = loader.backUpLoadParam(file, CConfigure().getTmpDir(), dir);
        modelHold.lock();
        return result;
    }

    std::string package;
    std::mutex pushMutex;
    std::vector<std::set<EFpgaParamType>> pushes;
};

TEST_F(RestoreLoad, PushesEverythingButTheLeftOutCodesThenTheOsdJobThenTheBackgroundSwitch) {
    for (uint8_t dual : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(dual));
        pushes.clear();
        helper->getProcessorParam().setDualDeviceBackup(dual);
        LogCapture log;
        ASSERT_TRUE(restore(std::filesystem::path(package).filename().string(), zelvo::getParentPath(package))) << log.text();
        EXPECT_EQ(restoredDeviceName(helper), "Backed up");
        EXPECT_EQ(helper->getProcessorParam().getDualDeviceBackup(), dual) << "the switch survives the load";

        std::set<EFpgaParamType> expected = getAllParamTypes();
        for (int code : {0x25, 0x27, 0x46}) expected.erase(EFpgaParamType(code));
        if (dual) expected.erase(EFpgaParamType(1)), expected.erase(EFpgaParamType(2));
        ASSERT_EQ(pushes.size(), 2u);
        EXPECT_EQ(pushes[0], expected);
        EXPECT_EQ(pushes[1], (std::set<EFpgaParamType>{EFpgaParamType(0x48)}));

        const std::vector<std::string> order = {"backUpLoadParam end", "initOsd: init osd start",
                                                "initOsd: init osd end"};
        size_t at = 0;
        for (const std::string& line : log.texts())
            if (at < order.size() && line.find(order[at]) != std::string::npos) ++at;
        EXPECT_EQ(at, order.size()) << log.text();
        EXPECT_TRUE(log.find("did not end within").empty()) << "the OSD job's end woke the waiter";
        nameDevice(helper, "Changed since");
    }
}

TEST_F(RestoreLoad, ARefusedPackageFallsBackAndPushesNothing) {
    const std::string dir = root.path() + "/import";
    zelvo::makeDirs(dir);
    zelvotest::writeFile(dir + "/backup.zip", "not a package");
    LogCapture log;
    EXPECT_FALSE(restore("backup.zip", dir));
    EXPECT_FALSE(log.find("backUpLoadParam failed", spdlog::level::err).empty());
    EXPECT_TRUE(pushes.empty());
}

TEST_F(RestoreLoad, InitOsdReturnsOnceTheJobEndedEvenWhenItEndedFirst) {
    modelHold.unlock();
    for (int i = 0; i < 5; ++i) {
        CLoadAllParam loader;
        LogCapture log;
        loader.initOsd();
        EXPECT_TRUE(log.find("did not end within").empty()) << "pass " << i;
        EXPECT_FALSE(log.find("init osd end").empty());
    }
    modelHold.lock();
}

}  // namespace
