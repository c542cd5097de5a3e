// Seeded attacks on what the FPGA holds where the layers follow their inputs,
// against the built `zelvo`: two inputs of the main board paired as a hot
// backup (and unpaired, and off), the FPGA switching a layer to its backup
// input and back (its layer records otherwise follow the windows written), the device working modes switched among 0, 1 and 2
// (and refused values), the inputs' signals lost and back and of other sizes
// and rates, the main board pulled and plugged, layers on either input sized
// across the scaler filter's tap steps, clips at their edges, and subtitles
// shown, scrolled, deleted and moved on several slots and screens. Four hosts
// race (two TCP, a UDP host, a TCP host connecting anew per burst).
//
// Once the link is quiet the FPGA's places must hold what a pull and plug of
// the main board writes and what a start on the saved package writes (the
// screen controls aside). With --kill a run ends in a SIGKILL of the service
// during a burst: the start that follows must write what a pull and plug of
// the restarted service writes.
//
// --keep-roots leaves the service's root of a run that differs or was not
// compared (its console outputs, the emulated FPGA's frame log, the saved
// packages) and names it.
//
//   bench_fpga_pair_attack [path/to/zelvo] [--seeds N] [--first S] [--commands M]
//                          [--jobs J] [--hosts 1|4] [--kill] [--shrink-tries T] [--keep-roots] [--list]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/FpgaChassisSteps.h"
#include "bench/support/FpgaPlaceOracles.h"
#include "bench/support/FpgaStateRun.h"
#include "bench/support/HostCommands.h"
#include "bench/support/HostLink.h"
#include "bench/support/SeedOptions.h"
#include "bench/support/SeededDraw.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/Shrink.h"
#include "platform/FpgaParamAddress.h"
#include "tests/commands/group10/FpgaFrameLogFollower.h"
#include "tests/commands/group10/FpgaStateDraw.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using bench::putBytes;
using bench::putLe;

// The main board's input board: slot 16, type 0x18, two HDMI ports.
constexpr uint8_t kHdmi = 0x22;
Bytes inputAddress(uint8_t port) { return {16, 0, 0x18, 0, kHdmi, port}; }

using bench::Change;
using bench::SignalMode;
using Step = bench::ChassisStep;

// Sizes and rates at their edges: the usual ones, one pixel, the widest.
constexpr SignalMode kSignals[] = {{true, 1920, 1080, 60},   {true, 3840, 2160, 30}, {true, 1280, 720, 50},
                                   {true, 720, 480, 59.94},  {true, 1, 1, 60},       {true, 8192, 4320, 24},
                                   {true, 1920, 1080, 23.976}, {true, 65535, 65535, 240}, {false, 0, 0, 0}};

std::string describe(const Step& s) {
    char text[128];
    if (s.chassis) {
        switch (s.change) {
        case Change::PullMain: return "chassis: pull the main board";
        case Change::PlugMain: return "chassis: plug the main board";
        case Change::Signal: return bench::describeSignal(s.port, kSignals[s.mode]);
        case Change::FpgaLayer:
            std::snprintf(text, sizeof text, "chassis: the FPGA %s layer record %d %s its backup input",
                          s.backup ? "switches" : "takes", s.layer, s.backup ? "to" : "back from");
            return text;
        default: break;
        }
    }
    return bench::describeHostCommand(s);
}

class PairDraw : bench::SeededDraw {
public:
    PairDraw(unsigned seed, int hosts) : SeededDraw(seed), m_hosts(hosts) {}

    std::vector<Step> run(size_t count) {
        std::vector<Step> out;
        int plugAt = -1;
        while (out.size() < count) {
            if (int(out.size()) == plugAt) out.push_back(chassis(Change::PlugMain)), plugAt = -1;
            const int roll = pick(0, 99);
            if (roll < 3 && plugAt < 0) {
                out.push_back(chassis(Change::PullMain));
                plugAt = int(out.size()) + pick(0, 15);
            } else if (roll < 12) {
                Step s = chassis(Change::Signal);
                s.port = uint8_t(pick(0, 1));
                s.mode = pick(0, int(std::size(kSignals)) - 1);
                out.push_back(s);
            } else if (roll < 18) {
                Step s = chassis(Change::FpgaLayer);
                s.layer = oneOf<int>({0, 0, 1});
                pick(0, 1);  // once the input shown: the draws of a seed stay as they were
                s.backup = pick(0, 1) == 1;
                pick(0, 5);  // once whether in use
                out.push_back(s);
            } else {
                out.push_back(command());
            }
        }
        if (plugAt >= 0) out.push_back(chassis(Change::PlugMain));
        return out;
    }

private:
    Step chassis(Change c) { return bench::chassisStep<Step>(c); }
    uint8_t screen() { return oneOf<uint8_t>({0, 0, 0, 1, 1, 2}); }
    Bytes input() { return inputAddress(oneOf<uint8_t>({0, 0, 1, 1, 2})); }

    using Kind = void (PairDraw::*)(Step&);
    Step command() {
        static constexpr std::pair<int, Kind> kKinds[] = {
            {10, &PairDraw::workingMode}, {25, &PairDraw::hotBackup},  {50, &PairDraw::layer},
            {60, &PairDraw::clip},        {80, &PairDraw::subtitle},   {88, &PairDraw::move},
            {92, &PairDraw::makeScreen},  {95, &PairDraw::batch},      {100, &PairDraw::pushDisplay}};
        Step s = hostStep<Step>(m_hosts, 3);
        (this->*byRoll(pick(0, 99), kKinds))(s);
        return s;
    }

    void batch(Step& s) { s.code = 0x101700, s.payload = {screen(), uint8_t(pick(0, 1))}; }
    void pushDisplay(Step& s) { s.code = 0x005200, s.payload.assign(8, 0); }

    void workingMode(Step& s) {
        s.code = oneOf<uint32_t>({0x006801, 0x006801, 0x006801, 0x006802});
        s.payload = {oneOf<uint8_t>({0, 1, 2, 2, 0, 2, 3, 0xFF})};
    }

    // Pairs of the two inputs (either way round, with an input the device
    // lacks now and then), enables, modifies and deletes of pair ids 0-2.
    void hotBackup(Step& s) {
        switch (pick(0, 6)) {
        case 0:
        case 1: {
            s.code = 0x006a01;
            s.payload.assign(16, 0);
            s.payload[0] = oneOf<uint8_t>({1, 1, 0, 2});
            const bool swap = pick(0, 2) == 0;
            putBytes(s.payload, 4, swap ? inputAddress(1) : inputAddress(0));
            putBytes(s.payload, 10, pick(0, 7) == 0 ? input() : swap ? inputAddress(0) : inputAddress(1));
            break;
        }
        case 2: s.code = 0x006a02, s.payload = {uint8_t(pick(0, 2)), uint8_t(pick(0, 1)), 0, 0, 0, 0, 0, 0}; break;
        case 3:
        case 4: s.code = 0x006a03, s.payload = {oneOf<uint8_t>({0, 1, 1, 2}), 0, 0, 0, 0, 0, 0, 0}; break;
        case 5: {
            s.code = 0x006a04;
            s.payload.assign(16, 0);
            s.payload[0] = uint8_t(pick(0, 2));
            s.payload[1] = uint8_t(pick(0, 1));
            putBytes(s.payload, 4, input());
            putBytes(s.payload, 10, input());
            break;
        }
        default: s.code = 0x006a05, s.payload = {uint8_t(pick(0, 2)), 0, 0, 0, 0, 0, 0, 0}; break;
        }
    }

    // A layer size against a signal size: the filter's taps step at ratios
    // 1 and 4 (and cap at 16 and 8), so sizes on both sides of each.
    int32_t sizeAcross(int32_t signal) {
        const int32_t r = oneOf<int32_t>({1, 1, 2, 4, 4, 8, 16, 17, 32});
        switch (pick(0, 4)) {
        case 0: return std::max(signal / r, 1);
        case 1: return signal / r + 1;
        case 2: return std::max(signal / r - 1, 0);
        case 3: return signal * 2;
        default: return oneOf<int32_t>({0, 1, 2, 3, 4, 65535});
        }
    }

    // 102705 (132-byte records) on layers 0-3 of a screen: a source on either
    // input (a background, a subtitle or a logo now and then), windows sized
    // across the filter's steps.
    void layer(Step& s) {
        s.code = 0x102705;
        s.payload.assign(24, 0);
        s.payload[0] = screen();
        s.payload[4] = 1;  // by position
        putLe(s.payload, 8, 132);
        const size_t count = size_t(oneOf<int>({1, 1, 2, 3}));
        putLe(s.payload, 20, count);
        for (size_t i = 0; i < count; ++i) {
            Bytes r(132, 0);
            putLe(r, 0, oneOf<uint32_t>({0, 1, 1, 2, 3}));
            const int kind = pick(0, 9);
            if (kind < 7) {
                r[16] = 0;
                putBytes(r, 44, pick(0, 1) ? inputAddress(0) : inputAddress(1));
            } else if (kind == 7) {
                r[16] = 3, putLe(r, 28, 0);
            } else {
                r[16] = uint8_t(kind == 8 ? 4 : 5), putLe(r, 28, uint32_t(pick(0, 2)));
            }
            r[52] = oneOf<uint8_t>({0, 0, 1});  // the input's clip
            r[60] = oneOf<uint8_t>({0x00, 0x08, 0x40, 0x80, 0xC8});
            const int32_t w = sizeAcross(oneOf<int32_t>({1920, 3840, 1280, 720})),
                          h = sizeAcross(oneOf<int32_t>({1080, 2160, 720, 480}));
            const int32_t x = oneOf<int32_t>({0, 0, 1, 960, -1, 1919});
            const int32_t y = oneOf<int32_t>({0, 0, 1, 540, -1});
            for (size_t at : {size_t(72), size_t(96)}) {
                putLe(r, at, uint32_t(x)), putLe(r, at + 4, uint32_t(y));
                putLe(r, at + 8, uint32_t(w)), putLe(r, at + 12, uint32_t(h));
            }
            s.payload.insert(s.payload.end(), r.begin(), r.end());
        }
    }

    // An input's clip switched and its window at the edges.
    void clip(Step& s) {
        if (pick(0, 1) == 0) {
            s.code = 0x040200;
            s.payload = input();
            s.payload.resize(8, 0);
            s.payload[6] = uint8_t(pick(0, 1));
            return;
        }
        s.code = 0x040300;
        s.payload = input();
        s.payload.resize(16, 0);
        const uint16_t kEdges[] = {0, 1, 2, 4, 479, 480, 1919, 1920, 1921, 3840, 0xFFFF};
        for (size_t at = 6; at < 14; at += 2) putLe(s.payload, at, kEdges[pick(0, int(std::size(kEdges)) - 1)], 2);
    }

    // Subtitles on slots 0-2 of several screens: new or set (text, face,
    // size, scroll), scroll, show and hide, deletes.
    void subtitle(Step& s) {
        const auto [g, slot] = screenAndSlot(screen(), {0, 0, 1, 2, 5});
        switch (pick(0, 6)) {
        case 0:
        case 1:
        case 2:
            s.code = oneOf<uint32_t>({0x103002, 0x10300c, 0x10300c});
            setSubtitle(s, g, slot, kSubtitleEdges);
            return;
        case 3:  // scroll: enable, direction, speed
            s.code = 0x103005;
            s.payload = {g, slot, uint8_t(pick(0, 1)), uint8_t(pick(0, 3)), 0};
            putLe(s.payload, 5, oneOf<uint16_t>({0, 1, 10, 0xFFFF}), 2);
            putLe(s.payload, 7, oneOf<uint16_t>({0, 1, 10, 0xFFFF}), 2);
            return;
        case 4: s.code = 0x103020, s.payload = {g, slot}; return;
        case 5: s.code = 0x103021, s.payload = {g, slot, 0, 0, 0, 0, 0, 0}; return;
        default:  // a subtitle layer shown on the screen (102715, 60-byte records)
            s.code = 0x102715;
            s.payload.assign(24, 0);
            s.payload[0] = g, s.payload[4] = 1;
            putLe(s.payload, 8, 60), putLe(s.payload, 20, 1);
            Bytes r(60, 0);
            putLe(r, 0, oneOf<uint32_t>({0, 1, 2, 3}));
            r[16] = oneOf<uint8_t>({4, 4, 5, 0});
            putLe(r, 28, slot);
            if (r[16] == 0) putBytes(r, 44, inputAddress(uint8_t(pick(0, 1))));
            s.payload.insert(s.payload.end(), r.begin(), r.end());
            return;
        }
    }

    // Layer moves and steps of the order, which decide the first OSD layer.
    void move(Step& s) {
        const uint8_t g = screen();
        if (pick(0, 1) == 0) {
            s.code = 0x102400;
            s.payload = {g, uint8_t(pick(0, 4)), uint8_t(pick(0, 4))};
            return;
        }
        s.code = 0x102704;
        s.payload.assign(32, 0);
        s.payload[0] = g, s.payload[4] = 1, s.payload[8] = uint8_t(pick(0, 1)), s.payload[9] = uint8_t(pick(0, 1));
        putLe(s.payload, 12, 4);
        putLe(s.payload, 24, uint32_t(pick(0, 4)));
        putLe(s.payload, 28, uint32_t(pick(0, 4)));
    }

    void makeScreen(Step& s) {
        if (pick(0, 2) == 0) {
            s.code = 0x100c02, s.payload = {uint8_t(pick(1, 2)), 0, 0, 0};
            return;
        }
        s.code = 0x100c01;
        s.payload.assign(84, 0);
        s.payload[0] = 1;
        std::memcpy(s.payload.data() + 4, "Pair", 4);
        const bool big = pick(0, 1) == 0;
        putLe(s.payload, 72, big ? 3840 : 1920), putLe(s.payload, 76, big ? 2160 : 1080);
        s.payload[82] = 1, s.payload[83] = 1;
    }

    static inline const bench::SubtitleEdges kSubtitleEdges{5,
                                                           {12, 24, 48, 0, 400},
                                                           {"", "A", "Scroll me", "0123456789 abcdefghij"},
                                                           {0, 900},
                                                           {0, 64, 108},
                                                           {0, 50, 255}};
    int m_hosts;
};

// Steps written by hand (see bench::readSteps): "pull", "plug", "signal PORT
// ROW" (a row of kSignals), "fpga RECORD PORT BACKUP [INUSE]" (the FPGA's
// switch of the record's layer; the input and the use, which the windows
// give, are read and left), or "CODE HEX...", all sent by host 0.
std::vector<Step> readSteps(const std::string& path) {
    return bench::readSteps(path, {{Change::PullMain, Change::PlugMain, Change::Signal, Change::FpgaLayer},
                                   int(std::size(kSignals))});
}

// ---- the service and its chassis ----

// Whether the description changed.
bool applyChange(const std::string& root, const Step& s) {
    return bench::editChassisChanged(root, [&](nlohmann::json& d) {
        if (bench::applyBoardChange(d, s, kSignals) || s.change != Change::FpgaLayer) return;
        nlohmann::json& layers = d["mainBoard"]["fpgaLayers"];
        if (!layers.is_array()) layers = nlohmann::json::array();
        while (layers.size() <= size_t(s.layer)) layers.push_back({{"backup", false}});
        layers[size_t(s.layer)] = {{"backup", s.backup}};
    });
}

// One host applies a change and waits for the service to have read it,
// beating meanwhile. Racing hosts do not wait for it.
// `killAt` (a step index) SIGKILLs the service and ends the run.
bool runSteps(bench::FpgaService& service, const std::vector<Step>& steps, bool racing,
              std::optional<size_t> killAt) {
    const auto change = [&](const Step& s) { applyChange(service.process.root(), s); };
    const auto changeInOrder = [&](const Step& s, bench::Host& host) {
        // The inputs of a pulled board are not read: no line comes.
        const bool read = s.change != Change::Signal || bench::mainBoardIn(service.process.output());
        return bench::changeAndWait(
            service.process, [&] { return applyChange(service.process.root(), s) && read; }, bench::lineOf(s.change),
            10, host);
    };
    return bench::sendSteps<Step>(service, steps, racing, changeInOrder, change, killAt);
}

// ---- a run ----

enum Oracle { kPlug = 0, kStart = 1, kKillStartPlug = 2 };
const char* const kOracleNames[] = {"a pull and plug of the main board", "a fresh start on the saved package",
                                    "a pull and plug after a start that followed a SIGKILL"};

using Outcome = bench::PlacesOutcome;

// `keepRoot`: the service's root stays (its logs, its saved package), named
// in `o.root`, for the caller to look into or remove.
Outcome runOnce(const std::string& binary, const std::vector<Step>& steps, bool racing, bool kill, int oracles = 3,
                bool keepRoot = false) {
    Outcome o;
    bench::FpgaService service;
    if (!service.start(binary)) return o.why = "the service did not start", o;
    if (keepRoot) service.process.keepRoot(), o.root = service.process.root();
    group10test::FpgaFrameLogFollower& log = *service.log;
    // Two inputs, each with a signal, so the input board takes both ports.
    if (!bench::twoMainInputs(service.process) || !service.settle()) return o.why = "the second input was not taken", o;
    platform::FpgaParamState state = log.placesOfMore();

    // A kill lands somewhere in the second half of the run.
    std::optional<size_t> killAt;
    if (kill && !steps.empty()) killAt = steps.size() / 2 + (steps.size() * 7919u % (steps.size() / 2 + 1));
    if (killAt && *killAt >= steps.size()) killAt = steps.size() - 1;
    if (!runSteps(service, steps, racing, killAt)) return o.why = "a host lost its link", o;

    if (killAt) {
        // The start after the kill, on whatever the kill left saved; then a
        // pull and plug of that service must write nothing the start did not.
        o.ran = bench::compareKilledStart(service, state, o, kKillStartPlug, binary, false);
        return o;
    }

    if (!bench::quietAfterSteps(service, 8, state, o, false)) return o;
    bench::FpgaPlaces held = state.settings();
    o.held = held.size();

    if (!service.pullAndPlugSettled()) return o.why = "the pull and plug was not seen", o;
    for (const auto& [place, frame] : bench::compareWritten(service, o, kPlug, held, false)) held[place] = frame;
    if (oracles > 1) {
        if (!service.restartSettled(binary)) return o.why = "the service did not start again", o;
        bench::compareWritten(service, o, kStart, held, true);
    }
    if (log.lostFrames()) return o.why = "the frame log rotated away unread", o;
    o.ran = true;
    return o;
}

struct Options : bench::PlaceRunOptions {
    Options() { seeds = 20, commands = 200, hosts = 4, jobs = 1, shrinkTries = 10; }
};
constexpr bench::PlaceRunHelp kHelp{"SIGKILL the service during a burst, then compare its start with a plug",
                                    "run these steps (one host) instead of a draw",
                                    "keep the service's root of a run that differs or was not compared, and name it"};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app("FPGA state around hot-backup pairs, working modes and inputs that change");
    bench::addPlaceRunOptions(app, options, argv[0], kHelp);
    bench::addListOption(app, options);
    const auto draw = [&](unsigned seed) { return PairDraw(seed, options.hosts).run(options.commands); };
    return bench::runSeedProgram(app, argc, argv, options, draw, describe, [&](int seed, auto started) {
        const std::vector<Step> steps = options.stepsFile.empty() ? draw(unsigned(seed)) : readSteps(options.stepsFile);
        const Outcome o = runOnce(options.binary, steps, options.hosts > 1 && options.stepsFile.empty(), options.kill,
                                  3, options.keepRoots);
        const double seconds = bench::secondsSince(started);
        if (o.ran && !o.first() && !o.root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(o.root, ignored);
        }
        if (!o.ran) {
            bench::printNotCompared(seed, o.why, seconds);
            if (options.keepRoots && !o.root.empty()) std::printf("  its root: %s\n", o.root.c_str());
            return bench::SeedResult::kNotCompared;
        }
        bench::printOutcome(seed, "", steps.size(), o, kOracleNames, options.show, seconds, true);
        const std::optional<int> oracle = o.first();
        if (!oracle) return bench::SeedResult::kSame;
        if (options.shrinkTries <= 0 || options.kill) return bench::SeedResult::kDiffers;
        bench::shrinkToShortest<Step>(
            seed, steps, *oracle, bench::commandOfText(o.anew.at(*oracle).front()), kOracleNames[*oracle],
            options.shrinkTries,
            [&](const std::vector<Step>& fewer) { return runOnce(options.binary, fewer, false, false, *oracle + 1); },
            describe);
        return bench::SeedResult::kDiffers;
    });
}
