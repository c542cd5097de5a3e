#pragma once
// Base of the report classes of the FPGA ("CFpgaToArmFrame" + the frame type
// byte as two hex digits). The FPGA parser keeps one object per class and
// hands it each report of its type: setData, then ready and check, then
// process, then send for every result. A report that asks for something to go
// out (a relayed link state) returns it from process; send hands it to the
// frame dispatcher, which queues it on the output thread of its channel type.
//
// Runs on the thread that parses FPGA frames (the main loop), with the model
// lock held; not thread-safe on its own.
#include <list>
#include <string>

#include "protocol/CBaseFrame.h"

class CFpgaToArmBaseFrame : public CBaseFrame {
public:
    explicit CFpgaToArmBaseFrame(std::string className) : CBaseFrame(std::move(className)) {}

    bool check() override { return true; }
    std::list<FrameWrapperPtr> process() override { return processReport(); }
    // A result without data is ignored; so is any result while the service's
    // application object (and with it the dispatcher) does not exist.
    void send(FrameWrapperPtr result) override;

    // Keeps the shared wrapper.
    virtual void setFrameData(const FrameWrapperPtr& frame) { CBaseFrame::setData(frame); }
    virtual std::list<FrameWrapperPtr> processReport() { return {}; }
};
