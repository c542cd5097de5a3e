/*
 * Decides on one newcomer in two stages, first against the bounds over all connections, then
 * against those of its own address. Each stage counts, lets lingering connections close, counts
 * again, and only then asks for an ended connection's place. The counts come from the ITcpPlaces
 * passed in, so the only state kept here is the bounds and the log limits.
 */
#include "core/TcpAdmission.h"

#include <algorithm>

namespace zelvo {

// With 8 places and 4 leaving allowed per address, 3 held and 9 leaving make 12 and give
// AddressEndingFull, while 3 and 8 pass: places an address leaves unused lend room to its ended
// connections.
ETcpAdmission TcpAdmission::judge(const STcpAddressPlaces& by) const {
    // Tested first, so an address at its cap of live connections gets this verdict even when its
    // ended ones are over their bound too.
    if (by.held >= m_maxPerAddress) return ETcpAdmission::AddressPlacesTaken;
    // Counted with its places: the newcomer may end as well.
    if (by.held + by.leaving >= m_maxPerAddress + m_maxLeavingPerAddress) return ETcpAdmission::AddressEndingFull;
    return ETcpAdmission::Taken;
}

ETcpAdmission TcpAdmission::admit(ITcpPlaces& places, const std::string& address) {
    // Below either bound counting every connection kept, no socket is looked
    // at. Those on their way out have a bound of their own, whatever the
    // places hold: a few live hosts that connect per command would otherwise
    // keep nearly both bounds' worth of ended sockets.
    if (places.taken() >= std::min(m_maxClients, m_maxLeaving)) {
        STcpAddressPlaces all = places.takenInAll();
        // Skipped when live connections fill the table, since closing ended ones frees none of the
        // places they hold and the newcomer is refused just below.
        if (all.held < m_maxClients && all.leaving >= m_maxLeaving) {
            places.makeRoom(nullptr);
            all = places.takenInAll();
        }
        if (all.held >= m_maxClients) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "The connection has reached the upper limit");
            return ETcpAdmission::AllPlacesTaken;
        }
        if (all.leaving >= m_maxLeaving) {
            if (!places.giveEndedPlace(nullptr)) {
                ZELVO_LOG_LIMITED(spdlog::level::err,
                                  "tcp-life {}: a connection from {} turned away, {} ended connections still finish",
                                  "tcpServerListenerCallback", address, all.leaving);
                return ETcpAdmission::AllEndingFull;
            }
            logLimited(m_insteadLog, spdlog::level::info,
                       "tcp-life {}: a connection from {} taken in the place of an ended one, whose frames still "
                       "run unanswered: {} live, {} ended connections",
                       "tcpServerListenerCallback", address, all.held, all.leaving);
        } else {
            logLimited(m_keptLog, spdlog::level::info,
                       "tcp-life {}: a connection from {} taken, {} live, {} ended connections still finish",
                       "tcpServerListenerCallback", address, all.held, all.leaving);
        }
    }
    // makeRoom() runs only when the first judgement is a refusal, and the places are counted anew
    // afterwards because it may have closed some.
    if (judge(places.takenBy(address)) != ETcpAdmission::Taken) places.makeRoom(address.c_str());
    const STcpAddressPlaces by = places.takenBy(address);
    ETcpAdmission verdict = judge(by);
    // AddressPlacesTaken is left out: giving up an ended connection's place takes nothing off
    // held.
    if (verdict == ETcpAdmission::AddressEndingFull && places.giveEndedPlace(address.c_str())) {
        logLimited(m_insteadLog, spdlog::level::info,
                   "tcp-life {}: a connection from {} taken in the place of one of its {} ended connections, whose "
                   "frames still run unanswered",
                   "tcpServerListenerCallback", address, by.leaving);
        verdict = ETcpAdmission::Taken;
    }
    if (verdict == ETcpAdmission::AddressPlacesTaken)
        logLimited(m_refusedLog, spdlog::level::err,
                   "tcp-life {}: a connection from {} turned away, it holds {} already", "tcpServerListenerCallback",
                   address, m_maxPerAddress);
    else if (verdict == ETcpAdmission::AddressEndingFull)
        logLimited(m_refusedLog, spdlog::level::err,
                   "tcp-life {}: a connection from {} turned away, {} of its connections still end",
                   "tcpServerListenerCallback", address, by.leaving);
    return verdict;
}

}  // namespace zelvo
