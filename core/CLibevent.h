#pragma once
// Owner of the main event loop, run on the main thread by main(), and of the
// links of the service. This is the loop's frame: the application object,
// the SIGINT stop and the UDP host server. The TCP host server, the
// board-detection timer, the FPGA links and the serial lines join it here.
//
// run() is called once, on the main thread. sendData is called by the output
// threads; getUdpServer from any thread while the loop runs.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/FrameWrapper.h"

struct event;
struct event_base;
class CUdpServer;

class CLibevent {
public:
    static CLibevent& getInstance();

    // Sets up the links, runs the loop until SIGINT (or stop()), cleans up.
    // Returns 0, or 1 when the loop could not be set up.
    int run(int tcpPort, int udpPort);
    // Breaks the loop from any thread (as SIGINT does).
    void stop();

    // Sends one wrapper on the link of its channel type.
    void sendData(const FrameWrapperPtr& frame);
    // Channel types 1 and 12: back to the request's UDP sender or TCP connection.
    void sendDataToHost(const FrameWrapperPtr& frame);

    int getTcpPort() const { return m_tcpPort; }
    int getUdpPort() const { return m_udpPort; }
    // The UDP host server while the loop runs; null before and after.
    std::shared_ptr<CUdpServer> getUdpServer() const;

private:
    CLibevent() = default;
    static void onSigint(intptr_t fd, short what, void* arg);
    void cleanUp();

    event* m_sigintEvent = nullptr;
    event* m_stopEvent = nullptr;
    std::atomic<int> m_tcpPort{0};
    std::atomic<int> m_udpPort{0};
    mutable std::mutex m_mutex;  // the UDP server pointer and the stop event
    std::shared_ptr<CUdpServer> m_udpServer;
    event_base* m_base = nullptr;
    std::string m_name = "CLibevent";
};
