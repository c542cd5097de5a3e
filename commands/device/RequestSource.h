#pragma once
// Where a host request came from: a TCP connection of the host port (as the
// connection table holds it), a UDP sender, or another link (serial lines).
// Used to decide who may claim an internal peer id and to name the source of
// commands that change the device's reachability. Call with the model lock
// or without; it takes only the connection table's own lock.
#include <optional>
#include <string>

#include "core/FrameWrapper.h"
#include "core/STcpClientContext.h"

struct SRequestSource {
    bool fromUdp = false;
    std::optional<STcpClientContext> connection;  // a TCP connection still in the table
    std::string address;                          // dotted IPv4; empty when not known
    uint16_t port = 0;

    // "ip: <address> port: <port>", or "channel <n>" for another link.
    std::string text(int32_t channelType) const;
};

SRequestSource requestSourceOf(const _stFrameWrapper& request);

// The connection a host request came in on; kNoTcpClient when it did not
// come over TCP.
TcpClientHandle tcpConnectionOf(const _stFrameWrapper& request);

// The frame came in on the MCU cascade serial line.
bool isFromMcuCascadeLine(const _stFrameWrapper& request);
