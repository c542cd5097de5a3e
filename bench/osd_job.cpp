// OSD and background job figures through the real output path into the
// emulated FPGA: a subtitle redraw (thumbnail, bitmap, frames) from the start
// of the job's work to its last bitmap frame at 1920 x 100 and 65500 x 152,
// and a 1920 x 1080 background load to its last picture frame, the job's
// 1.2 s settling sleep left out. The progress reporting beside the work is
// paced by design and not timed. Each case runs in a child process of its own.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "bench/support/Process.h"
#include "bench/support/Timing.h"
#include "service/CApplication.h"
#include "core/CConfigure.h"
#include "core/CFpgaRawLink.h"
#include "core/CSpi.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"
#include "service/ModelServicesImpl.h"
#include "core/OutputLinks.h"
#include "media/CBackgroundImageHandle.h"
#include "media/COsdHandle.h"
#include "media/OsdRenderSetup.h"
#include "platform/CSkia.h"
#include "platform/EmulatedFpga.h"

namespace {

using bench::Clock;
using bench::inChild;
using bench::msSince;
using bench::peakKiB;

class FpgaSink : public COutputLinkSink {
public:
    void sendData(const FrameWrapperPtr& sfw) override { sendDataToFPGA(sfw); }
};

// Saves and uploads go nowhere; the job's settling sleep is skipped.
class QuietServices : public ModelServicesImpl {
public:
    void requestSaveOutputGroup(uint8_t) override {}
    void requestSaveAllOutputBoards() override {}
    bool pauseJob(int64_t) override { return true; }
};

// Notes the time of the last frame of FPGA command `command`, kind `kind`,
// and of the closing subtitle frame.
struct FrameClock {
    std::mutex mutex;
    Clock::time_point last{};
    std::atomic<bool> closed{false};
    void watch(uint8_t command, uint8_t kind) {
        platform::EmulatedFpga::instance().setFrameHook([this, command, kind](const platform::EmulatedFpga::Frame& f) {
            const size_t at = f.link == platform::EmulatedFpga::Link::Lan ? 32 : 0;
            if (f.bytes.size() < at + 19) return;
            const uint8_t c = f.bytes[at + 16], k = f.bytes[at + 17];
            if (k != kind) return;
            std::lock_guard<std::mutex> lock(mutex);
            if (c == command) last = Clock::now();
            if (c == 0x66 && f.bytes[at + 18] == 0) closed = true;
        });
    }
};

void setUpDevice(QuietServices& services) {
    spdlog::set_level(spdlog::level::warn);
    getApplication();
    CSpi::getInstance();
    CFpgaRawLink::getInstance().open();
    static auto sink = std::make_shared<FpgaSink>();
    OutputLinks::registerSink(EOutputLink::FpgaSpi, sink);
    OutputLinks::registerSink(EOutputLink::FpgaLan, sink);
    CDeviceSimulator::resetInstanceForTesting();
    setModelServices(&services);
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper::getInstance()->addOutputGroup(0, 1, 0);
}

void subtitleCase(const char* what, uint16_t width, uint16_t height, uint16_t flags, uint16_t fontSize) {
    QuietServices services;
    setUpDevice(services);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        COutputGroup* group = CDeviceSimulatorHelper::getInstance()->getOutputGroup(0);
        group->resetOsdList();
        COGOsdInfo o;
        o.flag = 0;
        o.textParam.content = "AB\xBA\xBA\xD7\xD6";
        o.textParam.faceName = "wqy-microhei.ttc";
        o.textParam.fontSize = fontSize;
        o.textParam.textPictureEffectFlag = flags;
        o.displayWidth = width;
        o.displayHeight = height;
        group->setOsd(0, o);
    }
    FrameClock clock;
    clock.watch(0x65, 2);
    auto job = std::make_shared<COsdHandle>(2, 0, 0, std::set<uint8_t>{}, 0, nullptr);
    const auto start = Clock::now();
    job->drawThumbnail();
    const double thumbMs = msSince(start);
    job->drawAndSendToFpga();
    const double builtMs = msSince(start);
    while (!clock.closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(clock.mutex);
    const double lastMs = std::chrono::duration<double, std::milli>(clock.last - start).count();
    std::printf("%-34s thumbnail %8.1f ms, bitmap built and queued %8.1f ms, last bitmap frame %8.1f ms, "
                "peak %ld KiB\n",
                what, thumbMs, builtMs, lastMs, peakKiB());
}

void backgroundCase() {
    QuietServices services;
    setUpDevice(services);
    // A 1920 x 1080 photo-like JPEG where the background's own picture lies.
    const std::string picture = CConfigure().getTmpDir() + "/videoProcessor/bkg/imageId2/src/srcImage.jpg";
    {
        COGOsdInfo o;
        o.textParam.content = "\xBA\xBA\xD7\xD6 background";
        o.textParam.fontSize = 40;
        o.textParam.textPictureEffectFlag = 2;
        o.textParam.backColor = {0, 0, 30, 90, 160};
        o.displayWidth = 1920;
        o.displayHeight = 1080;
        auto skia = std::make_shared<CSkia>();
        configSkiaByOsdInfo(o, skia);
        std::filesystem::create_directories(std::filesystem::path(picture).parent_path());
        if (!skia->drawToPicture(picture)) std::printf("background picture not written\n");
    }
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        COutputGroup* group = CDeviceSimulatorHelper::getInstance()->getOutputGroup(0);
        // A group has its background slots from its creation: slot 2 gets the picture.
        SOGImageInfo slot;
        slot.id = 2;
        slot.flag = 0;
        slot.type = 0;
        SOGImageInfo existing;
        if (group->getBackground(2, existing)) {
            group->updateBackground(2, slot);
        } else {
            group->addBackground(slot);
        }
        group->setBackgroundShow(2, 1);
        const tagSOGCanvasInfo canvas = group->getCanvasInfo();
        std::printf("background canvas %u x %u\n", unsigned(canvas.width), unsigned(canvas.height));
    }
    FrameClock clock;
    clock.watch(0x65, 1);
    auto job = std::make_shared<CBackgroundImageHandle>(1, 0, 2, 0, nullptr);
    const auto start = Clock::now();
    job->runBody();
    const double queuedMs = msSince(start);
    // Until the links are quiet.
    uint64_t seen = platform::EmulatedFpga::instance().framesWritten();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const uint64_t now = platform::EmulatedFpga::instance().framesWritten();
        if (now == seen) break;
        seen = now;
    }
    std::lock_guard<std::mutex> lock(clock.mutex);
    const double lastMs = std::chrono::duration<double, std::milli>(clock.last - start).count();
    std::printf("%-34s frames built and queued %8.1f ms, last picture frame %8.1f ms, %llu frames, peak %ld KiB\n",
                "background 1920 x 1080", queuedMs, lastMs, static_cast<unsigned long long>(seen), peakKiB());
}

}  // namespace

int main() {
    inChild([] { subtitleCase("subtitle 1920 x 100", 1920, 100, 0, 100); });
    inChild([] { subtitleCase("subtitle 65500 x 152 (custom size)", 65500, 152, 2, 100); });
    inChild([] { backgroundCase(); });
    return 0;
}
