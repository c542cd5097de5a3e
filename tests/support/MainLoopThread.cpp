#include "tests/support/MainLoopThread.h"

#include <sys/socket.h>

#include <chrono>

#include "core/CApplication.h"
#include "core/CLibevent.h"
#include "tests/support/TestSupport.h"

namespace zelvotest {

MainLoopThread::MainLoopThread() {
    getApplication();
    const int tcp = freePort(SOCK_STREAM);
    const int udp = freePort(SOCK_DGRAM);
    m_thread = std::thread([tcp, udp] { CLibevent::getInstance().run(tcp, udp); });
    // The UDP server is the last link the set-up makes (slow on a loaded machine).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!CLibevent::getInstance().getUdpServer() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

MainLoopThread::~MainLoopThread() {
    CLibevent::getInstance().stop();
    if (m_thread.joinable()) m_thread.join();
}

int MainLoopThread::tcpPort() const { return CLibevent::getInstance().getTcpPort(); }

int MainLoopThread::udpPort() const { return CLibevent::getInstance().getUdpPort(); }

}  // namespace zelvotest
