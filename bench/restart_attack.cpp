// Seeded host command runs followed by a restart, drawn apart from the
// restart-equivalence sessions: every command of both registries but those
// that bring files, peers or a network of their own; each record filled field
// by field at random places and widths from edge values (0, 1, 2, max,
// max + 1, 0xFFFF, NaN, infinities, denormals, names with bytes after their
// zero and without one), from the ids and video addresses the device lists,
// or from a payload the device took before with a few fields changed. Sent
// over TCP with an answer asked, or as a datagram. After each run every block
// a host can read (but the live ones) is compared before and after a
// restart, and commands the run had accepted are sent again: a repeat that
// changes no block must write no package.
//
// Usage: bench_restart_attack [first seed, 1] [seeds, 100] [least commands,
// 100] [most commands, 400]. Prints each seed's outcome, each difference with
// the run's commands, and the seeds that ran clean. Exit status 1 when a
// seed found a fault, 2 when the service or a link failed.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/device/DeviceCommands.h"
#include "commands/group10/OutputGroupCommands.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/BlockSnapshot.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using zelvotest::Bytes;

// Main types left out whole (sub-command 0xFF) or codes left out: files,
// peers, networks, clocks, resets and upgrades of their own, and the
// requests this program itself uses.
const std::set<uint32_t> kLeftOut = {
    0x0001FF,  // block reads
    0x000200,  // readiness probe
    0x0006FF,  // flash packets
    0x0008FF,  // quick files
    0x0010FF,  // network settings: the link the program talks over
    0x0016FF,  // clock
    0x001cFF,  // imports and exports
    0x001dFF,  // image library
    0x0020FF,  // backups
    0x0041FF, 0x0042FF, 0x0046FF,  // what peers and the microcontroller report
    0x0051FF,  // factory reset
    0x0082FF,  // peer registration (uploads would mix into the answers)
    0x0086FF,  // receiving-card files
    0x009eFF,  // flash operations
    0x00a1FF,  // upgrade files
    0x00a9FF,  // pass-through
    0x00cbFF, 0x00cdFF,  // FPGA debug, frames to receiving cards
    0x00ebFF,  // the network-state request: the mark of a handled command
    0x0101FF,  // image-library replies
    0x9999FF,  // heartbeat
    0x101700,  // batch start: holds the FPGA frames back until its end
};

// Live blocks: hardware, clock and job state, and operations of the moment.
const std::set<uint16_t> kLiveBlocks = {0x0d, 0x20, 0x25, 0x4b, 0x65, 0x6d, 0x6f, 0x78,
                                        0x79, 0x80, 0x88, 0x89, 0x8a, 0x9c, 0xcb1, 0xf1};

// Fields the documents never keep (docs/params-files.md), zeroed in every
// record (the first at `first`, each `size` bytes): the vsync a screen and a
// preview source follow now, and a layer's resource state.
struct SLiveField {
    uint16_t code;
    size_t first, size, from, to;
};
constexpr SLiveField kLiveFields[] = {{0x55, 32, 39, 18, 39}, {0x10cb, 44, 56, 46, 53}, {0x36, 32, 132, 61, 62}};

zelvotest::BlockSnapshot withoutLiveFields(zelvotest::BlockSnapshot blocks) {
    for (auto& [key, block] : blocks) {
        const auto code = static_cast<uint16_t>(std::stoul(key.substr(2, key.find(' ') - 2), nullptr, 16));
        for (const SLiveField& f : kLiveFields)
            if (f.code == code)
                for (size_t at = f.first; at < block.size(); at += f.size)
                    for (size_t i = at + f.from; i < at + f.to && i < block.size(); ++i) block[i] = 0;
    }
    return blocks;
}

struct SCommand {
    uint32_t code;
    size_t size;
    bool group10;
};

std::vector<SCommand> drawableCommands() {
    std::vector<SCommand> out;
    auto left = [](uint32_t code) { return kLeftOut.count(code) || kLeftOut.count((code & ~0xFFu) | 0xFF); };
    for (const SOutputGroupCommandRow& row : outputGroupCommandTable())
        if (row.handler && !left(row.code)) out.push_back({row.code, row.size, true});
    for (const SDeviceCommandRow& row : deviceCommandTable())
        if (row.handler && !left(row.code)) out.push_back({row.code, row.fields, false});
    return out;
}

uint64_t needOf(const SCommand& c, const Bytes& p) {
    if (c.group10) {
        for (const SOutputGroupCommandRow& row : outputGroupCommandTable())
            if (row.code == c.code) return payloadFieldsOf(row, p);
    } else {
        for (const SDeviceCommandRow& row : deviceCommandTable())
            if (row.code == c.code) return payloadFieldsOf(row, p);
    }
    return p.size();
}

class Rng {
public:
    explicit Rng(uint64_t seed) : m_s(seed * 0x2545F4914F6CDD1Dull + 0x1234567) {}
    uint64_t next() {  // xorshift64*
        m_s ^= m_s >> 12;
        m_s ^= m_s << 25;
        m_s ^= m_s >> 27;
        return m_s * 0x2545F4914F6CDD1Dull;
    }
    uint32_t below(size_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }
    bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }

private:
    uint64_t m_s;
};

void putLe(Bytes& p, size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width && at + i < p.size(); ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLe(const Bytes& b, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

// What the device lists now: the pools ids are drawn from.
struct SPools {
    std::vector<uint8_t> groups;
    std::vector<uint32_t> ids;     // presets, scene groups, items of every kind
    std::vector<Bytes> videos;     // 6-byte video addresses of the inputs and outputs
};

SPools readPools(zelvotest::BlockReadLink& link) {
    SPools pools;
    Bytes b;
    if (link.read(0x4a, {}, b))
        for (size_t i = 0, n = getLe(b, 12, 1); i < n && 32 + i < b.size(); ++i) pools.groups.push_back(b[32 + i]);
    for (uint8_t g : pools.groups) {
        if (link.read(0x46, {1, g}, b))
            for (size_t i = 0, n = getLe(b, 33, 2); i < n && i < 64; ++i) pools.ids.push_back(getLe(b, 35 + 2 * i, 2));
        if (link.read(0x45, {1, g}, b))
            for (size_t i = 0, n = getLe(b, 39, 2); i < n && i < 64; ++i) pools.ids.push_back(getLe(b, 41 + 2 * i, 2));
        for (uint8_t kind : {1, 2, 3, 8, 9}) {
            Bytes a(25, 0);
            a[0] = kind;
            putLe(a, 8, 1, 4);
            a[20] = 1;
            a[24] = g;
            if (link.read(0x33, a, b))
                for (size_t i = 0, n = getLe(b, 40, 4); i < n && i < 64; ++i) pools.ids.push_back(getLe(b, 52 + 4 * i, 4));
        }
    }
    std::vector<std::pair<uint16_t, uint8_t>> boards;
    if (link.read(0x62, {}, b))
        for (size_t i = 0, n = getLe(b, 12, 1); i < n && 32 + 12 * (i + 1) <= b.size(); ++i)
            boards.emplace_back(static_cast<uint16_t>(getLe(b, 32 + 12 * i + 2, 2)), b[32 + 12 * i + 4]);
    for (uint16_t code : {uint16_t{0x63}, uint16_t{0x64}}) {
        if (!link.read(code, {}, b)) continue;
        uint8_t boardIdx = 0;
        for (size_t at = 32, r = 0, n = getLe(b, 12, 1); r < n && at + 8 <= b.size(); ++r) {
            const uint8_t type = b[at], ports = b[at + 1];
            for (const auto& [slot, boardType] : boards) {
                if (boardType != type) continue;
                for (size_t p = 0; p < ports && at + 9 + 2 * p < b.size(); ++p)
                    pools.videos.push_back({static_cast<uint8_t>(slot), static_cast<uint8_t>(slot >> 8), type, boardIdx,
                                            b[at + 8 + 2 * p], b[at + 9 + 2 * p]});
                ++boardIdx;
            }
            at += 8 + 2 * size_t{ports};
        }
    }
    return pools;
}

uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Fills and mutates payloads.
class Maker {
public:
    Maker(Rng& rng, const SPools& pools) : r(rng), m_pools(pools) {}

    // One field at a random place of `p`.
    void field(Bytes& p, size_t from) {
        if (p.size() <= from) return;
        const size_t at = from + r.below(p.size() - from);
        switch (r.below(8)) {
            case 0: p[at] = edgeByte(); break;
            case 1: putLe(p, at & ~size_t{1}, edge16(), 2); break;
            case 2: putLe(p, at & ~size_t{3}, edge32(), 4); break;
            case 3: putLe(p, at & ~size_t{3}, edgeFloat(), 4); break;
            case 4: putLe(p, at, pickId(), r.chance(50) ? 2 : r.chance(50) ? 4 : 1); break;
            case 5: text(p, at); break;
            case 6:
                if (!m_pools.videos.empty() && at + 6 <= p.size()) {
                    const Bytes& v = m_pools.videos[r.below(m_pools.videos.size())];
                    std::copy(v.begin(), v.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
                    if (r.chance(20)) p[at + 5 - r.below(3)] = edgeByte();  // an address the device lacks
                }
                break;
            default: p[at] = static_cast<uint8_t>(r.below(3)); break;
        }
    }
    uint8_t group() {
        if (!m_pools.groups.empty() && r.chance(90)) return m_pools.groups[r.below(m_pools.groups.size())];
        return edgeByte();
    }
    // A name: with bytes after its zero, without a terminator, or plain.
    void text(Bytes& p, size_t at) {
        static const std::string kTexts[] = {"a", "name", std::string("zz\0hidden", 9), std::string("\0after", 6)};
        const std::string t = r.chance(30) ? std::string(p.size() - at, 'X') : kTexts[r.below(4)];
        std::copy_n(t.begin(), std::min(t.size(), p.size() - at), p.begin() + static_cast<std::ptrdiff_t>(at));
    }

private:
    uint8_t edgeByte() {
        static const uint8_t k[] = {0, 1, 2, 3, 0x7f, 0x80, 0xfe, 0xff};
        return k[r.below(sizeof k)];
    }
    uint16_t edge16() {
        static const uint16_t k[] = {0, 1, 2, 0xff, 0x100, 0x7fff, 0x8000, 0xfffe, 0xffff, 10000, 10001, 1920, 1080};
        return k[r.below(sizeof k / sizeof k[0])];
    }
    uint32_t edge32() {
        static const uint32_t k[] = {0, 1, 2, 0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff, 3840, 65536};
        return k[r.below(sizeof k / sizeof k[0])];
    }
    uint32_t edgeFloat() {
        const float k[] = {0.0f, -0.0f, 1.0f, 0.5f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(), 1e-30f};
        uint32_t bits = floatBits(k[r.below(sizeof k / sizeof k[0])]);
        if (r.chance(5)) bits = 0x7fc00001u | (r.chance(50) ? 0x80000000u : 0);  // a NaN with a payload
        return bits;
    }
    uint32_t pickId() {
        if (!m_pools.ids.empty() && r.chance(80)) return m_pools.ids[r.below(m_pools.ids.size())];
        return r.below(4);
    }

    Rng& r;
    const SPools& m_pools;
};

struct SSent {
    uint32_t code;
    Bytes payload;
    bool udp;
};

std::string hex(const Bytes& b, size_t most = 96) {
    std::string s;
    char two[4];
    for (size_t i = 0; i < b.size() && i < most; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        s += two;
    }
    if (b.size() > most) s += "...";
    return s;
}

std::string line(const SSent& s) {
    char code[16];
    std::snprintf(code, sizeof code, "%06x", s.code);
    return std::string(s.udp ? "udp " : "") + code + ":" + hex(s.payload, 4096);
}

class Attack {
public:
    bool start() {
        if (!m_service.start()) return fail("the service did not start");
        return connect();
    }
    bool restart() {
        m_commands.close();
        m_blocks.close();
        if (m_service.stop() != 0) return fail("the service did not stop cleanly");
        if (!m_service.start()) return fail("the service did not start again");
        return connect();
    }
    // Sends and returns the answer's result (-1: none came, or a datagram).
    int send(const SSent& s) {
        hostframes::Header h;
        h.mainType = static_cast<uint16_t>(s.code >> 8);
        h.subCmd = static_cast<uint8_t>(s.code);
        h.flags = 0x04;
        h.serial = ++m_serial;
        const Bytes frame = hostframes::frame(h, s.payload);
        if (s.udp) {
            zelvotest::exchange(m_udp, m_service.udpPort(), frame, 60s);
            return -1;
        }
        if (std::chrono::steady_clock::now() - m_last > 5s) {
            m_commands.close();
            m_commands.connect(m_service.tcpPort());
        }
        m_last = std::chrono::steady_clock::now();
        const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(m_commands, frame, 60s), frame);
        if (answer.size() < 22) return -1;
        return answer[20] | answer[21] << 8;
    }
    bool settle() {
        Bytes basic;
        if (!zelvotest::waitUntil([&] { return m_blocks.read(0x60, {}, basic) && basic.size() >= 252 && getLe(basic, 248, 4) == 0; },
                                  120s))
            return fail("the device stayed busy");
        return true;
    }
    zelvotest::BlockSnapshot snapshot() {
        zelvotest::SSnapshotResult r = zelvotest::readEveryBlock(m_blocks, kLiveBlocks);
        if (r.linkFailed) fail("a block read failed");
        return withoutLiveFields(std::move(r.blocks));
    }
    SPools pools() { return readPools(m_blocks); }
    // The newest package's number, -1 when none.
    long newestPackage() const {
        long newest = -1;
        if (DIR* d = ::opendir(m_service.at("/data/local/videoProcessor/saveParam").c_str())) {
            while (dirent* e = ::readdir(d)) {
                const char* idx = std::strstr(e->d_name, "_idx");
                if (idx && std::strstr(e->d_name, ".zip")) newest = std::max(newest, std::strtol(idx + 4, nullptr, 10));
            }
            ::closedir(d);
        }
        return newest;
    }
    // Waits until no package came for 4 s (a save follows the last change by 3 s).
    long quietPackage() {
        long seen = newestPackage();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - since < 4s) {
            m_blocks.read(0x60, {}, m_scratch);  // keeps the link alive
            std::this_thread::sleep_for(200ms);
            const long now = newestPackage();
            if (now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
            }
        }
        return seen;
    }
    const std::string& failure() const { return m_failure; }
    std::string output() const { return m_service.output(); }

private:
    bool connect() {
        if (!m_commands.connect(m_service.tcpPort()) || !m_blocks.connect(m_service.tcpPort()))
            return fail("no host connection");
        m_last = std::chrono::steady_clock::now();
        return true;
    }
    bool fail(const std::string& why) {
        if (m_failure.empty()) m_failure = why;
        return false;
    }

    zelvotest::RestartableService m_service;
    zelvotest::TcpHostClient m_commands;
    zelvotest::UdpHostClient m_udp;
    zelvotest::BlockReadLink m_blocks;
    std::chrono::steady_clock::time_point m_last;
    uint16_t m_serial = 0;
    Bytes m_scratch;
    std::string m_failure;
};

// One payload for `c`: a mutated accepted one, or a fresh record.
Bytes payloadFor(Rng& r, Maker& m, const SCommand& c, const std::map<uint32_t, std::vector<Bytes>>& accepted) {
    const auto took = accepted.find(c.code);
    Bytes p;
    if (took != accepted.end() && r.chance(60)) {
        p = took->second[r.below(took->second.size())];
        for (uint32_t n = 1 + r.below(3); n > 0; --n) m.field(p, c.group10 ? 1 : 0);
        if (c.group10 && r.chance(10)) p[0] = m.group();
        return p;
    }
    p.assign(c.size ? c.size : r.below(9), 0);
    if (c.group10 && !p.empty()) p[0] = m.group();
    for (uint32_t n = r.below(std::min<size_t>(p.size(), 12) + 1); n > 0; --n) m.field(p, c.group10 ? 1 : 0);
    // A list: the bytes its counts announce, when that is not absurd.
    for (int i = 0; i < 3; ++i) {
        const uint64_t need = needOf(c, p);
        if (need <= p.size() || need > 6000) break;
        const size_t old = p.size();
        p.resize(need, 0);
        for (size_t k = 0; k < (need - old) / 8 + 1; ++k) m.field(p, old);
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    auto arg = [&](int i, long fallback) { return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback; };
    const long first = arg(1, 1), seeds = arg(2, 100), least = arg(3, 100), most = arg(4, 400);
    const std::vector<SCommand> commands = drawableCommands();
    std::printf("%zu commands drawn from the registries\n", commands.size());
    const auto started = std::chrono::steady_clock::now();
    Attack a;
    if (!a.start()) {
        std::printf("%s\n%s\n", a.failure().c_str(), a.output().c_str());
        return 2;
    }
    std::vector<long> clean, faulty;
    for (long seed = first; seed < first + seeds; ++seed) {
        Rng r(static_cast<uint64_t>(seed));
        SPools pools = a.pools();
        Maker m(r, pools);
        std::map<uint32_t, std::vector<Bytes>> accepted;
        std::vector<SSent> run;
        std::vector<SSent> took;  // accepted over TCP this run
        const long count = least + r.below(static_cast<size_t>(most - least + 1));
        for (long i = 0; i < count; ++i) {
            if (i % 25 == 24) pools = a.pools();
            const SCommand& c = commands[r.below(commands.size())];
            SSent s{c.code, payloadFor(r, m, c, accepted), r.chance(15)};
            run.push_back(s);
            // Most handlers answer only a refusal: no answer is a command taken.
            const int result = a.send(s);
            if (!s.udp && result <= 0) {
                auto& list = accepted[c.code];
                if (list.size() < 16) list.push_back(s.payload);
                took.push_back(s);
            }
        }
        std::string found;
        // Repeats: a few accepted commands again; one that changes no block saves nothing.
        if (!took.empty()) {
            std::vector<SSent> again;
            for (int k = 0; k < 4; ++k) again.push_back(took[r.below(took.size())]);
            for (const SSent& s : again) a.send(s);
            if (!a.settle()) break;
            const long before = a.quietPackage();
            const zelvotest::BlockSnapshot held = a.snapshot();
            for (const SSent& s : again) a.send(s);
            const long after = a.quietPackage();
            if (after != before && zelvotest::describeDifferences(held, a.snapshot()).empty()) {
                // The one that saves on its own, sent twice in a row: the second must save nothing.
                for (const SSent& s : again) {
                    a.send(s);
                    const long p0 = a.quietPackage();
                    const zelvotest::BlockSnapshot once = a.snapshot();
                    a.send(s);
                    if (a.quietPackage() != p0 && zelvotest::describeDifferences(once, a.snapshot()).empty())
                        found += "a repeat that changed nothing saved: " + line(s) + "\n";
                }
                // Two payloads of one command set a field back and forth: each
                // send is a change, so only repeats without such a pair count.
                bool undoing = false;
                for (size_t i = 0; i < again.size(); ++i)
                    for (size_t j = i + 1; j < again.size(); ++j)
                        undoing |= again[i].code == again[j].code && again[i].payload != again[j].payload;
                if (found.empty() && !undoing) {
                    found = "the repeated commands saved, changing nothing (only together):\n";
                    for (const SSent& s : again) found += "  " + line(s) + "\n";
                }
            }
        }
        if (!a.settle()) break;
        const zelvotest::BlockSnapshot before = a.snapshot();
        if (!a.restart() || !a.settle()) break;
        const zelvotest::BlockSnapshot after = a.snapshot();
        if (!a.failure().empty()) break;
        const std::string differences = zelvotest::describeDifferences(before, after);
        if (!differences.empty()) found += "a restart changed blocks:\n" + differences;
        if (found.empty()) {
            clean.push_back(seed);
            std::printf("seed %ld (%ld commands, %zu accepted): clean\n", seed, count, took.size());
        } else {
            faulty.push_back(seed);
            std::printf("seed %ld (%ld commands, %zu accepted): %s", seed, count, took.size(), found.c_str());
            if (std::getenv("ATTACK_LIST"))
                for (const SSent& s : run) std::printf("  %s\n", line(s).c_str());
        }
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%zu seeds clean, %zu with a fault (%.0f s)\n", clean.size(), faulty.size(), seconds);
    if (!a.failure().empty()) {
        std::printf("stopped: %s\n%s\n", a.failure().c_str(), a.output().substr(a.output().size() > 4000 ? a.output().size() - 4000 : 0).c_str());
        return 2;
    }
    return faulty.empty() ? 0 : 1;
}
