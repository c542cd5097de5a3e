#pragma once
// Records that monitoring sends and receives on the message bus. Copied whole;
// outside monitoring only the fields named here are touched.
#include <cstdint>
#include <string>
#include <vector>

namespace MonitorMessage {

// "MonitorBoardChange": output boards changed (flag 1, second field 0).
struct tagMonitorBoardChange {
    uint16_t changeFlag = 0;
    uint8_t reserved = 0;
};

// "MonitorInfoLoadParams" / "MonitorInfoSaveParams": a settings text.
struct tagMonitorParams {
    std::string params;
};

// "MonitorSwitch": what to capture.
struct tagMonitorSwitch {
    uint8_t monitorSwitch = 0;        // monitoring as a whole
    uint8_t rcvCaptureSwitch = 0;     // receiving cards
    uint8_t deviceCaptureSwitch = 0;  // the device itself
    uint8_t boardCaptureSwitch = 0;   // the boards
    std::vector<uint16_t> list;
};

// "MonitorPipeline": analysis settings as a text.
struct tagMonitorPipelineSettings {
    std::string settings;
};

// "MonitorInfoDevice": a device reading as a text.
struct tagMonitorDeviceInfo {
    std::string info;
};

// "MonitorInfoGetRecvInfo": a receiving-card reading as a text.
struct tagMonitorRecvInfo {
    std::string info;
};

}  // namespace MonitorMessage
