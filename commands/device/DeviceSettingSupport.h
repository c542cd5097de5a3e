#pragma once
// What the handlers of the processor-wide settings share: the request dump,
// the bytes a request really carries, addresses read from a payload, and the
// push of FPGA parameters to every output group. Call with the model lock
// held (handlers run with it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/Charset.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CVideoSource.h"
#include "device/ModelServices.h"
#include "protocol/CHostToArmBaseFrame.h"
#include "protocol/FrameHexRows.h"
#include "protocol/HostAnswerResult.h"

namespace devicecmd::setting {


inline void dumpRequest(const CHostToArmBaseFrame& command) {
    if (command.frame()) zelvo::logFrameHexRows(command.frame()->bytes());
}

// A 6-byte input address at `offset` of a copied payload (zeros past its end).
inline tagSVideoId videoAt(std::span<const uint8_t> payload, size_t offset) {
    tagSVideoId video{};
    zelvo::ByteReader in(payload);
    if (in.seek(offset)) in.read(video);
    return video;
}

inline uint16_t u16At(std::span<const uint8_t> payload, size_t offset) {
    return offset + 1 < payload.size() ? static_cast<uint16_t>(payload[offset] | payload[offset + 1] << 8) : 0;
}

inline uint32_t u32At(std::span<const uint8_t> payload, size_t offset) {
    return offset + 3 < payload.size() ? u16At(payload, offset) | uint32_t(u16At(payload, offset + 2)) << 16 : 0;
}

// A fixed text field as UTF-8 for the log (the host sends GB2312).
inline std::string textOf(const uint8_t* field, size_t width) {
    const auto* text = reinterpret_cast<const char*>(field);
    return zelvo::gb2312ToUtf8(std::string(text, std::find(text, text + width, '\0')));
}

inline void pushToAllGroups(const std::set<int>& types) {
    modelServices().pushFpgaParams(types, helper().getOutputGroupIndexes(), 0);
}

// The resource answer (12) of a request the storage budget refused, when the
// request asked for an answer.
inline std::list<FrameWrapperPtr> storageRefusal(CHostToArmBaseFrame& command) {
    return command.answeredWith(HostAnswer_ResourceExceed);
}

}  // namespace devicecmd::setting
