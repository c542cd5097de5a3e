#pragma once
// The service's main loop in the test process, watched from the emulated
// FPGA's side: its places (an address -> the last frame written there, as
// platform/FpgaParamAddress.h keeps them) once the raw Ethernet link is quiet,
// and two oracles of what they must hold, each a push of the model onto the
// FPGA that must write nothing new: the power-on push (what a start on this
// model writes) and the push of a board plugged back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"
#include "fpga/CFpgaLanOutputThread.h"
#include "fpga/COutputManager.h"
#include "fpga/FpgaParamFrame.h"
#include "fpga/ScreenFrames.h"
#include "fpga/SetParamToFpga.h"
#include "fpga/TestFrames.h"
#include "platform/EmulatedFpga.h"
#include "platform/FpgaParamAddress.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/commands/group10/FpgaStateDraw.h"
#include "tests/support/LanQueue.h"

namespace group10test {

using zelvotest::Bytes;
using Places = platform::FpgaParamState::Settings;

class FpgaStateLoop : public devicetest::DeviceLoop {
protected:
    void SetUp() override {
        DeviceLoop::SetUp();
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            helper = CDeviceSimulatorHelper::getInstance();
            m_wasReady = helper->isDeviceParamReady();
            helper->setDeviceParamReady(true);
            for (uint8_t idx : helper->getOutputGroupIndexes())
                if (idx != 0) helper->deleteOutputGroup(idx);
        }
        // The link whose queue quiet() waits for.
        ASSERT_NE(dynamic_cast<CFpgaLanOutputThread*>(getOutputManager()->getOutputThread(FrameChannelType_ATF_LAN)),
                  nullptr);
        // Cases before may have left no screen: one made as a host makes it.
        if (groupIndexes().empty()) ASSERT_EQ(makeScreen(), 0);
        // The FPGA as a start on this model leaves it.
        platform::EmulatedFpga::instance().startParamState();
        quiet();
        pushAsAtStart();
        quiet();
    }
    void TearDown() override {
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            for (uint8_t idx : helper->getOutputGroupIndexes())
                if (idx != 0) helper->deleteOutputGroup(idx);
            helper->setDeviceParamReady(m_wasReady);
        }
        DeviceLoop::TearDown();
    }

    // Waits until everything queued for the FPGA so far was written: the
    // jobs commands posted (preset loads, pictures) have run, the link's
    // queue is empty, then a frame of its own that waits behind all of it
    // arrives.
    void quiet() {
        if (CWorkerManager* pool = getWorkerManager())
            ASSERT_TRUE(pool->waitIdle(std::chrono::seconds(120))) << "the jobs of the commands never ended";
        if (!zelvotest::waitForLanQueueEmpty({&tcp})) return;
        const uint16_t id = ++m_marker;
        Bytes payload(16, 0);
        for (uint8_t b : {uint8_t(0xD5), uint8_t(0x5D), uint8_t(0xA5), uint8_t(id), uint8_t(id >> 8)})
            payload.push_back(b);
        exchange(devicetest::command(0x00cb00, payload));
        ASSERT_TRUE(zelvotest::waitUntilBeating([&] { return markerSeen(id); }, {&tcp}))
            << "marker " << id << " never reached the FPGA";
    }

    // The FPGA's places now (the markers left out).
    static Places places() {
        const platform::FpgaParamState state = platform::EmulatedFpga::instance().lanParamState();
        Places out = state.settings();
        std::erase_if(out, [](const auto& place) { return isMarker(place.first); });
        return out;
    }

    // What a start on the current model writes.
    void pushAsAtStart() {
        std::vector<COutputGroup*> groups;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            groups = helper->getOutputGroups();
        }
        SetParamToFpga(getPowerOnParamTypes(), groups, 0, false);
        sendEnableScreen(groups);
    }
    // What a board plugged back makes the service write.
    void pushAsAfterPlug() {
        tagSBoardChangeRecord record;
        record.outputInserted = true;
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper->dealBoardChange(record);
    }

    // The places `push` writes otherwise than the FPGA holds them, each
    // described; empty when it wrote nothing new.
    template <typename Push>
    std::vector<std::string> writtenAnew(Push&& push) {
        quiet();
        const Places before = places();
        push();
        quiet();
        return placesWrittenAnew(before, places(), false, unsentFreezes());
    }
    // The freeze channels of the inputs whose freeze the freeze command
    // leaves alone, as the model has them now.
    std::set<uint8_t> unsentFreezes() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<SFreezeInput> inputs;
        for (const CInputBoardSimulator* board : CDeviceSimulator::getInstance()->getInputBoardList(true))
            for (const CInputPortSimulator* port : board->getInputPorts())
                if (port->getVideoSource())
                    inputs.push_back({getFreezeVideoChannel(board->getBoardType(), board->getFpgaSlot(),
                                                            port->getPortType(), port->getPortIdx()),
                                      helper->isInputFreezeSentToFpga(port)});
        return unsentFreezeChannels(inputs);
    }
    std::vector<std::string> anewAtStart() {
        return writtenAnew([&] { pushAsAtStart(); });
    }
    std::vector<std::string> anewAfterPlug() {
        return writtenAnew([&] { pushAsAfterPlug(); });
    }

    static std::string describe(const platform::FrameBytes& frame) { return describeFrame(frame); }

    std::vector<int> groupIndexes() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<int> out;
        for (uint8_t idx : helper->getOutputGroupIndexes()) out.push_back(idx);
        return out;
    }

    // A screen of `width` x `height`, made over TCP; its index (-1: none).
    int makeScreen(uint32_t width = 1920, uint32_t height = 1080) {
        Bytes p(84, 0);
        p[0] = 1;
        p[4] = 'S';
        zelvo::putLe(p, 72, width, 4);
        zelvo::putLe(p, 76, height, 4);
        p[82] = p[83] = 1;
        const std::vector<int> before = groupIndexes();
        exchange(devicetest::command(0x100c01, p));
        for (int idx : groupIndexes())
            if (std::find(before.begin(), before.end(), idx) == before.end()) return idx;
        return -1;
    }

    CDeviceSimulatorHelper* helper = nullptr;

private:
    static bool isMarker(const platform::FrameBytes& frame) {
        const size_t at = kLanFrameHeaderSize;
        return frame.size() > at + 3 && frame[at] == 0xD5 && frame[at + 1] == 0x5D && frame[at + 2] == 0xA5;
    }
    static bool markerSeen(uint16_t id) {
        const platform::FpgaParamState state = platform::EmulatedFpga::instance().lanParamState();
        for (const auto& [place, last] : state.settings()) {
            const size_t at = kLanFrameHeaderSize;
            if (isMarker(last) && last.size() > at + 4 && (last[at + 3] | last[at + 4] << 8) == id) return true;
        }
        return false;
    }

    bool m_wasReady = false;
    uint16_t m_marker = 0;
};

}  // namespace group10test
