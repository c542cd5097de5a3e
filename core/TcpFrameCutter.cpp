#include "core/TcpFrameCutter.h"

namespace zelvo {

STcpCutResult cutTcpFrames(std::span<const std::uint8_t> buffered,
                           const std::function<void(ETcpCut, std::span<const std::uint8_t>)>& onCut) {
    STcpCutResult result;
    for (;;) {
        std::span<const std::uint8_t> rest = buffered.subspan(result.consumed);
        const std::size_t n = rest.size();
        if (n >= kTcpHeartbeatLength && rest[0] == 0x99 && rest[1] == 0x99 && rest[2] == 0x00 && rest[3] == 0x08) {
            onCut(ETcpCut::Heartbeat, rest.first(kTcpHeartbeatLength));
            result.consumed += kTcpHeartbeatLength;
            continue;
        }
        if (n >= kTcpSkipBlockLength && rest[0] == 0xAA && rest[1] == 0x44) {
            onCut(ETcpCut::SkipBlock, rest.first(kTcpSkipBlockLength));
            result.consumed += kTcpSkipBlockLength;
            continue;
        }
        if (n < kTcpMinFrameLength) return result;
        const std::size_t length = static_cast<std::size_t>(rest[3]) | (static_cast<std::size_t>(rest[4]) << 8);
        if (length < kTcpMinFrameLength || length > kTcpMaxFrameLength) {
            result.dropAll = true;
            return result;
        }
        if (n < length) return result;
        onCut(ETcpCut::Frame, rest.first(length));
        result.consumed += length;
    }
}

}  // namespace zelvo
