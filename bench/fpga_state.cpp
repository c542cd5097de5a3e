// Whether the FPGA holds what the model says after seeded runs of group-10
// host commands (drawn as the FPGA-state test draws them), against the built
// `zelvo`: after each run the FPGA's places (address -> the last frame
// written there, from the frame log) are compared with those a pull and plug
// of the main board writes, and with those a fresh start on the saved
// package writes (places docs/fpga.md lists as not kept left out). For the
// first seed that differs it prints the first differing place and the
// shortest command sequence found that still shows it (one host, each try on
// a fresh service).
//
//   bench_fpga_state [path/to/zelvo] [--seeds N] [--first S] [--commands M] [--hosts 1|3]
//   (hosts 3: two TCP hosts and a UDP host racing; default 10 seeds of 200
//   commands from seed 1, one host)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/DeviceSettle.h"
#include "bench/support/FpgaStateRun.h"
#include "bench/support/HostCommands.h"
#include "bench/support/HostLink.h"
#include "bench/support/SeedOptions.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/Shrink.h"
#include "platform/FpgaParamAddress.h"
#include "tests/commands/group10/FpgaFrameLogFollower.h"
#include "tests/commands/group10/FpgaStateDraw.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Places = platform::FpgaParamState::Settings;
using group10test::SDrawnCommand;

using Options = bench::SeedOptions;  // 10 seeds of 200 commands from seed 1, one host

// The first place of `written` that `held` does not hold as written: what
// the oracle wrote anew (docs/fpga.md's places not kept aside).
std::optional<std::string> firstWrittenAnew(const Places& held, const Places& written, bool restart) {
    const std::vector<std::string> anew = group10test::placesWrittenAnew(held, written, restart);
    if (anew.empty()) return std::nullopt;
    return anew.front();
}

struct Outcome {
    bool ran = false;
    std::optional<std::string> afterPlug, afterRestart;
    size_t heldPlaces = 0, plugPlaces = 0, startPlaces = 0;  // places held, and written by each oracle
    bool differs() const { return afterPlug || afterRestart; }
};

// Waits until the device's jobs are done and the link is quiet after them.
void settle(bench::Host& host, group10test::FpgaFrameLogFollower& log) {
    bench::settleDevice(host, [&log] { log.waitForQuiet(); });
}

// Runs `commands` on a fresh service, then both oracles.
Outcome runOnce(const Options& options, const std::vector<SDrawnCommand>& commands, int hosts) {
    Outcome outcome;
    bench::ServiceProcess service;
    int udpPort = -1;
    const int tcpPort = bench::startReadyService(service, options.binary, &udpPort);
    if (tcpPort < 0) return outcome;
    group10test::FpgaFrameLogFollower log(service.root());
    platform::FpgaParamState state = log.placesOfMore();

    {
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        for (int host = 0; host < hosts; ++host) {
            threads.emplace_back([&, host] {
                bench::Host link(host == 2, tcpPort, udpPort);
                uint16_t serial = 0;
                for (const SDrawnCommand& c : commands) {
                    if (hosts > 1 && c.host != host) continue;
                    // The network state behind it says it was handled; apart, as a
                    // datagram carries one frame.
                    if (!link.ok() || !bench::sendAndAsk(link, {bench::command(c.code, c.payload, ++serial)}))
                        failed = true;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        if (failed) std::fprintf(stderr, "a host lost its link\n");
    }
    bench::Host closer(false, tcpPort, udpPort);
    for (uint8_t group = 0; group < 255; ++group) bench::sendAndAsk(closer, {bench::command(0x101700, {group, 0})});
    settle(closer, log);
    for (const Bytes& frame : log.more()) state.apply(frame);
    const Places held = state.settings();

    // A pull and plug of the main board: what it writes must be held already.
    bench::pullAndPlugMain(service);
    log.waitForQuiet();
    const platform::FpgaParamState plug = log.placesOfMore();
    outcome.afterPlug = firstWrittenAnew(held, plug.settings(), false);
    outcome.heldPlaces = held.size();
    outcome.plugPlaces = plug.settings().size();

    // A fresh start on what the service saved. The sender test mode is not
    // kept, and a screen's colour frames follow whether it measures: ended
    // here first, so those frames hold what a start writes for them.
    Places afterPlug = held;
    for (const auto& [place, last] : plug.settings()) afterPlug[place] = last;
    for (uint8_t group = 0; group < 255; ++group) bench::sendAndAsk(closer, {bench::command(0x101200, {group, 0, 0})});
    log.waitForQuiet();
    const platform::FpgaParamState ended = log.placesOfMore();
    for (const auto& [place, last] : ended.settings()) afterPlug[place] = last;
    service.stop();
    if (!service.restart(options.binary, {std::to_string(udpPort)}) ||
        service.waitForTcpPort("setDeviceParamReady ready", 180s) < 0)
        return outcome;
    log.waitForQuiet();
    const platform::FpgaParamState start = log.placesOfMore();
    outcome.afterRestart = firstWrittenAnew(afterPlug, start.settings(), true);
    outcome.startPlaces = start.settings().size();
    if (log.lostFrames()) {
        std::fprintf(stderr, "the frame log rotated away unread: frames lost, no comparison\n");
        return outcome;
    }
    outcome.ran = true;
    return outcome;
}

// Whether `commands` (one host) still shows a difference of the same kind.
bool stillDiffers(const Options& options, const std::vector<SDrawnCommand>& commands, bool plugKind) {
    const Outcome o = runOnce(options, commands, 1);
    return o.ran && (plugKind ? o.afterPlug.has_value() : o.afterRestart.has_value());
}

// The shortest sequence that still shows a difference of the same kind.
std::vector<SDrawnCommand> shrink(const Options& options, std::vector<SDrawnCommand> commands, bool plugKind) {
    return bench::shrinkSequence<SDrawnCommand>(
        std::move(commands), [&](const std::vector<SDrawnCommand>& fewer) { return stillDiffers(options, fewer, plugKind); });
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app("FPGA state after seeded host sessions, against a plug and a fresh start");
    bench::addSeedOptions(app, options, argv[0]);
    CLI11_PARSE(app, argc, argv);
    options.hosts = options.hosts >= 3 ? 3 : 1;
    const std::vector<uint32_t> codes = group10test::recordedGroup10Codes();
    for (int seed = options.first; seed < options.first + options.seeds; ++seed) {
        const auto started = std::chrono::steady_clock::now();
        std::vector<SDrawnCommand> run = group10test::FpgaStateDraw(unsigned(seed), options.hosts, codes).run(options.commands);
        const Outcome outcome = runOnce(options, run, options.hosts);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!outcome.ran) {
            std::printf("seed %d: the service did not run through (%.1f s)\n", seed, seconds);
            return 1;
        }
        if (!outcome.differs()) {
            std::printf("seed %d: %zu commands, the FPGA's %zu places hold what a plug (%zu places) and a start "
                        "(%zu places) write (%.1f s)\n",
                        seed, run.size(), outcome.heldPlaces, outcome.plugPlaces, outcome.startPlaces, seconds);
            continue;
        }
        const bool plugKind = outcome.afterPlug.has_value();
        std::printf("seed %d: %s writes anew, first place:\n  %s\n", seed, plugKind ? "a plug" : "a fresh start",
                    (plugKind ? *outcome.afterPlug : *outcome.afterRestart).c_str());
        if (options.hosts > 1) {
            for (SDrawnCommand& c : run) c.host = 0;
            if (!stillDiffers(options, run, plugKind)) {
                std::printf("  only with the hosts racing; the run:\n");
                for (const SDrawnCommand& c : run) std::printf("  %s\n", group10test::describeCommand(c).c_str());
                return 1;
            }
        }
        const std::vector<SDrawnCommand> shortest = shrink(options, run, plugKind);
        const Outcome last = runOnce(options, shortest, 1);
        std::printf("shortest sequence (%zu commands) that shows it:\n", shortest.size());
        for (const SDrawnCommand& c : shortest) std::printf("  %s\n", group10test::describeCommand(c).c_str());
        if (last.differs())
            std::printf("its first place:\n  %s\n", (plugKind ? last.afterPlug : last.afterRestart).value_or("").c_str());
        return 1;
    }
    return 0;
}
