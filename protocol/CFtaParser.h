#pragma once
// Parser of FPGA-side frames (SPI, raw Ethernet, MCU video line): finds the
// report object of the frame's class and runs it. Process-wide singleton,
// released by the frame dispatcher at exit.
#include "protocol/CAbstractParser.h"

class CFtaParser : public CAbstractParser {
public:
    CFtaParser() : CAbstractParser("CFtaParser") {}

    // The parser, created on first use (again after releaseInstance).
    static CFtaParser* getInstance();
    static void releaseInstance();

    void parse(const FrameWrapperPtr& frame) override;
};
