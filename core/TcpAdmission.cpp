#include "core/TcpAdmission.h"

namespace zelvo {

ETcpAdmission TcpAdmission::admit(ITcpPlaces& places, const std::string& address) {
    if (places.taken() >= m_maxClients) places.makeRoom(nullptr);
    if (places.taken() >= m_maxClients) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "The connection has reached the upper limit");
        return ETcpAdmission::AllPlacesTaken;
    }
    if (places.takenBy(address) >= m_maxPerAddress) places.makeRoom(address.c_str());
    if (places.takenBy(address) >= m_maxPerAddress) {
        logLimited(m_refusedLog, spdlog::level::err,
                   "tcp-life {}: a connection from {} turned away, it holds {} already", "tcpServerListenerCallback",
                   address, m_maxPerAddress);
        return ETcpAdmission::AddressPlacesTaken;
    }
    return ETcpAdmission::Taken;
}

}  // namespace zelvo
