#pragma once
// Whether a newcomer on the host port is taken. Each connection holds a
// 32 KiB buffer and timers, so at most a number of them are kept in all, and
// of them at most a cap (the web ports keep the same one) from one IPv4
// address, loopback included: a host that opens more is turned away, not
// every other host. Before a newcomer is turned away, connections that ended
// and only linger in case an answer is still on its way make room: a host
// that polls on a new connection each time is never turned away.
// Thread-safety: the loop thread only (the refusal log is thread-safe).
#include <cstddef>
#include <string>

#include "core/LogRateLimit.h"

namespace zelvo {

// The host port's connections as the admission sees them.
class ITcpPlaces {
public:
    virtual ~ITcpPlaces() = default;
    // Connections kept, those on their way out included.
    virtual std::size_t taken() = 0;
    // Places `address` (dotted text) holds against the cap: a connection on
    // its way out holds none (core/TcpPeerClose.h).
    virtual std::size_t takenBy(const std::string& address) = 0;
    // Closes the ended connections of `address`, or of every address when
    // null, whose frames ran and whose answers went out.
    virtual void makeRoom(const char* address) = 0;
};

enum class ETcpAdmission { Taken, AllPlacesTaken, AddressPlacesTaken };

class TcpAdmission {
public:
    TcpAdmission(std::size_t maxClients, std::size_t maxPerAddress)
        : m_maxClients(maxClients), m_maxPerAddress(maxPerAddress) {}
    // Whether a newcomer from `address` is taken; a refusal is logged (for
    // its address, a line a second at most, whatever the address).
    ETcpAdmission admit(ITcpPlaces& places, const std::string& address);

private:
    const std::size_t m_maxClients;
    const std::size_t m_maxPerAddress;
    LogRateLimit m_refusedLog;  // a connection turned away for its address
};

}  // namespace zelvo
