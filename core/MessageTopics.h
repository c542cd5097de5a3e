#pragma once
// The numbered topics of the message bus and their texts. Every user of the
// bus takes its topic texts from here, so publishers and subscribers agree.
#include <cstdint>
#include <string>

enum EMessageTopic : uint32_t {
    EMessageTopic_MonitorSwitch = 0x90100,
    EMessageTopic_MonitorSwitchStatusReply = 0x90102,
    EMessageTopic_MonitorPipeline = 0x90105,
    EMessageTopic_MonitorBoardChange = 0x90106,
    EMessageTopic_MonitorInfoSaveParams = 0x90107,
    EMessageTopic_MonitorInfoLoadParams = 0x90108,
    EMessageTopic_MonitorInfoDevice = 0x90109,
    EMessageTopic_MonitorInfoRecvInfo = 0x90110,
    EMessageTopic_MonitorInfoGetRecvInfo = 0x90111,
    EMessageTopic_MonitorInfoDeviceActivePush = 0x90112,
    EMessageTopic_MonitorInfoRecvDetectProgress = 0x90113,
};

// The topic text of a numbered topic; "" for an id outside the table.
std::string getMessageTopic(uint32_t id);

// The topic of the monitoring log sink; it has no number.
inline constexpr const char* kMessageTopicLogEvent = "mlog_event";
