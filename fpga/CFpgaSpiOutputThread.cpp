#include "fpga/CFpgaSpiOutputThread.h"

CFpgaSpiOutputThread::CFpgaSpiOutputThread() : CBaseOutputThread("CFpgaSpiOutputThread") {}

CFpgaSpiOutputThread::~CFpgaSpiOutputThread() { stop(); }

void CFpgaSpiOutputThread::run() { runLoop(); }

bool CFpgaSpiOutputThread::isChannelTypeSupported(int32_t channelType) const {
    return channelType == FrameChannelType_ATF_SPI;
}
