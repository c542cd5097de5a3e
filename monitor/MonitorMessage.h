#pragma once
// Records that monitoring and the code around it exchange on the message bus
// (topic names in core/MessageTopics.h), and the records of a device sample
// and of a receiving card that travel in them. Plain values, copied whole.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/SharedText.h"
#include "platform/RcvCardLibrary.h"

// One port whose receiving cards a caller asks to capture.
struct SCustomRecvInfo {
    int32_t boardId = 0;
    int32_t interfaceId = 0;
    int32_t recvCount = 0;  // cards to probe on that port
};

// One receiving card as monitoring keeps it: its status record and the mark
// of the port it was found on.
struct SRcvCardEntry {
    SRcvCardInfo card;
    SRcvPortMark portMark;
};

// One sample of the board's own readings.
struct SDeviceInfoSample {
    // Each xRead false: the reading failed and its figures mean nothing.
    int32_t temperature = 0;  // 1/100 degree Celsius, signed
    bool temperatureRead = true;
    float memoryUsage = 0;    // percent used
    int64_t memoryTotal = 0;  // kB
    int64_t memoryAvailable = 0;  // kB
    bool memoryRead = true;
    float cpuUsage = 0;       // percent busy since the previous sample
    bool cpuRead = true;
    // Only the paths that could be read.
    std::map<std::string, double> diskUsage;     // path -> percent used
    std::map<std::string, int64_t> diskCapacity;  // path -> MiB
};

// One analysis event ("mlog_event").
struct EventData {
    int32_t eventType = 0;
    std::string message;  // the event as JSON text
};

namespace MonitorMessage {

// "MonitorSwitch": what monitoring runs.
struct tagMonitorSwitch {
    uint8_t switchFlag = 0;           // monitoring on
    uint8_t enableCaptureRecv = 0;    // receiving-card capture
    uint8_t enableCaptureDevice = 0;  // device capture
    uint8_t enableCaputreBoard = 0;   // accepted, without effect
    std::vector<SCustomRecvInfo> customRecvInfo;
};

// The record every caller switches monitoring on with: both capture threads
// run, so the device readings are captured as well as the receiving cards.
inline tagMonitorSwitch monitorSwitchOn() { return tagMonitorSwitch{1, 1, 1, 0, {}}; }
// ... and off with.
inline tagMonitorSwitch monitorSwitchOff() { return tagMonitorSwitch{}; }

// "MonitorPipeline": one analysis pipeline's settings.
struct tagMonitorPipelineSettings {
    uint8_t checkFlag = 0;  // 1: the pipeline shall exist, 0: removed
    uint32_t pipelineSourceType = 0;
    uint32_t pipelineItemType = 0;
    std::string pipelineSettings;  // JSON condition
};

// "MonitorBoardChange": the boards or the active output board kind changed.
struct tagMonitorBoardChange {
    uint8_t boardChanged = 0;  // bit 0: changed
    uint8_t reserved1 = 0;
    uint8_t reserved2 = 0;
};

// "MonitorInfoLoadParams" / "MonitorInfoSaveParams": the health settings text,
// at most kMaxBytes (the settings refuse a change past it, a load refuses a
// longer text). The text is shared, never copied, on its way.
struct tagMonitorParams {
    static constexpr size_t kMaxBytes = 256 * 1024;

    uint8_t reserved = 0;
    uint8_t loadFlag = 0;  // 1 from the parameter loader
    uint8_t saveFlag = 0;  // 1 from the settings saver
    SharedText monitorParams;
};

// "MonitorInfoDevice" (a request the storage fills) and
// "MonitorInfoDeviceActivePush": a device sample and a note.
struct tagMonitorDeviceInfo : SDeviceInfoSample {
    std::string note;  // always empty
};

// "MonitorInfoGetRecvInfo": a request the storage fills with every stored card.
// A requester that only reads may ask for the stored table itself instead
// (`shared`): it then gets `table` and no card is copied.
struct tagMonitorRecvInfo {
    std::vector<SRcvCardEntry> recvInfos;
    bool shared = false;
    std::shared_ptr<const std::vector<SRcvCardEntry>> table;
};

// "MonitorInfoRecvDetectProgress": sent after each port of a capture pass.
struct tagMonitorRecvDetectProgress {
    int32_t portCount = 0;        // ports in this pass's port table
    int32_t totalRecvCount = 0;   // cards to probe over all ports
    int32_t portOrdinal = 0;      // 1 for the first port whose mark was read, ...
    int32_t recvCountThroughPort = 0;  // cards to probe on the ports so far
    int32_t detectedRecvCount = 0;     // cards found so far in this pass
    std::vector<SRcvCardEntry> cards;  // found on this port, in probe order
    std::string text;
    SRcvPortMark portMark;
};

}  // namespace MonitorMessage
