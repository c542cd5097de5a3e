/*
 * Fallbacks for the picture-setting pushes: each passes its name, slot and board type to
 * logPending and sends nothing. As weak symbols they give way at link time to an ordinary
 * definition of the same function.
 */
#include "fpga/InputVideoBuilders.h"

#include <spdlog/spdlog.h>

// Weak: the frame builders, once linked in, take their place.
namespace {

void logPending(const char* builder, uint16_t slot, uint8_t boardType) {
    spdlog::debug("{}: slot=0x{:02x}, boardType=0x{:02x}; no frame builder yet", builder, slot, boardType);
}

}  // namespace

__attribute__((weak)) void setVideoBright(uint16_t slot, uint8_t boardType) {
    logPending("setVideoBright", slot, boardType);
}

__attribute__((weak)) void setVideoPictureAdjust(uint16_t slot, uint8_t boardType, uint8_t, uint8_t) {
    logPending("setVideoPictureAdjust", slot, boardType);
}

__attribute__((weak)) void setBalance(uint16_t slot, uint8_t boardType) { logPending("setBalance", slot, boardType); }
