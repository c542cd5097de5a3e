#pragma once
// The real `zelvo` running on a fresh data root, as a host meets it: started,
// waited for until ready, with helpers for what a host sees (its report
// frames) and what the emulated FPGA received (platform/fpga-frames.log).
// One per test or per suite; each costs a service start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

namespace zelvotest {

// The frames a host received for the request with `serial`, until the
// closing frame of its report or `window` of quiet. Every frame is kept in
// arrival order; the device's own reports (another serial) only there.
struct HostReport {
    struct Block {
        uint16_t code;
        Bytes data;  // from the block's 0xABABABAB header on
    };
    std::vector<Bytes> frames;
    std::vector<Block> blocks;  // the request's report blocks
    bool opened = false;        // a report frame of the request before its closing one
    bool closed = false;        // the closing 32-byte frame (byte 12 = 1)
    bool answered = false;      // an immediate answer (0xEF)

    bool hasBlock(uint16_t code) const;
};
// `done`, when given, ends the read as soon as what came is enough (a request
// whose report is never closed, as a refused one's), else at `window`'s end.
HostReport readHostReport(TcpHostClient& host, uint16_t serial, std::chrono::milliseconds window,
                          const std::function<bool(const HostReport&)>& done = nullptr);

// The registration (0x0082, flag bit 0) that makes a connection a host the
// active uploads go to; its reports come only to registered hosts.
extern const Bytes kRegisterForUploads;

// The frames the emulated FPGA logged under `root`, oldest first, each from
// the parameter header on (the raw-Ethernet header of "lan" frames dropped).
std::vector<Bytes> loggedFpgaFrames(const std::string& root);

class RunningService {
public:
    RunningService();
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    // True once the TCP port was logged and the device became ready; the
    // constructor records a failure otherwise.
    bool ready() const { return m_ready; }
    int tcpPort() const { return m_port; }
    const std::string& rootPath() const { return root.path(); }

    // A new host connection registered for the active uploads, what the
    // registration brought already read.
    TcpHostClient registeredHost();
    // The FPGA frames logged since the start, and since `count` of them.
    std::vector<Bytes> fpgaFrames() const { return loggedFpgaFrames(root.path()); }
    std::vector<Bytes> fpgaFramesSince(size_t count) const;

    TempRoot root;
    ZelvoProcess zelvo;

private:
    int m_port = -1;
    bool m_ready = false;
};

// A suite whose cases share one running service (started for the suite),
// each case with a registered host connection of its own.
template <typename Suite>
class SharedServiceTest : public testing::Test {
protected:
    static void SetUpTestSuite() { s_service = std::make_unique<RunningService>(); }
    static void TearDownTestSuite() { s_service.reset(); }
    void SetUp() override {
        ASSERT_TRUE(s_service->ready());
        host = s_service->registeredHost();
    }

    static inline std::unique_ptr<RunningService> s_service;
    TcpHostClient host;
};

// A `zelvo` whose life a case steers: files it must find at power-on
// (packages, a chassis) go under root() before start(), and stop() then
// start() (or restart()) loads what the service saved on the same root.
class RestartableService {
public:
    // `settings`: NAME=value entries of the service's environment, each start.
    explicit RestartableService(std::vector<std::string> settings = {});
    ~RestartableService();
    // Those of the next start.
    void setSettings(std::vector<std::string> settings) { m_settings = std::move(settings); }
    RestartableService(const RestartableService&) = delete;
    RestartableService& operator=(const RestartableService&) = delete;

    // Starts the service on its own UDP port and waits for "setDeviceParamReady
    // ready"; false when it does not come (see output()).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(180));
    // As start(), with `then` run once the output holds `line` (a point of
    // the start-up, e.g. the end of the power-on load), before the wait for
    // ready; false when the line never comes.
    bool start(const std::string& line, const std::function<void()>& then,
               std::chrono::milliseconds timeout = std::chrono::seconds(180));
    // A start held before its power-on load, for as long as the test likes:
    // the emulated FPGA stays silent (the chassis description's "silent"), so
    // no board report comes and the power-on clock does not start. Returns
    // once the host ports are known (false when they are not logged); the
    // device is not ready until releaseStart(), then waitReady().
    bool startHeld(std::chrono::milliseconds timeout = std::chrono::seconds(180));
    // The FPGA reports again: the boards come, then the power-on load.
    bool releaseStart();
    // Waits for "setDeviceParamReady ready" of the current run.
    bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(180)) const;
    // Ends the service with SIGINT and waits for its exit (0 when clean).
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // stop(), then start() on the same root.
    bool restart();
    // stop(), then start(line, then) on the same root.
    bool restart(const std::string& line, const std::function<void()>& then);
    // Ends the service at once with SIGKILL (nothing is saved or closed), as
    // a power cut would; start() brings it up again on the same root.
    void kill();

    const TempRoot& root() const { return m_root; }
    std::string at(const std::string& fixedPath) const { return m_root.at(fixedPath); }
    int tcpPort() const { return m_tcpPort; }
    int udpPort() const { return m_udpPort; }
    // The process of the current run; -1 before start().
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    // The metrics listener's port of the current run; -1 before start().
    int metricsPort() const { return m_process ? m_process->metricsPort() : -1; }
    // The web API's port of the current run (waits for its line); -1 before
    // start() or when it does not come.
    int webPort() const { return m_process ? m_process->webPort() : -1; }
    // A new TCP connection to the service.
    TcpHostClient connect() const { return TcpHostClient(m_tcpPort); }

    // Everything the service wrote to its standard output since it started.
    std::string output() const;
    // The length of the output now: a mark for the reads below, within one run.
    std::size_t mark() const { return output().size(); }
    std::string outputSince(std::size_t mark) const;
    // Waits until the output after `mark` contains `text`.
    bool waitForOutputSince(std::size_t mark, const std::string& text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    // The host ports of the run just started, from its log.
    bool learnPorts(std::chrono::milliseconds timeout);

    TempRoot m_root;
    std::vector<std::string> m_settings;
    std::unique_ptr<ZelvoProcess> m_process;
    int m_tcpPort = -1;
    int m_udpPort = -1;
};

}  // namespace zelvotest
