#pragma once
// The local UDP log channel: a logger "LogManager" that sends to
// 127.0.0.1:11968 and a UDP server bound to that port whose datagrams are
// ignored. Nothing writes to the logger but this object; it is not the
// default logger.
#include <memory>
#include <string>

#include "core/CUdpServer.h"

namespace spdlog {
class logger;
}

class CLogManager : public CUdpServer {
public:
    static constexpr int kLogPort = 11968;

    CLogManager();
    ~CLogManager() override;

    void udpMessageReceived(const uint8_t* data, int length, int socket, const sockaddr_in& sender) override {}

    spdlog::logger* getLogger() const { return m_logger.get(); }

private:
    std::shared_ptr<spdlog::logger> m_logger;
    std::string m_name = "CLogManager";
};
