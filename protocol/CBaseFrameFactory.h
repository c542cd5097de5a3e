#pragma once
// Turns a received wrapper into a frame object by class name: host-side
// channels give "CHostToArmFrame" + main type (high byte first) + sub-command,
// FPGA-side channels "CFpgaToArmFrame" + byte 16. Thread-safe.
#include <memory>
#include <string>

#include "core/FrameWrapper.h"
#include "protocol/CBaseFrame.h"

class CBaseFrameFactory {
public:
    // "" (with a warning) for other channel types and for frames too short to
    // hold the bytes the name is made of.
    static std::string getFrameClassName(const FrameWrapperPtr& frame);
    // The new object, or empty when the name is not registered. The wrapper is
    // not stored in it: the caller hands it over with setData.
    static std::shared_ptr<CBaseFrame> createFrame(const FrameWrapperPtr& frame);
};
