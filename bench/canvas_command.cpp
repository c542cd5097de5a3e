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
#include <vector>

#include "bench/support/InProcessModel.h"
#include "bench/support/Timing.h"
#include "platform/ByteWriter.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "protocol/CHtaParser.h"
#include "protocol/FrameChecksum.h"

namespace {

using bench::Clock;

void buildChassis() {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    bench::addLargeChassisBoards();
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
    zelvo::putLe32(f, 17, width);
    zelvo::putLe32(f, 21, height);
    f[11] = uint8_t(0x80 | (calcChecksum(f.data(), 0, int(f.size())) & 0x7F));
    auto frame = makeFrameWrapper();
    frame->channelType = FrameChannelType_HTA_LAN;
    frame->assignData(f.data(), f.size());
    return frame;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100;
    bench::InProcessModel model("zelvo-bench-canvas");
    bench::CountingSink& sink = model.sink();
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
        sink.drain();
        const uint64_t before = sink.count();
        const auto t0 = Clock::now();
        CHtaParser::getInstance()->parse(frame);
        handlerMs.push_back(bench::msSince(t0));
        sink.drain();
        frames = sink.count() - before;
        if (frames) lastFrameMs.push_back(std::chrono::duration<double, std::milli>(sink.lastFrameTime() - t0).count());
    }
    std::printf("107300 canvas size, screen of 9 layers and 128 captured presets with its partner, %d requests\n",
                requests);
    bench::printSummary("handler (thread held)", bench::summarize(handlerMs));
    if (!lastFrameMs.empty()) bench::printSummary("to the last FPGA frame", bench::summarize(lastFrameMs));
    std::printf("  FPGA frames per request: %llu\n", static_cast<unsigned long long>(frames));
    model.exit();
}
