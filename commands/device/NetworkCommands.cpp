// The commands that set what identifies the processor on the network and to
// the host (network settings, name, serial number, custom product type) and
// the answer with the live network state of the bridge "br0".
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "commands/device/DeviceCommandHandlers.h"
#include "commands/device/RequestSource.h"
#include "core/LogRateLimit.h"
#include "platform/ByteReader.h"
#include "core/ApplicationParts.h"
#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "platform/Charset.h"
#include "protocol/HostAnswerResult.h"
#include "core/ModelLock.h"
#include "core/NetUtils.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/DataBlockCodes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "media/CProcessInfoHandle.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "protocol/FrameHexRows.h"

namespace {

constexpr const char* kBridge = "br0";

#pragma pack(push, 1)
// Answer of 00eb00; addresses first octet first.
struct SNetworkStateAnswer {
    uint16_t mainType = 0x00EA;
    uint16_t length = 47;
    uint8_t fixed1[2] = {1, 1};
    uint8_t dhcp = 0;
    uint16_t port = 0;
    uint8_t ip[4] = {};
    uint8_t mask[4] = {};
    uint8_t broadcast[4] = {};
    uint8_t fixed2[3] = {1, 2, 0x2A};
    uint8_t reserved[23] = {};
};
#pragma pack(pop)
static_assert(sizeof(SNetworkStateAnswer) == 47);


uint32_t octets(const uint8_t a[4]) {
    return uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | uint32_t{a[3]};
}

// Why the settings cannot be applied, or null. A mask must be a run of ones
// (it gives the prefix length); a static address must name one host. With
// DHCP the static fields are not used, so they are not checked.
const char* networkFault(const tagSNetworkParam& p) {
    if (p.dhcp != 0) return nullptr;
    const uint32_t mask = octets(p.mask);
    if (mask == 0 || ((~mask) & (~mask + 1)) != 0) return "the mask is not a network mask";
    const uint32_t ip = octets(p.ip);
    if (ip == 0 || ip == 0xFFFFFFFFu) return "the static address is not a host address";
    return nullptr;
}

// One reconfiguration of the bridge at a time. Each applies the settings the
// model holds when it starts, so the last one leaves the newest on the bridge.
std::mutex g_bridgeMutex;

// At most one reconfiguration waits: each applies the newest settings, so a
// change made while one waits joins it (its answer goes to the last host
// that asked). A job of a run of the service that stopped does not count.
struct PendingBridge {
    std::mutex mutex;
    bool queued = false;
    uint64_t stops = 0;  // serviceStopRequests() when it was queued
    uint16_t hostSerial = 0;
    FrameWrapperPtr request;
};
PendingBridge g_pendingBridge;

void reconfigureBridge() {
    std::lock_guard<std::mutex> lock(g_bridgeMutex);
    uint16_t hostSerial = 0;
    FrameWrapperPtr request;
    {
        std::lock_guard<std::mutex> pendingLock(g_pendingBridge.mutex);
        g_pendingBridge.queued = false;
        hostSerial = g_pendingBridge.hostSerial;
        request = std::move(g_pendingBridge.request);
    }
    tagSNetworkParam network{};
    {
        zelvo::ModelLock modelLock(zelvo::modelMutex());
        network = helper().getProcessorParam().getNetworkParam();
    }
    zelvo::configNetworkInterface(zelvo::networkAddressSettingsFrom(&network, sizeof network), kBridge);
    CThreadManager* threads = isApplicationCreated() ? getThreadManager() : nullptr;
    if (!threads) return;
    if (auto* save = threads->getSaveParamThread()) save->requestSaveBasicParam();
    if (auto* upload = threads->getActiveUploadThread())
        upload->uploadProtocolBlocks({DB_Network}, hostSerial, request);
}

// The bridge is down for over half a second: that runs on the worker pool,
// not on the thread that parsed the frame.
void postBridgeReconfiguration(const CHostToArmBaseFrame& command) {
    {
        std::lock_guard<std::mutex> lock(g_pendingBridge.mutex);
        g_pendingBridge.hostSerial = command.hostSerial();
        g_pendingBridge.request = command.frame();
        if (g_pendingBridge.queued && g_pendingBridge.stops == serviceStopRequests()) {
            ZELVO_LOG_LIMITED(spdlog::level::info, "{}: the network change joins the one waiting",
                              command.getClassName());
            return;
        }
        g_pendingBridge.queued = true;
        g_pendingBridge.stops = serviceStopRequests();
    }
    tagSProcessParam param;
    param.requestSerial = command.hostSerial();
    param.requester = makeRequesterLink(command.frame());
    auto job = std::make_shared<CProcessInfoHandle>();
    job->setCallback([] { reconfigureBridge(); }, param);
    CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
    if (workers && workers->run(job)) return;
    ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no worker for the network change, applied here", command.getClassName());
    reconfigureBridge();
}

// A fixed text field: up to its first zero byte or its whole width.
std::string fixedText(const std::vector<uint8_t>& field) {
    const auto end = std::find(field.begin(), field.end(), 0);
    return std::string(field.begin(), end);
}

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> setDeviceNetwork(CHostToArmBaseFrame& command) {
    tagSNetworkParam p{};
    zelvo::ByteReader(command.copyPayload(sizeof p, 0)).read(p);
    const _stFrameWrapper& request = *command.frame();
    zelvo::logFrameHexRows(request.bytes());
    const uint16_t port = p.port;
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "{}:SSetDeviceNetwork bDHCP={}, port={},ip={}.{}.{}.{},gate={}.{}.{}.{},mask={}.{}.{}.{}",
                      command.getClassName(), +p.dhcp, port, +p.ip[0], +p.ip[1], +p.ip[2], +p.ip[3], +p.gateway[0],
                      +p.gateway[1], +p.gateway[2], +p.gateway[3], +p.mask[0], +p.mask[1], +p.mask[2], +p.mask[3]);
    if (const char* fault = networkFault(p)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}:SSetDeviceNetwork refused: {}", command.getClassName(), fault);
        return command.answeredWith(HostAnswer_InvalidParam);
    }
    if (!helper().getProcessorParam().setNetworkParam(p)) return {};
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: network change from {}", command.getClassName(),
                      requestSourceOf(request).text(request.channelType));
    postBridgeReconfiguration(command);
    return {};
}

std::list<FrameWrapperPtr> setDeviceName(CHostToArmBaseFrame& command) {
    const auto name = command.copyPayload(64, 0);
    zelvo::logFrameHexRows(command.frame()->bytes());
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SSetDeviceName name={}", command.getClassName(),
                      zelvo::gb2312ToUtf8(fixedText(name)));
    if (helper().getProcessorParam().setDeviceName(name.data()))
        command.saveBasicParamAndUploadBlocks({DB_ProcessorBasicInfo});
    return {};
}

std::list<FrameWrapperPtr> setSerialNumber(CHostToArmBaseFrame& command) {
    const auto serial = command.copyPayload(32, 0);
    if (helper().getDeviceSecurityInfo().setSerialNumber(serial.data()))
        group00(command).saveSecurityParamAndUploadBlocks({DB_VPMiscellaneous});
    return {};
}

std::list<FrameWrapperPtr> setCustomProductTypeEnable(CHostToArmBaseFrame& command) {
    const auto enable = command.copyPayload(1, 0);
    if (helper().getDeviceSecurityInfo().setCustomProductTypeEnable(enable[0]))
        group00(command).saveSecurityParamAndUploadBlocks({DB_CustomProductType});
    return {};
}

std::list<FrameWrapperPtr> setCustomProductTypeName(CHostToArmBaseFrame& command) {
    tagSCustomProductType record{};
    const auto name = command.copyPayload(sizeof record.name, 0);
    std::memcpy(record.name, name.data(), sizeof record.name);
    if (helper().getDeviceSecurityInfo().setCustomProductTypeName(record))
        group00(command).saveSecurityParamAndUploadBlocks({DB_CustomProductType});
    return {};
}

std::list<FrameWrapperPtr> answerNetworkState(CHostToArmBaseFrame& command) {
    const tagSNetworkParam stored = helper().getProcessorParam().getNetworkParam();
    zelvo::tagSNetworkState live{};
    // Down or unreadable: the address fields stay zero.
    if (!zelvo::getNetworkState(live, kBridge)) live = {};
    SNetworkStateAnswer answer;
    answer.dhcp = stored.dhcp;
    answer.port = stored.port;
    std::memcpy(answer.ip, live.ip, 4);
    std::memcpy(answer.mask, live.netmask, 4);
    std::memcpy(answer.broadcast, live.broadcast, 4);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}", command.getClassName());
    zelvo::logFrameHexRows({reinterpret_cast<const uint8_t*>(&answer), sizeof answer});
    return {command.replyFrame(&answer, sizeof answer, command.getClassName())};
}

}  // namespace devicecmd
