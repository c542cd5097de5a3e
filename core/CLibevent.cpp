#include "core/CLibevent.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "core/CApplication.h"
#include "core/CThreadManager.h"
#include "core/CUdpServer.h"
#include "core/LibeventThreads.h"
#include "core/ThreadUtils.h"
#include "fpga/OutputLinks.h"

namespace {

// The host link of the output path: UDP answers for now; TCP connections
// join with the TCP server.
class HostLinkSink : public COutputLinkSink {
public:
    void sendData(const FrameWrapperPtr& frame) override { CLibevent::getInstance().sendDataToHost(frame); }
};

std::string threadIdText() {
    std::ostringstream text;
    text << ::gettid();
    return text.str();
}

}  // namespace

CLibevent& CLibevent::getInstance() {
    static CLibevent* instance = new CLibevent;  // never destroyed: output threads may send until exit
    return *instance;
}

int CLibevent::run(int tcpPort, int udpPort) {
    CApplication& application = getApplication();
    if (CThreadManager* threads = application.getThreadManager()) threads->startThreads();

    m_tcpPort = static_cast<uint16_t>(tcpPort);
    m_udpPort = udpPort;
    zelvo::enableLibeventThreads();
    zelvo::setThreadName("mirsent");

    m_base = event_base_new();
    if (!m_base) {
        spdlog::error("Could not initialize libevent!");
        return 1;
    }
    evthread_make_base_notifiable(m_base);

    ::signal(SIGPIPE, SIG_IGN);

    m_sigintEvent = evsignal_new(m_base, SIGINT, [](evutil_socket_t fd, short what, void* arg) {
        onSigint(fd, what, arg);
    }, this);
    if (!m_sigintEvent || event_add(m_sigintEvent, nullptr) < 0) {
        spdlog::info("Could not create/add a signal event!\n");
        cleanUp();
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopEvent = event_new(m_base, -1, 0, [](evutil_socket_t, short, void* arg) {
            event_base_loopbreak(static_cast<event_base*>(arg));
        }, m_base);
    }

    auto udpServer = std::make_shared<CUdpServer>(udpPort);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_udpServer = udpServer;
    }
    OutputLinks::registerSink(EOutputLink::Host, std::make_shared<HostLinkSink>());

    spdlog::info("main thread enter: {}\n", threadIdText());
    event_base_loop(m_base, EVLOOP_NO_EXIT_ON_EMPTY);

    cleanUp();
    spdlog::info("libevent loop exit:\n");
    return 0;
}

void CLibevent::onSigint(intptr_t, short, void* arg) {
    auto* self = static_cast<CLibevent*>(arg);
    spdlog::info("Caught an interrupt signal; exiting cleanly in two seconds.\n");
    event_base_loopbreak(self->m_base);
}

void CLibevent::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Activated rather than a loop break: a break made before the loop runs would be lost.
    if (m_stopEvent) event_active(m_stopEvent, EV_TIMEOUT, 1);
}

void CLibevent::cleanUp() {
    if (m_sigintEvent) {
        event_free(m_sigintEvent);
        m_sigintEvent = nullptr;
    }
    OutputLinks::registerSink(EOutputLink::Host, nullptr);
    std::shared_ptr<CUdpServer> udpServer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        udpServer = std::move(m_udpServer);
        if (m_stopEvent) {
            event_free(m_stopEvent);
            m_stopEvent = nullptr;
        }
    }
    // Its loop is broken and its thread joined here (or by the last sender).
    udpServer.reset();
    if (m_base) {
        event_base_free(m_base);
        m_base = nullptr;
    }
}

std::shared_ptr<CUdpServer> CLibevent::getUdpServer() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_udpServer;
}

void CLibevent::sendData(const FrameWrapperPtr& frame) { OutputLinks::sendData(frame); }

void CLibevent::sendDataToHost(const FrameWrapperPtr& frame) {
    if (!frame) return;
    auto udpServer = getUdpServer();
    if (udpServer && udpServer->isOwnSocket(frame->descriptor)) {
        udpServer->sendDataToHost(frame);
        return;
    }
    spdlog::warn("tcp-life sendDataToHost interfaceInfo not valid, bev={}: {}", frame->peerAs<uint64_t>(),
                 frameWrapperToString(frame));
}
