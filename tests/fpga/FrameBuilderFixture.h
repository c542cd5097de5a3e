#pragma once
// Fixture of the frame-builder tests: a fresh device model under a temporary
// data root, model services that record sleeps instead of sleeping, recording
// output links, and the payload of a built wrapper.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/CFpgaRawLink.h"
#include "core/ModelLock.h"
#include "fpga/FpgaParamFrame.h"
#include "tests/device/DeviceFixture.h"
#include "tests/fpga/OutputTestSupport.h"

namespace framebuild {

using Bytes = std::vector<uint8_t>;

struct SleepRecordingServices : devtest::RecordingServices {
    std::vector<int64_t> sleeps;
    size_t sleptWithModelLock = 0;  // sleeps while the sleeping thread held the model lock
    void sleepMillis(int64_t ms) override {
        sleeps.push_back(ms);
        if (zelvo::modelMutex().heldByCurrentThread()) ++sleptWithModelLock;
    }
};

// The payload of a wrapper: after the LAN header on raw Ethernet.
inline Bytes payloadOf(const FrameWrapperPtr& w) {
    const auto b = w->bytes();
    const size_t skip = w->channelType == FrameChannelType_ATF_LAN ? kLanFrameHeaderSize : 0;
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(std::min(skip, b.size())), b.end());
}

inline Bytes slice(const Bytes& b, size_t from, size_t n) {
    return from + n <= b.size() ? Bytes(b.begin() + from, b.begin() + from + n) : Bytes{};
}

inline uint16_t u16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }

class FrameBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        CDeviceSimulator::resetInstanceForTesting();
        m_previous = setModelServices(&services);
        sim = CDeviceSimulator::getInstance();
        helper = CDeviceSimulatorHelper::getInstance();
        // Fills the LAN header template (the link itself stays unusable on a PC root).
        CFpgaRawLink::getInstance().open();
    }
    void TearDown() override {
        if (!modelHold.owns_lock()) modelHold.lock();
        CDeviceSimulator::resetInstanceForTesting();
        setModelServices(m_previous);
    }
    // Main board summary: 4 inputs from slot 16.
    void applyStandardSlots() {
        tagSBoardChangeRecord rec;
        sim->updateSubBoardSimulator(devtest::mainBoardAnswer(4, 16, 20, 4, 24, 27), rec);
    }

    // The test is the model's user: it holds the model lock from before its
    // members are made until after they are gone, and lets go of it
    // (modelHold.unlock()) only while threads of its own use the model.
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    zelvotest::TempRoot root;
    SleepRecordingServices services;
    outputtest::RecordingLinks links;
    CDeviceSimulator* sim = nullptr;
    CDeviceSimulatorHelper* helper = nullptr;

private:
    IModelServices* m_previous = nullptr;
};

}  // namespace framebuild
