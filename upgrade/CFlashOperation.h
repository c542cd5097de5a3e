#pragma once
// The host's flash protocol for the main ARM board's virtual flash (the
// service's executable and the host's project file). Until the firmware
// upgrade work lands it only logs the packets it is handed.
// Thread-safe: one packet at a time.
#include <cstdint>
#include <mutex>
#include <span>

#include "core/FrameWrapper.h"

class CFlashOperation {
public:
    static CFlashOperation* getInstance();

    // One packet: `length` is the payload length the frame gave, `payload`
    // the copied packet (1047 bytes); the source is where a read answers.
    void dealHostFlashCommand(size_t length, std::span<const uint8_t> payload, int32_t channelType,
                              uint16_t hostSerial, const FrameWrapperPtr& source);

private:
    std::mutex m_mutex;
};
