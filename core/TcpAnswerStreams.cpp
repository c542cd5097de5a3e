#include "core/TcpAnswerStreams.h"

namespace zelvo {

bool tcpStreamsHoldFrames(std::size_t own, const STcpStreamsInAll& all, std::size_t perClient, std::size_t inAll) {
    if (own == 0) return false;
    if (own >= perClient) return true;
    return all.streams >= inAll && all.holders > 0 && own >= all.streams / all.holders;
}

ETcpWrite pumpAnswerStreams(std::deque<std::unique_ptr<ITcpAnswerStream>>& streams, ITcpAnswerOutput& output,
                            std::vector<std::uint8_t>& scratch, std::size_t& pending) {
    // At most the high mark a turn: a reader as fast as the loop would
    // otherwise keep it here and the other connections waiting.
    std::size_t made = 0;
    while (!streams.empty() && made < kTcpStreamHighMark) {
        pending = output.unsent();
        if (pending >= kTcpStreamHighMark) return ETcpWrite::Written;  // the drained output calls back
        scratch.clear();
        if (!streams.front()->produce(scratch, kTcpStreamHighMark - pending)) streams.pop_front();
        if (scratch.empty()) continue;
        made += scratch.size();
        const ETcpWrite written = output.write(scratch, pending);
        if (written != ETcpWrite::Written) {
            streams.clear();
            return written;
        }
    }
    // What the socket took at once leaves no output whose draining would
    // call back: the next piece comes on a later turn of the loop.
    if (!streams.empty() && output.unsent() <= kTcpStreamLowMark) output.pumpLater();
    return ETcpWrite::Written;
}

}  // namespace zelvo
