#pragma once
// One running `zelvo` on a data root of its own, for cases that reach it the
// way a host does (TCP, UDP, files under the root). A start costs seconds
// under the sanitizers, so a suite shares one service between the cases that
// do not disturb each other (make it in SetUpTestSuite). Files the service
// must find at power-on (packages, a chassis) go under the root before start().
#include <chrono>
#include <memory>
#include <string>

#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

namespace zelvotest {

class RunningService {
public:
    RunningService();
    ~RunningService();
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    // Starts the service on its own UDP port and waits for "setDeviceParamReady
    // ready"; false when it does not come (see output()).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(180));
    // Ends the service with SIGINT and waits for its exit (0 when clean).
    int stop();
    // stop(), then start() on the same root: what the service saved is loaded.
    bool restart();

    const TempRoot& root() const { return m_root; }
    std::string at(const std::string& fixedPath) const { return m_root.at(fixedPath); }
    int tcpPort() const { return m_tcpPort; }
    int udpPort() const { return m_udpPort; }
    // A new TCP connection to the service (each case takes its own: a silent
    // connection is closed after 10 s).
    TcpHostClient connect() const { return TcpHostClient(m_tcpPort); }

    // Everything the service wrote to its standard output since it started
    // (a restart starts it anew).
    std::string output() const;
    // The length of the output now: a mark for the reads below, within one run.
    std::size_t mark() const { return output().size(); }
    std::string outputSince(std::size_t mark) const;
    // Waits until the output after `mark` contains `text`.
    bool waitForOutputSince(std::size_t mark, const std::string& text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    TempRoot m_root;
    std::unique_ptr<ZelvoProcess> m_process;
    int m_tcpPort = -1;
    int m_udpPort = -1;
};

}  // namespace zelvotest
