/*
 * Forms a class name from a few bytes of a received frame and asks the class registry for a new
 * object of that name. The channel type decides which bytes count and how long the frame must be.
 * An empty name or an unregistered one ends in an empty pointer, so a caller has to test the
 * result before it hands over the frame.
 */
#include "protocol/CBaseFrameFactory.h"

#include <spdlog/spdlog.h>

#include <string>

#include "core/LogRateLimit.h"
#include "platform/ByteReader.h"
#include "protocol/CClassRegistry.h"

namespace {

// Runs for every frame read or sent: two hex digits appended by hand, not
// through a format call.
void appendHexByte(std::string& text, uint8_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // High digit first and always two digits, in lower case: 0x9A gives "9a". The registry
    // compares names exactly, so a class with a letter digit in its name must be spelled the same
    // way.
    text += kDigits[value >> 4];
    text += kDigits[value & 0x0F];
}

}  // namespace

std::string CBaseFrameFactory::getFrameClassName(const FrameWrapperPtr& frame) {
    if (!frame) return {};
    zelvo::ByteReader bytes(frame->bytes());
    std::string name;
    switch (frame->channelType) {
        case FrameChannelType_HTA_LAN:
        case FrameChannelType_HTA_USB:
        case FrameChannelType_HTA_RS232:
        case FrameChannelType_PowerTA_UART:
        case FrameChannelType_FATA_RS232:
        case FrameChannelType_MMCTA_UART:
        case FrameChannelType_FMTA_UART:
            if (!bytes.has(3)) {
                ZELVO_LOG_LIMITED(spdlog::level::warn, "{}/{}: host frame of {} bytes has no command",
                                  "CBaseFrameFactory", __func__,
                                  bytes.size());
                return {};
            }
            name = "CHostToArmFrame";
            // Byte 1 goes before byte 0, as the main type is sent low byte first: a frame starting
            // 01 00 00 gives "CHostToArmFrame000100".
            appendHexByte(name, bytes.at(1));
            appendHexByte(name, bytes.at(0));
            appendHexByte(name, bytes.at(2));
            return name;
        case FrameChannelType_FTA_SPI:
        case FrameChannelType_FTA_LAN:
        case FrameChannelType_MMVTA_UART:
            if (!bytes.has(17)) {
                ZELVO_LOG_LIMITED(spdlog::level::warn, "{}/{}: FPGA frame of {} bytes has no type byte",
                                  "CBaseFrameFactory", __func__,
                                  bytes.size());
                return {};
            }
            name = "CFpgaToArmFrame";
            // Index 16 is why 17 bytes are required above; a value of 0x08 gives
            // "CFpgaToArmFrame08".
            appendHexByte(name, bytes.at(16));
            return name;
        default:
            ZELVO_LOG_LIMITED(spdlog::level::warn, "Unknown FrameType, simulator ??");
            return {};
    }
}

std::shared_ptr<CBaseFrame> CBaseFrameFactory::createFrame(const FrameWrapperPtr& frame) {
    std::string name = getFrameClassName(frame);
    spdlog::debug("{}/{}: {}", "CBaseFrameFactory", "createFrame", name);
    if (name.empty()) return nullptr;
    std::unique_ptr<CObject> object = createObjectByName(name);
    if (!object) return nullptr;
    // Only frame classes are of use here; another class under a frame name is refused.
    auto* asFrame = dynamic_cast<CBaseFrame*>(object.get());
    if (!asFrame) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{}: {} is not a frame class", "CBaseFrameFactory", "createFrame",
                          name);
        return nullptr;
    }
    // The unique_ptr owns the object until the cast has succeeded, so a refused object is deleted
    // on return. It must let go here, or two owners would delete the same object.
    object.release();
    return std::shared_ptr<CBaseFrame>(asFrame);
}
