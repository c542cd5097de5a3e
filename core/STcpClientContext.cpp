/*
 * Reads the steady clock for the heartbeat and builds a connection's log text and detached copy.
 */
#include "core/STcpClientContext.h"

std::int64_t STcpHeartbeatTimer::steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string STcpClientContext::peerText() const { return "ip: " + name + " port: " + std::to_string(port); }

STcpClientContext STcpClientContext::snapshot() const {
    // Starts from the defaults, so whatever is not copied below, such as the sender, stays empty.
    STcpClientContext copy;
    copy.handle = handle;
    copy.peerId = peerId;
    copy.name = name;
    copy.port = port;
    copy.usable = usable;
    copy.activeUploadData = activeUploadData;
    copy.bUploadDataFromCurrentObject = bUploadDataFromCurrentObject;
    return copy;
}
