#pragma once
// What the seeded FPGA-state benchmarks share around the built `zelvo`: the
// round trip that says a host's commands were handled, the main board pulled
// and plugged through the chassis description, the wait until the link is
// quiet, a restart on the saved package, the steps of a run sent by one host
// in order or by four racing hosts, and the loop over seeds with its report.
// Each bench keeps its own draw, its chassis changes and its oracles.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/HostCommands.h"
#include "bench/support/HostLink.h"
#include "bench/support/SeedOptions.h"
#include "bench/support/ServiceProcess.h"
#include "tests/commands/group10/FpgaFrameLogFollower.h"

namespace bench {

// Writes `v` as `n` little-endian bytes at `at`, growing `b` as needed.
void putLe(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t n = 4);
void putBytes(std::vector<uint8_t>& b, size_t at, const std::vector<uint8_t>& v);

// A step of a seeded run: a host command, or (`chassis`) a change of the
// chassis that the bench's own step type says and applies.
struct HostStep {
    bool chassis = false;
    uint32_t code = 0;
    std::vector<uint8_t> payload;
    int host = 0;
    bool ask = true;  // ends a burst: the host waits for its commands to be handled
};

// "host 1 102705 (156 bytes) [@0: 01 @4: 01 ...]": the payload's bytes that
// are not zero, each run after its offset: all of it, and short.
std::string describeHostCommand(const HostStep& s);

template <typename Step, typename Change>
Step chassisStep(Change change) {
    Step s;
    s.chassis = true;
    s.change = change;
    return s;
}

// Sends `requests`, then asks the network state (00eb00): its answer says
// everything sent before was handled.
bool sendAndAsk(Host& host, const std::vector<std::vector<uint8_t>>& requests);

// What the service logs when it saw the main board pulled and plugged.
extern const char* const kMainPulled;
extern const char* const kMainPlugged;
size_t countOf(const std::string& text, const std::string& what);
// Whether the main board is in: its last pull logged comes before its last plug.
bool mainBoardIn(const std::string& out);
// Pulls the main board and plugs it back, each seen by the service.
bool pullAndPlugMain(ServiceProcess& service);
// What the service logs when it took an input's new signal.
extern const char* const kSignalChanged;
// Applies a chassis change (`apply` says whether it changed the
// description) and waits up to `waitSeconds` for the service to log `line`
// once more, as it does once it read the change; a change of nothing, or
// one it logs no line for, waits a second. The host beats each second
// meanwhile, as a real one does while it waits.
bool changeAndWait(ServiceProcess& service, const std::function<bool()>& apply, const char* line, int waitSeconds,
                   Host& host);

// The built `zelvo` on a fresh root, ready, its emulated FPGA's frame log
// followed from the start: what a seeded run drives and compares. Not
// thread-safe.
struct FpgaService {
    ServiceProcess process;
    int tcpPort = -1, udpPort = -1;
    std::optional<group10test::FpgaFrameLogFollower> log;  // once started; ends before the process

    // False when it did not get ready.
    bool start(const std::string& binary);
    // Waits until no job of the device is busy and the FPGA link is quiet
    // after them: a preset or OSD job loads or draws before it writes.
    bool settle();
    // A pull and plug of the main board, seen and settled.
    bool pullAndPlugSettled();
    // Starts it again on its saved package (the same UDP port; the TCP port
    // its own) and settles.
    bool restartSettled(const std::string& binary);
};

// Hosts of a racing run: 0 TCP from 127.0.0.1, 1 TCP from 127.0.0.2, 2 UDP,
// 3 TCP from 127.0.0.3 connecting anew for each burst.
constexpr int kRacingHosts = 4;
std::unique_ptr<Host> connectRacingHost(int host, int tcpPort, int udpPort);

// Sends the steps of a run. One host sends all in order, `changeInOrder`
// applying a chassis change (and waiting for it as it likes, the host
// beating meanwhile). Racing hosts send their own steps in bursts, and
// `change` applies a chassis change once the commands drawn before it were
// handed on (put in an unasked burst, or answered). `killAt` (a step index)
// SIGKILLs the service when the steps before it were handed on and ends
// the run. False when a host lost its link.
template <typename Step>
bool sendSteps(FpgaService& service, const std::vector<Step>& steps, bool racing,
               const std::function<bool(const Step&, Host&)>& changeInOrder,
               const std::function<void(const Step&)>& change, std::optional<size_t> killAt = std::nullopt) {
    using namespace std::chrono_literals;
    const int tcpPort = service.tcpPort, udpPort = service.udpPort;
    if (!racing) {
        Host host(false, tcpPort, udpPort);
        uint16_t serial = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            if (killAt && i == *killAt) return ::kill(service.process.pid(), SIGKILL) == 0;
            if (!host.ok()) return false;
            if (s.chassis ? !changeInOrder(s, host) : !sendAndAsk(host, {command(s.code, s.payload, ++serial)}))
                return false;
        }
        return true;
    }
    std::atomic<size_t> sent{0};
    std::atomic<bool> failed{false}, killed{false};
    std::vector<std::thread> threads;
    for (int h = 0; h < kRacingHosts; ++h) {
        threads.emplace_back([&, h] {
            std::unique_ptr<Host> host = connectRacingHost(h, tcpPort, udpPort);
            std::vector<std::vector<uint8_t>> burst;
            uint16_t serial = 0;
            for (const Step& s : steps) {
                if (killed) return;
                if (s.chassis || s.host != h) continue;
                burst.push_back(command(s.code, s.payload, ++serial));
                if (!s.ask) {
                    ++sent;
                    continue;
                }
                if (!host->ok() || !sendAndAsk(*host, burst)) failed = true;
                ++sent;
                burst.clear();
                if (h == 3) host = connectRacingHost(h, tcpPort, udpPort);
            }
            if (!burst.empty() && !killed && (!host->ok() || !sendAndAsk(*host, burst))) failed = true;
        });
    }
    auto waitHandedOn = [&](size_t before, std::chrono::milliseconds beat) {
        for (const auto deadline = std::chrono::steady_clock::now() + 120s;
             sent < before && !failed && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(beat);
    };
    size_t before = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        if (killAt && i == *killAt) {
            waitHandedOn(before, 1ms);
            killed = true;
            ::kill(service.process.pid(), SIGKILL);
            break;
        }
        if (!s.chassis) {
            ++before;
            continue;
        }
        waitHandedOn(before, 2ms);
        change(s);
    }
    for (std::thread& t : threads) t.join();
    return killed || !failed;
}

// The steps of a run as one host sends them in order, for a shrink.
template <typename Step>
std::vector<Step> byOneHost(std::vector<Step> steps) {
    for (Step& s : steps) s.host = 0;
    return steps;
}

// Prints the steps each seed draws (`draw(seed)`), one a line.
template <typename Draw, typename Describe>
void listSeeds(int first, int seeds, Draw draw, Describe describe) {
    for (int seed = first; seed < first + seeds; ++seed) {
        std::printf("seed %d:\n", seed);
        for (const auto& s : draw(unsigned(seed))) std::printf("    %s\n", describe(s).c_str());
    }
}

// Held while a seed's report is printed: seeds run side by side.
std::mutex& printLock();

enum class SeedResult { kSame, kDiffers, kNotCompared };

// Runs seeds `first`.. on `jobs` threads, each through `run(seed, started)`
// (`started` when the seed began), and prints how many differ or were not
// compared; the exit status (1 when any did).
int runSeeds(int first, int seeds, size_t commands, int jobs,
             const std::function<SeedResult(int, std::chrono::steady_clock::time_point)>& run);
// Seconds since `started`.
double secondsSince(std::chrono::steady_clock::time_point started);
// "seed 3: not compared: <why> (12.5 s)".
void printNotCompared(int seed, const std::string& why, double seconds);

// The main of a seeded attack, once `app` holds its options: parses the
// command line, then prints the steps each seed draws (--list) or runs them.
template <typename Draw, typename Describe>
int runSeedProgram(CLI::App& app, int argc, char** argv, SeedOptions& o, Draw draw, Describe describe,
                   const std::function<SeedResult(int, std::chrono::steady_clock::time_point)>& run) {
    CLI11_PARSE(app, argc, argv);
    o.hosts = o.hosts > 1 ? kRacingHosts : 1;
    if (o.list) return listSeeds(o.first, o.seeds, draw, describe), 0;
    return runSeeds(o.first, o.seeds, o.commands, o.jobs, run);
}

// The report of a shrink: the shortest sequence found for FPGA command
// `command` by the oracle `by`, described a step a line, and the first place
// its last run showed; none when that run did not show it.
void printShortest(int seed, uint8_t command, const char* by, const std::vector<std::string>& steps,
                   const std::optional<std::string>& place);

}  // namespace bench
