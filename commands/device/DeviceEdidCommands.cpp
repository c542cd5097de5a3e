// The EDID the device offers on its inputs, and the keyed device record whose
// payload is only logged.
#include <spdlog/spdlog.h>

#include <cstring>

#include "commands/device/DeviceSettingHandlers.h"
#include "commands/device/DeviceSettingSupport.h"
#include "core/LogRateLimit.h"
#include "device/DataBlockCodes.h"
#include "device/CBasicData.h"

using namespace devicecmd::setting;

namespace {

constexpr size_t kEdidRequestSize = 269;
constexpr size_t kModeOffset = 3;   // freq, width, height, flags
constexpr size_t kDataOffset = 13;  // the 256 EDID bytes
constexpr int kEdidType = 21;

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> setDeviceEdid(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(kEdidRequestSize, 0);
    dumpRequest(command);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: SSetDeviceEDIDData", command.getClassName());
    tagSOGEDIDInfo edid{};
    edid.freq = u16At(p, kModeOffset);
    edid.width = u16At(p, kModeOffset + 2);
    edid.height = u16At(p, kModeOffset + 4);
    edid.flags = u16At(p, kModeOffset + 6);
    std::memcpy(edid.data, p.data() + kDataOffset, sizeof edid.data);
    if (!helper().getProcessorParam().setDeviceEdid(edid)) return {};
    pushToAllGroups({kEdidType});
    command.saveBasicParamAndUploadBlocks({DB_OutputEDID});
    return {};
}

std::list<FrameWrapperPtr> dumpKeyedDeviceRecord(CHostToArmBaseFrame& command) {
    command.copyPayload(9, 0);
    dumpRequest(command);
    return {};
}

}  // namespace devicecmd
