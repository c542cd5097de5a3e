#pragma once
// Shared pieces of the device-model tests: recording model services with a
// virtual clock, a log capture, board-answer builders and a fixture that
// starts every test on a fresh chassis under a temporary data root.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/ModelLock.h"
#include "device/BoardAnswer.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/ModelServices.h"
#include "service/ModelServicesImpl.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace devtest {

class RecordingServices : public ModelServicesImpl {
public:
    int boardChanges = 0;
    bool macAvailable = true;
    uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::vector<std::string> clockCalls;  // "rtc" / "system" in call order
    int64_t nowMs = 1000;
    int64_t nowSeconds = 1700000000;
    std::set<uint8_t> quickFiles;            // groups that have a quick file
    std::vector<uint8_t> quickFileDeletes;   // groups whose removal was posted

    void publishBoardChange() override { ++boardChanges; }
    bool readNetworkMacAddress(const std::string& iface, uint8_t out[6]) override {
        if (!macAvailable || iface != "br0") return false;
        std::memcpy(out, mac, 6);
        return true;
    }
    bool setRtcTime(const struct tm&) override {
        clockCalls.push_back("rtc");
        return true;
    }
    bool setSystemTime(const struct tm&) override {
        clockCalls.push_back("system");
        return true;
    }
    int64_t steadyMillis() override { return nowMs; }
    // The nanosecond clock stays real unless a test sets it.
    int64_t nowNs = -1;
    int64_t steadyNanos() override { return nowNs >= 0 ? nowNs : ModelServicesImpl::steadyNanos(); }
    bool hasQuickFile(uint8_t groupIdx) override { return quickFiles.count(groupIdx) != 0; }
    void postQuickFileDelete(uint8_t groupIdx) override { quickFileDeletes.push_back(groupIdx); }
    int64_t systemSeconds() override { return nowSeconds; }
};

using zelvotest::LogCapture;

// A zeroed board answer naming a board.
inline tagSBoardAnswer makeAnswer(uint16_t slot, uint8_t boardType, uint8_t chipIdx = 0, bool valid = true) {
    tagSBoardAnswer a;
    std::memset(&a, 0, sizeof(a));
    a.slot = slot;
    a.boardType = boardType;
    a.chipIdx = chipIdx;
    a.validFlag = valid ? 1 : 0;
    a.builtFlag = 1;
    a.fpgaSlot = slot;
    return a;
}

// The main board's answer with its slot summary: inputs from inStart up to
// (not including) inEnd, outputs outStart to outEnd. The input count and the
// last input slot go out minus one, as the FPGA sends them.
inline tagSBoardAnswer mainBoardAnswer(uint16_t inCnt, uint16_t inStart, uint16_t inEnd, uint16_t outCnt,
                                       uint16_t outStart, uint16_t outEnd) {
    tagSBoardAnswer a = makeAnswer(0xF0, 0xF0);
    a.set16(34, static_cast<uint16_t>(inCnt - 1));
    a.set16(36, inStart);
    a.set16(38, static_cast<uint16_t>(inEnd - 2));
    a.set16(40, outCnt);
    a.set16(42, outStart);
    a.set16(44, outEnd);
    a.set8(49, 1);  // the fiber board drives the LED outputs, as by default
    return a;
}

// Every test starts on a fresh chassis, with recording services and its own
// data root.
class ChassisTest : public ::testing::Test {
protected:
    void SetUp() override {
        CDeviceSimulator::resetInstanceForTesting();
        m_previousServices = setModelServices(&services);
        sim = CDeviceSimulator::getInstance();
        helper = CDeviceSimulatorHelper::getInstance();
    }
    void TearDown() override {
        if (!modelHold.owns_lock()) modelHold.lock();
        CDeviceSimulator::resetInstanceForTesting();
        setModelServices(m_previousServices);
    }

    // Main board summary: 4 inputs in slots 16..19, 4 outputs in 24..27.
    void applyStandardSlots() {
        tagSBoardChangeRecord rec;
        sim->updateSubBoardSimulator(mainBoardAnswer(4, 16, 20, 4, 24, 27), rec);
    }

    // The test is the model's user: it holds the model lock from before its
    // members are made until after they are gone, and lets go of it
    // (modelHold.unlock()) only while threads of its own use the model.
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    zelvotest::TempRoot root;
    RecordingServices services;
    CDeviceSimulator* sim = nullptr;
    CDeviceSimulatorHelper* helper = nullptr;

private:
    IModelServices* m_previousServices = nullptr;
};

}  // namespace devtest
