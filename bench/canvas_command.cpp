// The canvas size command (107300) on a screen of nine layers whose 128
// preset slots all hold a captured scene, with a double-canvas partner of the
// same kind: the time the handler holds the thread that parsed it (the main
// loop for TCP hosts), and the time to the last FPGA frame it causes, p50 /
// p99 / max. The sizes alternate between 1920 x 1080 and 3840 x 2160, and the
// presets are captured again (untimed) before every request. Links are
// counting sinks; each request's frames drain before the next one.
//
//   bench_canvas_command [requests]
//
// Figures from a sanitizer build are not those of a release build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/CApplication.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"
#include "fpga/OutputLinks.h"
#include "protocol/CHtaParser.h"
#include "protocol/FrameChecksum.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingSink : public COutputLinkSink {
public:
    void sendData(const FrameWrapperPtr&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_last = Clock::now();
    }
    uint64_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    Clock::time_point lastFrameTime() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last;
    }
    // Waits until no frame came for 50 ms.
    void drain() {
        uint64_t seen = count();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const uint64_t now = count();
            if (now == seen) return;
            seen = now;
        }
    }

private:
    std::mutex m_mutex;
    uint64_t m_count = 0;
    Clock::time_point m_last{};
};

class NoSleepServices : public IModelServices {
public:
    void sleepMillis(int64_t) override {}
};

void buildChassis() {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    for (uint16_t slot = 16; slot < 22; ++slot) {
        auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(slot, slot, 0x11, 0, 4, 1, 1, 0xF0));
        for (uint8_t p = 0; p < 4; ++p) {
            tagSSignalInfo s{};
            s.flags = 1;
            s.width = 1920;
            s.height = 1080;
            s.frameRate = 6000.0f;
            board->addInputPort(0x11, p, p)->getVideoSource()->setSignalInfo(s);
        }
    }
    for (uint16_t slot = 24; slot < 34; ++slot) {
        auto* board = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(slot, slot, 0x84, 0, 5, 1, 1, 0xF0));
        for (uint16_t p = 0; p < 12; ++p) board->addNetport(0x82, uint8_t(p), 0, p);
    }
    COutputGroup* screen = helper->addOutputGroup(0, 1, 1);
    COutputGroup* partner = helper->addOutputGroup(1, 1, 0);
    for (COutputGroup* g : {screen, partner}) {
        g->resetOGLayers(true);
        g->resetOsdList();
        g->resetBackgroundList();
    }
    screen->setDoubleCanvasValid(1);
    screen->setDoubleCanvasMapCanvas(1);
}

// Every preset slot of both screens holds the current scene again.
void capturePresets() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    for (uint8_t idx : {uint8_t(0), uint8_t(1)}) {
        COutputGroup* g = helper->getOutputGroup(idx);
        for (uint16_t id = 0; id < COutputGroup::kPresetSlots; ++id) g->replacePresetScene(id);
        uint16_t sceneGroup = 0;
        g->newOGSceneGroup(sceneGroup);
    }
}

FrameWrapperPtr canvasRequest(uint32_t width, uint32_t height) {
    std::vector<uint8_t> f(16 + 9, 0);
    f[0] = 0x73;
    f[1] = 0x10;
    f[2] = 0x00;
    f[3] = uint8_t(f.size());
    f[12] = 0x01;
    for (int i = 0; i < 4; ++i) {
        f[17 + i] = uint8_t(width >> (8 * i));
        f[21 + i] = uint8_t(height >> (8 * i));
    }
    f[11] = uint8_t(0x80 | (calcChecksum(f.data(), 0, int(f.size())) & 0x7F));
    auto frame = makeFrameWrapper();
    frame->channelType = FrameChannelType_HTA_LAN;
    frame->assignData(f.data(), f.size());
    return frame;
}

void report(const char* what, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("  %-34s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", what, ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100;
    spdlog::set_level(spdlog::level::off);
    const std::string root = (std::filesystem::temp_directory_path() / "zelvo-bench-canvas").string();
    std::filesystem::create_directories(root);
    setenv("ZELVO_ROOT", root.c_str(), 1);
    NoSleepServices services;
    setModelServices(&services);
    auto sink = std::make_shared<CountingSink>();
    OutputLinks::registerSink(EOutputLink::FpgaSpi, sink);
    OutputLinks::registerSink(EOutputLink::FpgaLan, sink);
    getApplication();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(true);
        buildChassis();
    }
    std::vector<double> handlerMs, lastFrameMs;
    uint64_t frames = 0;
    for (int i = 0; i < requests; ++i) {
        capturePresets();
        const FrameWrapperPtr frame = i % 2 ? canvasRequest(1920, 1080) : canvasRequest(3840, 2160);
        sink->drain();
        const uint64_t before = sink->count();
        const auto t0 = Clock::now();
        CHtaParser::getInstance()->parse(frame);
        handlerMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        sink->drain();
        frames = sink->count() - before;
        if (frames) lastFrameMs.push_back(std::chrono::duration<double, std::milli>(sink->lastFrameTime() - t0).count());
    }
    std::printf("107300 canvas size, screen of 9 layers and 128 captured presets with its partner, %d requests\n",
                requests);
    report("handler (thread held)", handlerMs);
    if (!lastFrameMs.empty()) report("to the last FPGA frame", lastFrameMs);
    std::printf("  FPGA frames per request: %llu\n", static_cast<unsigned long long>(frames));
    for (int i = 0; i < kOutputLinkCount; ++i) OutputLinks::registerSink(static_cast<EOutputLink>(i), nullptr);
    setModelServices(nullptr);
    // Leave without tearing down the application under the running output threads.
    std::fflush(stdout);
    std::_Exit(0);
}
