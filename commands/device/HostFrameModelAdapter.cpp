// What the host command frame asks of the device model, answered by the
// device model itself; registered before main runs.
#include <cstring>

#include "core/CLibevent.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "protocol/HostFrameModel.h"

namespace {

// Bit 6 of the device status word: the downstream cascade link is up.
constexpr uint16_t kCascadeLinkUp = 0x0040;

class DeviceHostFrameModel : public IHostFrameModel {
public:
    bool isDeviceParamReady() override { return CDeviceSimulatorHelper::getInstance()->isDeviceParamReady(); }
    bool isFirmwareUpgrading() override {
        return CDeviceSimulatorHelper::getInstance()->isWorkBusy(DeviceWork_FirmwareUpgrade);
    }
    bool isCascadeLinkUp() override {
        return CDeviceSimulatorHelper::getInstance()->getProcessorParam().getStatusFlags() & kCascadeLinkUp;
    }
    void setLastRequester(const _stFrameWrapper& request) override {
        tagSLastRequester requester;
        requester.channelType = request.channelType;
        // A TCP connection by its handle, which is never reused; a UDP
        // sender and a serial line by their address and descriptor alone
        // (the UDP socket's descriptor is what sends a relay back over UDP).
        requester.descriptor = request.descriptor;
        if (request.channelType == FrameChannelType_HTA_LAN && !CLibevent::getInstance().isUdpHostFrame(request))
            requester.connectionId = CLibevent::tcpHandleOf(request);
        std::memcpy(requester.peer, request.peer, sizeof requester.peer);
        CDeviceSimulatorHelper::getInstance()->setLastRequester(requester);
    }
};

DeviceHostFrameModel g_model;

struct ModelAdapterRegistration {
    ModelAdapterRegistration() { setHostFrameModel(&g_model); }
};
const ModelAdapterRegistration s_modelAdapterRegistration;

}  // namespace
