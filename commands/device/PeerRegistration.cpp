// Registration of an internal peer (or a host) on its TCP connection: who it
// is and whether the connection receives active uploads.
#include <spdlog/spdlog.h>

#include <memory>

#include "commands/device/DeviceCommandHandlers.h"
#include "commands/device/RequestSource.h"
#include "core/LogRateLimit.h"
#include "platform/ByteReader.h"
#include "core/ApplicationParts.h"
#include "core/CLibevent.h"
#include "core/CWorkerManager.h"
#include "media/CImageLibOpHandle.h"
#include "protocol/FrameHexRows.h"

namespace {

#pragma pack(push, 1)
struct SOpInternalCommunicationObject {
    uint8_t object;  // peer id: 255 host, 7 preview board, 15 image library
    uint8_t reserved[3];
    uint8_t flags;  // bit 0 activeUploadData, bit 1 bUploadDataFromCurrentObject
};
#pragma pack(pop)
static_assert(sizeof(SOpInternalCommunicationObject) == 5);

constexpr uint32_t kRefused = 10;  // invalid parameter

// The image-library application (re)connected: read its library again.
void postImageLibUpdate(const std::string& className) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: start update imageLib!", className);
    if (!CImageLibOpHandle::post(std::make_shared<CImageLibOpHandle>("updateImageLib")))
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: the image-library update could not be posted", className);
}

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> opInternalCommunicationObject(CHostToArmBaseFrame& command) {
    SOpInternalCommunicationObject op{};
    const auto payload = command.copyPayload(sizeof op, 0);
    zelvo::ByteReader(payload).read(op);
    const bool activeUploadData = op.flags & 0x01;
    const bool fromCurrentObject = op.flags & 0x02;
    const _stFrameWrapper& request = *command.frame();
    const TcpClientHandle handle = CLibevent::tcpHandleOf(request);
    zelvo::logFrameHexRows(request.bytes());
    ZELVO_LOG_LIMITED(spdlog::level::info, 
                      "{}::SOpInternalCommunicationObject object={} ,activeUploadData = {}, bUploadDataFromCurrentObject={}, "
                      "bev={}",
                      command.getClassName(), op.object, activeUploadData, fromCurrentObject, handle);

    // Anyone may take the upload flags as a host; claiming to be an internal
    // application is for the device's own peers only, whatever the link.
    const SRequestSource source = requestSourceOf(request);
    if (op.object != kTcpPeerHost && !CLibevent::isInternalPeerAddress(source.address)) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: peer {} refused from {}", command.getClassName(), op.object,
                          source.text(request.channelType));
        command.send(command.host_answer_immediately(kRefused, 0));
        return {};
    }
    // Only a connection the TCP server holds is changed; a UDP datagram names none.
    if (source.connection)
        CLibevent::getInstance().setInternalCommunicationObject(handle, op.object, activeUploadData,
                                                                fromCurrentObject);
    // A registration is not answered, whatever the request's answer bit.
    if (op.object == kTcpPeerImageLibrary) postImageLibUpdate(command.getClassName());
    return {};
}

}  // namespace devicecmd
