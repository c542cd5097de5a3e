#pragma once
// Seeded random host sessions and a restart after each, for the property that
// what a host sets, a restart gives back. The generators draw every command
// of the command registries but those left out with their reasons, each field
// mostly in its range and else from its edges (0, 1, 2, max, max + 1, 0xFFFF,
// NaN, infinities, denormals, names with bytes after their zero and without
// one, sources and resources the device lacks); the harness runs the real
// `zelvo` on a fresh data root and sends over TCP and UDP; every block a host
// can read (BlockSnapshot) is compared before and after a restart, but the
// blocks and fields live by nature (listed with their reasons in
// RestartSessions.cpp). Used by the restart-equivalence test and by
// bench/restart_equivalence.cpp. One thread at a time.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/protocol/HostFrames.h"
#include "tests/support/BlockSnapshot.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

namespace restarteq {

using namespace std::chrono_literals;
using zelvotest::Bytes;

// ---- the seeded generator ----

// SplitMix64; the seed is mixed first, so that seeds next to each other
// start far apart (not one step of the same sequence).
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(mix(seed)) {}
    uint64_t next() { return mix(m_state += kStep); }
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }
    uint32_t between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
    bool percent(uint32_t p) { return below(100) < p; }

private:
    static constexpr uint64_t kStep = 0x9E3779B97F4A7C15ull;
    static uint64_t mix(uint64_t z) {
        z += kStep;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t m_state;
};

inline uint32_t le(const Bytes& b, size_t at, size_t size) {
    uint32_t v = 0;
    for (size_t i = 0; i < size && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

inline void put(Bytes& b, size_t at, uint32_t value, size_t size) {
    if (b.size() < at + size) b.resize(at + size, 0);
    for (size_t i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline std::string hexOf(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// ---- what the generators know of the device ----

struct SVideo {
    uint16_t slot;
    uint8_t boardType, boardIdx, videoType, videoIdx;
};

// A video address (slot, board type and index, video type and index) at `at`.
inline void putVideo(Bytes& p, size_t at, const SVideo& v) {
    put(p, at, v.slot, 2);
    p[at + 2] = v.boardType;
    p[at + 3] = v.boardIdx;
    p[at + 4] = v.videoType;
    p[at + 5] = v.videoIdx;
}

struct SView {
    std::vector<uint8_t> groups;
    std::map<uint8_t, std::vector<uint16_t>> presets, sceneGroups;
    std::map<uint8_t, std::vector<uint32_t>> layers, subtitles, logos, areas, backgrounds;
    std::vector<SVideo> inputs, videoOutputs;
    std::vector<uint8_t> inputGroups, inputBinds;
    uint16_t previewSlot = 0;
    uint8_t previewType = 0;
};

// Reads what the generators pick from (the lists of the blocks).
bool readView(zelvotest::BlockReadLink& link, SView& view);


// One line of a run: a command, or a restart.
struct SStep {
    bool restart = false;
    bool udp = false;  // sent as a datagram, not on the TCP link
    uint32_t code = 0;
    Bytes payload;

    std::string text() const {
        if (restart) return "restart";
        char code6[8];
        std::snprintf(code6, sizeof code6, "%06x", code);
        return std::string(udp ? kUdpMark : "") + code6 + ":" + hexOf(payload);
    }
    static constexpr const char* kUdpMark = "udp ";
    static SStep restartHere() {
        SStep step;
        step.restart = true;
        return step;
    }
    static std::optional<SStep> parse(std::string line) {
        if (line == "restart") return restartHere();
        SStep step;
        step.udp = line.rfind(kUdpMark, 0) == 0;
        if (step.udp) line.erase(0, std::strlen(kUdpMark));
        const size_t colon = line.find(':');
        if (colon != 6) return std::nullopt;
        step.code = static_cast<uint32_t>(std::stoul(line.substr(0, 6), nullptr, 16));
        for (size_t i = colon + 1; i + 1 < line.size(); i += 2)
            step.payload.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        return step;
    }
};

// The commands of a session drawn with `seed`, each against what the device
// lists (`view`, read again every few commands); about one in twelve cut
// short, one in twelve oversized, one in five sent as a datagram. The
// commands are every one of the registries but those left out with reasons
// (RestartSessions.cpp); a command without a maker of its own takes fields of
// edge values.
class SessionMaker {
public:
    static constexpr uint32_t kUdpPercent = 20;  // of the commands, sent as datagrams
    explicit SessionMaker(uint64_t seed);
    SStep next(const SView& view);

private:
    Rng m_rng;
    uint32_t m_total = 0;
};

// The service under test and its two links: commands on one, block reads on
// the other, so a late answer to a command never mixes into a block.
class Harness {
public:
    bool start() {
        if (!m_service.start()) return false;
        return connect();
    }
    bool restart() {
        m_commands.close();
        m_blocks.close();
        const int status = m_service.stop();
        if (status != 0) {
            m_failure = "the service exited with status " + std::to_string(status) + " at SIGINT";
            return false;
        }
        if (!m_service.start()) {
            m_failure = "the service did not start again:\n" + tail(m_service.output());
            return false;
        }
        return connect();
    }
    // Sends a command and waits until the service handled it.
    bool send(const SStep& step) {
        const Bytes frame = hostframes::command(step.code, step.payload, 0x0303);
        if (frame.size() > 16384) return true;  // no host frame is that long
        if (step.udp) return sendDatagram(frame, step);
        // The service closes a link silent for 10 s: one left quiet through
        // a snapshot is opened again, as a host would.
        if (std::chrono::steady_clock::now() - m_lastCommand > 5s) {
            m_commands.close();
            if (!m_commands.connect(m_service.tcpPort())) {
                m_failure = "no host connection";
                return false;
            }
        }
        m_lastCommand = std::chrono::steady_clock::now();
        // One write: two small ones wait out the peer's delayed ACK (Nagle).
        Bytes both = frame;
        both.insert(both.end(), zelvotest::kNetworkStateRequest.begin(), zelvotest::kNetworkStateRequest.end());
        if (!m_commands.send(both)) {
            m_failure = "the command link broke at " + step.text();
            return false;
        }
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const Bytes more = m_commands.receiveFor(2ms);
            got.insert(got.end(), more.begin(), more.end());
            if (zelvotest::networkStateAt(got) != std::string::npos) return true;
            if (!m_commands.connected()) break;
        }
        m_failure = "no answer after " + step.text();
        return false;
    }
    // Sends a command asking for the immediate answer: its result code, -1
    // when none came (a command that answers only with its report).
    int ask(const SStep& step) {
        if (std::chrono::steady_clock::now() - m_lastCommand > 5s) {
            m_commands.close();
            if (!m_commands.connect(m_service.tcpPort())) return -1;
        }
        m_lastCommand = std::chrono::steady_clock::now();
        const Bytes frame = hostframes::asking(step.code, step.payload, 0x0404);
        const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(m_commands, frame), frame);
        return answer.size() == 36 ? answer[20] | answer[21] << 8 : -1;
    }
    // A command as a datagram, then the network-state request: its answer
    // tells that the command was handled (or refused busy, as UDP may be).
    bool sendDatagram(const Bytes& frame, const SStep& step) {
        if (!m_udp.sendTo(m_service.udpPort(), frame) || !m_udp.sendTo(m_service.udpPort(), zelvotest::kNetworkStateRequest)) {
            m_failure = "a datagram could not be sent at " + step.text();
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const Bytes got = m_udp.receive(5s);
            if (zelvotest::networkStateAt(got) == 0) return true;
        }
        m_failure = "no answer by datagram after " + step.text();
        return false;
    }
    // Waits until no job of the device is busy (block 0x60, bytes 248-251).
    bool settle() {
        Bytes basic;
        const bool idle = zelvotest::waitUntil([&] {
            return m_blocks.read(0x60, {}, basic) && zelvotest::noDeviceJobBusy(basic);
        }, 120s);
        if (!idle) m_failure = "the device stayed busy";
        return idle;
    }
    bool view(SView& out) { return readView(m_blocks, out); }
    bool read(uint16_t code, const Bytes& args, Bytes& block) { return m_blocks.read(code, args, block); }
    // Every block a host can read, but those live by nature (their list and
    // reasons are in RestartSessions.cpp).
    zelvotest::SSnapshotResult snapshot();
    const std::string& failure() const { return m_failure; }
    std::string output() const { return m_service.output(); }
    static std::string tail(const std::string& text, size_t lines = 40) {
        size_t at = text.size();
        for (size_t n = 0; n < lines && at > 0; ++n) at = text.rfind('\n', at - 1);
        return at == std::string::npos ? text : text.substr(at);
    }

private:
    bool connect() {
        const int port = m_service.tcpPort();
        if (!m_commands.connect(port) || !m_blocks.connect(port)) {
            m_failure = "no host connection";
            return false;
        }
        m_lastCommand = std::chrono::steady_clock::now();
        return true;
    }

    zelvotest::RestartableService m_service;
    zelvotest::TcpHostClient m_commands;
    zelvotest::UdpHostClient m_udp;
    std::chrono::steady_clock::time_point m_lastCommand = std::chrono::steady_clock::now();
    zelvotest::BlockReadLink m_blocks;
    std::string m_failure;
};

// The outcome of a run: the first restart that changed what a host reads.
struct SRunResult {
    bool broken = false;        // the service or a link failed (not a difference)
    std::string message;        // what failed or differed
    size_t failedAt = 0;        // steps up to and including the failing restart
};

// Runs `steps` from a fresh data root; stops at the first restart that
// changed a block.
SRunResult runSteps(const std::vector<SStep>& steps);

// The fewest steps (every restart kept at its place) that still fail as
// `steps` did: commands are taken out in halves, then one by one.
std::vector<SStep> shrink(std::vector<SStep> steps);

// The steps one a line, as a replay file takes them.
std::string listing(const std::vector<SStep>& steps);

// The cases a restart once changed, sent first so that every run has them.
// False, with `why`, when the device did not take them.
bool sendPrelude(Harness& h, std::vector<SStep>& steps, std::string& why);

// One seed on `h`: a session of `commands` commands, then (`restartAfter`)
// a restart and every block compared before and after it. The steps go into
// `steps` (a restart last). `broken` when the service or a link failed.
SRunResult runSeed(Harness& h, uint64_t seed, int commands, std::vector<SStep>& steps, bool restartAfter = true);

}  // namespace restarteq
