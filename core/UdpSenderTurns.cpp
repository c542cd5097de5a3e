#include "core/UdpSenderTurns.h"

#include <span>
#include <utility>

#include "core/TcpTurnRules.h"

namespace zelvo {

std::size_t UdpSenderTurns::add(SUdpDatagram datagram) {
    auto [it, fresh] = m_senders.try_emplace(datagram.sender.sin_addr.s_addr);
    SSender& sender = it->second;
    std::size_t dropped = 0;
    if (sender.waiting.size() >= kMaxPerSender && dropBehindNext(sender)) ++dropped;
    while (m_count + 1 > kMaxDatagrams || m_bytes + datagram.bytes.size() > kMaxBytes) {
        // Room comes from the sender that holds most; when every sender holds
        // only its next datagram, whose turn is due, the newcomer goes.
        SSender* most = nullptr;
        if (m_count > m_senders.size() - (fresh ? 1 : 0)) {
            for (auto& [address, other] : m_senders)
                if (!most || other.waiting.size() > most->waiting.size()) most = &other;
        }
        if (!most || !dropBehindNext(*most)) {
            if (fresh) m_senders.erase(it);
            return dropped + 1;
        }
        ++dropped;
    }
    m_bytes += datagram.bytes.size();
    ++m_count;
    sender.waiting.push_back(std::move(datagram));
    if (sender.waiting.size() == 1) makeDue(sender);
    return dropped;
}

std::optional<SUdpDatagram> UdpSenderTurns::next() {
    for (;;) {
        SSender* sender = nullptr;
        if (!m_asking.empty()) {
            sender = m_asking.front();
            m_asking.pop_front();
            // Parked by the lanes: it waits for the work it makes way for.
            if (!m_lanes.askMayRun(sender)) continue;
        } else if (!m_work.empty()) {
            sender = m_work.front();
            m_work.pop_front();
            unpark(m_lanes.turnEnds(sender->work));
        } else {
            return std::nullopt;
        }
        SUdpDatagram datagram = std::move(sender->waiting.front());
        sender->waiting.pop_front();
        --m_count;
        m_bytes -= datagram.bytes.size();
        // Its next datagram goes to the back of its lane: one a turn.
        if (sender->waiting.empty()) {
            m_senders.erase(datagram.sender.sin_addr.s_addr);
        } else {
            makeDue(*sender);
        }
        return datagram;
    }
}

void UdpSenderTurns::makeDue(SSender& sender) {
    const std::span<const std::uint8_t> head(sender.waiting.front().bytes);
    // A datagram too short for a command code runs nothing: it waits as an ask.
    const bool asks = head.size() < 3 || frameOnlyAsks(head);
    switch (m_lanes.turnDue(&sender, asks, sender.work)) {
        case TcpTurnLanes::ELane::AskingFirst:  // a datagram runs alone: it has no own work to follow
        case TcpTurnLanes::ELane::Asking: m_asking.push_back(&sender); break;
        case TcpTurnLanes::ELane::Work: m_work.push_back(&sender); break;
        case TcpTurnLanes::ELane::Parked: break;
    }
}

bool UdpSenderTurns::dropBehindNext(SSender& sender) {
    if (sender.waiting.size() < 2) return false;
    m_bytes -= sender.waiting[1].bytes.size();
    --m_count;
    sender.waiting.erase(sender.waiting.begin() + 1);
    return true;
}

void UdpSenderTurns::unpark(const std::vector<void*>& turns) {
    for (void* turn : turns) m_asking.push_back(static_cast<SSender*>(turn));
}

}  // namespace zelvo
