#pragma once
// The video format offered by the monitor on the main board's own HDMI
// connector ("card0-HDMI-A-1"), kept in one process-wide record for the data
// block that reports it. Zero until first read. Reads and updates of the
// record are serialised by the model lock of their callers.
#include <cstdint>

namespace zelvo {

struct HdmiOutputInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frameRate = 0;  // frames per second
};

HdmiOutputInfo& getHdmiOutputInfo();

// Updates the record from the connector's modes file; a file that does not
// open leaves it unchanged. Always true.
bool readHdmiOutputMode(HdmiOutputInfo& info);

}  // namespace zelvo
