#pragma once
// The link state of one net port (frame type 0xee), relayed to the host of the
// last-requester record: the 64-byte link-state form (report bytes 16-79) when
// byte 23 has bit 1 set and bit 2 clear, else every byte from 16 on. Unless
// that host's TCP connection is the receiving-card monitor's (client type
// 16), the receiving-card monitoring is held off for 6 s, so the host's own
// receiving-card traffic is not disturbed.
//
// Report bytes: 1-2 slot, 6 board type, 16 type 0xee, 21-22 net port index,
// 23 link flags (bit 0 valid). A report too short for the form it names is
// dropped.
//
// Main loop thread only, model lock held (as every FPGA report).
#include <list>
#include <string>

#include "protocol/CFpgaToArmBaseFrame.h"

class CFpgaToArmFrameee : public CFpgaToArmBaseFrame {
public:
    static constexpr int kMonitorClientType = 16;
    static constexpr int kMonitorDelayMs = 6000;

    explicit CFpgaToArmFrameee(std::string className) : CFpgaToArmBaseFrame(std::move(className)) {}

    void setData(FrameWrapperPtr frame) override { setFrameData(frame); }
    // The relayed report as the only result.
    std::list<FrameWrapperPtr> process() override;
};
