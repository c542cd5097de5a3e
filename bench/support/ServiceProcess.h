#pragma once
// The built `zelvo` run as a child process on a fresh data root under /tmp
// (ZELVO_ROOT, ZELVO_REALTIME=0), its console output in "<root>/zelvo.out"
// (a restart moves the last run's to "<root>/zelvo.out.1"). The destructor
// stops it (SIGINT, then waits) and removes the root unless told to keep it.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// The `zelvo` next to the bench folder of a build (<build>/bench/bench_x ->
// <build>/zelvo).
std::string defaultServiceBinary(const char* argv0);

class ServiceProcess {
public:
    ServiceProcess() = default;
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // False (with a line on stderr) when the binary is missing or the root
    // or the process cannot be made.
    bool start(const std::string& binary, const std::vector<std::string>& args = {});
    // Stops it and starts it again on the same root (its console output anew).
    bool restart(const std::string& binary, const std::vector<std::string>& args = {});

    // Polls the console output until `ready` holds for it; false when the
    // process ends first or the time runs out.
    bool waitForOutput(const std::function<bool(const std::string&)>& ready, std::chrono::seconds timeout);
    bool waitForLine(const std::string& text, std::chrono::seconds timeout);
    // The TCP port the service logged, once `readyText` is in its output too;
    // -1 when that does not happen in time.
    int waitForTcpPort(const std::string& readyText, std::chrono::seconds timeout);

    std::string output() const;
    pid_t pid() const { return m_pid; }
    const std::string& root() const { return m_root; }
    // Leaves the root in place when the process object goes (to look into).
    void keepRoot() { m_keepRoot = true; }

    // SIGINT and wait; nothing when not running.
    void stop();
    // SIGINT, then the seconds until the process ended; SIGKILL after
    // `killAfter` seconds (the figure is then that wait). -1 when not running.
    double stopSeconds(double killAfter = 30);
    // CPU seconds (user and system) the process used so far; -1 when unreadable.
    double cpuSeconds() const;

private:
    bool spawn(const std::string& binary, const std::vector<std::string>& args);

    pid_t m_pid = -1;
    std::string m_root;
    bool m_keepRoot = false;
};

// Starts `binary` on a fresh root with a free UDP port, waits until the
// device is ready and then 5 s for the start-up save; the TCP port, or -1
// (with the output on stderr).
// `udpPort`, when given, gets the host UDP port: the one the log names
// ("host UDP port: N"), else the one asked for.
int startReadyService(ServiceProcess& service, const std::string& binary, int* udpPort = nullptr);

// The web API's port the service logged; -1 when it does not in time.
int waitForHttpPort(ServiceProcess& service, std::chrono::seconds timeout);
// The metrics listener's port the service logged (it opens after the
// exporter's start delay); -1 when it does not in time.
int waitForMetricsPort(ServiceProcess& service, std::chrono::seconds timeout);

// Describes `ports` net ports of `cards` receiving cards each to the
// library stand-in of a service's root (written whole, then renamed in).
void writeReceivingCards(const std::string& root, int ports, int cards);

}  // namespace bench
