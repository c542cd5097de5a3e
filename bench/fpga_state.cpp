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
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/HostCommands.h"
#include "bench/support/HostLink.h"
#include "bench/support/ServiceProcess.h"
#include "platform/FpgaParamAddress.h"
#include "tests/commands/group10/FpgaStateDraw.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Places = platform::FpgaParamState::Settings;
using group10test::SDrawnCommand;

constexpr size_t kLanHeader = 32;
const Bytes kNetworkState = {0xEB, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
const Bytes kNetworkStateAnswer = {0xEA, 0x00, 0x2F, 0x00, 0x01, 0x01};

struct Options {
    std::string binary;
    int seeds = 10;
    int first = 1;
    size_t commands = 200;
    int hosts = 1;
};

Bytes hexBytes(const std::string& hex) {
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// The raw Ethernet frames of the frame log, read as it grows (and rotates).
class FrameLog {
public:
    explicit FrameLog(std::string root) : m_path(std::move(root) + "/platform/fpga-frames.log") {}

    // The frames logged since the last call.
    std::vector<Bytes> more() {
        std::vector<Bytes> out;
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(m_path, ec);
        if (!ec && size < m_offset) {
            readFrom(m_path + ".1", m_offset, out);
            m_offset = 0;
        }
        m_offset = readFrom(m_path, m_offset, out);
        return out;
    }
    // Bytes written in all so far: grows with every frame, also across a rotation.
    std::uintmax_t written() {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(m_path, ec);
        if (ec) return m_rotated;
        if (size < m_lastSize) m_rotated += m_lastSize;
        m_lastSize = size;
        return m_rotated + size;
    }

private:
    static std::uintmax_t readFrom(const std::string& path, std::uintmax_t offset, std::vector<Bytes>& out) {
        std::ifstream log(path);
        if (!log) return offset;
        log.seekg(static_cast<std::streamoff>(offset));
        std::string line;
        while (std::getline(log, line)) {
            if (log.eof()) break;  // not ended yet: read again next time
            offset += line.size() + 1;
            const size_t first = line.find(' '), second = line.find(' ', first + 1);
            if (second == std::string::npos || line.compare(first + 1, 3, "lan") != 0) continue;
            out.push_back(hexBytes(line.substr(second + 1)));
        }
        return offset;
    }

    std::string m_path;
    std::uintmax_t m_offset = 0;
    std::uintmax_t m_rotated = 0, m_lastSize = 0;
};

// Waits until the frame log has not grown for a second.
void waitForQuietLink(FrameLog& log) {
    std::uintmax_t last = log.written();
    auto stableSince = std::chrono::steady_clock::now();
    for (auto deadline = stableSince + 300s; std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        const std::uintmax_t now = log.written();
        if (now != last) {
            last = now;
            stableSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stableSince >= 1s) {
            return;
        }
    }
}

void applyFrames(platform::FpgaParamState& state, const std::vector<Bytes>& frames) {
    for (const Bytes& f : frames) state.apply(f);
}

std::string describe(const Bytes& frame) { return group10test::describeFrame(frame); }

// Places the service deliberately does not keep over a restart (docs/fpga.md).
bool notKept(const Bytes& frame) {
    if (frame.size() < kLanHeader + 17) return false;
    switch (frame[kLanHeader + 16]) {
    default:
        return false;
    }
}

// The places of `written` that `held` does not hold as written: what the
// oracle wrote anew. The first one described; empty when none.
std::optional<std::string> firstWrittenAnew(const Places& held, const Places& written, bool restart) {
    for (const auto& [place, last] : written) {
        if (restart && notKept(last)) continue;
        const auto found = held.find(place);
        if (found == held.end()) return "never written: " + describe(last);
        if (group10test::keptOf(found->second) != group10test::keptOf(last)) return "held " + describe(found->second) + "\n  now " + describe(last);
    }
    return std::nullopt;
}

struct Outcome {
    bool ran = false;
    std::optional<std::string> afterPlug, afterRestart;
    size_t heldPlaces = 0, plugPlaces = 0, startPlaces = 0;  // places held, and written by each oracle
    bool differs() const { return afterPlug || afterRestart; }
};

void writeChassis(const std::string& root, bool mainBoardPresent) {
    const std::string path = root + "/platform/chassis.json";
    std::ifstream in(path);
    nlohmann::json description = nlohmann::json::parse(in, nullptr, false);
    if (description.is_discarded()) return;
    description["mainBoard"]["present"] = mainBoardPresent;
    const std::string temporary = path + ".new";
    std::ofstream(temporary) << description.dump(2);
    std::filesystem::rename(temporary, path);
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs `commands` on a fresh service, then both oracles.
Outcome runOnce(const Options& options, const std::vector<SDrawnCommand>& commands, int hosts) {
    Outcome outcome;
    bench::ServiceProcess service;
    int udpPort = -1;
    const int tcpPort = bench::startReadyService(service, options.binary, &udpPort);
    if (tcpPort < 0) return outcome;
    FrameLog log(service.root());
    platform::FpgaParamState state;
    applyFrames(state, log.more());

    {
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        std::atomic<int> done{0};
        for (int host = 0; host < hosts; ++host) {
            threads.emplace_back([&, host] {
                bench::Host link(host == 2, tcpPort, udpPort);
                uint16_t serial = 0;
                for (const SDrawnCommand& c : commands) {
                    if (hosts > 1 && c.host != host) continue;
                    // The network state behind it says it was handled; apart, as a
                    // datagram carries one frame.
                    const Bytes request = bench::command(c.code, c.payload, ++serial);
                    if (!link.ok() || !link.send(request) || !link.ask(kNetworkState, kNetworkStateAnswer, 47))
                        failed = true;
                }
                ++done;
            });
        }
        // Read the log as it grows, so no rotation loses a frame.
        while (done < hosts) {
            std::this_thread::sleep_for(100ms);
            applyFrames(state, log.more());
        }
        for (std::thread& t : threads) t.join();
        if (failed) std::fprintf(stderr, "a host lost its link\n");
    }
    bench::Host closer(false, tcpPort, udpPort);
    for (uint8_t group = 0; group < 8; ++group) {
        closer.send(bench::command(0x101700, {group, 0}));
        closer.ask(kNetworkState, kNetworkStateAnswer, 47);
    }
    waitForQuietLink(log);
    applyFrames(state, log.more());
    const Places held = state.settings();

    // A pull and plug of the main board: what it writes must be held already.
    const size_t inserts = countOf(service.output(), "board insert,slot = 16,boardType = 24!");
    writeChassis(service.root(), false);
    service.waitForLine("board pullout,slot = 0x10", 60s);
    writeChassis(service.root(), true);
    service.waitForOutput(
        [&](const std::string& out) { return countOf(out, "board insert,slot = 16,boardType = 24!") > inserts; }, 60s);
    waitForQuietLink(log);
    platform::FpgaParamState plug;
    applyFrames(plug, log.more());
    outcome.afterPlug = firstWrittenAnew(held, plug.settings(), false);
    outcome.heldPlaces = held.size();
    outcome.plugPlaces = plug.settings().size();

    // A fresh start on what the service saved.
    Places afterPlug = held;
    for (const auto& [place, last] : plug.settings()) afterPlug[place] = last;
    service.stop();
    applyFrames(state, log.more());
    if (!service.restart(options.binary, {std::to_string(udpPort)}) ||
        service.waitForTcpPort("setDeviceParamReady ready", 180s) < 0)
        return outcome;
    waitForQuietLink(log);
    platform::FpgaParamState start;
    applyFrames(start, log.more());
    outcome.afterRestart = firstWrittenAnew(afterPlug, start.settings(), true);
    outcome.startPlaces = start.settings().size();
    outcome.ran = true;
    return outcome;
}

// Whether `commands` (one host) still shows a difference of the same kind.
bool stillDiffers(const Options& options, const std::vector<SDrawnCommand>& commands, bool plugKind) {
    const Outcome o = runOnce(options, commands, 1);
    return o.ran && (plugKind ? o.afterPlug.has_value() : o.afterRestart.has_value());
}

// The shortest failing prefix, then the commands it does not need left out,
// in ever smaller runs (delta debugging).
std::vector<SDrawnCommand> shrink(const Options& options, std::vector<SDrawnCommand> commands, bool plugKind) {
    size_t low = 0, high = commands.size();
    while (low + 1 < high) {
        const size_t mid = (low + high) / 2;
        if (stillDiffers(options, {commands.begin(), commands.begin() + std::ptrdiff_t(mid)}, plugKind))
            high = mid;
        else
            low = mid;
    }
    commands.resize(high);
    for (size_t parts = 2; commands.size() >= 2 && parts <= commands.size();) {
        const size_t chunk = (commands.size() + parts - 1) / parts;
        bool removed = false;
        for (size_t from = 0; from < commands.size(); from += chunk) {
            std::vector<SDrawnCommand> fewer(commands.begin(), commands.begin() + std::ptrdiff_t(from));
            fewer.insert(fewer.end(), commands.begin() + std::ptrdiff_t(std::min(from + chunk, commands.size())),
                         commands.end());
            if (!fewer.empty() && stillDiffers(options, fewer, plugKind)) {
                commands = std::move(fewer);
                removed = true;
                break;
            }
        }
        if (removed) parts = std::max<size_t>(parts - 1, 2);
        else if (parts == commands.size()) break;
        else parts = std::min(parts * 2, commands.size());
    }
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    options.binary = bench::defaultServiceBinary(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--seeds" && hasValue) options.seeds = std::atoi(argv[++i]);
        else if (arg == "--first" && hasValue) options.first = std::atoi(argv[++i]);
        else if (arg == "--commands" && hasValue) options.commands = size_t(std::atol(argv[++i]));
        else if (arg == "--hosts" && hasValue) options.hosts = std::atoi(argv[++i]) >= 3 ? 3 : 1;
        else options.binary = arg;
    }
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
