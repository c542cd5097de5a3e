#pragma once
// Parser of host-side frames (TCP, UDP, serial lines): finds the command
// object of the frame's class and runs it. Process-wide singleton, released by
// the frame dispatcher at exit.
#include "protocol/CAbstractParser.h"

class CHtaParser : public CAbstractParser {
public:
    CHtaParser() : CAbstractParser("CHtaParser") {}
    ~CHtaParser() override;

    // The parser, created on first use (again after releaseInstance).
    static CHtaParser* getInstance();
    static void releaseInstance();

    void parse(const FrameWrapperPtr& frame) override;
};
