// Picture and EDID figures: building the frames of a full-screen background
// picture (decode, stretch, cut into 440-pixel pieces) at 1920 x 1080 and
// 3840 x 2160, with the process's peak memory, and how long the input EDID
// push of parameter code 51 (MCU and FPGA forms) holds its caller with six
// input boards. Each case runs in a child process of its own, so each peak
// memory figure is that case's alone.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/support/Process.h"
#include "bench/support/Timing.h"
#include "core/CConfigure.h"
#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "fpga/BackgroundLogoFrames.h"
#include "fpga/InputEdidFrames.h"
#include "platform/DeviceRoot.h"
#include "tests/support/SampleInputs.h"

namespace {

using bench::Clock;
using bench::inChild;
using bench::msSince;
using bench::peakKiB;

// A colour gradient photo of w x h at JPEG quality 90.
void writeJpeg(const std::string& path, uint32_t w, uint32_t h) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::vector<uint8_t> rgb(std::size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &rgb[(std::size_t(y) * w + x) * 3];
            px[0] = static_cast<uint8_t>(x);
            px[1] = static_cast<uint8_t>(y);
            px[2] = static_cast<uint8_t>(x + y);
        }
    }
    if (!zelvotest::writeJpegFile(path, w, h, rgb, 90)) std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

void backgroundCase(uint32_t w, uint32_t h) {
    CDeviceSimulator::getInstance();
    COutputGroup* group = CDeviceSimulatorHelper::getInstance()->addOutputGroup(0, 1, 0);
    group->resetBackgroundList();
    group->setCanvasSize(w, h);
    SOGImageInfo slot;
    group->getBackground(1, slot);
    slot.flag = 0;
    slot.shown = 1;
    group->updateBackground(1, slot);
    group->setCurrentBackgroundId(1);
    // The picture has the canvas size: the usual case of a picture made for the screen.
    writeJpeg(CConfigure().getTmpDir() + "/videoProcessor/bkg/imageId1/src/srcImage.jpg", w, h);
    const long before = peakKiB();
    const auto start = Clock::now();
    size_t frames = 0, bytes = 0;
    {
        const std::vector<FrameWrapperPtr> list = backgroundImageData_ex(group);
        frames = list.size();
        for (const auto& f : list) bytes += size_t(f->bufferSize);
    }
    const double ms = msSince(start);
    std::printf("background %ux%u: %zu picture frames (%.1f MB) built in %.1f ms; peak RSS %.1f MB (%.1f MB before)\n", w,
                h, frames, bytes / 1e6, ms, peakKiB() / 1024.0, before / 1024.0);
}

void edidPushCase() {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    // Six input boards: three FPGA-served (0x11, four ports), two MCU-served
    // (0x26, four ports) and one mixed-video board (ports 2 and 3 to the MCU).
    const uint8_t types[6] = {0x11, 0x11, 0x11, 0x26, 0x26, 0x18};
    for (uint16_t i = 0; i < 6; ++i) {
        auto* board = static_cast<CInputBoardSimulator*>(
            sim->createSubBoard(uint16_t(16 + i), uint16_t(16 + i), types[i], uint8_t(i), 4, 1, 1, 0xF0));
        for (uint8_t p = 0; p < 4; ++p) board->addInputPort(types[i] == 0x26 ? 0x11 : 0x20, p, p);
    }
    zelvo::ModelLock lock(zelvo::modelMutex());
    const auto start = Clock::now();
    setInputVideoEDID2Mcu(kAnySlot, 0, 0, 0);
    const double mcuMs = msSince(start);
    setInputVideoEDID2Fpga(kAnySlot, 0, 0, 0);
    const double totalMs = msSince(start);
    std::printf("code 51 with 6 input boards (10 MCU, 12 FPGA EDID frames): caller held %.1f ms "
                "(MCU form %.1f ms, FPGA form %.1f ms of which 5 ms sleeps: 12 frames + 6 boards = 90 ms)\n",
                totalMs, mcuMs, totalMs - mcuMs);
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);
    inChild([] { backgroundCase(1920, 1080); });
    inChild([] { backgroundCase(3840, 2160); });
    inChild([] { edidPushCase(); });
    return 0;
}
