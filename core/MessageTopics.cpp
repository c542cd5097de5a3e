/*
 * Looks up the text of a topic number in a constant table.
 */
#include "core/MessageTopics.h"

namespace {

struct TopicName {
    uint32_t id;
    const char* name;
};

// A number added to the enum needs a row here too, or its lookup gives an empty text. The order of
// rows does not matter.
constexpr TopicName kTopics[] = {
    {EMessageTopic_MonitorSwitch, "MonitorSwitch"},
    {EMessageTopic_MonitorSwitchStatusReply, "MonitorSwitchStatusReply"},
    {EMessageTopic_MonitorPipeline, "MonitorPipeline"},
    {EMessageTopic_MonitorBoardChange, "MonitorBoardChange"},
    {EMessageTopic_MonitorInfoSaveParams, "MonitorInfoSaveParams"},
    {EMessageTopic_MonitorInfoLoadParams, "MonitorInfoLoadParams"},
    {EMessageTopic_MonitorInfoDevice, "MonitorInfoDevice"},
    {EMessageTopic_MonitorInfoRecvInfo, "MonitorInfoRecvInfo"},
    {EMessageTopic_MonitorInfoGetRecvInfo, "MonitorInfoGetRecvInfo"},
    {EMessageTopic_MonitorInfoDeviceActivePush, "MonitorInfoDeviceActivePush"},
    {EMessageTopic_MonitorInfoRecvDetectProgress, "MonitorInfoRecvDetectProgress"},
};

}  // namespace

std::string getMessageTopic(uint32_t id) {
    // Searched row by row because the numbers have gaps (0x90102 is followed by 0x90105) and
    // cannot serve as an index.
    for (const auto& topic : kTopics) {
        if (topic.id == id) return topic.name;
    }
    return {};
}
