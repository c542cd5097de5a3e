// Seeded probes of what the FPGA holds, against the built `zelvo`, weighted
// to the commands the other FPGA-state draws send little: the input board's
// settings (EDIDs, clips and multi-clips, grey range, colour and picture,
// freezes, names), presets saved, loaded, moved and emptied, screens made,
// renamed, deleted and moved, screens' colour and image quality, the output
// board (port brightness, areas, layouts, backups and disables, net-port
// groups), working modes and hot backups, subtitles, logos and backgrounds,
// 3D, vsync and frequency multiplication, now and then a payload cut short,
// grown long or filled with 0xFF. The main board has two inputs; the chassis
// changes under the commands (the main and preview boards pulled and
// plugged, either input's signal lost and of another size or rate, and with
// --fpga-records the FPGA's own layer records). One to four hosts (TCP from
// two addresses, UDP, a TCP host connecting anew per burst) send each seed.
//
// Once the link is quiet the FPGA's places must hold what a pull and plug of
// the main board writes, what a start on the saved package writes (the
// screen controls aside) and what a pull and plug after that start writes.
// With --kill the service is SIGKILLed at a step the seed draws; the start
// that follows must write what a pull and plug of it writes. --kill-each
// does that at every step of each seed's (short) sequence. The parts
// docs/fpga.md lists as not kept are masked.
//
//   bench_fpga_state_probe [path/to/zelvo] [--seeds N] [--first S] [--commands M]
//                          [--jobs J] [--hosts 1|4] [--kill | --kill-each] [--fpga-records]
//                          [--steps FILE] [--out DIR] [--show K] [--crowd N] [--shrink-tries T] [--list]
//                          [--draw probe|registry|layouts|swaps|inputs|mends]
//
// --draw registry draws instead from the rows of the command tables the
// other draws send little (bench/FpgaRegistryDraw.h); --draw layouts from
// receiving-card layouts, screens deleted in batches, restores while boards
// are out and clips, with a share of the other two (bench/FpgaLayoutDraw.h);
// --draw swaps from output and input boards swapped under the running
// device, output-port settings, settings whose frames have no address set
// and set back, the FPGA's own switch to a layer's backup and backups
// queued after a start (bench/FpgaSwapDraw.h); --draw inputs from the input
// ports swapped for others, EDIDs and signals over and under the layers'
// capacities, hot backups, bypass mode, and the package doors: backups,
// restores, imports, the dual-device switch, factory resets, presets
// (bench/FpgaInputDraw.h); --draw mends from hot-backup pairs the FPGA or
// bypass mode switches, signals crossing the layers' capacities meanwhile,
// input sections re-plugged with other counts, a measuring screen's input
// gone, canvases and the preview output racing (bench/FpgaMendDraw.h); with
// --kill it kills the service a step after a switch, within its save's
// quiet time.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/FpgaInputDraw.h"
#include "bench/FpgaRegistryDraw.h"
#include "bench/FpgaLayoutDraw.h"
#include "bench/FpgaMendDraw.h"
#include "bench/FpgaSwapDraw.h"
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
#include "tests/commands/group10/HostCommandRecords.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Places = bench::FpgaPlaces;
using bench::putBytes;
using bench::putLe;

constexpr size_t kLan = 32;  // the raw Ethernet header before the parameter frame
constexpr uint8_t kHdmi = 0x22;

// An input of the main board's input board (slot 16, type 0x18).
Bytes inputAddress(uint8_t port, uint8_t type = kHdmi, uint16_t slot = 16) {
    return {uint8_t(slot), uint8_t(slot >> 8), 0x18, 0, type, port};
}

// ---- the steps ----

using bench::Change;
using bench::SignalMode;
using Step = bench::ChassisStep;

// The port types of the main board's two inputs: HDMI, DP and the kinds of
// the input section's second entries.
constexpr std::array<uint8_t, 2> kInputKinds[] = {{0x22, 0x22}, {0x22, 0x12}, {0x12, 0x22}, {0x12, 0x12},
                                                   {0x22, 0x20}, {0x20, 0x23}, {0x11, 0x22}};

constexpr SignalMode kSignals[] = {{true, 1920, 1080, 60},  {true, 3840, 2160, 30},     {true, 1280, 720, 50},
                                   {true, 720, 480, 59.94}, {true, 1920, 1200, 60},     {true, 640, 480, 75},
                                   {true, 1, 1, 60},        {true, 4096, 2160, 24},     {false, 0, 0, 0},
                                   {false, 0, 0, 0},
                                   // At the layer capacities' edges (pixel rates 140, 270 and 540 million):
                                   {true, 1920, 1080, 75},  {true, 1920, 1080, 120},    {true, 3840, 2160, 60},
                                   {true, 2560, 1440, 144}, {true, 7680, 4320, 30},     {true, 2048, 1080, 60}};
// The rows the older draws pick from: their seeds draw as before.
constexpr int kFirstSignalRows = 10;
// Rows of kSignals on either side of a capacity, for the inputs draw.
const std::vector<int> kOverAndUnder = {0, 1, 4, 7, 10, 11, 12, 13, 14, 15};

std::string describe(const Step& s) {
    if (!s.chassis) return bench::describeHostCommand(s);
    if (s.change == Change::Signal) return bench::describeSignal(s.port, kSignals[s.mode]);
    return "chassis: " + bench::stepLine(s);
}

// The steps file of bench::readSteps, every change of it.
std::vector<Step> readSteps(const std::string& path) {
    return bench::readSteps(path, {{Change::PullMain, Change::PlugMain, Change::PullPreview, Change::PlugPreview,
                                    Change::Signal, Change::FpgaLayer, Change::NetPorts, Change::Wait, Change::Restart,
                                    Change::OutputBoard, Change::OutputKind, Change::InputKinds, Change::InputPorts,
                                    Change::StageImport},
                                   int(std::size(kSignals)),
                                   int(std::size(kInputKinds)),
                                   int(inputdraw::kPortSets.size())});
}

// ---- the draw ----

class ProbeDraw : bench::SeededDraw {
public:
    // `racing`: hosts 0-3 may send; which of them a seed uses is drawn.
    ProbeDraw(unsigned seed, bool racing, bool fpgaRecords) : SeededDraw(seed), m_fpgaRecords(fpgaRecords) {
        for (const auto& [code, length] : hostcommands::records()) m_lengths[code] = length;
        if (!racing) {
            m_senders = {0};
            return;
        }
        // One to four hosts; the UDP host (2) in most seeds.
        const int count = pick(1, bench::kRacingHosts);
        std::vector<int> all = {2, 0, 1, 3};
        if (pick(0, 3) == 0) std::swap(all[0], all[size_t(pick(1, 3))]);
        m_senders.assign(all.begin(), all.begin() + count);
    }

    std::vector<Step> run(size_t count) {
        const bench::PulledBoards<Step> boards{{chassis(Change::PullMain), chassis(Change::PlugMain)},
                                               {chassis(Change::PullPreview), chassis(Change::PlugPreview)}, 15, 20, 25, 20};
        return drawWithBoards(count, boards, [&](int roll, std::vector<Step>& out) {
            if (roll < 75) {
                out.push_back(signalOnInput(chassis(Change::Signal), kFirstSignalRows));
            } else if (roll < 100 && m_fpgaRecords) {
                Step s = chassis(Change::FpgaLayer);
                s.layer = oneOf<int>({0, 0, 1, 2});
                s.port = uint8_t(pick(0, 1));
                s.backup = pick(0, 1) == 1;
                s.inUse = pick(0, 4) != 0;
                out.push_back(s);
            } else {
                out.push_back(command());
            }
        });
    }

    Step command() {
        static constexpr std::pair<int, Kind> kKinds[] = {
            {20, &ProbeDraw::inputBoard}, {32, &ProbeDraw::preset},      {42, &ProbeDraw::screens},
            {56, &ProbeDraw::layers},     {64, &ProbeDraw::colour},      {72, &ProbeDraw::outputBoard},
            {80, &ProbeDraw::backupModes}, {91, &ProbeDraw::osd},        {97, &ProbeDraw::screenTiming},
            {100, &ProbeDraw::batch}};
        Step s;
        s.host = oneOf(m_senders);
        s.ask = pick(0, 2) == 0;
        (this->*byRoll(pick(0, 99), kKinds))(s);
        if (pick(0, 24) == 0) hostile(s);
        return s;
    }

private:
    Step chassis(Change c) { return bench::chassisStep<Step>(c); }
    using Kind = void (ProbeDraw::*)(Step&);

    size_t length(uint32_t code) const {
        const auto found = m_lengths.find(code);
        return found == m_lengths.end() ? 8 : found->second;
    }
    void set(Step& s, uint32_t code, Bytes p) {
        s.code = code;
        p.resize(std::max(p.size(), length(code)), 0);
        s.payload = std::move(p);
    }

    // Cut short, grown long, or a run of 0xFF over it.
    void hostile(Step& s) {
        switch (pick(0, 2)) {
        case 0: s.payload.resize(size_t(pick(0, int(s.payload.size())))); break;
        case 1: s.payload.resize(s.payload.size() + size_t(pick(1, 300)), uint8_t(pick(0, 255))); break;
        default: {
            if (s.payload.empty()) break;
            const size_t from = size_t(pick(0, int(s.payload.size()) - 1));
            const size_t n = std::min(s.payload.size() - from, size_t(pick(1, 8)));
            std::fill_n(s.payload.begin() + std::ptrdiff_t(from), n, uint8_t(0xFF));
        }
        }
    }

    uint8_t screen() { return oneOf<uint8_t>({0, 0, 0, 1, 1, 1, 2, 2, 3, 5, 0xFF}); }
    // Mostly the two inputs the board has, now and then one it lacks.
    Bytes input() {
        switch (pick(0, 11)) {
        case 0: return inputAddress(2);
        case 1: return inputAddress(0, 0x11);
        case 2: return inputAddress(0, kHdmi, 17);
        default: return inputAddress(uint8_t(pick(0, 1)));
        }
    }
    uint16_t word() {
        return pick(0, 4) == 0 ? uint16_t(pick(0, 0xFFFF))
                               : oneOf<uint16_t>({0, 1, 2, 50, 100, 255, 480, 1000, 1080, 1920, 4096, 6500, 10000, 0x7FFF, 0xFFFF});
    }
    uint8_t byte() { return pick(0, 4) == 0 ? uint8_t(pick(0, 255)) : oneOf<uint8_t>({0, 0, 1, 1, 2, 3, 100, 0xFF}); }
    void rect(Bytes& p, size_t at) {
        static constexpr std::array<uint16_t, 4> kRects[] = {
            {0, 0, 1920, 1080}, {0, 0, 960, 540}, {100, 50, 800, 600}, {0, 0, 0, 0},        {1919, 1079, 1, 1},
            {0, 0, 3840, 2160}, {0, 0, 0xFFFF, 0xFFFF}, {1000, 0, 1920, 1080}, {0, 0, 1280, 720}};
        const auto r = oneOf(kRects);
        for (size_t i = 0; i < 4; ++i) putLe(p, at + 2 * i, r[i], 2);
    }
    void name(Bytes& p, size_t at, size_t room) {
        const std::string n = oneOf<std::string>({"", "In", "Probe name", std::string(room, 'x')});
        putBytes(p, at, Bytes(n.begin(), n.begin() + std::ptrdiff_t(std::min(n.size(), room))));
    }

    // EDIDs, clips, multi-clips, grey range, colour and picture, freezes, names.
    void inputBoard(Step& s) {
        Bytes p = input();
        switch (pick(0, 13)) {
        case 0:
        case 1: {  // the input's EDID: mode then 256 bytes
            set(s, 0x040400, p);
            putLe(s.payload, 6, oneOf<uint16_t>({60, 50, 30, 0, 0xFFFF}), 2);
            putLe(s.payload, 8, word(), 2), putLe(s.payload, 10, word(), 2), putLe(s.payload, 12, byte(), 2);
            if (pick(0, 2) != 0) putBytes(s.payload, 16, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0});
            for (size_t i = 24; i < 272; i += size_t(pick(1, 40))) s.payload[i] = uint8_t(pick(0, 255));
            break;
        }
        case 2: {  // the device's EDID
            set(s, 0x006500, {});
            putLe(s.payload, 3, oneOf<uint16_t>({60, 50, 0}), 2), putLe(s.payload, 5, word(), 2);
            putLe(s.payload, 7, word(), 2);
            putBytes(s.payload, 13, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0});
            break;
        }
        case 3: p.push_back(uint8_t(pick(0, 1))), set(s, 0x040200, p); break;
        case 4: set(s, 0x040300, p), rect(s.payload, 6); break;
        case 5: p.push_back(byte()), set(s, 0x040600, p); break;
        case 6: {  // multi-clips: add, switch, set, delete, name
            const uint8_t clip = oneOf<uint8_t>({0, 0, 1, 2, 7, 0xFF});
            switch (pick(0, 4)) {
            case 0: set(s, 0x040701, p), name(s.payload, 6, 32), s.payload[38] = uint8_t(pick(0, 1)), rect(s.payload, 39); break;
            case 1: p.push_back(clip), p.push_back(uint8_t(pick(0, 1))), set(s, 0x040702, p); break;
            case 2: p.push_back(clip), set(s, 0x040703, p), rect(s.payload, 7); break;
            case 3: p.push_back(clip), set(s, 0x040704, p); break;
            default: p.push_back(clip), set(s, 0x040705, p), name(s.payload, 7, 32); break;
            }
            break;
        }
        case 7:
        case 8:
        case 9: {  // colour and picture
            const uint32_t code = oneOf<uint32_t>({0x044000, 0x044100, 0x044200, 0x044300, 0x044400, 0x044500, 0x044600,
                                                   0x044700, 0x044800, 0x044900, 0x044a00});
            set(s, code, p);
            if (code == 0x044100) s.payload[6] = byte();
            else if (code == 0x044a00) s.payload[6] = byte(), s.payload[7] = byte(), s.payload[8] = byte();
            else putLe(s.payload, 6, word(), 2);
            break;
        }
        case 10:
        case 11: p.push_back(uint8_t(pick(0, 1))), set(s, 0x048001, p); break;
        case 12: set(s, 0x040100, p), name(s.payload, 6, 64); break;
        default: {  // a mosaic on a port that takes none, or of an absent type
            set(s, 0x046103, {});
            putBytes(s.payload, 0, inputAddress(0, oneOf<uint8_t>({kHdmi, 37})));
            s.payload[7] = 1;
            putLe(s.payload, 13, 3840), putLe(s.payload, 17, 2160), putLe(s.payload, 21, 1, 2), putLe(s.payload, 23, 1, 2);
            Bytes e = inputAddress(0);
            e.resize(24, 0);
            putLe(e, 16, 1920), putLe(e, 20, 1080);
            s.payload.insert(s.payload.end(), e.begin(), e.end());
        }
        }
    }

    // Presets among a few ids: caught, loaded by id and position, renamed,
    // coloured, moved, emptied and deleted, the colour load switch.
    void preset(Step& s) {
        Bytes p = screenAndPreset(screen(), {0, 1, 1, 2, 2, 3, 255});
        switch (pick(0, 13)) {
        case 0:
        case 1:
        case 2:
        case 3: p.push_back(uint8_t(pick(0, 1))), set(s, 0x100705, p); break;
        case 4:
        case 5:
        case 6: set(s, 0x100200, p); break;
        case 7: set(s, 0x100703, {p[0], uint8_t(pick(0, 3)), 0}); break;
        case 8: set(s, 0x100702, presetMove(p[0])); break;
        case 9: set(s, oneOf<uint32_t>({0x100400, 0x100706}), p); break;
        case 10: set(s, 0x100300, p), name(s.payload, 3, 64); break;
        case 11: set(s, 0x100708, p), putLe(s.payload, 3, uint32_t(pick(0, 0xFFFFFF))); break;
        case 12: p.push_back(uint8_t(pick(0, 1))), set(s, 0x100500, p); break;
        default: set(s, 0x100712, {p[0]}); break;
        }
    }

    // Screens made (mostly of sizes a host uses), deleted, moved, renamed,
    // their canvases.
    void screens(Step& s) {
        const uint8_t g = screen();
        switch (pick(0, 9)) {
        case 0:
        case 1:
        case 2: {
            set(s, 0x100c01, {oneOf<uint8_t>({1, 1, 1, 0, 2})});
            name(s.payload, 4, 32);
            static constexpr std::pair<uint32_t, uint32_t> kSizes[] = {
                {1920, 1080}, {1920, 1080}, {3840, 2160}, {1280, 720}, {3840, 1080}, {1, 1}, {8192, 8192}, {0, 0}};
            const auto [w, h] = oneOf(kSizes);
            putLe(s.payload, 72, w), putLe(s.payload, 76, h);
            s.payload[82] = oneOf<uint8_t>({1, 1, 2, 4}), s.payload[83] = oneOf<uint8_t>({1, 1, 2});
            break;
        }
        case 3:
        case 4: set(s, 0x100c02, {g}); break;
        case 5: set(s, 0x100c04, {g, screen()}); break;
        case 6: set(s, 0x100c03, {g}), name(s.payload, 1, 64); break;
        case 7: set(s, 0x107300, {g}), putLe(s.payload, 1, oneOf<uint32_t>({1920, 3840, 1280, 0, 70000})),
                putLe(s.payload, 5, oneOf<uint32_t>({1080, 2160, 720, 0})); break;
        case 8: set(s, 0x107301, {g, uint8_t(pick(0, 2))}); break;
        default: set(s, 0x107302, {g, byte(), byte()}), putLe(s.payload, 3, word()), putLe(s.payload, 7, word()); break;
        }
    }

    // Layer records on either input (and backgrounds, subtitles, logos), the
    // windows, moves, unbinds, hides and capacities.
    void putSource(Bytes& r) {
        const int kind = pick(0, 11);
        if (kind < 8) {
            r[16] = 0;
            putBytes(r, 44, kind < 7 ? inputAddress(uint8_t(pick(0, 1))) : input());
        } else if (kind == 8) {
            r[16] = 3, putLe(r, 28, oneOf<uint32_t>({0, 1}));
        } else {
            r[16] = uint8_t(kind == 9 ? 4 : 5), putLe(r, 28, uint32_t(pick(0, 2)));
        }
    }
    void putWindow(Bytes& r, size_t at) {
        static constexpr std::array<int32_t, 4> kWindows[] = {
            {0, 0, 1920, 1080}, {0, 0, 960, 540}, {960, 540, 960, 540}, {0, 0, 3840, 2160}, {-10, -10, 500, 400},
            {1900, 1000, 400, 300}, {0, 0, 1, 1}, {0, 0, 0, 0}, {100, 100, 481, 271}, {0, 0, 7680, 4320}};
        const auto w = oneOf(kWindows);
        for (size_t i = 0; i < 4; ++i) putLe(r, at + 4 * i, uint32_t(w[i]));
    }
    void layers(Step& s) {
        const uint8_t g = screen();
        const int which = pick(0, 12);
        if (which == 11) {  // a move: the destination's record then the source's
            set(s, 0x102704, {g, 0, 0, 0, 1, 0, 0, 0, uint8_t(pick(0, 1)), uint8_t(pick(0, 1))});
            putLe(s.payload, 12, 4);
            s.payload.resize(24, 0);
            putLe(s.payload, 24, uint32_t(pick(0, 4)));
            putLe(s.payload, 28, uint32_t(pick(0, 4)));
            return;
        }
        if (which == 12) return set(s, 0x102400, {g, uint8_t(pick(0, 4)), uint8_t(pick(0, 4))});
        struct ListKind {
            uint32_t code;
            size_t record;
        };
        static constexpr ListKind kLists[] = {{0x102705, 132}, {0x102705, 132}, {0x102705, 132}, {0x102705, 132},
                                              {0x102715, 60},  {0x102715, 60},  {0x102710, 52},  {0x102706, 4},
                                              {0x102716, 12},  {0x102717, 12},  {0x102713, 20}};
        const ListKind kind = kLists[size_t(which)];
        const size_t count = size_t(oneOf<int>({1, 1, 1, 2, 3, 4}));
        set(s, kind.code, {g, 0, 0, 0, 1});
        s.payload.resize(24, 0);
        putLe(s.payload, 8, kind.record);
        putLe(s.payload, 20, count);
        for (size_t i = 0; i < count; ++i) {
            Bytes r(kind.record, 0);
            putLe(r, 0, count == 4 ? i : uint32_t(oneOf<int>({0, 0, 1, 1, 2, 3, 7})));
            switch (kind.code) {
            case 0x102705:
                putSource(r);
                r[17] = oneOf<uint8_t>({0, 0, 1, 2, 4});
                r[52] = oneOf<uint8_t>({0, 0, 1});
                r[60] = oneOf<uint8_t>({0x00, 0x08, 0x40, 0x80, 0xC8});
                putWindow(r, 72);
                if (pick(0, 2) == 0) putWindow(r, 96);
                else std::copy(r.begin() + 72, r.begin() + 88, r.begin() + 96);
                break;
            case 0x102715: putSource(r), r[52] = oneOf<uint8_t>({0, 0, 1}); break;
            case 0x102710: putWindow(r, 12), std::copy(r.begin() + 12, r.begin() + 28, r.begin() + 36); break;
            case 0x102713: r[8] = uint8_t(pick(0, 1)), putLe(r, 12, 16), putLe(r, 16, 9); break;
            case 0x102706: break;
            case 0x102717: r[8] = oneOf<uint8_t>({0, 1, 2, 4}); break;
            default: r[8] = uint8_t(pick(0, 1)); break;
            }
            s.payload.insert(s.payload.end(), r.begin(), r.end());
        }
    }

    // A screen's colour, colour spaces, gamma and image quality modes.
    void colour(Step& s) {
        static constexpr uint32_t kCodes[] = {0x105000, 0x105100, 0x105200, 0x105300, 0x105400, 0x105500, 0x105600,
                                              0x105700, 0x105800, 0x105900, 0x105a00, 0x105b00, 0x105c00, 0x105d00,
                                              0x105e00, 0x106000, 0x106100, 0x106200, 0x106700, 0x106800, 0x106900,
                                              0x106a01, 0x106a01, 0x106a02, 0x106b00, 0x106d00, 0x106f01, 0x106f02,
                                              0x106f10, 0x106f21, 0x100500};
        const uint32_t code = oneOf(kCodes);
        set(s, code, {screen()});
        const bool words = length(code) >= 3 && pick(0, 3) != 0;
        for (size_t i = 1; i < s.payload.size(); i += words ? 2 : 1) {
            if (words && i + 1 < s.payload.size()) putLe(s.payload, i, word(), 2);
            else s.payload[i] = byte();
        }
        if (code == 0x106a01 || code == 0x106a02) putLe(s.payload, 1, uint32_t(pick(0, 4)));
    }

    // The output board: port brightness, net-port areas, layouts, backups and
    // disables, net-port groups, screens' port areas and joints.
    void outputBoard(Step& s) {
        const uint16_t port = uint16_t(oneOf<int>({0, 1, 2, 5, 11, 12, 0xFFFF}));
        switch (pick(0, 10)) {
        case 0: set(s, 0x0b0200, {0x18, 0, 0x9a, 0, kHdmi, uint8_t(pick(0, 12))}), putLe(s.payload, 6, word(), 2); break;
        case 1: set(s, 0x0b3000, {}), putLe(s.payload, 0, port, 2), putLe(s.payload, 2, word()), putLe(s.payload, 6, word()),
                putLe(s.payload, 10, word()), putLe(s.payload, 14, word()); break;
        case 2: set(s, 0x0b3100, {}), putLe(s.payload, 0, port, 2), s.payload[2] = byte(); break;
        case 3: {
            set(s, 0x0b3200, {});
            putLe(s.payload, 0, port, 2);
            s.payload[2] = uint8_t(pick(0, 7));
            for (size_t at = 3; at + 1 < 15; at += 2) putLe(s.payload, at, oneOf<uint16_t>({0, 1, 2, 64, 128, 256, 0xFFFF}), 2);
            break;
        }
        case 4: {
            const uint16_t cards = uint16_t(oneOf<int>({0, 1, 2, 4}));
            set(s, 0x0b3300, {});
            putLe(s.payload, 0, port, 2), s.payload[2] = byte(), s.payload[3] = byte();
            putLe(s.payload, 4, cards, 2);
            for (uint16_t i = 0; i < cards; ++i)
                for (int k = 0; k < 5; ++k) s.payload.push_back(uint8_t(pick(0, 255))), s.payload.push_back(uint8_t(pick(0, 3)));
            break;
        }
        case 5: set(s, 0x0b3401, {uint8_t(oneOf<int>({0, 0, 1, 2}))}); break;
        case 6: set(s, 0x0b3402, {}), putLe(s.payload, 0, port, 2), s.payload[2] = uint8_t(pick(0, 1)); break;
        case 7: set(s, 0x0b3403, {}), putLe(s.payload, 0, uint16_t(oneOf<int>({0, 1, 12, 16, 0xFFFF})), 2),
                putLe(s.payload, 2, uint16_t(pick(0, 0xFFFF)), 2); break;
        case 8: set(s, 0x005700, {uint8_t(pick(0, 1))}); break;
        case 9: {
            set(s, 0x10a806, {screen(), 0, 0, 0, uint8_t(pick(0, 1))});
            const size_t count = size_t(oneOf<int>({1, 2, 12}));
            s.payload.resize(24, 0);
            putLe(s.payload, 8, count), putLe(s.payload, 12, 32);
            for (size_t i = 0; i < count; ++i) {
                Bytes a(32, 0);
                putLe(a, 0, count == 12 ? i : uint32_t(pick(0, 12)));
                putLe(a, 4, 0x18, 2), a[6] = 0x9a, a[8] = uint8_t(pick(0, 2));
                a[9] = uint8_t(count == 12 ? i : size_t(pick(0, 12)));
                putLe(a, 16, uint32_t(pick(0, 1) * 960)), putLe(a, 24, 960), putLe(a, 28, 540);
                s.payload.insert(s.payload.end(), a.begin(), a.end());
            }
            break;
        }
        default: set(s, oneOf<uint32_t>({0x10a807, 0x10a808, 0x10a801}), {screen()}); break;
        }
    }

    // Working modes, hot-backup pairs of the two inputs, a screen's signal backup.
    void backupModes(Step& s) {
        switch (pick(0, 8)) {
        case 0:
        case 1: set(s, oneOf<uint32_t>({0x006801, 0x006801, 0x006802}), {oneOf<uint8_t>({0, 1, 2, 2, 3, 0xFF})}); break;
        case 2:
        case 3: {
            const bool swap = pick(0, 1) == 0;
            set(s, 0x006a01, {uint8_t(pick(0, 1))});
            putBytes(s.payload, 4, inputAddress(swap ? 1 : 0));
            putBytes(s.payload, 10, pick(0, 5) == 0 ? input() : inputAddress(swap ? 0 : 1));
            break;
        }
        case 4: set(s, 0x006a02, {uint8_t(pick(0, 2)), uint8_t(pick(0, 1))}); break;
        case 5: set(s, 0x006a03, {uint8_t(pick(0, 1))}); break;
        case 6: {
            set(s, 0x006a04, {uint8_t(pick(0, 2)), uint8_t(pick(0, 1))});
            putBytes(s.payload, 4, input());
            putBytes(s.payload, 10, input());
            break;
        }
        case 7: set(s, 0x006a05, {uint8_t(pick(0, 2))}); break;
        default: {
            const uint16_t count = uint16_t(pick(0, 2));
            set(s, 0x10a600, {screen(), oneOf<uint8_t>({0, 1, 2, 3, 3})});
            putLe(s.payload, 4, count, 2);
            for (uint16_t i = 0; i < count; ++i) {
                const Bytes in = input();
                s.payload.insert(s.payload.end(), in.begin(), in.end());
            }
        }
        }
    }

    // Subtitles and logos made, set, sized, scrolled, shown on layers and
    // deleted; backgrounds of a colour and of a picture.
    void osd(Step& s) {
        const auto [g, slot] = screenAndSlot(screen(), {0, 0, 1, 2, 9});
        switch (pick(0, 10)) {
        case 0:
        case 1:
        case 2: s.code = oneOf<uint32_t>({0x103002, 0x10300c}), setSubtitle(s, g, slot, kSubtitleEdges); break;
        case 3: set(s, 0x103021, {g, slot, uint8_t(pick(0, 2)), 0, uint8_t(pick(0, 2))}); break;
        case 4: set(s, 0x103020, {g, slot}); break;
        case 5: set(s, 0x103010, {g, slot, uint8_t(pick(0, 2)), byte()}); break;
        case 6: set(s, 0x103005, {g, slot}), putLe(s.payload, 5, word(), 2), putLe(s.payload, 7, word(), 2); break;
        case 7: set(s, 0x103008, {g, slot, uint8_t(pick(0, 1)), byte(), uint8_t(pick(0, 3))}); break;
        case 8: {
            set(s, 0x102715, {g, 0, 0, 0, 1});
            s.payload.resize(24, 0);
            putLe(s.payload, 8, 60), putLe(s.payload, 20, 1);
            Bytes r(60, 0);
            putLe(r, 0, uint32_t(pick(0, 3)));
            r[16] = oneOf<uint8_t>({4, 4, 5, 3});
            putLe(r, 28, slot);
            s.payload.insert(s.payload.end(), r.begin(), r.end());
            break;
        }
        case 9: set(s, 0x10400e, {g, uint8_t(pick(0, 1)), uint8_t(pick(0, 2))}),
                putLe(s.payload, 3, word(), 2), putLe(s.payload, 5, word(), 2), putLe(s.payload, 7, word(), 2); break;
        default: set(s, oneOf<uint32_t>({0x104010, 0x104008}), {g, uint8_t(pick(0, 2))}); break;
        }
    }

    // Screen controls, 3D, vsync and its source, frequency multiplication,
    // delays, split lines, layouts.
    void screenTiming(Step& s) {
        const uint8_t g = screen();
        switch (pick(0, 13)) {
        case 0: set(s, 0x101000, {g, uint8_t(pick(0, 1))}), putLe(s.payload, 2, word(), 2); break;
        case 1: set(s, 0x101100, {g, uint8_t(pick(0, 1))}); break;
        case 2: set(s, 0x101200, {g, uint8_t(pick(0, 3)), uint8_t(pick(0, 5))}); break;
        case 3: set(s, 0x108001, {g, uint8_t(pick(0, 1))}); break;
        case 4: set(s, 0x108003, {g, byte()}), putLe(s.payload, 2, word(), 2); break;
        case 5: set(s, 0x108501, {g, uint8_t(pick(0, 2))}); break;
        case 6: {
            Bytes p = {g};
            const Bytes in = input();
            p.insert(p.end(), in.begin(), in.end());
            set(s, 0x108502, p);
            break;
        }
        case 7: set(s, 0x108503, {g}), putLe(s.payload, 1, word()); break;
        case 8: set(s, oneOf<uint32_t>({0x108601, 0x108602, 0x108603, 0x108604, 0x108605}), {g, byte()}); break;
        case 9: set(s, 0x10b201, {g, uint8_t(pick(0, 1))}); break;
        case 10: set(s, 0x10b501, {g, oneOf<uint8_t>({0, 1, 3, 5, 0xFF})}); break;
        case 11: set(s, 0x10aa01, {g, uint8_t(pick(0, 1))}); break;
        case 12: set(s, 0x100900, {g, uint8_t(pick(0, 1))}); break;
        default: set(s, 0x005200, {}); break;
        }
    }

    void batch(Step& s) { set(s, 0x101700, {screen(), uint8_t(pick(0, 1))}); }

    static inline const bench::SubtitleEdges kSubtitleEdges{4,
                                                           {0, 24, 48, 300},
                                                           {"", "Probe", "Subtitle of a probe 0123456789"},
                                                           {0, 500},
                                                           {0, 64, 108},
                                                           {0, 128, 255}};
    bool m_fpgaRecords;
    std::vector<int> m_senders;
    std::map<uint32_t, size_t> m_lengths;
};

// ---- the service and its chassis ----

// The FPGA slot and index a valid layer window names, for the FPGA's records.
struct FpgaAddress {
    uint16_t slot = 0;
    uint8_t index = 0;
};

bool learnFpgaAddress(const Places& places, FpgaAddress& fpga) {
    for (const auto& [place, frame] : places)
        if (frame.size() > kLan + 40 && frame[kLan + 16] == 0x1A && (frame[kLan + 22] & 1)) {
            const uint16_t slot = uint16_t(frame[kLan + 32] | frame[kLan + 33] << 8);
            if (slot == 0) continue;
            fpga = {slot, frame[kLan + 34]};
            return true;
        }
    return false;
}

// Whether the description changed.
bool applyChange(const std::string& root, const Step& s, const FpgaAddress& fpga) {
    return bench::editChassisChanged(root, [&](nlohmann::json& d) {
        if (bench::applyBoardChange(d, s, kSignals)) return;
        switch (s.change) {
        case Change::NetPorts: d["mainBoard"]["ledOutputBoard"]["netPortsPerFiber"] = s.mode; break;
        case Change::OutputBoard:
            d["mainBoard"]["ledOutputBoard"] = {{"fiberPorts", s.layer}, {"netPortsPerFiber", s.mode}, {"linked", s.backup}};
            break;
        case Change::OutputKind: d["mainBoard"]["activeOutputKind"] = s.mode; break;
        case Change::InputKinds: {
            nlohmann::json& ports = d["mainBoard"]["inputBoard"]["ports"];
            for (size_t i = 0; i < ports.size() && i < 2; ++i) ports[i]["type"] = kInputKinds[s.mode][i];
            break;
        }
        case Change::InputPorts: {
            // A port the section had before keeps its signal; a new one comes with 1080p60.
            const nlohmann::json before = d["mainBoard"]["inputBoard"]["ports"];
            nlohmann::json ports = nlohmann::json::array();
            for (const inputdraw::Port& p : inputdraw::kPortSets[size_t(s.mode)]) {
                nlohmann::json port = {{"type", p.type}, {"index", p.index}, {"signal", true}, {"width", 1920},
                                       {"height", 1080}, {"frameRateHz", 60.0}};
                for (const nlohmann::json& old : before)
                    if (old.value("type", 0) == p.type && old.value("index", 0) == p.index) port = old;
                ports.push_back(port);
            }
            d["mainBoard"]["inputBoard"]["ports"] = ports;
            break;
        }
        case Change::FpgaLayer: {
            nlohmann::json& layers = d["mainBoard"]["fpgaLayers"];
            if (!layers.is_array()) layers = nlohmann::json::array();
            while (layers.size() <= size_t(s.layer)) layers.push_back({{"inUse", false}});
            layers[size_t(s.layer)] = {{"inUse", s.inUse},      {"backup", s.backup}, {"fpgaSlot", fpga.slot},
                                       {"fpgaIdx", fpga.index}, {"videoType", kHdmi}, {"videoIdx", s.port}};
            break;
        }
        default: break;  // a wait or a restart changes nothing here
        }
    });
}

// What the web server does with an uploaded package before a host's import
// (001c01 type 4): `how` 0 puts there the newest manual backup the service
// made, 1 that one cut to half its bytes, 2 nothing (none waits there).
void stageImport(const std::string& root, int how) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path to = fs::path(root + "/data/local/web/backupData/import") / "backup.zip";
    fs::remove(to, ec);
    if (how == 2) return;
    fs::path newest;
    fs::file_time_type when{};
    for (fs::recursive_directory_iterator it(root + "/data/local/videoProcessor/backUpData/manualBackUp", ec), end;
         !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && it->path().extension() == ".zip" && (newest.empty() || it->last_write_time(ec) > when))
            newest = it->path(), when = it->last_write_time(ec);
    if (newest.empty()) return;
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(newest, to, fs::copy_options::overwrite_existing, ec);
    if (how == 1) fs::resize_file(to, fs::file_size(to, ec) / 2, ec);
}

bool runSteps(bench::FpgaService& service, const std::vector<Step>& steps, bool racing, const FpgaAddress& fpga,
              std::optional<size_t> killAt, const std::string& binary) {
    // Racing hosts hold their connections: a restart among them is left out.
    // A pull or plug waits until the service saw it, as in order: one the
    // FPGA's next report missed would make a board swapped between two
    // reports, which no chassis does.
    const auto change = [&](const Step& s) {
        if (s.change == Change::StageImport) return stageImport(service.process.root(), s.mode);
        const bool seen = s.change == Change::PullMain || s.change == Change::PlugMain;
        const size_t before = seen ? bench::countOf(service.process.output(), bench::lineOf(s.change)) : 0;
        if (applyChange(service.process.root(), s, fpga) && seen)
            service.process.waitForOutput(
                [&](const std::string& out) { return bench::countOf(out, bench::lineOf(s.change)) > before; }, 10s);
    };
    const auto changeInOrder = [&](const Step& s, bench::Host& host) {
        if (s.change == Change::StageImport) return stageImport(service.process.root(), s.mode), true;
        if (s.change == Change::Restart) {
            if (!service.restartSettled(binary)) return false;
            host.reconnect(false, service.tcpPort, service.udpPort);
            return host.ok();
        }
        if (s.change == Change::Wait) {  // a second a turn, the host beating
            for (int i = 0; i < s.mode; ++i)
                if (!bench::changeAndWait(service.process, [] { return false; }, nullptr, 1, host)) return false;
            return true;
        }
        // A pulled board's inputs are not read: no line comes for them.
        const bool read = s.change != Change::Signal || bench::mainBoardIn(service.process.output());
        return bench::changeAndWait(
            service.process, [&] { return applyChange(service.process.root(), s, fpga) && read; }, bench::lineOf(s.change),
            10, host);
    };
    return bench::sendSteps<Step>(service, steps, racing, changeInOrder, change, killAt);
}

// ---- a run ----

enum Oracle { kPlug = 0, kStart = 1, kStartPlug = 2, kKillStartPlug = 3 };
const char* const kOracleNames[] = {"a pull and plug of the main board", "a fresh start on the saved package",
                                    "a pull and plug after the fresh start",
                                    "a pull and plug after a start that followed a SIGKILL"};

using Outcome = bench::PlacesOutcome;

struct RunSettings {
    std::string binary;
    bool racing = false, fpgaRecords = false;
    std::optional<size_t> killAt;
    int oracles = 3;
    std::string keepRoot;  // copies the service's root there when set
    int crowd = 0;         // idle TCP hosts holding connections through the run
};

Outcome runOnce(const RunSettings& r, const std::vector<Step>& steps) {
    Outcome o;
    bench::FpgaService service;
    if (!service.start(r.binary)) return o.why = "the service did not start", o;
    group10test::FpgaFrameLogFollower& log = *service.log;
    // The root is copied however the run ends, before the service goes.
    struct Keep {
        const std::string& from;
        const std::string& to;
        ~Keep() {
            if (to.empty()) return;
            std::error_code ec;
            std::filesystem::remove_all(to, ec);
            std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
            // Regular files only: sockets and pipes of a running service do not copy.
            namespace fs = std::filesystem;
            for (fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && it != end; it.increment(ec)) {
                if (!it->is_regular_file(ec)) continue;
                const fs::path target = fs::path(to) / fs::relative(it->path(), from, ec);
                fs::create_directories(target.parent_path(), ec);
                fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
                ec.clear();
            }
        }
    } keep{service.process.root(), r.keepRoot};
    // Leading net-port changes are the board the device powers on with: set,
    // then a start on them (a board of other net ports plugged into a running
    // device is not taken in until a start).
    bool netPorts = false;
    for (size_t i = 0; i < steps.size() && steps[i].chassis && steps[i].change == Change::NetPorts; ++i)
        netPorts |= applyChange(service.process.root(), steps[i], {});
    if (netPorts && !service.restartSettled(r.binary)) return o.why = "the service did not start on the net ports", o;
    if (!bench::twoMainInputs(service.process) || !service.settle()) return o.why = "the second input was not taken", o;
    platform::FpgaParamState state = log.placesOfMore();
    FpgaAddress fpga;
    if (r.fpgaRecords && !learnFpgaAddress(state.settings(), fpga)) return o.why = "no layer window names the input board", o;

    // A crowd of hosts from many addresses, each connected and asked once,
    // holding their connections while the run's hosts send.
    std::vector<std::unique_ptr<bench::Host>> crowd;
    int crowdAnswered = 0;
    for (int i = 0; i < r.crowd; ++i) {
        const std::string from = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(10 + i % 200);
        crowd.push_back(std::make_unique<bench::Host>(false, service.tcpPort, service.udpPort, from));
        crowd.back()->setTimeout(5);
        if (crowd.back()->ok() && bench::sendAndAsk(*crowd.back(), {})) ++crowdAnswered;
    }
    if (r.crowd) {
        std::lock_guard<std::mutex> lock(bench::printLock());
        std::printf("  %d of a crowd of %d hosts answered\n", crowdAnswered, r.crowd);
    }
    if (!runSteps(service, steps, r.racing, fpga, r.killAt, r.binary)) return o.why = "a host lost its link", o;

    if (r.killAt) {
        o.ran = bench::compareKilledStart(service, state, o, kKillStartPlug, r.binary, true);
        return o;
    }

    const std::unique_ptr<bench::Host> closer = bench::quietAfterSteps(service, 255, state, o, true);
    if (!closer) return o;
    Places held = state.settings();
    o.held = held.size();
    // Without the sources the freeze places of inputs no screen shows, which
    // are not kept, cannot be left out: a second read on a connection of its
    // own, else no comparison.
    Bytes sources = bench::readBlock(*closer, 0x10cb);
    if (sources.empty()) {
        bench::Host reader(false, service.tcpPort, service.udpPort);
        if (reader.ok()) sources = bench::readBlock(reader, 0x10cb);
    }
    if (sources.empty()) return o.why = "the preview board's sources (block 0x10cb) were not read", o;
    const std::set<uint8_t> unsent =
        group10test::unsentFreezeChannels(group10test::freezeInputsOfSourceBlock(sources));

    if (!service.pullAndPlugSettled()) return o.why = "the pull and plug was not seen", o;
    for (const auto& [place, frame] : bench::compareWritten(service, o, kPlug, held, false, unsent)) held[place] = frame;
    if (r.oracles > 1) {
        // Test modes are not kept and a screen's colour frames follow them:
        // ended through a host before the restart.
        std::vector<Bytes> ends;
        for (int g = 0; g < 255; ++g) ends.push_back(bench::command(0x101200, {uint8_t(g), 0, 0}));
        // A connection of its own: the service closes one left silent over the plug.
        bench::Host ender(false, service.tcpPort, service.udpPort);
        if (!ender.ok() || !bench::sendAndAsk(ender, ends)) return o.why = "the test modes were not ended", o;
        if (!service.settle()) return o.why = "the link never went quiet after the test modes", o;
        const Places ended = log.placesOfMore().settings();  // a copy: the state is a temporary
        for (const auto& [place, frame] : ended) held[place] = frame;
        if (!service.restartSettled(r.binary)) return o.why = "the service did not start again", o;
        for (const auto& [place, frame] : bench::compareWritten(service, o, kStart, held, true)) held[place] = frame;
    }
    if (r.oracles > 2) {
        if (!service.pullAndPlugSettled()) return o.why = "the second pull and plug was not seen", o;
        bench::compareWritten(service, o, kStartPlug, held, false);
    }
    if (log.lostFrames()) return o.why = "the frame log rotated away unread", o;
    o.ran = true;
    return o;
}

struct Options : bench::PlaceRunOptions {
    Options() { seeds = 50, commands = 160, hosts = 4, jobs = 1, shrinkTries = 24, show = 2; }
    std::string out = "/tmp/att-s14";
    bool killEach = false, fpgaRecords = false;
    int crowd = 0;
    std::string draw = "probe";
};
constexpr bench::PlaceRunHelp kHelp{"SIGKILL the service at a drawn step, then compare its start with a plug",
                                    "run these steps instead of a draw (see bench::readSteps)",
                                    "copy each run's data root under --out"};

void writeSteps(const std::string& path, const std::vector<Step>& steps, const std::string& heading) {
    bench::writeSteps(path, steps, heading, describe);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app("FPGA state after seeded host sessions weighted to input, preset, output and OSD settings");
    bench::addPlaceRunOptions(app, options, argv[0], kHelp);
    app.add_flag("--kill-each", options.killEach, "SIGKILL at every step of each seed's sequence in turn");
    app.add_flag("--fpga-records", options.fpgaRecords, "let the FPGA's own layer records change as well");
    app.add_option("--out", options.out, "where the shortest step files go");
    app.add_option("--crowd", options.crowd, "idle TCP hosts from many addresses holding connections through each run");
    app.add_option("--draw", options.draw, "probe: input, preset, output and OSD settings; registry: the rows of the "
                                           "command tables the other draws send little (backups, resets, timers, ...); "
                                           "layouts: receiving-card layouts, screens deleted in batches, restores while "
                                           "boards are out, clips under EDIDs and signals, and a share of the other two; "
                                           "swaps: boards swapped while running, output-port settings, settings of "
                                           "frames without an address set and set back, the FPGA's switch to a "
                                           "layer's backup, backups queued after a start; inputs: input ports swapped, "
                                           "EDIDs and signals over and under the layers' capacities, hot backups, "
                                           "bypass mode, backups, restores, imports, factory resets, presets; mends: hot-backup "
                                           "pairs switched by the FPGA and by bypass mode, inputs re-plugged, canvases "
                                           "and the preview output racing")
        ->check(CLI::IsMember({"probe", "registry", "layouts", "swaps", "inputs", "mends"}));
    bench::addListOption(app, options);
    const auto draw = [&](unsigned seed) {
        const auto chassis = [](Change c) { return bench::chassisStep<Step>(c); };
        if (options.draw == "registry") {
            return registrydraw::RegistryDraw<Step>(seed, options.hosts > 1)
                .run(options.commands, chassis, Change::PullMain, Change::PlugMain, Change::PullPreview,
                     Change::PlugPreview, Change::Signal, kFirstSignalRows);
        }
        // The rest of the tables through the probe's and the registry's
        // draws, seeded alike, in turns.
        const auto other = [&] {
            auto probe = std::make_shared<ProbeDraw>(seed, options.hosts > 1, false);
            auto registry = std::make_shared<registrydraw::RegistryDraw<Step>>(seed, options.hosts > 1);
            auto turn = std::make_shared<int>(0);
            return std::function<Step()>(
                [probe, registry, turn] { return (*turn)++ % 2 ? registry->command() : probe->command(); });
        };
        if (options.draw == "swaps") {
            return swapdraw::SwapDraw<Step, Change>(seed, options.hosts > 1, other())
                .run(options.commands, chassis,
                     {Change::PullMain, Change::PlugMain, Change::PullPreview, Change::PlugPreview, Change::Signal,
                      Change::FpgaLayer, Change::Wait, Change::Restart, Change::OutputBoard, Change::OutputKind,
                      Change::InputKinds, kFirstSignalRows, int(std::size(kInputKinds))});
        }
        if (options.draw == "mends") {
            return menddraw::MendDraw<Step, Change>(seed, options.hosts > 1, other())
                .run(options.commands, chassis,
                     {Change::PullMain, Change::PlugMain, Change::PullPreview, Change::PlugPreview, Change::Signal,
                      Change::FpgaLayer, Change::Wait, Change::Restart, Change::InputPorts, Change::StageImport,
                      int(std::size(kSignals)), kOverAndUnder});
        }
        if (options.draw == "inputs") {
            return inputdraw::InputDraw<Step, Change>(seed, options.hosts > 1, other())
                .run(options.commands, chassis,
                     {Change::PullMain, Change::PlugMain, Change::PullPreview, Change::PlugPreview, Change::Signal,
                      Change::FpgaLayer, Change::Wait, Change::Restart, Change::InputPorts, Change::StageImport,
                      int(std::size(kSignals)), kOverAndUnder});
        }
        if (options.draw == "layouts") {
            return layoutdraw::LayoutDraw<Step, Change>(seed, options.hosts > 1, other())
                .run(options.commands, chassis,
                     {Change::PullMain, Change::PlugMain, Change::PullPreview, Change::PlugPreview, Change::Signal,
                      Change::NetPorts, Change::Wait, kFirstSignalRows});
        }
        return ProbeDraw(seed, options.hosts > 1, options.fpgaRecords).run(options.commands);
    };
    const auto describeLine = [](const Step& s) { return describe(s) + "\n      " + bench::stepLine(s); };
    std::map<std::pair<int, int>, int> shrunk;  // (oracle, command) -> the seed shrunk for it
    return bench::runSeedProgram(app, argc, argv, options, draw, describeLine, [&](int seed, auto started) {
        const bool fromFile = !options.stepsFile.empty();
        const std::vector<Step> steps = fromFile ? readSteps(options.stepsFile) : draw(unsigned(seed));
        RunSettings r;
        r.binary = options.binary;
        r.racing = options.hosts > 1;
        r.fpgaRecords = options.fpgaRecords;
        r.crowd = options.crowd;
        if (options.killEach) {
            int differing = 0;
            for (size_t k = 0; k < steps.size(); ++k) {
                r.killAt = k;
                const auto begun = std::chrono::steady_clock::now();
                const Outcome o = runOnce(r, steps);
                if (!o.ran) {
                    bench::printNotCompared(seed, "kill at " + std::to_string(k) + ": " + o.why, bench::secondsSince(begun));
                    continue;
                }
                bench::printOutcome(seed, " kill at " + std::to_string(k), steps.size(), o, kOracleNames, options.show,
                                    bench::secondsSince(begun));
                if (o.first()) {
                    ++differing;
                    writeSteps(options.out + "/probe-kill-seed" + std::to_string(seed) + "-at" + std::to_string(k) + ".steps",
                               {steps.begin(), steps.begin() + std::ptrdiff_t(k)}, "killed after these steps");
                }
            }
            return differing ? bench::SeedResult::kDiffers : bench::SeedResult::kSame;
        }
        if (options.kill && !steps.empty()) {
            const size_t n = steps.size();
            r.killAt = (unsigned(seed) * 2654435761u) % n;
            if (options.draw == "mends") {
                // The step after a switch: the kill lands in its save's quiet time.
                std::vector<size_t> after;
                for (size_t i = 0; i + 1 < n; ++i)
                    if (steps[i].chassis && (steps[i].change == Change::FpgaLayer ||
                                             (steps[i].change == Change::Signal && !kSignals[steps[i].mode].on)))
                        after.push_back(i + 1);
                if (!after.empty()) r.killAt = after[(unsigned(seed) * 2654435761u) % after.size()];
            }
        }
        if (options.keepRoots) r.keepRoot = options.out + "/root-seed" + std::to_string(seed);
        const Outcome o = runOnce(r, steps);
        const double seconds = bench::secondsSince(started);
        if (!o.ran) return bench::printNotCompared(seed, o.why, seconds), bench::SeedResult::kNotCompared;
        bench::printOutcome(seed, r.killAt ? " kill at " + std::to_string(*r.killAt) : "", steps.size(), o,
                            kOracleNames, options.show, seconds);
        const std::optional<int> oracle = o.first();
        if (!oracle) return bench::SeedResult::kSame;
        const std::string base = options.out + "/" + options.draw + "-" + (r.racing ? "racing-" : "") + "seed" + std::to_string(seed);
        writeSteps(base + ".steps", steps, "the whole seed");
        const uint8_t command = bench::commandOfText(o.anew.at(*oracle).front());
        {
            std::lock_guard<std::mutex> lock(bench::printLock());
            if (!shrunk.emplace(std::make_pair(*oracle, int(command)), seed).second) return bench::SeedResult::kDiffers;
        }
        if (options.shrinkTries <= 0 || r.killAt) return bench::SeedResult::kDiffers;
        RunSettings one = r;
        one.racing = false;
        one.oracles = *oracle + 1;
        one.keepRoot.clear();
        const auto [shortest, place] = bench::shrinkToShortest<Step>(
            seed, steps, *oracle, command, kOracleNames[*oracle], options.shrinkTries,
            [&](const std::vector<Step>& fewer) { return runOnce(one, fewer); }, describe);
        if (place) {
            char file[64];
            std::snprintf(file, sizeof file, "-cmd%02x-o%d-shortest.steps", command, *oracle);
            writeSteps(base + file, shortest, std::string("by ") + kOracleNames[*oracle] + ": " + *place);
        }
        return bench::SeedResult::kDiffers;
    });
}
