#pragma once
// Whether a newcomer on the host port is taken. Each connection holds a
// 32 KiB buffer and timers, so at most a number of them are kept in all, and
// of them at most a cap (the web ports keep the same one) from one IPv4
// address, loopback included: a host that opens more is turned away, not
// every other host. A connection on its way out (it ended, or its peer
// closed before the loop read the close) holds no place, so a host that
// closes and connects again at once is served while what it sent before
// still runs. Those keep their socket while their answers may still go, up
// to a bound of their own per address and in all (their sockets and
// buffers are memory too); at it, connections that only linger make room
// first, then one on its way out gives its place to the newcomer: its
// socket closes and the frames it sent still run, unanswered, within the
// bounds on closed connections' frames. Only when none can give its place
// without its frames being dropped is a newcomer turned away, and whatever
// the ended ones, a newcomer is turned away when live connections hold
// every place or its address's share. Each outcome has its own line: taken
// while ended connections fill the table, taken in an ended one's place,
// turned away.
// Thread-safety: the loop thread only (the refusal log is thread-safe).
#include <cstddef>
#include <string>

#include "core/LogRateLimit.h"

namespace zelvo {

// An address's connections as the admission counts them.
struct STcpAddressPlaces {
    std::size_t held = 0;     // live ones: its places against the cap
    std::size_t leaving = 0;  // on their way out, their frames still to run
};

// The host port's connections as the admission sees them.
class ITcpPlaces {
public:
    virtual ~ITcpPlaces() = default;
    // Connections kept, those on their way out included: a cheap count.
    virtual std::size_t taken() = 0;
    // Every connection, live or on its way out (a look at every socket).
    virtual STcpAddressPlaces takenInAll() = 0;
    // The connections of `address` (dotted text), live and on their way out
    // (core/TcpPeerClose.h).
    virtual STcpAddressPlaces takenBy(const std::string& address) = 0;
    // Closes the ended connections of `address`, or of every address when
    // null, whose frames ran and whose answers went out.
    virtual void makeRoom(const char* address) = 0;
    // Frees the place of one connection on its way out of `address` (of the
    // address with the most of them when null): its socket closes and the
    // frames it sent still run, unanswered. False when none can go without
    // its frames being dropped.
    virtual bool giveEndedPlace(const char* address) = 0;
};

enum class ETcpAdmission { Taken, AllPlacesTaken, AllEndingFull, AddressPlacesTaken, AddressEndingFull };

class TcpAdmission {
public:
    TcpAdmission(std::size_t maxClients, std::size_t maxLeaving, std::size_t maxPerAddress,
                 std::size_t maxLeavingPerAddress)
        : m_maxClients(maxClients),
          m_maxLeaving(maxLeaving),
          m_maxPerAddress(maxPerAddress),
          m_maxLeavingPerAddress(maxLeavingPerAddress) {}
    // Whether a newcomer from `address` is taken; a refusal is logged (for
    // its address, a line a second at most, whatever the address).
    ETcpAdmission admit(ITcpPlaces& places, const std::string& address);

private:
    ETcpAdmission judge(const STcpAddressPlaces& by) const;

    const std::size_t m_maxClients;
    // Beyond the places, at most this many on their way out in all.
    const std::size_t m_maxLeaving;
    const std::size_t m_maxPerAddress;
    // Beyond its places, an address keeps at most this many on their way out.
    const std::size_t m_maxLeavingPerAddress;
    LogRateLimit m_refusedLog;  // a connection turned away for its address
    LogRateLimit m_keptLog;     // a connection taken while ended ones fill the table
    LogRateLimit m_insteadLog;  // a connection taken in an ended one's place
};

}  // namespace zelvo
