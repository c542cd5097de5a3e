#include "upgrade/CFlashOperation.h"

#include <spdlog/spdlog.h>

#include "core/CApplication.h"
#include "core/CFrameDispatcher.h"

namespace {

constexpr uint8_t kMcuFlashFrameType = 6;
constexpr size_t kMcuFrameHead = 8;

void sendMcuFlashFrame(const char* operation, int32_t channelType, int32_t controlType, size_t length,
                       const uint8_t* command) {
    const std::vector<uint8_t> bytes = buildMcuFlashFrame(length, command);
    if (bytes.empty()) return;
    FrameWrapperPtr frame = makeFrameWrapper(true);
    frame->assignData(bytes.data(), bytes.size());
    frame->channelType = channelType;
    frame->controlType = controlType;
    spdlog::debug("{} operation: {}", operation, frameWrapperToString(frame));
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->sendRawFrame(frame);
}

}  // namespace

uint8_t lowUpgradeSubCommand(uint8_t subCommand) {
    switch (subCommand) {
        case FlashSub_CrcCheck: return 135;
        case FlashSub_Erase: return 50;
        case FlashSub_Read256: return 86;
        case FlashSub_Write256: return 134;
        default: return 0;
    }
}

std::vector<uint8_t> buildMcuFlashFrame(size_t length, const uint8_t* command) {
    if (!command || length > kMaxMcuFlashCommand) return {};
    std::vector<uint8_t> frame(kMcuFrameHead + length, 0);
    frame[0] = kMcuFlashFrameType;
    const size_t total = frame.size();
    frame[3] = static_cast<uint8_t>(total);
    frame[4] = static_cast<uint8_t>(total >> 8);
    std::copy(command, command + length, frame.begin() + kMcuFrameHead);
    uint8_t sum = 0;
    for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
    frame[7] = static_cast<uint8_t>(sum | 0x80);
    return frame;
}

CFlashOperation* CFlashOperation::getInstance() {
    static CFlashOperation instance;
    return &instance;
}

void CFlashOperation::OpFrontPanelFlash(size_t length, const uint8_t* command) {
    sendMcuFlashFrame("OpFrontPanelFlash", FrameChannelType_ATFM_UART, FrameControlType_UPGRADE_ATFA_RS232, length,
                      command);
}

void CFlashOperation::OpPowerBoardFlash(size_t length, const uint8_t* command) {
    sendMcuFlashFrame("OpPowerBoardFlash", FrameChannelType_ATPower_UART, FrameControlType_UPGRADE_ATPower_UART,
                      length, command);
}

void CFlashOperation::OpMainArmBoardFlash(size_t length, const uint8_t* command) {
    sendMcuFlashFrame("OpMainArmBoardFlash", FrameChannelType_ATMMC_UART, FrameControlType_UPGRADE_ATFA_RS232,
                      length, command);
}

void CFlashOperation::dealHostFlashCommand(size_t length, std::span<const uint8_t> payload, int32_t channelType,
                                           uint16_t hostSerial, const FrameWrapperPtr&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint8_t operation = payload.size() > 14 ? payload[14] : 0;
    spdlog::info("CFlashOperation/dealHostFlashCommand: operation {} of {} bytes from channel {} serial {} not handled",
                 operation, length, channelType, hostSerial);
}
