#include "upgrade/CFlashOperation.h"

#include <spdlog/spdlog.h>

CFlashOperation* CFlashOperation::getInstance() {
    static CFlashOperation instance;
    return &instance;
}

void CFlashOperation::dealHostFlashCommand(size_t length, std::span<const uint8_t> payload, int32_t channelType,
                                           uint16_t hostSerial, const FrameWrapperPtr&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint8_t operation = payload.size() > 14 ? payload[14] : 0;
    spdlog::info("CFlashOperation/dealHostFlashCommand: operation {} of {} bytes from channel {} serial {} not handled",
                 operation, length, channelType, hostSerial);
}
