#include "protocol/CBaseFrameFactory.h"

#include <spdlog/spdlog.h>

#include <cstdio>

#include "core/ByteReader.h"
#include "protocol/CClassRegistry.h"

std::string CBaseFrameFactory::getFrameClassName(const FrameWrapperPtr& frame) {
    if (!frame) return {};
    zelvo::ByteReader bytes(frame->bytes());
    char name[64];
    switch (frame->channelType) {
        case FrameChannelType_HTA_LAN:
        case FrameChannelType_HTA_USB:
        case FrameChannelType_HTA_RS232:
        case FrameChannelType_PowerTA_UART:
        case FrameChannelType_FATA_RS232:
        case FrameChannelType_MMCTA_UART:
        case FrameChannelType_FMTA_UART:
            if (!bytes.has(3)) {
                spdlog::warn("{}/{}: host frame of {} bytes has no command", "CBaseFrameFactory", __func__,
                             bytes.size());
                return {};
            }
            std::snprintf(name, sizeof name, "CHostToArmFrame%02x%02x%02x", bytes.at(1), bytes.at(0), bytes.at(2));
            return name;
        case FrameChannelType_FTA_SPI:
        case FrameChannelType_FTA_LAN:
        case FrameChannelType_MMVTA_UART:
            if (!bytes.has(17)) {
                spdlog::warn("{}/{}: FPGA frame of {} bytes has no type byte", "CBaseFrameFactory", __func__,
                             bytes.size());
                return {};
            }
            std::snprintf(name, sizeof name, "CFpgaToArmFrame%02x", bytes.at(16));
            return name;
        default:
            spdlog::warn("Unknown FrameType, simulator ??");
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
        spdlog::error("{}/{}: {} is not a frame class", "CBaseFrameFactory", "createFrame", name);
        return nullptr;
    }
    object.release();
    return std::shared_ptr<CBaseFrame>(asFrame);
}
