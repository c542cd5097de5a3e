/*
 * Builds the nine-byte frame that locks or unlocks the front panel and hands it to the frame
 * dispatcher for the panel's serial line.
 */
#include "upgrade/CArmToFrontFrame0040.h"

#include <spdlog/spdlog.h>

#include "core/LogRateLimit.h"
#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "core/FrameWrapper.h"

std::array<uint8_t, 9> CArmToFrontFrame0040::lockFrame(bool lock) {
    std::array<uint8_t, 9> frame{0x40, 0, 0, 9, 0, 0, 0, 0, static_cast<uint8_t>(lock ? 1 : 0)};
    // Summed while byte 7 is still 0: a lock gives 0x40 + 9 + 1 = 0x4A, stored as 0xCA; an unlock
    // gives 0xC9.
    uint8_t sum = 0;
    for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
    frame[7] = static_cast<uint8_t>(sum | 0x80);
    return frame;
}

void CArmToFrontFrame0040::lockFrontPanel(bool lock) {
    const auto bytes = lockFrame(lock);
    FrameWrapperPtr frame = makeFrameWrapper(true);
    frame->assignData(bytes.data(), bytes.size());
    frame->channelType = FrameChannelType_ATFM_UART;
    frame->controlType = FrameControlType_UPGRADE_ATFA_RS232;
    // A lock and an unlock are causes of their own: a run's unlock never
    // hides the next run's lock.
    if (lock)
        ZELVO_LOG_LIMITED(spdlog::level::info, "CArmToFrontFrame0040/{}: {}", "lockFrontPanel", "lock");
    else
        ZELVO_LOG_LIMITED(spdlog::level::info, "CArmToFrontFrame0040/{}: {}", "lockFrontPanel", "unlock");
    // Without a dispatcher nothing is sent, and the caller is not told.
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->sendRawFrame(frame);
}
