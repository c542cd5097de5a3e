#pragma once
// A fresh chassis for the frame-builder tests, built in a few lines, and the
// recording links that take what the senders send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/CFpgaRawLink.h"
#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "tests/device/DeviceFixture.h"
#include "tests/fpga/FrameBuilderFixture.h"
#include "tests/fpga/OutputTestSupport.h"
#include "tests/support/TestSupport.h"

namespace frametest {

using framebuild::Bytes;
using framebuild::slice;
using framebuild::u16At;

// Payload of a raw Ethernet wrapper: the bytes after the 32-byte LAN header.
inline Bytes lanPayloadOf(const FrameWrapperPtr& w) {
    const auto b = w->bytes();
    return b.size() > 32 ? Bytes(b.begin() + 32, b.end()) : Bytes{};
}

class ChassisFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        CFpgaRawLink::getInstance().open();  // the LAN header template
        CDeviceSimulator::resetInstanceForTesting();
        sim = CDeviceSimulator::getInstance();
        helper = CDeviceSimulatorHelper::getInstance();
        applySlots();
    }
    void TearDown() override {
        if (!modelHold.owns_lock()) modelHold.lock();
        CDeviceSimulator::resetInstanceForTesting();
    }

    // Input boards in slots 16-23, output boards in 24-31.
    void applySlots() {
        tagSBoardChangeRecord record;
        sim->updateSubBoardSimulator(devtest::mainBoardAnswer(8, 16, 24, 8, 24, 31), record);
    }
    // A fresh chassis within a test.
    void resetChassis() {
        CDeviceSimulator::resetInstanceForTesting();
        sim = CDeviceSimulator::getInstance();
        helper = CDeviceSimulatorHelper::getInstance();
        applySlots();
    }

    CBasicData& basic() { return helper->getProcessorParam(); }

    // An input board with ports of the given types, indexes and FPGA indexes
    // 0, 1, 2 ...
    CInputBoardSimulator* inputBoard(uint16_t slot, uint8_t boardType, const std::vector<uint8_t>& portTypes,
                                     uint16_t fpgaSlot = 0) {
        auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(
            slot, fpgaSlot ? fpgaSlot : slot, boardType, 1, EBoardSet_VideoInputBoard, 1, 0, 0));
        for (size_t i = 0; i < portTypes.size(); ++i)
            board->addInputPort(portTypes[i], static_cast<uint8_t>(i), static_cast<uint8_t>(i));
        return board;
    }

    // A net-port board (0x84) with `ports` net ports, video indexes 0, 1, 2 ...
    CNetportBoardSimulator* netportBoard(uint16_t slot, size_t ports, COutputGroup* group = nullptr) {
        auto* board = static_cast<CNetportBoardSimulator*>(
            sim->createSubBoard(slot, slot, Board_RJ45x20Netport, 2, EBoardSet_VideoOutputBoard, 1, 0, 0));
        for (size_t i = 0; i < ports; ++i) {
            CNetportSimulator* port = board->addNetport(0x82, static_cast<uint8_t>(i), 0, static_cast<uint16_t>(i));
            port->setOutputGroup(group);
        }
        return board;
    }

    COutputGroup* group(uint8_t idx) { return helper->addOutputGroup(idx, 1, 0); }

    // The test is the model's user: it holds the model lock from before its
    // members are made until after they are gone, and lets go of it
    // (modelHold.unlock()) only while threads of its own use the model.
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    zelvotest::TempRoot root;
    outputtest::RecordingLinks links;
    CDeviceSimulator* sim = nullptr;
    CDeviceSimulatorHelper* helper = nullptr;
};

}  // namespace frametest
