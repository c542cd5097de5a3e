// Arbitrary FPGA reports through the FPGA parser: board and status report
// parts (0a) with their board blocks, the main-board split, the device
// model's board answers and the status steps after each complete report,
// IP-input sub-frames (08) and link states (ee).
// Input: one mode byte, then frames, each led by its 16-bit little-endian
// length (a length past the end takes the rest). The mode byte picks the link
// (SPI, raw Ethernet, MCU video line) and the start-up flags (bit 2: the
// parameters were pushed, so complete reports run the status steps).
// The chassis is built once per process (the default emulated chassis,
// reported once so its boards are plugged and the power-on load counts as
// posted); each input starts from a fresh parser, so parts never carry over.
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/CBaseEvent.h"
#include "core/FrameWrapper.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "platform/EmulatedChassis.h"
#include "protocol/CFpgaToArmFrame0a.h"
#include "protocol/CFtaParser.h"

namespace {

void parse(int32_t channel, const uint8_t* bytes, size_t length) {
    auto frame = makeFrameWrapper();
    frame->channelType = channel;
    frame->assignData(bytes, length);
    CFtaParser::getInstance()->parse(frame);
}

bool setUp() {
    spdlog::set_level(spdlog::level::off);
    // Device paths (the temperature file) lie under a root of our own.
    char root[] = "/tmp/zelvo-fuzz-XXXXXX";
    if (mkdtemp(root)) setenv("ZELVO_ROOT", root, 1);
    // Every look at the clock is 10 s after the last, so the power-on load
    // is due at the first complete report; it is only counted, never run.
    CFpgaToArmFrame0a::setClockForTesting([] {
        static std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
        return t += std::chrono::seconds(10);
    });
    CFpgaToArmFrame0a::setEventPosterForTesting([](const std::shared_ptr<CBaseEvent>&) { return true; });
    for (const auto& part : platform::buildStatusReport(platform::defaultChassisDescription()))
        parse(FrameChannelType_FTA_SPI, part.data(), part.size());
    return true;
}

const int32_t kChannels[] = {FrameChannelType_FTA_SPI, FrameChannelType_FTA_LAN, FrameChannelType_MMVTA_UART,
                             FrameChannelType_FTA_SPI};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    CFtaParser::releaseInstance();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
        helper->setParamPushedToFpga(mode & 0x04);
        helper->setDeviceParamReady(mode & 0x08);
    }
    const int32_t channel = kChannels[mode & 0x03];

    std::span<const uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        size_t length = rest.size();
        if (rest.size() >= 2) {
            length = std::min<size_t>(rest[0] | rest[1] << 8, rest.size() - 2);
            rest = rest.subspan(2);
        }
        parse(channel, rest.data(), length);
        rest = rest.subspan(length);
    }
    return 0;
}
