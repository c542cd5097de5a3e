/*
 * Works out where a host request came from. A LAN request is tested against the UDP server's own
 * socket first and looked up among the TCP connections only if that fails; other channels give an
 * empty source, which text() prints as a channel number.
 */
#include "commands/device/RequestSource.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "core/CLibevent.h"
#include "core/CUart.h"
#include "core/CUdpServer.h"

std::string SRequestSource::text(int32_t channelType) const {
    if (address.empty()) return "channel " + std::to_string(channelType);
    return "ip: " + address + " port: " + std::to_string(port);
}

SRequestSource requestSourceOf(const _stFrameWrapper& request) {
    SRequestSource source;
    if (request.channelType != FrameChannelType_HTA_LAN) return source;
    CLibevent& links = CLibevent::getInstance();
    auto udpServer = links.getUdpServer();
    source.fromUdp = udpServer && udpServer->isOwnSocket(request.descriptor);
    if (source.fromUdp) {
        const auto sender = request.peerAs<sockaddr_in>();
        char text[INET_ADDRSTRLEN] = {};
        // A sender that is not IPv4 keeps fromUdp true with the address empty, so text() falls
        // back to the channel form.
        if (sender.sin_family == AF_INET && ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text)) {
            source.address = text;
            source.port = ntohs(sender.sin_port);
        }
        return source;
    }
    source.connection = links.getTcpClientContext(CLibevent::tcpHandleOf(request));
    if (source.connection) {
        source.address = source.connection->name;
        source.port = source.connection->port;
    }
    return source;
}

TcpClientHandle tcpConnectionOf(const _stFrameWrapper& request) {
    if (request.channelType != FrameChannelType_HTA_LAN || CLibevent::getInstance().isUdpHostFrame(request))
        return kNoTcpClient;
    return CLibevent::tcpHandleOf(request);
}

bool isFromMcuCascadeLine(const _stFrameWrapper& request) {
    CUart* uart = CUart::getUart();
    // Without a UART fd stays -1, and the fd >= 0 test keeps a request whose descriptor is -1 from
    // matching.
    const int fd = uart ? uart->getMcuCascadeUartFd() : -1;
    return request.channelType == FrameChannelType_MMCTA_UART && fd >= 0 && request.descriptor == fd;
}
