#include "tests/support/MainLoopThread.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "service/CApplication.h"
#include "core/ApplicationParts.h"
#include "core/CLibevent.h"
#include "core/CSpi.h"
#include "core/CWorkerManager.h"
#include "core/CUdpServer.h"
#include "tests/support/TestSupport.h"

namespace zelvotest {

MainLoopThread::MainLoopThread() {
    getApplication();
    // An earlier case's loop left the FPGA line and record as a run leaves them.
    CSpi::getInstance()->resetForTesting();
    // TCP port 0: one the kernel picks, which nothing else on the machine uses.
    const int udp = freePort(SOCK_DGRAM);
    m_thread = std::thread([udp] { CLibevent::getInstance().run(0, udp); });
    // The UDP server is the last link the set-up makes (slow on a loaded machine).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!CLibevent::getInstance().getUdpServer() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Its thread binds the socket: a datagram sent before that is lost.
    if (auto udpServer = CLibevent::getInstance().getUdpServer()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        udpServer->waitUntilBound(static_cast<int>(std::max<int64_t>(left.count(), 1)));
    }
}

MainLoopThread::~MainLoopThread() {
    // The run ends as at a Ctrl-C: its background jobs (the start-up job
    // waits for a ready device, an image library refresh reports when the
    // application answers) end here rather than fill the worker pool or
    // report into the cases after it. The mark is cleared for cases without
    // a loop once they are gone.
    requestServiceStop();
    CLibevent::getInstance().stop();
    if (m_thread.joinable()) m_thread.join();
    endBackgroundJobs();
}

void endBackgroundJobs() {
    requestServiceStop();
    // Jobs run only in an application that exists; asking for its pool would make one.
    if (CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr)
        workers->waitIdle(std::chrono::seconds(60));
    clearServiceStop();
}

int MainLoopThread::tcpPort() const { return CLibevent::getInstance().getTcpPort(); }

int MainLoopThread::udpPort() const {
    // The port asked for may have been taken meanwhile; the server then bound the next one.
    auto udpServer = CLibevent::getInstance().getUdpServer();
    const int bound = udpServer ? udpServer->getBoundPort() : 0;
    return bound ? bound : CLibevent::getInstance().getUdpPort();
}

}  // namespace zelvotest
