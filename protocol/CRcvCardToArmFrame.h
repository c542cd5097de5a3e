#pragma once
// Report classes of the receiving cards. The frame factory names only host
// and FPGA classes, so these are created only when asked for by their class
// name; processing one does nothing.
#include <list>
#include <string>

#include "protocol/CBaseFrame.h"

class CRcvCardToArmBaseFrame : public CBaseFrame {
public:
    explicit CRcvCardToArmBaseFrame(std::string className) : CBaseFrame(std::move(className)) {}

    std::list<FrameWrapperPtr> process() override { return processReport(); }
    // A result without data is ignored.
    void send(FrameWrapperPtr result) override;

    virtual std::list<FrameWrapperPtr> processReport() { return {}; }
};

class CRcvCardToArmFrame08 : public CRcvCardToArmBaseFrame {
public:
    using CRcvCardToArmBaseFrame::CRcvCardToArmBaseFrame;
    std::list<FrameWrapperPtr> process() override { return {}; }
};
