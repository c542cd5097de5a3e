// Seeded attacks on what the FPGA holds, against the built `zelvo`, with a
// draw of its own: group-10 commands shaped by their layouts (layer lists of
// every kind with sources the device holds and lacks, windows at the canvas'
// edges, port areas, subtitles, screen controls, batches, makes of every
// canvas size at its edges, deletes and moves), the rest of the recorded
// commands with fields from their edges, device-wide commands that change
// what screens show (input clips and freezes, hot backups, working modes,
// output ports), and the chassis changing under bursts (the main board and
// the preview board pulled and plugged, the input signal lost, back, and of
// another mode). Four hosts race: two TCP hosts from two addresses, a UDP
// host and a TCP host that connects anew for each burst.
//
// Once the link is quiet, the FPGA's places (address -> the last frame there,
// from the frame log) must hold what three pushes of the model write: a pull
// and plug of the main board, a fresh start on the saved package (the screen
// controls aside: a start shows the picture), and a pull and plug of the
// main board of the restarted service (a start and a plug must write the same
// for the same model); then every screen's state caught into a preset and
// loaded back (the same model reached another way writes nothing new), and
// a pull and plug after those loads. The parts of frames docs/fpga.md lists as not kept are
// masked. For each seed that differs it prints the first differing place, and
// the shortest sequence found (one host, in order, each try on a fresh
// service) that shows a difference of the same place kind.
//
//   bench_fpga_state_attack [path/to/zelvo] [--seeds N] [--first S] [--commands M]
//                           [--jobs J] [--hosts 1|4] [--shrink-tries T] [--list]
//   (--list prints the seeds' steps and runs nothing)
//   (default 50 seeds of 300 commands from seed 1, 2 at a time, 4 hosts, 40 tries)
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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
#include "tests/commands/group10/HostCommandRecords.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Places = platform::FpgaParamState::Settings;

using bench::putLe;

constexpr size_t kLan = 32;  // the raw Ethernet header before the parameter frame


// ---- the steps ----

enum class Change { PullMain, PlugMain, SignalOff, SignalOn, SignalMode, PullPreview, PlugPreview };

struct Step : bench::HostStep {
    Change change = Change::PlugMain;
    int mode = 0;  // SignalMode: a row of kSignalModes
};

struct SignalMode {
    int width, height;
    double rate;
};
constexpr SignalMode kSignalModes[] = {{1920, 1080, 60}, {3840, 2160, 30}, {1280, 720, 50}, {720, 480, 59.94}};

std::string describe(const Step& s) {
    char text[96];
    if (s.chassis) {
        static const char* const kNames[] = {"pull the main board", "plug the main board", "input signal lost",
                                             "input signal back",   "input signal mode",   "pull the preview board",
                                             "plug the preview board"};
        std::snprintf(text, sizeof text, "chassis: %s", kNames[int(s.change)]);
        std::string out = text;
        if (s.change == Change::SignalMode)
            out += " " + std::to_string(kSignalModes[s.mode].width) + "x" + std::to_string(kSignalModes[s.mode].height);
        return out;
    }
    return bench::describeHostCommand(s);
}

// ---- the draw ----

// The commands whose work goes on by a timer of their own: the link never
// goes quiet behind them.
bool runsOnItsOwn(uint32_t code) { return code == 0x100602 || code == 0x100803; }

class AttackDraw : bench::SeededDraw {
public:
    AttackDraw(unsigned seed, int hosts) : SeededDraw(seed), m_hosts(hosts) {
        for (const auto& [code, length] : hostcommands::records()) {
            m_lengths[code] = length;
            if ((code >> 16) == 0x10 && !runsOnItsOwn(code)) m_group10.push_back(code);
        }
    }

    std::vector<Step> run(size_t count) {
        const bench::PulledBoards<Step> boards{{chassis(Change::PullMain), chassis(Change::PlugMain)},
                                               {chassis(Change::PullPreview), chassis(Change::PlugPreview)}, 12, 25, 18, 25};
        return drawWithBoards(count, boards, [&](int roll, std::vector<Step>& out) {
            if (roll >= 30) return out.push_back(command());
            Step s = chassis(Change(pick(int(Change::SignalOff), int(Change::SignalMode))));
            s.mode = pick(0, int(std::size(kSignalModes)) - 1);
            out.push_back(s);
        });
    }

private:
    Step chassis(Change c) { return bench::chassisStep<Step>(c); }

    using Kind = void (AttackDraw::*)(Step&);
    Step command() {
        static constexpr std::pair<int, Kind> kKinds[] = {
            {9, &AttackDraw::makeScreen},     {15, &AttackDraw::deleteScreen}, {17, &AttackDraw::moveScreen},
            {37, &AttackDraw::layerList},     {41, &AttackDraw::batch},        {51, &AttackDraw::screenControl},
            {57, &AttackDraw::subtitle},      {60, &AttackDraw::background},   {63, &AttackDraw::canvas},
            {67, &AttackDraw::portAreas},     {72, &AttackDraw::delays},       {78, &AttackDraw::deviceWide},
            {82, &AttackDraw::preset},        {100, &AttackDraw::recorded}};
        Step s = hostStep<Step>(m_hosts, 4);
        (this->*byRoll(pick(0, 99), kKinds))(s);
        return s;
    }

    void deleteScreen(Step& s) { s = simple(s, 0x100c02, {screen()}); }
    void moveScreen(Step& s) { s = simple(s, 0x100c04, {screen(), screen()}); }
    void batch(Step& s) { s = simple(s, 0x101700, {screen(), uint8_t(pick(0, 1))}); }
    // Any recorded group-10 command.
    void recorded(Step& s) { generic(s, m_group10[size_t(pick(0, int(m_group10.size()) - 1))]); }

    Step simple(Step s, uint32_t code, Bytes payload) {
        s.code = code;
        payload.resize(std::max(payload.size(), length(code)), 0);
        s.payload = std::move(payload);
        return s;
    }
    size_t length(uint32_t code) const {
        const auto found = m_lengths.find(code);
        return found == m_lengths.end() ? 8 : found->second;
    }

    // The screens a run mostly holds, now and then one it lacks.
    uint8_t screen() { return oneOf<uint8_t>({0, 0, 0, 1, 1, 1, 2, 2, 3, 4, 7, 250}); }
    uint8_t byteEdge() { return pick(0, 5) == 0 ? uint8_t(pick(0, 255)) : oneOf<uint8_t>({0, 0, 1, 1, 2, 3, 0x7F, 0xFF}); }
    uint16_t wordEdge() {
        return pick(0, 5) == 0 ? uint16_t(pick(0, 0xFFFF))
                               : oneOf<uint16_t>({0, 1, 2, 100, 255, 256, 1000, 4095, 4096, 6500, 10000, 0x7FFF, 0x8000, 0xFFFF});
    }
    std::pair<uint32_t, uint32_t> canvasEdge() {
        static constexpr std::pair<uint32_t, uint32_t> kSizes[] = {
            {1920, 1080}, {3840, 2160}, {1280, 720}, {7680, 4320}, {1, 1},     {0, 0},         {0, 1080},
            {1920, 0},    {8192, 8192}, {16384, 64}, {65535, 65535}, {70000, 10}, {0xFFFFFFFF, 1}, {64, 16384}};
        return oneOf(kSizes);
    }
    // A window on a canvas: whole, inside, over an edge, empty, negative, huge.
    std::array<int32_t, 4> windowEdge() {
        static constexpr std::array<int32_t, 4> kWindows[] = {
            {0, 0, 1920, 1080},   {0, 0, 3840, 2160}, {480, 270, 960, 540}, {0, 0, 0, 0},    {-100, -100, 200, 200},
            {1800, 1000, 400, 300}, {0, 0, 65535, 65535}, {0, 0, 1, 1},       {3839, 2159, 1, 1}, {INT32_MIN, 0, 10, 10},
            {0, 0, 1280, 720},    {100, 100, -5, 50}};
        return oneOf(kWindows);
    }

    void makeScreen(Step& s) {
        s.code = 0x100c01;
        s.payload.assign(length(s.code), 0);
        s.payload[0] = oneOf<uint8_t>({0, 1, 1, 1, 2, 3, 0xFF});
        const std::string name = "Atk" + std::to_string(pick(0, 999));
        std::memcpy(s.payload.data() + 4, name.data(), name.size());
        const auto [w, h] = canvasEdge();
        putLe(s.payload, 72, w);
        putLe(s.payload, 76, h);
        s.payload[82] = oneOf<uint8_t>({0, 1, 1, 2, 4, 16, 0xFF});
        s.payload[83] = oneOf<uint8_t>({0, 1, 1, 2, 4, 16, 0xFF});
    }

    // A layer's source: a video port the device holds and one it lacks,
    // input boards, backgrounds, subtitles, logos, and a kind that is none.
    void putSource(Bytes& r) {
        switch (pick(0, 7)) {
        case 0:
        case 1:  // the held HDMI port
            r[16] = 0;
            putLe(r, 44, 16, 2), r[46] = 0x18, r[47] = 0, r[48] = 0x22, r[49] = 0;
            break;
        case 2:  // a port the device lacks
            r[16] = 0;
            putLe(r, 44, oneOf<uint16_t>({17, 24, 0xFFFF}), 2), r[46] = 0x18, r[48] = oneOf<uint8_t>({0x22, 0x11}),
                r[49] = oneOf<uint8_t>({0, 1});
            break;
        case 3: r[16] = 3, putLe(r, 28, oneOf<uint32_t>({0, 1, 2, 0xFFFF})); break;
        case 4: r[16] = 4, putLe(r, 28, oneOf<uint32_t>({0, 1, 2, 5})); break;
        case 5: r[16] = 5, putLe(r, 28, oneOf<uint32_t>({0, 1, 2})); break;
        case 6: r[16] = uint8_t(pick(1, 2)), putLe(r, 44, 16, 2), r[46] = 0x18; break;
        default: r[16] = oneOf<uint8_t>({6, 9, 0x7F, 0xFF}); break;
        }
        r[17] = oneOf<uint8_t>({0, 1, 2, 3, 4});  // capacity (102705)
        r[52] = oneOf<uint8_t>({0, 0, 1, 0xFF});  // clip
    }
    void putWindow(Bytes& r, size_t at) {
        const std::array<int32_t, 4> w = windowEdge();
        for (size_t i = 0; i < 4; ++i) putLe(r, at + 4 * i, uint32_t(w[i]));
    }

    // The layer list commands (24-byte header, records of the stated length),
    // the move and the step of the order.
    void layerList(Step& s) {
        struct Kind {
            uint32_t code;
            size_t record;
        };
        static constexpr Kind kKinds[] = {{0x102705, 132}, {0x102706, 4},  {0x102710, 52}, {0x102712, 12},
                                          {0x102713, 20},  {0x102714, 12}, {0x102715, 60}, {0x102715, 60},
                                          {0x102716, 12},  {0x102717, 12}, {0x102710, 52}, {0x102705, 132}};
        const int which = pick(0, int(std::size(kKinds)) + 1);
        const uint8_t group = screen();
        const bool byPosition = pick(0, 2) != 0;
        auto layer = [&]() -> uint32_t {
            if (byPosition) return oneOf<uint32_t>({0, 1, 1, 2, 3, 6, 7, 8, 9, 200});
            return oneOf<uint32_t>({4567, 4568, 4568, 4569, 4573, 4574, 4575, 4576, 4600, 0});
        };
        if (which == int(std::size(kKinds))) {  // 102704: a move, the destination's record then the source's
            s.code = 0x102704;
            s.payload.assign(24, 0);
            s.payload[0] = group, s.payload[4] = byPosition, s.payload[8] = uint8_t(pick(0, 1));
            s.payload[9] = uint8_t(pick(0, 1));
            putLe(s.payload, 12, 4);
            putLe(s.payload, 24, layer());
            putLe(s.payload, 28, layer());
            return;
        }
        if (which == int(std::size(kKinds)) + 1) {
            s = simple(s, 0x102400, {group, byteEdge(), byteEdge()});
            return;
        }
        const Kind kind = kKinds[size_t(which)];
        const size_t count = size_t(oneOf<int>({1, 1, 1, 2, 3, 9}));
        s.code = kind.code;
        s.payload.assign(24, 0);
        s.payload[0] = group;
        s.payload[4] = byPosition;
        putLe(s.payload, 8, kind.record);
        putLe(s.payload, 20, count);
        for (size_t i = 0; i < count; ++i) {
            Bytes r(kind.record, 0);
            putLe(r, 0, count == 9 ? (byPosition ? i : 4567 + i) : layer());
            switch (kind.code) {
            case 0x102705:
                putSource(r);
                r[60] = oneOf<uint8_t>({0x00, 0x08, 0x40, 0x80, 0x88, 0xC0, 0xC8});
                r[68] = byteEdge();
                putWindow(r, 72);
                putWindow(r, 96);
                putLe(r, 116, wordEdge(), 2);
                putLe(r, 120, oneOf<uint32_t>({0, 16, 4}));
                putLe(r, 124, oneOf<uint32_t>({0, 9, 3}));
                break;
            case 0x102710:
                r[8] = byteEdge();
                putWindow(r, 12);
                putWindow(r, 36);
                break;
            case 0x102713:
                r[8] = byteEdge();
                putLe(r, 12, oneOf<uint32_t>({0, 16, 4, 0xFFFFFFFF}));
                putLe(r, 16, oneOf<uint32_t>({0, 9, 3, 1}));
                break;
            case 0x102715: putSource(r); break;
            case 0x102706: break;
            default: putLe(r, 8, wordEdge(), 2); break;
            }
            s.payload.insert(s.payload.end(), r.begin(), r.end());
        }
    }

    // Screen enable, freeze, sender test modes and colours, trimming, camera correction.
    void screenControl(Step& s) {
        const uint8_t g = screen();
        switch (pick(0, 7)) {
        case 0: s = simple(s, 0x101000, {g, uint8_t(pick(0, 2)), byteEdge(), byteEdge()}); break;
        case 1: s = simple(s, 0x101100, {g, uint8_t(pick(0, 2))}); break;
        case 2:
        case 3: s = simple(s, 0x101200, {g, oneOf<uint8_t>({0, 1, 1, 2, 3, 0xFF}), oneOf<uint8_t>({0, 1, 1, 2, 3, 5, 0xFF})}); break;
        case 4: {
            Bytes p = {g};
            for (int i = 0; i < 3; ++i) putLe(p, p.size(), wordEdge(), 2);
            s = simple(s, 0x101300, p);
            break;
        }
        case 5: generic(s, 0x101400); break;
        case 6: generic(s, 0x101500); break;
        default: generic(s, 0x101600); break;
        }
    }

    // Subtitles: new, set, text, size, opacity, deletes, logos.
    void subtitle(Step& s) {
        const uint8_t g = screen();
        const int roll = pick(0, 7);
        if (roll < 3) {
            s.code = oneOf<uint32_t>({0x103002, 0x10300c, 0x10300c});
            setSubtitle(s, g, oneOf<uint8_t>({0, 1, 2, 5, 0xFF}), kSubtitleEdges);
            return;
        }
        switch (roll) {
        case 3: s = simple(s, 0x103005, {g, uint8_t(pick(0, 2)), 0, 0, 0}), putLe(s.payload, 5, wordEdge(), 2),
                putLe(s.payload, 7, wordEdge(), 2); break;
        case 4: generic(s, 0x103010), s.payload[1] = uint8_t(pick(0, 2)); break;
        case 5: s = simple(s, 0x103020, {g, uint8_t(pick(0, 2))}); break;
        case 6: generic(s, 0x103021), s.payload[1] = uint8_t(pick(0, 2)); break;
        default: generic(s, oneOf<uint32_t>({0x103003, 0x103008, 0x10300b, 0x103001})); break;
        }
    }

    void background(Step& s) {
        switch (pick(0, 2)) {
        case 0: {
            s = simple(s, 0x10400e, {screen(), uint8_t(pick(0, 2)), uint8_t(pick(0, 3))});
            for (size_t at = 3; at < 9; at += 2) putLe(s.payload, at, wordEdge(), 2);
            break;
        }
        case 1: generic(s, 0x104010); break;
        default: s = simple(s, 0x104008, {screen(), uint8_t(pick(0, 3))}); break;
        }
    }

    void canvas(Step& s) {
        switch (pick(0, 2)) {
        case 0: {
            const auto [w, h] = canvasEdge();
            s = simple(s, 0x107300, {screen()});
            putLe(s.payload, 1, w);
            putLe(s.payload, 5, h);
            break;
        }
        case 1: s = simple(s, 0x107301, {screen(), uint8_t(pick(0, 2))}); break;
        default: generic(s, 0x107302); break;
        }
    }

    // Output port areas (24-byte header: the count at 8, the area length at
    // 12; 32-byte areas) and the port joint.
    void portAreas(Step& s) {
        const uint32_t code = oneOf<uint32_t>({0x10a806, 0x10a806, 0x10a807, 0x10a808, 0x10a809, 0x10a80a, 0x10a801});
        if (code == 0x10a801 || code == 0x10a808) {
            generic(s, code);
            return;
        }
        const size_t count = size_t(oneOf<int>({1, 1, 2, 4, 12}));
        s.code = code;
        s.payload.assign(24, 0);
        s.payload[0] = screen();
        s.payload[4] = uint8_t(pick(0, 1));
        putLe(s.payload, 8, count);
        putLe(s.payload, 12, 32);
        for (size_t i = 0; i < count; ++i) {
            Bytes a(32, 0);
            putLe(a, 0, count == 12 ? i : uint32_t(pick(0, 13)));
            putLe(a, 4, oneOf<uint16_t>({0x18, 0x18, 0x18, 0x19}), 2);
            a[6] = oneOf<uint8_t>({0x18, 0x9a});
            a[8] = oneOf<uint8_t>({0, 1, 2});
            a[9] = uint8_t(count == 12 ? i : size_t(pick(0, 12)));
            const std::array<int32_t, 4> w = windowEdge();
            for (size_t k = 0; k < 4; ++k) putLe(a, 16 + 4 * k, uint32_t(w[k]));
            s.payload.insert(s.payload.end(), a.begin(), a.end());
        }
    }

    // Low delay, added delay frames, canvas switch mode, fades, vsync.
    void delays(Step& s) {
        const uint8_t g = screen();
        switch (pick(0, 6)) {
        case 0: s = simple(s, 0x10b201, {g, oneOf<uint8_t>({0, 1, 1, 2, 0xFF})}); break;
        case 1: s = simple(s, 0x10b501, {g, oneOf<uint8_t>({0, 1, 3, 4, 5, 0xFF})}); break;
        case 2: s = simple(s, 0x10b402, {g, uint8_t(pick(0, 3))}); break;
        case 3: s = simple(s, 0x10b101, {g, uint8_t(pick(0, 2))}); break;
        case 4: s = simple(s, 0x10b102, {g}), putLe(s.payload, 1, wordEdge(), 2); break;
        case 5: s = simple(s, 0x108502, {g, 0x10, 0, 0x18, 0, 0x22, 0}); break;
        default: generic(s, oneOf<uint32_t>({0x108501, 0x108503, 0x108504, 0x108001, 0x108601, 0x108604})); break;
        }
    }

    // Presets caught and loaded among a few ids, so a load mostly finds one
    // caught earlier (by id and by position), and the list moved and emptied.
    void preset(Step& s) {
        Bytes p = screenAndPreset(screen(), {0, 0, 1, 2, 3, 127, 128});
        const uint8_t g = p[0];
        switch (pick(0, 9)) {
        case 0:
        case 1:
        case 2: p.push_back(uint8_t(pick(0, 1))), s = simple(s, 0x100705, p); break;
        case 3:
        case 4:
        case 5: s = simple(s, 0x100200, p); break;
        case 6: s = simple(s, 0x100703, p); break;
        case 7: s = simple(s, 0x100702, presetMove(g)); break;
        case 8: s = simple(s, oneOf<uint32_t>({0x100400, 0x100706}), p); break;
        default: p.push_back(uint8_t(pick(0, 1))), s = simple(s, 0x100500, p); break;
        }
    }

    // The address of an input: the held HDMI port or a port the device lacks.
    void putInput(Bytes& p, size_t at) {
        const bool held = pick(0, 3) != 0;
        putLe(p, at, held ? 16 : 17, 2);
        p[at + 2] = 0x18;
        p[at + 3] = 0;
        p[at + 4] = held ? 0x22 : oneOf<uint8_t>({0x22, 0x11});
        p[at + 5] = 0;
    }

    // Device-wide commands that change what screens' frames hold.
    void deviceWide(Step& s) {
        s.host = pick(0, m_hosts - 1);
        switch (pick(0, 11)) {
        case 0: {  // clip on and off
            s = simple(s, 0x040200, {});
            putInput(s.payload, 0);
            s.payload[6] = uint8_t(pick(0, 1));
            break;
        }
        case 1: {  // a clip window
            s = simple(s, 0x040300, {});
            putInput(s.payload, 0);
            for (size_t at = 6; at < 14; at += 2) putLe(s.payload, at, wordEdge(), 2);
            break;
        }
        case 2: {  // an input frozen
            s = simple(s, 0x048001, {});
            putInput(s.payload, 0);
            s.payload[6] = uint8_t(pick(0, 1));
            break;
        }
        case 3: {  // an input's picture
            s = simple(s, oneOf<uint32_t>({0x044000, 0x044200, 0x044600, 0x044900}), {});
            putInput(s.payload, 0);
            putLe(s.payload, 6, wordEdge(), 2);
            break;
        }
        case 4: s = simple(s, 0x005600, {uint8_t(pick(0, 1)), byteEdge()}); break;
        case 5: s = simple(s, 0x006801, {uint8_t(pick(0, 2))}); break;
        case 6: s = simple(s, 0x006802, {uint8_t(pick(0, 2))}); break;
        case 7: {  // input hot backup: add, switch, modify, delete
            const uint32_t code = oneOf<uint32_t>({0x006a01, 0x006a02, 0x006a03, 0x006a04, 0x006a05});
            // 0x006a01: enable at 0; 0x006a04: pair id at 0, enable at 1;
            // both name the main and the backup input at 4 and 10. The
            // others: a pair id (0x006a02 with its enable) or the global enable.
            s = simple(s, code, {});
            const bool withInputs = code == 0x006a01 || code == 0x006a04;
            const bool byId = code != 0x006a01 && code != 0x006a03;
            s.payload[0] = byId ? uint8_t(pick(0, 2)) : uint8_t(pick(0, 1));
            if (code == 0x006a02 || code == 0x006a04) s.payload[1] = uint8_t(pick(0, 1));
            if (withInputs && s.payload.size() >= 16) {
                putInput(s.payload, 4);
                putInput(s.payload, 10);
            }
            break;
        }
        case 8: {  // an output port's brightness
            s = simple(s, 0x0b0200, {0x18, 0x00, 0x9a, 0, 0x22, uint8_t(pick(0, 12))});
            putLe(s.payload, 6, wordEdge(), 2);
            break;
        }
        case 9: generic(s, oneOf<uint32_t>({0x0b3100, 0x0b3200, 0x0b3401, 0x0b3402, 0x0b3403, 0x0b3000})), s.payload[0] = 0x18;
            break;
        case 10: generic(s, oneOf<uint32_t>({0x005700, 0x005a00, 0x006311})); break;
        default: s = simple(s, 0x005200, {}); break;  // push the display parameters
        }
    }

    // A recorded command with fields from their edges: byte 0 a screen, then
    // words or bytes at their edges.
    void generic(Step& s, uint32_t code) {
        s.code = code;
        s.payload.assign(std::max<size_t>(length(code), 1), 0);
        const bool words = pick(0, 1) == 0;
        for (size_t i = 1; i < s.payload.size(); i += words ? 2 : 1) {
            if (words && i + 1 < s.payload.size()) putLe(s.payload, i, wordEdge(), 2);
            else s.payload[i] = byteEdge();
        }
        s.payload[0] = screen();
    }

    static inline const bench::SubtitleEdges kSubtitleEdges{4,
                                                           {0, 12, 24, 48, 200},
                                                           {"", "A", "Hello screen", "0123456789 abcdefghij"},
                                                           {0, 900, 0x8000},
                                                           {0, 64, 108, 3000},
                                                           {0, 50, 100, 255}};
    int m_hosts;
    std::map<uint32_t, size_t> m_lengths;
    std::vector<uint32_t> m_group10;
};

// ---- the comparison ----

uint8_t commandOf(const Bytes& f) { return f.size() > kLan + 16 ? f[kLan + 16] : 0; }

// The OSD frames a start does not write (docs/fpga.md): the OSD pictures
// (0x65) and a screen's background and logo parameter frames (0x66 kinds 1
// and 4). A preset load draws them again, a start and a plug never.
bool isOsdAStartLeaves(const Bytes& f) {
    const uint8_t cmd = commandOf(f);
    return cmd == 0x65 || (cmd == 0x66 && f.size() > kLan + 17 && (f[kLan + 17] == 1 || f[kLan + 17] == 4));
}

std::string describeFrame(const Bytes& f) {
    if (f.size() < kLan + 17) return "a short frame";
    char text[64];
    std::snprintf(text, sizeof text, "cmd %02x group %u slot %04x:", f[kLan + 16], f[kLan + 5],
                  f[kLan + 1] | f[kLan + 2] << 8);
    std::string out = text;
    for (size_t i = kLan + 17; i < f.size() && i < kLan + 17 + 64; ++i) {
        std::snprintf(text, sizeof text, " %02x", f[i]);
        out += text;
    }
    return out + (f.size() > kLan + 17 + 64 ? " ..." : "");
}

struct Difference {
    uint8_t command = 0;  // of the place
    std::string text;
};

// The places `written` wrote that `held` did not hold as written, sorted;
// the freeze places of inputs whose freeze the freeze command leaves alone
// (`unsentFreezes`, channels) aside.
std::vector<Difference> writtenAnew(const Places& held, const Places& written, bool acrossRestart,
                                    const std::set<uint8_t>& unsentFreezes = {}) {
    std::vector<Difference> out;
    for (const auto& [place, last] : written) {
        if (acrossRestart && group10test::isScreenControlPlace(last)) continue;
        if (isOsdAStartLeaves(last)) continue;
        if (group10test::isUnsentFreezePlace(last, unsentFreezes)) continue;
        const auto found = held.find(place);
        if (found == held.end())
            out.push_back({commandOf(last), "never written: " + describeFrame(last)});
        else if (group10test::keptOf(found->second) != group10test::keptOf(last))
            out.push_back({commandOf(last), "held " + describeFrame(found->second) + "\n    now  " + describeFrame(last)});
    }
    std::sort(out.begin(), out.end(), [](const Difference& a, const Difference& b) { return a.text < b.text; });
    return out;
}

void merge(Places& into, const Places& from) {
    for (const auto& [place, last] : from) into[place] = last;
}

// ---- a run ----

enum Oracle { kPlug = 0, kStart = 1, kStartPlug = 2, kReload = 3, kReloadPlug = 4 };
constexpr int kOracles = 5;
const char* const kOracleNames[] = {"a pull and plug of the main board", "a fresh start on the saved package",
                                    "a pull and plug after the fresh start",
                                    "every screen caught into a preset and loaded back",
                                    "a pull and plug after the presets' loads"};

struct Outcome {
    bool ran = false;
    std::string why;  // when it did not run through
    std::vector<Difference> anew[kOracles];
    size_t held = 0, written[kOracles] = {};
    std::optional<Oracle> first() const {
        for (int o = 0; o < kOracles; ++o)
            if (!anew[o].empty()) return Oracle(o);
        return std::nullopt;
    }
};

void applyChange(const std::string& root, const Step& s) {
    group10test::editChassis(root, [&](nlohmann::json& d) {
        nlohmann::json& port = d["mainBoard"]["inputBoard"]["ports"][0];
        switch (s.change) {
        case Change::PullMain: d["mainBoard"]["present"] = false; break;
        case Change::PlugMain: d["mainBoard"]["present"] = true; break;
        case Change::SignalOff: port["signal"] = false; break;
        case Change::SignalOn: port["signal"] = true; break;
        case Change::SignalMode:
            port["width"] = kSignalModes[s.mode].width;
            port["height"] = kSignalModes[s.mode].height;
            port["frameRateHz"] = kSignalModes[s.mode].rate;
            break;
        case Change::PullPreview: d["previewBoard"]["present"] = false; break;
        case Change::PlugPreview: d["previewBoard"]["present"] = true; break;
        }
    });
}

// The text the service logs once it saw the change, or none.
const char* lineOf(Change c) {
    switch (c) {
    case Change::PullMain: return bench::kMainPulled;
    case Change::PlugMain: return bench::kMainPlugged;
    case Change::SignalOff:
    case Change::SignalOn:
    case Change::SignalMode: return bench::kSignalChanged;
    default: return nullptr;
    }
}

// One host sends all in order, a chassis change waiting for the service to
// see it; racing hosts do not wait for it.
bool runSteps(bench::FpgaService& service, const std::vector<Step>& steps, bool racing) {
    return bench::sendSteps<Step>(
        service, steps, racing, [&](const Step& s, bench::Host& host) {
            return bench::changeAndWait(
                service.process, [&] { return applyChange(service.process.root(), s), true; }, lineOf(s.change), 10,
                host);
        },
        [&](const Step& s) { applyChange(service.process.root(), s); });
}

// Block `code` as a host reads it (no arguments), the answer's 8-byte
// header off; empty when none came.
Bytes readBlock(bench::Host& host, uint16_t code) {
    Bytes read(18, 0);
    putLe(read, 6, code, 2);
    if (!host.send(bench::command(0x000100, read, 0x0707))) return {};
    // Blocks the service uploads of its own may come first.
    for (int answers = 0; answers < 64; ++answers) {
        const std::optional<Bytes> head = host.ask({}, {0xF1}, 8);
        if (!head) return {};
        const size_t length = (*head)[3] | (*head)[4] << 8;
        if (length < 8) return {};
        std::optional<Bytes> body = host.ask({}, {}, length - 8);
        if (!body) return {};
        if (body->size() >= 6 && ((*body)[4] | (*body)[5] << 8) == code) return *body;
    }
    return {};
}

// The freeze channels of the inputs whose freeze the freeze command leaves
// alone now, from the inputs' sources (block 0x10cb).
std::set<uint8_t> unsentFreezes(bench::Host& host) {
    return group10test::unsentFreezeChannels(group10test::freezeInputsOfSourceBlock(readBlock(host, 0x10cb)));
}

// The screens whose state is caught into a preset and loaded back, and the
// preset id used: one the draw never names.
constexpr uint8_t kReloadScreens[] = {0, 1, 2, 3, 4, 7};
constexpr uint16_t kReloadPreset = 99;

// `oracles`: how many of the five to run (a shrink needs only the first
// up to the kind it follows).
Outcome runOnce(const std::string& binary, const std::vector<Step>& steps, bool racing, int oracles = kOracles) {
    Outcome o;
    bench::FpgaService service;
    if (!service.start(binary)) return o.why = "the service did not start", o;
    group10test::FpgaFrameLogFollower& log = *service.log;
    platform::FpgaParamState state = log.placesOfMore();

    if (!runSteps(service, steps, racing)) return o.why = "a host lost its link", o;
    // Every board back in and seen, every screen's batch closed.
    Step plugMain, plugPreview;
    plugMain.chassis = plugPreview.chassis = true;
    plugMain.change = Change::PlugMain;
    plugPreview.change = Change::PlugPreview;
    applyChange(service.process.root(), plugMain);
    applyChange(service.process.root(), plugPreview);
    if (!service.process.waitForOutput(bench::mainBoardIn, 60s)) return o.why = "the main board was not seen back", o;
    bench::Host closer(false, service.tcpPort, service.udpPort);
    std::vector<Bytes> closes;
    for (int g = 0; g < 255; ++g) closes.push_back(bench::command(0x101700, {uint8_t(g), 0}));
    if (!closer.ok() || !bench::sendAndAsk(closer, closes)) return o.why = "the batches were not closed", o;
    if (!service.settle()) return o.why = "the link never went quiet", o;
    for (const Bytes& frame : log.more()) state.apply(frame);
    Places held = state.settings();
    o.held = held.size();
    const std::set<uint8_t> unsent = unsentFreezes(closer);

    // What the oracle `k` writes once the link is quiet, against what the FPGA holds.
    auto compare = [&](Oracle k, bool acrossRestart, const std::set<uint8_t>& unsentFreezes = {}) {
        const Places written = log.placesOfMore().settings();
        o.anew[k] = writtenAnew(held, written, acrossRestart, unsentFreezes);
        o.written[k] = written.size();
        merge(held, written);
    };
    if (!service.pullAndPlugSettled()) return o.why = "the pull and plug was not seen", o;
    compare(kPlug, false, unsent);

    if (oracles > 1) {
        // Test modes are not kept, and a screen's colour frames follow whether
        // it measures: ended through a host before the restart.
        std::vector<Bytes> ends;
        for (int g = 0; g < 255; ++g) ends.push_back(bench::command(0x101200, {uint8_t(g), 0, 0}));
        if (!bench::sendAndAsk(closer, ends) || !service.settle()) return o.why = "the test modes did not end", o;
        merge(held, log.placesOfMore().settings());
        // The restarted service listens on a TCP port of its own.
        if (!service.restartSettled(binary)) return o.why = "the service did not start again", o;
        compare(kStart, true);
    }
    if (oracles > 2) {
        if (!service.pullAndPlugSettled()) return o.why = "the second pull and plug was not seen", o;
        compare(kStartPlug, false);
    }
    if (oracles > 3) {
        // The same model reached another way: each screen's state caught
        // into a preset and loaded back leaves it as it was, so the load
        // writes nothing the FPGA does not hold.
        bench::Host loader(false, service.tcpPort, service.udpPort);
        std::vector<Bytes> catches;
        for (uint8_t g : kReloadScreens)
            catches.push_back(bench::command(0x100705, {g, uint8_t(kReloadPreset), uint8_t(kReloadPreset >> 8), 1}));
        if (!loader.ok() || !bench::sendAndAsk(loader, catches) || !service.settle())
            return o.why = "the presets were not caught", o;
        merge(held, log.placesOfMore().settings());
        for (uint8_t g : kReloadScreens)  // one load at a time: a load refuses while another runs
            if (!bench::sendAndAsk(loader, {bench::command(0x100200, {g, uint8_t(kReloadPreset), uint8_t(kReloadPreset >> 8)})}) ||
                !service.settle())
                return o.why = "the presets were not loaded", o;
        compare(kReload, false);
    }
    if (oracles > 4) {
        if (!service.pullAndPlugSettled()) return o.why = "the third pull and plug was not seen", o;
        compare(kReloadPlug, false);
    }
    if (log.lostFrames()) return o.why = "the frame log rotated away unread", o;
    o.ran = true;
    return o;
}

// ---- shrinking ----

struct Kind {
    Oracle oracle;
    uint8_t command;
};

// The first place of the kind a run shows, if it shows one.
std::optional<std::string> placeOf(const Outcome& o, const Kind& k) {
    if (!o.ran) return std::nullopt;
    for (const Difference& d : o.anew[k.oracle])
        if (d.command == k.command) return d.text;
    return std::nullopt;
}

// The shortest sequence found within `tries` runs that still shows the kind.
std::vector<Step> shrink(const std::string& binary, std::vector<Step> steps, const Kind& kind, int tries) {
    return bench::shrinkSequence<Step>(std::move(steps), [&](const std::vector<Step>& fewer) {
        return tries-- > 0 && placeOf(runOnce(binary, fewer, false, int(kind.oracle) + 1), kind);
    });
}

}  // namespace

int main(int argc, char** argv) {
    bench::SeedOptions options;
    options.seeds = 50, options.commands = 300, options.hosts = 4, options.jobs = 2, options.shrinkTries = 40;
    CLI::App app("FPGA state after seeded attacking host sessions, against every oracle");
    bench::addSeedOptions(app, options, argv[0]);
    bench::addRunOptions(app, options);
    bench::addListOption(app, options);
    std::map<std::pair<int, int>, int> shrunk;  // (oracle, command) -> the seed shrunk for it
    const auto draw = [&](unsigned seed) { return AttackDraw(seed, options.hosts).run(options.commands); };
    return bench::runSeedProgram(app, argc, argv, options, draw, describe, [&](int seed, auto started) {
        const std::vector<Step> steps = draw(unsigned(seed));
        const Outcome o = runOnce(options.binary, steps, options.hosts > 1);
        const double seconds = bench::secondsSince(started);
        if (!o.ran) return bench::printNotCompared(seed, o.why, seconds), bench::SeedResult::kNotCompared;
        const std::optional<Oracle> oracle = o.first();
        {
            std::lock_guard<std::mutex> lock(bench::printLock());
            std::printf("seed %d: %zu steps, %zu places held; written anew by a plug %zu of %zu, a start %zu of %zu, "
                        "a plug after it %zu of %zu, a preset reload %zu of %zu, a plug after it %zu of %zu (%.1f s)\n",
                        seed, steps.size(), o.held, o.anew[kPlug].size(), o.written[kPlug], o.anew[kStart].size(),
                        o.written[kStart], o.anew[kStartPlug].size(), o.written[kStartPlug], o.anew[kReload].size(),
                        o.written[kReload], o.anew[kReloadPlug].size(), o.written[kReloadPlug], seconds);
            for (int k = 0; k < kOracles; ++k) {
                if (o.anew[k].empty()) continue;
                // How many places of each command, "+" those never written before.
                std::map<int, std::pair<int, int>> byCommand;
                for (const Difference& d : o.anew[k])
                    ++(d.text.starts_with("never") ? byCommand[d.command].second : byCommand[d.command].first);
                std::string kinds;
                for (const auto& [cmd, n] : byCommand) {
                    char text[48];
                    std::snprintf(text, sizeof text, " %02x:%d+%d", cmd, n.first, n.second);
                    kinds += text;
                }
                std::printf("  %s writes anew (places by command, held+never):%s\n  first place:\n    %s\n",
                            kOracleNames[k], kinds.c_str(), o.anew[k].front().text.c_str());
            }
        }
        if (!oracle) return bench::SeedResult::kSame;
        const Kind kind{*oracle, o.anew[*oracle].front().command};
        {
            std::lock_guard<std::mutex> lock(bench::printLock());
            if (!shrunk.emplace(std::make_pair(int(kind.oracle), int(kind.command)), seed).second)
                return bench::SeedResult::kDiffers;
        }
        if (options.shrinkTries <= 0) return bench::SeedResult::kDiffers;
        const std::vector<Step> shortest = shrink(options.binary, bench::byOneHost(steps), kind, options.shrinkTries);
        std::vector<std::string> described;
        for (const Step& s : shortest) described.push_back(describe(s));
        bench::printShortest(seed, kind.command, kOracleNames[kind.oracle], described,
                             placeOf(runOnce(options.binary, shortest, false, int(kind.oracle) + 1), kind));
        return bench::SeedResult::kDiffers;
    });
}
