#pragma once
// The output thread of the SPI link to the FPGA (channel type 10): the base
// thread's loop under its own name.
#include "fpga/CBaseOutputThread.h"

class CFpgaSpiOutputThread : public CBaseOutputThread {
public:
    CFpgaSpiOutputThread();
    ~CFpgaSpiOutputThread() override;

    void run() override;
    bool isChannelTypeSupported(int32_t channelType) const override;
};
