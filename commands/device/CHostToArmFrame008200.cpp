// Registration of an internal peer (or a host) on its TCP connection: who it
// is and whether the connection receives active uploads.
#include <spdlog/spdlog.h>

#include "core/ByteReader.h"
#include "core/CLibevent.h"
#include "core/CUdpServer.h"
#include "protocol/CClassRegistry.h"
#include "protocol/HostGroupFrames.h"

namespace {

#pragma pack(push, 1)
struct SOpInternalCommunicationObject {
    uint8_t object;  // peer id: 255 host, 7 preview board, 15 image library
    uint8_t reserved[3];
    uint8_t flags;  // bit 0 activeUploadData, bit 1 bUploadDataFromCurrentObject
};
#pragma pack(pop)
static_assert(sizeof(SOpInternalCommunicationObject) == 5);

}  // namespace

class CHostToArmFrame008200 : public CHostToArmFrame00 {
    static constexpr uint32_t kRefused = 10;  // invalid parameter

public:
    using CHostToArmFrame00::CHostToArmFrame00;

    std::list<FrameWrapperPtr> localProcess() override {
        SOpInternalCommunicationObject op{};
        const auto payload = copyPayload(sizeof op, 0);
        zelvo::ByteReader(payload).read(op);
        const bool activeUploadData = op.flags & 0x01;
        const bool fromCurrentObject = op.flags & 0x02;
        const TcpClientHandle handle = CLibevent::tcpHandleOf(*m_frame);
        spdlog::info(
            "{}::SOpInternalCommunicationObject object={} ,activeUploadData = {}, bUploadDataFromCurrentObject={}, "
            "bev={}",
            getClassName(), op.object, activeUploadData, fromCurrentObject, handle);

        // Only a connection the TCP server holds is changed; a UDP datagram
        // names no connection.
        CLibevent& links = CLibevent::getInstance();
        auto udpServer = links.getUdpServer();
        const bool fromUdp = udpServer && udpServer->isOwnSocket(m_frame->descriptor);
        const auto context = fromUdp ? std::nullopt : links.getTcpClientContext(handle);
        // Anyone may take the upload flags as a host; claiming to be an
        // internal application is for the device's own peers only.
        if (context && op.object != kTcpPeerHost && !CLibevent::isInternalPeerAddress(context->name)) {
            spdlog::warn("{}: peer {} refused from {}", getClassName(), op.object, context->peerText());
            send(host_answer_immediately(kRefused, 0));
            return {};
        }
        if (context) links.setInternalCommunicationObject(handle, op.object, activeUploadData, fromCurrentObject);
        send(host_answer_immediately(0, 0));
        return {};
    }
};

ZELVO_REGISTER_CLASS(CHostToArmFrame008200);
