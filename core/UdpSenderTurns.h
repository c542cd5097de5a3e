#pragma once
// The host datagrams of the UDP port waiting to run, in turns by sender (its
// address): one datagram a turn, round robin, so a host that floods the port
// from one address or a thousand delays another's datagram by at most a round
// of turns. A sender whose first waiting datagram only asks (a probe, a read)
// takes the asking lane, ahead of work, with the main loop's lanes' rules
// (core/TcpTurnLanes.h); a sender's own datagrams run in the order they came.
// What waits is bounded per sender and in all: past a bound the oldest of the
// sender's datagrams behind its next one is dropped (of the sender holding
// most when the bound in all is reached), or the newcomer when every sender
// holds one.
// Thread-safety: the UDP server's thread only.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/TcpTurnLanes.h"

namespace zelvo {

struct SUdpDatagram {
    std::vector<std::uint8_t> bytes;
    sockaddr_in sender{};
};

class UdpSenderTurns {
public:
    // A burst a host sends at once fits (as it fitted the socket's own queue).
    static constexpr std::size_t kMaxPerSender = 256;
    static constexpr std::size_t kMaxDatagrams = 4096;
    static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

    // Queues a host frame behind its sender's earlier ones; gives how many
    // waiting datagrams (the newcomer among them) were dropped for room.
    std::size_t add(SUdpDatagram datagram);
    // The datagram whose turn is next; none when nothing waits.
    std::optional<SUdpDatagram> next();
    bool empty() const { return m_count == 0; }
    std::size_t size() const { return m_count; }
    std::size_t bytes() const { return m_bytes; }
    std::size_t senders() const { return m_senders.size(); }

private:
    struct SSender {
        std::deque<SUdpDatagram> waiting;
        bool work = false;  // the lanes' mark of a turn of work counted
    };

    void makeDue(SSender& sender);
    // Drops the oldest datagram behind the sender's next one; false when it has none.
    bool dropBehindNext(SSender& sender);
    void unpark(const std::vector<void*>& turns);

    std::unordered_map<std::uint32_t, SSender> m_senders;  // by address; nodes stay put
    std::deque<SSender*> m_asking;                          // turns due, by lane
    std::deque<SSender*> m_work;
    TcpTurnLanes m_lanes;
    std::size_t m_count = 0;
    std::size_t m_bytes = 0;
};

}  // namespace zelvo
