// Arbitrary FPGA reports through the FPGA parser: board and status report
// parts (0a) with their board blocks, the main-board split and the device
// model's board answers, IP-input sub-frames (08) and link states (ee).
// Input: one mode byte, then frames, each led by its 16-bit little-endian
// length (a length past the end takes the rest). The mode byte picks the link
// (SPI, raw Ethernet, MCU video line) and the start-up flags. Every input
// starts from a fresh chassis and parser, so a crash reproduces from its input.
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/FrameWrapper.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "protocol/CFpgaToArmFrame0a.h"
#include "protocol/CFtaParser.h"

namespace {

bool setUp() {
    spdlog::set_level(spdlog::level::off);
    // Device paths (the temperature file) lie under a root of our own.
    char root[] = "/tmp/zelvo-fuzz-XXXXXX";
    if (mkdtemp(root)) setenv("ZELVO_ROOT", root, 1);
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
    CFpgaToArmFrame0a::resetForTesting();
    CDeviceSimulator::resetInstanceForTesting();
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
        auto frame = makeFrameWrapper();
        frame->channelType = channel;
        frame->assignData(rest.data(), length);
        CFtaParser::getInstance()->parse(frame);
        rest = rest.subspan(length);
    }
    return 0;
}
