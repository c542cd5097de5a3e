/*
 * Wraps data for the receiving cards in a parameter frame and turns that into a raw Ethernet
 * wrapper. sendToRcv checks its arguments, resolves the port under the model lock and sends after
 * releasing it, while makeRcvFixedFrame builds its frame from constants and leaves sending to the
 * caller. Both use the same header and wrapper helpers.
 */
#include "fpga/RcvFrames.h"

#include <spdlog/spdlog.h>

#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/COutputPortSimulator.h"
#include "fpga/FpgaParamFrame.h"

namespace {

constexpr uint8_t kTransparentRcv = 0xCC;
constexpr uint16_t kAllRcvPorts = 0xFFFF;
constexpr uint16_t kPortsPerKind = 12;
constexpr size_t kRcvHeader = 23;
constexpr uint16_t kFixedDataLength = 132;

// Bytes 3-5 of the header carry the interval, whether the frame came from a
// caller (1) or is the fixed frame (0), and the caller's option byte.
void initRcvFrame(tagSFrame& frame, uint16_t portField, uint8_t fromCaller, uint8_t option, int interval,
                  const uint8_t* data, uint16_t length) {
    SParamFrameTarget target;
    target.byte3 = static_cast<uint8_t>(interval);
    target.groupFlag = fromCaller;
    target.groupIdx = option;
    // At the limit of 3433 data bytes the payload is 3456 bytes. The length is not checked here,
    // so callers have to keep to the limit.
    initParamFrame(frame, target, kTransparentRcv, kRcvHeader + length);
    frame.interval = interval;
    putPayloadU16(frame, 17, portField);
    putPayloadU16(frame, 21, length);
    if (length) putPayloadBytes(frame, kRcvHeader, data, length);
}

}  // namespace

FrameWrapperPtr makeRcvLanFrameWrapper(const tagSFrame& frame) {
    // Works on a copy, so the caller's frame keeps its mode.
    tagSFrame lan = frame;
    lan.mode = 0;  // raw Ethernet layout
    FrameWrapperPtr w = sendSFrameWrapper_ex(lan, "makeRcvLanFrameWrapper");
    w->controlType = FrameControlType_TRANSPARENT_RCV;
    return w;
}

void sendRcvLanFrame(const tagSFrame& frame) { getFrameDispatcher()->sendRawFrame(makeRcvLanFrameWrapper(frame)); }

void sendToRcv(uint16_t portIdx, uint8_t option, int, const uint8_t* data, uint16_t length, int interval) {
    if (portIdx >= kPortsPerKind && portIdx != kAllRcvPorts) return;
    if (!data) return;
    if (length > kRcvDataMax) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} bytes for port {} exceed the {} a frame carries, not sent",
                          "sendToRcv", length, portIdx, kRcvDataMax);
        return;
    }
    // Stays as it is for a broadcast, which needs neither the lock nor a port lookup.
    uint16_t portField = kAllRcvPorts;
    if (portIdx != kAllRcvPorts) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator* sim = CDeviceSimulator::getInstance();
        const CNetportSimulator* port = sim->getActiveNetport(portIdx, true);
        if (!port) port = sim->getInactiveNetport(portIdx, true);
        if (!port) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: can't find portIdx-{}!", "sendToRcv", portIdx);
            return;
        }
        if (!port->getBoard()) return;
        // The frame carries the port's sequence number, not the index the caller passed.
        portField = port->getPortSeq();
    }
    tagSFrame frame;
    initRcvFrame(frame, portField, 1, option, interval, data, length);
    sendRcvLanFrame(frame);
}

std::vector<FrameWrapperPtr> makeRcvFixedFrame() {
    // Bytes not set below are sent as 0. With the 23-byte header the payload is 155 bytes.
    uint8_t data[kFixedDataLength] = {};
    data[0] = 0x06;
    data[3] = 0xFF;
    data[4] = 0xFF;
    data[5] = 0x77;
    data[10] = 0x01;
    data[11] = 0x01;
    tagSFrame frame;
    initRcvFrame(frame, kAllRcvPorts, 0, 0, 2, data, kFixedDataLength);
    return {makeRcvLanFrameWrapper(frame)};
}
