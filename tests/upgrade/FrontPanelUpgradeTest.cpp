// The front panel's font upgrader in virtual time with no front panel in the
// model: the erase goes out and gives up after its budget, nothing is
// written, the check fails at once and the hosts see 0x27100002. Building
// the upgrader stages the system font and keeps the other staged files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/CApplication.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "upgrade/CFrontPanelFlashUpgrade.h"
#include "upgrade/UpgradeClock.h"

namespace {

// Every wait passes at once; the waits are counted by length.
class CountingClock : public IUpgradeClock {
public:
    void sleepFor(std::chrono::microseconds duration) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_sleeps[duration.count()];
    }
    int count(std::chrono::microseconds duration) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps[duration.count()];
    }

private:
    std::mutex m_mutex;
    std::map<int64_t, int> m_sleeps;
};

std::string panelFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(FrontPanelUpgrade, WithoutAPanelTheEraseGivesUpNothingIsWrittenAndTheCheckFails) {
    zelvotest::TempRoot root;
    getApplication();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        ASSERT_EQ(CDeviceSimulator::getInstance()->getSubBoard(0xF8, 0xF8, true), nullptr) << "no panel in the model";
    }
    std::filesystem::create_directories(root.at("/system/bin"));
    std::filesystem::create_directories(root.at("/data/local/videoProcessor/update"));
    std::string font(70000, '\0');
    for (size_t i = 0; i < font.size(); ++i) font[i] = static_cast<char>(i % 251);
    std::ofstream(root.at("/system/bin/utf8_fangzheng.bin"), std::ios::binary) << font;
    std::ofstream(root.at("/data/local/videoProcessor/update/Quend.upgrade.fw")) << "a staged package";
    CountingClock clock;
    setUpgradeClock(&clock);
    zelvotest::LogCapture log;

    CFrontPanelFontUpgrade upgrader("/data/local/videoProcessor/update/utf8_fangzheng.bin", 0, {}, nullptr);
    EXPECT_EQ(panelFileText(root.at("/data/local/videoProcessor/update/utf8_fangzheng.bin")), font);
    EXPECT_TRUE(std::filesystem::exists(root.at("/data/local/videoProcessor/update/Quend.upgrade.fw")));
    EXPECT_TRUE(upgrader.isFrontPanelFlashing());

    upgrader.upgrade();
    setUpgradeClock(nullptr);
    EXPECT_EQ(upgrader.getSectorCount(), 2u);
    EXPECT_EQ(upgrader.getPageCount(), 274u);
    EXPECT_EQ(upgrader.getTotalWork(), 9340);
    EXPECT_EQ(clock.count(std::chrono::milliseconds(100)), 6) << "three erase ticks a sector";
    EXPECT_EQ(clock.count(std::chrono::microseconds(10500)), 0) << "no page written";
    EXPECT_EQ(log.count("OpFrontPanelFlash operation"), 2u) << "the erase and the check";
    EXPECT_TRUE(log.contains("FrontPanelLogoOrFontLibFlashClean failed"));
    EXPECT_EQ(upgrader.getResult(), 2);
    EXPECT_EQ(upgrader.getPercent(), 10000);
    uint32_t state = 0;
    ASSERT_TRUE(withLockedHelper([&](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getProcessState(7, state); }));
    EXPECT_EQ(state, 0x27100002u);
    const auto locks = log.find("CArmToFrontFrame0040/lockFrontPanel");
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks.front().text.find("unlock"), std::string::npos) << "locked first";
    EXPECT_NE(locks.back().text.find("unlock"), std::string::npos);
}
