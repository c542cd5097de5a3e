/*
 * Runs the base output loop for SPI frames; the destructor calls stop() while this class's
 * overrides are still in place.
 */
#include "fpga/CFpgaSpiOutputThread.h"

CFpgaSpiOutputThread::CFpgaSpiOutputThread() : CBaseOutputThread("CFpgaSpiOutputThread", false) {}

CFpgaSpiOutputThread::~CFpgaSpiOutputThread() { stop(); }

void CFpgaSpiOutputThread::run() { runLoop(); }

bool CFpgaSpiOutputThread::isChannelTypeSupported(int32_t channelType) const {
    return channelType == FrameChannelType_ATF_SPI;
}
