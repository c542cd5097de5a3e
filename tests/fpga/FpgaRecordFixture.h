#pragma once
// Frame-builder tests through the real output path: both FPGA links write to
// the emulated FPGA, whose record the test reads (payload = the bytes after
// the 32-byte LAN header). Every test starts on an empty chassis under its own
// data root, with model services that record the sleeps instead of sleeping.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/CApplication.h"
#include "core/CFpgaRawLink.h"
#include "core/CSpi.h"
#include "fpga/CFpgaLanOutputThread.h"
#include "fpga/COutputManager.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"
#include "service/ModelServicesImpl.h"
#include "fpga/FpgaParamFrame.h"
#include "core/OutputLinks.h"
#include "platform/EmulatedFpga.h"
#include "tests/support/HostClient.h"
#include "tests/support/LanQueue.h"
#include "tests/support/SampleInputs.h"
#include "tests/support/TestSupport.h"

namespace fpgarec {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class SleepRecorder : public ModelServicesImpl {
public:
    std::vector<int64_t> sleeps;
    size_t sleptWithModelLock = 0;  // sleeps while the sleeping thread held the model lock
    void sleepMillis(int64_t ms) override {
        sleeps.push_back(ms);
        if (zelvo::modelMutex().heldByCurrentThread()) ++sleptWithModelLock;
    }
};

class FpgaLinkSink : public COutputLinkSink {
public:
    void sendData(const FrameWrapperPtr& sfw) override { sendDataToFPGA(sfw); }
};

inline uint16_t u16(const Bytes& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
inline uint32_t u32(const Bytes& b, size_t at) { return u16(b, at) | uint32_t(u16(b, at + 2)) << 16; }

using zelvotest::videoLayer;

class FpgaRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        getApplication();
        // Opening the SPI port finds no device node and puts the emulated FPGA in.
        CSpi::getInstance();
        CFpgaRawLink::getInstance().open();
        CDeviceSimulator::resetInstanceForTesting();
        m_previous = setModelServices(&services);
        sim = CDeviceSimulator::getInstance();
        helper = CDeviceSimulatorHelper::getInstance();
        OutputLinks::registerSink(EOutputLink::FpgaSpi, m_sink);
        OutputLinks::registerSink(EOutputLink::FpgaLan, m_sink);
        fpga().reset();
    }
    void TearDown() override {
        settle();
        OutputLinks::registerSink(EOutputLink::FpgaSpi, nullptr);
        OutputLinks::registerSink(EOutputLink::FpgaLan, nullptr);
        setModelServices(m_previous);
        CDeviceSimulator::resetInstanceForTesting();
        fpga().reset();
    }

    static platform::EmulatedFpga& fpga() { return platform::EmulatedFpga::instance(); }

    // Waits until the LAN link has sent all it was given, the pass it took
    // included (a loaded machine may leave it busy for longer than any
    // pause), then until no frame has arrived for a while (the other output
    // threads are idle).
    void settle() const {
        zelvotest::waitForLanQueueEmpty({}, 30s);
        uint64_t seen = fpga().framesWritten();
        for (;;) {
            std::this_thread::sleep_for(150ms);
            const uint64_t now = fpga().framesWritten();
            if (now == seen) return;
            seen = now;
        }
    }

    // The payloads of the recorded frames once at least `count` arrived and
    // the links went quiet.
    std::vector<Bytes> record(size_t count = 0) const {
        if (count) {
            // A long batch goes out at the machine's pace: only a stall fails.
            EXPECT_TRUE(zelvotest::waitUntilBeatingWhileProgressing(
                [&] { return fpga().framesWritten() >= count; }, [&] { return fpga().framesWritten(); }, {}, 30s))
                << "frames seen: " << fpga().framesWritten();
        }
        settle();
        std::vector<Bytes> out;
        for (const auto& f : fpga().frames()) {
            if (f.link == platform::EmulatedFpga::Link::Lan)
                out.emplace_back(f.bytes.begin() + std::min<size_t>(32, f.bytes.size()), f.bytes.end());
            else
                out.push_back(f.bytes);
        }
        return out;
    }

    // Sends a builder's list as the senders do and reads it back.
    std::vector<Bytes> sendAndRecord(const std::vector<FrameWrapperPtr>& frames) {
        sendFrameList(frames);
        return record(frames.size());
    }

    // An input board with one port carrying a 1920 x 1080 signal when `live`.
    CInputPortSimulator* inputPort(uint16_t slot, uint8_t videoIdx, bool live, uint16_t fpgaSlot = 0) {
        auto* board = sim->getInputBoard(slot, 0x11, false);
        if (!board)
            board = static_cast<CInputBoardSimulator*>(
                sim->createSubBoard(slot, fpgaSlot ? fpgaSlot : slot, 0x11, 0, 4, 1, 1, 0xF0));
        CInputPortSimulator* port = board->getInputPort(videoIdx);
        if (!port) port = board->addInputPort(0x11, videoIdx, videoIdx);
        tagSSignalInfo s{};
        s.flags = live ? 1 : 0;
        s.width = 1920;
        s.height = 1080;
        s.frameRate = 6000.0f;
        port->getVideoSource()->setSignalInfo(s);
        return port;
    }

    // A group of the given index without layers, canvas 1920 x 1080.
    COutputGroup* group(uint8_t idx = 0, uint8_t canvasType = 0) {
        COutputGroup* g = helper->addOutputGroup(idx, 1, canvasType);
        g->clearOGLayers();
        return g;
    }

    zelvotest::TempRoot root;
    SleepRecorder services;
    CDeviceSimulator* sim = nullptr;
    CDeviceSimulatorHelper* helper = nullptr;
    zelvo::ModelUniqueLock lock{zelvo::modelMutex()};

private:
    IModelServices* m_previous = nullptr;
    std::shared_ptr<FpgaLinkSink> m_sink = std::make_shared<FpgaLinkSink>();
};

}  // namespace fpgarec
