#include "fpga/RcvFrames.h"

#include "fpga/FpgaParamFrame.h"

namespace {

constexpr uint8_t kRcvCommand = 0xCC;
constexpr size_t kRcvDataOffset = 23;
constexpr uint8_t kFixedIntervalMs = 2;
constexpr size_t kFixedDataLength = 132;

}  // namespace

FrameWrapperPtr makeRcvLanFrameWrapper(const tagSFrame& frame) {
    FrameWrapperPtr wrapper = sendSFrameWrapper_ex(frame, "makeRcvLanFrameWrapper");
    wrapper->channelType = FrameChannelType_ATF_LAN;
    wrapper->controlType = FrameControlType_TRANSPARENT_RCV;
    return wrapper;
}

std::vector<FrameWrapperPtr> makeRcvFixedFrame() {
    uint8_t data[kFixedDataLength] = {0x06, 0, 0, 0xFF, 0xFF, 0x77, 0, 0, 0, 0, 0x01, 0x01};
    tagSFrame frame;
    SParamFrameTarget target;
    target.byte3 = kFixedIntervalMs;  // the request carries its interval
    initParamFrame(frame, target, kRcvCommand, kRcvDataOffset + kFixedDataLength, 0);
    frame.interval = kFixedIntervalMs;
    putPayloadU16(frame, 17, 0xFFFF);  // every port
    putPayloadU16(frame, 21, static_cast<uint16_t>(kFixedDataLength));
    putPayloadBytes(frame, kRcvDataOffset, data, sizeof data);
    return {makeRcvLanFrameWrapper(frame)};
}
