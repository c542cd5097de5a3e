#include "tests/support/RunningService.h"

#include <signal.h>
#include <sys/socket.h>

#include <thread>

namespace zelvotest {

RunningService::RunningService() = default;

RunningService::~RunningService() = default;

bool RunningService::start(std::chrono::milliseconds timeout) {
    if (m_udpPort < 0) m_udpPort = freePort(SOCK_DGRAM);
    m_process = std::make_unique<ZelvoProcess>(m_root.path(), std::vector<std::string>{std::to_string(m_udpPort)});
    m_tcpPort = tcpPortOf(*m_process, timeout);
    return m_tcpPort > 0 && m_process->waitForOutput("setDeviceParamReady ready", timeout);
}

int RunningService::stop() {
    if (!m_process) return -1;
    m_process->signal(SIGINT);
    const int status = m_process->waitExit();
    m_process.reset();
    return status;
}

bool RunningService::restart() {
    stop();
    return start();
}

std::string RunningService::output() const { return m_process ? m_process->output() : std::string(); }

std::string RunningService::outputSince(std::size_t mark) const {
    const std::string all = output();
    return mark < all.size() ? all.substr(mark) : std::string();
}

bool RunningService::waitForOutputSince(std::size_t mark, const std::string& text,
                                        std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return outputSince(mark).find(text) != std::string::npos; }, timeout);
}

}  // namespace zelvotest
