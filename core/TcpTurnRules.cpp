#include "core/TcpTurnRules.h"

#include "core/TcpFrameCutter.h"

namespace zelvo {

bool frameOnlyAsks(std::span<const std::uint8_t> frame) { return backlogKindsOf(backlogCommandKey(frame)) == 0; }

bool frameWaitsForBacklog(BacklogSender* sender, std::span<const std::uint8_t> frame) {
    // A command that never queued anything (a probe, a read) is served
    // whatever the connection or its address left waiting.
    const unsigned kinds = backlogKindsOf(backlogCommandKey(frame));
    return kinds != 0 && sender && sender->mustWait(true, kinds);
}

bool turnStopsBefore(const STcpClientContext& c, std::int64_t nowNs, std::span<const std::uint8_t> frame) {
    // A turn always gets through its first frame, however long it takes.
    return c.turnFrames > 0 &&
           (c.turnFrames >= kTcpFramesPerTurn || nowNs >= c.turnEndsNs || (c.askingTurn && !frameOnlyAsks(frame)));
}

bool frameOnlyReadsBlock(std::span<const std::uint8_t> frame) {
    return frame.size() >= kTcpMinFrameLength && hostCommandCode(frame) == kBlockReadCommand;
}

}  // namespace zelvo
