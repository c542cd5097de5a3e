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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

// The raw Ethernet frames of the frame log, read by a thread of its own as
// the log grows and rotates. A burst of picture frames writes megabytes in a
// fraction of a second: the file is followed by its inode, so a rotation is
// never mistaken for growth, and a file that rotated away unread (the log
// rotated twice between two reads) is reported as lost, not taken as frames
// the FPGA never got.
class FrameLog {
public:
    explicit FrameLog(std::string root)
        : m_path(std::move(root) + "/platform/fpga-frames.log"), m_reader([this] { follow(); }) {}
    ~FrameLog() {
        m_stop = true;
        m_reader.join();
    }

    // The frames logged since the last call.
    std::vector<Bytes> more() {
        std::lock_guard<std::mutex> lock(m_mutex);
        readNew();
        return std::exchange(m_frames, {});
    }
    // Frames read in all so far.
    uint64_t seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    bool lostFrames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lost;
    }

private:
    void follow() {
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                readNew();
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    // Under m_mutex.
    void readNew() {
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat now {};
        ::fstat(fd, &now);
        if (m_inode != 0 && now.st_ino != m_inode) {
            // Rotated: the rest of the file read last is the ".1" now.
            const int old = ::open((m_path + ".1").c_str(), O_RDONLY | O_CLOEXEC);
            struct stat rotated {};
            if (old >= 0 && ::fstat(old, &rotated) == 0 && rotated.st_ino == m_inode) {
                readFrom(old, m_offset);
            } else {
                m_lost = true;
            }
            if (old >= 0) ::close(old);
            m_offset = 0;
        }
        m_inode = now.st_ino;
        m_offset = readFrom(fd, m_offset);
        ::close(fd);
    }
    // Reads the whole lines from `offset` on; the offset after them.
    off_t readFrom(int fd, off_t offset) {
        std::string text;
        char buffer[1 << 16];
        for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, offset + off_t(text.size()))) > 0;)
            text.append(buffer, size_t(n));
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string_view line(text.data() + at, end - at);
            const size_t first = line.find(' '), second = line.find(' ', first + 1);
            ++m_seen;
            if (second == std::string::npos || line.substr(first + 1, 3) != "lan") continue;
            m_frames.push_back(hexBytes(std::string(line.substr(second + 1))));
        }
        return offset + off_t(at);
    }

    std::string m_path;
    std::mutex m_mutex;
    std::vector<Bytes> m_frames;
    ino_t m_inode = 0;
    off_t m_offset = 0;
    uint64_t m_seen = 0;
    bool m_lost = false;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;  // last: started once the rest is set
};

// Waits until no frame has been logged for a second.
void waitForQuietLink(FrameLog& log) {
    uint64_t last = log.seen();
    auto stableSince = std::chrono::steady_clock::now();
    for (auto deadline = stableSince + 300s; std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        const uint64_t now = log.seen();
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
bool notKept(const Bytes& frame) { return group10test::isScreenControlPlace(frame); }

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
            });
        }
        for (std::thread& t : threads) t.join();
        if (failed) std::fprintf(stderr, "a host lost its link\n");
    }
    bench::Host closer(false, tcpPort, udpPort);
    for (uint8_t group = 0; group < 255; ++group) {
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

    // A fresh start on what the service saved. The sender test mode is not
    // kept, and a screen's colour frames follow whether it measures: ended
    // here first, so those frames hold what a start writes for them.
    Places afterPlug = held;
    for (const auto& [place, last] : plug.settings()) afterPlug[place] = last;
    for (uint8_t group = 0; group < 255; ++group) {
        closer.send(bench::command(0x101200, {group, 0, 0}));
        closer.ask(kNetworkState, kNetworkStateAnswer, 47);
    }
    waitForQuietLink(log);
    platform::FpgaParamState ended;
    applyFrames(ended, log.more());
    for (const auto& [place, last] : ended.settings()) afterPlug[place] = last;
    service.stop();
    if (!service.restart(options.binary, {std::to_string(udpPort)}) ||
        service.waitForTcpPort("setDeviceParamReady ready", 180s) < 0)
        return outcome;
    waitForQuietLink(log);
    platform::FpgaParamState start;
    applyFrames(start, log.more());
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
