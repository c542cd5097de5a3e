/*
 * Passes over the bytes piece by piece, gathering each piece's head until its length is told, then
 * skipping the rest. Head and skip stay in members, so a piece may be split anywhere between
 * calls.
 */
#include "core/TcpAheadScan.h"

#include <algorithm>
#include <optional>

#include "core/TcpFrameCutter.h"

namespace zelvo {

std::size_t TcpAheadScan::feed(std::span<const std::uint8_t> bytes) {
    std::size_t heartbeats = 0;
    while (!bytes.empty() && !m_lost) {
        if (m_skip > 0) {
            const std::size_t n = std::min(m_skip, bytes.size());
            bytes = bytes.subspan(n);
            m_skip -= n;
            // A stale piece given to the constructor has the flag unset, so its end counts
            // nothing.
            if (m_skip == 0 && m_heartbeat) ++heartbeats;
            if (m_skip == 0) m_heartbeat = false;
            continue;
        }
        // A piece's start: its first bytes tell what it is and how long.
        m_head[m_headSize++] = bytes.front();
        bytes = bytes.subspan(1);
        const std::optional<STcpPieceStart> start = tcpPieceStart(std::span(m_head.data(), m_headSize));
        if (!start) {
            if (m_headSize == m_head.size()) m_lost = true;
            continue;
        }
        if (start->kind == ETcpCut::Frame && !isHostFrameLength(start->length)) {
            m_lost = true;
            continue;
        }
        m_heartbeat = start->kind == ETcpCut::Heartbeat;
        // The head bytes are already consumed: a length of 12 told after 8 leaves 4 to skip.
        m_skip = start->length - m_headSize;
        m_headSize = 0;
        if (m_skip == 0 && m_heartbeat) {
            ++heartbeats;
            m_heartbeat = false;
        }
    }
    return heartbeats;
}

}  // namespace zelvo
