// A setting a host command changes goes through the shared save service of
// the command bases into one package after the quiet time, and comes back
// when the next start loads that package.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "service/CApplication.h"
#include "core/CConfigure.h"
#include "core/CThreadManager.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "params/files/CLoadAllParam.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "protocol/HostGroupFrames.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Test only: a host command that renames the device and saves as every
// command does.
class CTestOnlyRenameFrame : public CHostToArmFrame00 {
public:
    using CHostToArmFrame00::CHostToArmFrame00;
    void rename(const std::string& name) {
        {
            // The inner block ends the lock before the save is requested below, so the request
            // runs without this function holding the model.
            zelvo::ModelLock lock(zelvo::modelMutex());
            uint8_t bytes[64] = {};
            // std::string::copy adds no terminator: at most 63 bytes go into the zeroed 64, so the
            // last one stays 0 and deviceName() can read the result as a C string. A longer name
            // is cut.
            name.copy(reinterpret_cast<char*>(bytes), 63);
            CDeviceSimulatorHelper::getInstance()->getProcessorParam().setDeviceName(bytes);
        }
        saveBasicParamAndUploadBlocks({});
    }
};

// The returned string is built before the lock is released, so callers compare a copy and not the
// model's own bytes.
std::string deviceName() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return reinterpret_cast<const char*>(CDeviceSimulatorHelper::getInstance()->getProcessorParam().getDeviceName());
}

// Gives the first listed name that is longer than the suffix and ends in it. Empty means no such
// package yet, which the tests' waits poll for.
std::string packageEndingIn(const std::string& suffix) {
    for (const auto& name : zelvo::listRegularFiles(CConfigure().getSaveParamDir()))
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return name;
    return {};
}

class HostSaveRoundTrip : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        helper->initDefaultOutputGroups();
        // The service's threads read the model: the test lets go of it.
        modelHold.unlock();
        CThreadManager* threads = getThreadManager();
        ASSERT_NE(threads, nullptr);
        threads->startThreads();
        save = threads->getSaveParamThread();
        ASSERT_NE(save, nullptr);
        save->setSaver(nullptr);
        // The view's output group callback takes the model lock itself, so it must not be called
        // by a thread that already relies on this fixture's hold, released above.
        save->setModelView({[] { return true; },
                            [] {
                                zelvo::ModelLock lock(zelvo::modelMutex());
                                return CDeviceSimulatorHelper::getInstance()->getOutputGroupIndexes();
                            },
                            [] { return std::vector<SaveBoardKey>{}; }, [] { return std::vector<SaveBoardKey>{}; }});
        // Counting from 0 fixes the names the test waits for: _idx0.zip, then _idx1.zip. Writing
        // is turned on only once the view and the count are set.
        save->setSaveCount(0);
        save->setWriteParamFiles(true);
    }
    void TearDown() override {
        // A failed assertion in SetUp still leads here, possibly with no save thread. Writing
        // stops before the view is replaced by one with null callbacks.
        if (save) {
            save->setWriteParamFiles(false);
            save->setModelView({[] { return false; }, nullptr, nullptr, nullptr});
        }
        ChassisTest::TearDown();
    }
    CSaveProcessorParamThread* save = nullptr;
};

}  // namespace

TEST_F(HostSaveRoundTrip, ARenameIsInOnePackageAndBackAfterTheNextStart) {
    // Package 0 is written before the rename, so the new name can only be in package 1.
    save->requestSaveAllParam();
    ASSERT_TRUE(zelvotest::waitUntil([] { return !packageEndingIn("_idx0.zip").empty(); }, 30s));

    CTestOnlyRenameFrame frame{"CHostToArmFrame00ff00"};
    frame.rename("Stage left");
    ASSERT_TRUE(zelvotest::waitUntil([] { return !packageEndingIn("_idx1.zip").empty(); }, 30s));
    EXPECT_EQ(zelvo::listRegularFiles(CConfigure().getSaveParamDir()).size(), 2u);

    // The next start, on the same root.
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator::resetInstanceForTesting();
        CDeviceSimulator::getInstance();
    }
    // The fresh model has lost the name, so finding it after the load proves it came from the
    // package.
    ASSERT_NE(deviceName(), "Stage left");
    zelvotest::LogCapture log;
    CLoadAllParam loader;
    loader.setSaveThread(save);
    ASSERT_TRUE(loader.powerOnLoadParam());
    EXPECT_TRUE(log.contains("load param file success: " + CConfigure().getSaveParamDir() + "/" +
                             packageEndingIn("_idx1.zip")));
    EXPECT_EQ(deviceName(), "Stage left");
    EXPECT_EQ(save->getSaveCount(), 2u) << "the next package is idx 2";
}
