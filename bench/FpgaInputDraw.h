#pragma once
// The draw of `bench_fpga_state_probe --draw inputs`: weighted to the input
// side and the package doors. The main board's input ports swapped for
// others (other kinds and counts, in the entries of both kinds, with the main
// board pulled around the swap and commands sent meanwhile), EDIDs and
// signals going over and under each layer's capacity, hot-backup pairs of
// any two inputs with the FPGA switching a layer to its backup, bypass mode
// entered and left with signals changed meanwhile; manual backups, restores,
// imports of a package the service made (whole, cut short or none), the
// dual-device backup switch, factory resets keeping the layouts or not,
// presets caught and loaded; screens made, moved, renamed, given ports and
// deleted while the main board is out. A share of the steps comes from the
// other draws, so the rest of the command tables goes too. Included by
// bench/fpga_state_probe.cpp.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/ChassisMoves.h"
#include "bench/support/SeededDraw.h"

namespace inputdraw {

using Bytes = std::vector<uint8_t>;
using bench::putBytes;
using bench::putLe;

// An input port of the main board's input section: its type and index.
struct Port {
    uint8_t type, index;
};
// The port lists the section reports, a row a swap: the first entries take
// 0x22 and 0x12, the last two 0x11, 0x20 and 0x23; a board numbers its ports
// once across its kinds. Row 0 is the run's start.
inline const std::vector<std::vector<Port>> kPortSets = {
    {{0x22, 0}, {0x22, 1}},
    {{0x22, 0}, {0x12, 1}},
    {{0x22, 0}, {0x22, 1}, {0x11, 2}},
    {{0x22, 0}, {0x22, 1}, {0x20, 2}, {0x23, 3}},
    {{0x12, 0}, {0x22, 1}, {0x23, 2}},
    {{0x22, 0}},
    {{0x22, 1}, {0x22, 0}},
    {{0x22, 0}, {0x22, 1}, {0x11, 2}, {0x11, 3}},
    {{0x12, 0}, {0x12, 1}, {0x20, 2}},
    {},
};

// The chassis changes the draw uses, of the including bench's own kind.
template <typename Change>
struct Changes {
    Change pullMain, plugMain, pullPreview, plugPreview, signal, fpgaLayer, wait, restart;
    Change inputPorts;   // mode: a row of kPortSets
    Change stageImport;  // mode: 0 the newest package the service made, 1 it cut short, 2 none
    int signals;         // rows of the bench's signal table
    std::vector<int> overAndUnder;  // rows of it at the layer capacities' edges
};

template <typename Step, typename Change>
class InputDraw : bench::SeededDraw {
public:
    // `other` draws a command of another draw, its sender left to this one.
    // One host in order, or one to four racing.
    InputDraw(unsigned seed, bool racing, std::function<Step()> other)
        : SeededDraw(seed), m_racing(racing), m_other(std::move(other)) {
        m_hosts = seedHosts(racing, 1);
    }

    // `count` steps at least, the main board in at the end.
    template <typename MakeChassis>
    std::vector<Step> run(size_t count, MakeChassis chassis, const Changes<Change>& c) {
        m_c = &c;
        m_moves.use(chassis, {c.pullMain, c.plugMain, c.fpgaLayer, c.wait});
        std::vector<Step> out;
        while (out.size() < count) drawSome(out, pick(0, 999));
        plugMain(out);
        if (m_moves.switched() >= 0 && pick(0, 1) == 0) fpgaSwitch(out, m_moves.switched(), false);
        if (m_bypass && pick(0, 1) == 0) out.push_back(on(oneOf(m_hosts), 0x006801, {0}));
        return out;
    }

private:
    // The steps of a roll of 0-999.
    void drawSome(std::vector<Step>& out, int roll) {
        if (roll < 60) portSwap(out);
        else if (roll < 150) signal(out);
        else if (roll < 230) capacity(out);
        else if (roll < 300) hotBackup(out);
        else if (roll < 335) bypass(out);
        else if (roll < 400) out.push_back(command(&InputDraw::edid));
        else if (roll < 470) packageDoor(out);
        else if (roll < 510) out.push_back(command(&InputDraw::preset));
        else if (roll < 580) screensWhileOut(out);
        else if (roll < 595) wait(out);
        else if (roll < 605 && !m_racing) out.push_back(change(m_c->restart));
        else if (roll < 620) previewOut(out);
        else if (roll < 760) out.push_back(command(&InputDraw::layer));
        else out.push_back(command(nullptr));
    }

    using Kind = void (InputDraw::*)(Step&);

    // A command of `kind` (another draw's when null), now and then spoiled.
    Step command(Kind kind) {
        Step s;
        if (kind) (this->*kind)(s);
        else s = m_other();
        s.host = oneOf(m_hosts);
        s.ask = pick(0, 2) == 0;
        if (pick(0, 19) == 0) spoilPayload(s.payload, 400, {0xFFFF, 0x8000, 0x00FF, 0x0100, 16, 7});
        return s;
    }
    Step on(int host, uint32_t code, Bytes p, bool ask = true) { return hostCommand<Step>(host, code, std::move(p), ask); }
    Step change(Change k) { return m_moves.make(k); }

    // ---- the inputs ----

    const std::vector<Port>& ports() const { return kPortSets[size_t(m_portSet)]; }
    // Mostly an input the section has now, now and then one of another row.
    Port port() {
        if (!ports().empty() && pick(0, 5) != 0) return oneOf(ports());
        return oneOf(kPortSets[size_t(pick(1, 8))]);
    }
    static Bytes address(Port p) { return {16, 0, 0x18, 0, p.type, p.index}; }

    // ---- chassis ----

    void pullMain(std::vector<Step>& out) { m_moves.pullMain(out); }
    void plugMain(std::vector<Step>& out) { m_moves.plugMain(out); }
    // A few commands while the main board is out: on the inputs, the layers
    // and the screens.
    void whileOut(std::vector<Step>& out, int most) {
        static constexpr Kind kKinds[] = {&InputDraw::edid, &InputDraw::clip, &InputDraw::layer, &InputDraw::screen,
                                          nullptr};
        for (int i = pick(0, most); i > 0; --i) out.push_back(command(oneOf(kKinds)));
    }

    // The input ports swapped for another list, the main board pulled around it.
    void portSwap(std::vector<Step>& out) {
        pullMain(out);
        whileOut(out, 2);
        Step k = change(m_c->inputPorts);
        k.mode = pick(0, 4) == 0 ? 0 : pick(0, int(kPortSets.size()) - 1);
        m_portSet = k.mode;
        out.push_back(k);
        whileOut(out, 3);
        if (pick(0, 5) != 0) plugMain(out);
    }

    void signalOn(std::vector<Step>& out, int row) {
        if (ports().empty()) return;
        Step s = change(m_c->signal);
        s.port = uint8_t(pick(0, int(ports().size()) - 1));
        s.mode = row;
        out.push_back(s);
    }
    void signal(std::vector<Step>& out) {
        signalOn(out, pick(0, 2) == 0 ? oneOf(m_c->overAndUnder) : pick(0, m_c->signals - 1));
    }

    void fpgaSwitch(std::vector<Step>& out, int record, bool backup) { m_moves.fpgaSwitch(out, record, backup); }

    void wait(std::vector<Step>& out) { m_moves.pause(out, pick(4, 5)); }

    void previewOut(std::vector<Step>& out) {
        out.push_back(change(m_c->pullPreview));
        whileOut(out, 3);
        if (pick(0, 1) == 0) packageDoor(out);
        out.push_back(change(m_c->plugPreview));
    }

    // ---- commands ----

    uint8_t screenIndex() { return oneOf<uint8_t>({0, 0, 0, 1, 1, 2, 3, 0xFF}); }

    // A layer list of one record of `record` bytes for `layer`, `value` at
    // byte `at` of the record.
    void layerList(Step& s, uint32_t code, size_t record, uint8_t g, uint32_t layer, size_t at, uint8_t value) {
        s.code = code, s.payload = {g, 0, 0, 0, 1};
        s.payload.resize(24 + record, 0);
        putLe(s.payload, 8, uint32_t(record)), putLe(s.payload, 20, 1);
        putLe(s.payload, 24, layer);
        if (at < record) s.payload[24 + at] = value;
    }
    // A layer record (102705): an input of a capacity on a window.
    void layerRecord(Step& s, uint8_t g, uint32_t layer, const Bytes& source, uint8_t capacity) {
        layerList(s, 0x102705, 132, g, layer, 17, capacity);
        putBytes(s.payload, 24 + 44, source);
        static constexpr std::array<int32_t, 4> kWindows[] = {
            {0, 0, 1920, 1080}, {0, 0, 960, 540}, {960, 540, 960, 540}, {0, 0, 3840, 2160}, {-20, 0, 800, 600}};
        const auto& w = oneOf(kWindows);
        for (size_t i = 0; i < 4; ++i)
            putLe(s.payload, 24 + 72 + 4 * i, uint32_t(w[i])), putLe(s.payload, 24 + 96 + 4 * i, uint32_t(w[i]));
    }
    // Layers on the inputs: records, sources, capacities, hides, moves, unbinds.
    void layer(Step& s) {
        const uint8_t g = screenIndex();
        const uint32_t l = uint32_t(oneOf<int>({0, 0, 1, 1, 2, 3, 7}));
        switch (pick(0, 9)) {
        case 0:
        case 1:
        case 2:
        case 3: layerRecord(s, g, l, address(port()), oneOf<uint8_t>({0, 1, 1, 2, 4})); return;
        case 4:  // the source alone: an input, or another kind
            layerList(s, 0x102715, 60, g, l, 16, 0);
            if (pick(0, 3) == 0) s.payload[24 + 16] = oneOf<uint8_t>({3, 4, 5});
            else putBytes(s.payload, 24 + 44, address(port()));
            return;
        case 5: layerList(s, 0x102717, 12, g, l, 8, oneOf<uint8_t>({0, 1, 2, 4, 0xFF})); return;
        case 6: layerList(s, 0x102716, 12, g, l, 8, uint8_t(pick(0, 1))); return;
        case 7: layerList(s, 0x102706, 4, g, l, 4, 0); return;
        default:
            s.code = 0x102704, s.payload = {g, 0, 0, 0, 1, 0, 0, 0, uint8_t(pick(0, 1)), uint8_t(pick(0, 1))};
            putLe(s.payload, 12, 4);
            s.payload.resize(24, 0);
            putLe(s.payload, 24, uint32_t(pick(0, 3))), putLe(s.payload, 28, uint32_t(pick(0, 3)));
        }
    }

    // An input's EDID or the device's: sizes and rates under and over the
    // capacities, zero, the top of the field.
    void edid(Step& s) {
        static constexpr std::array<uint16_t, 3> kModes[] = {{6000, 1920, 1080}, {6000, 3840, 2160}, {3000, 3840, 2160},
                                                             {14400, 2560, 1440}, {7500, 1920, 1080}, {6000, 1280, 720},
                                                             {0, 0, 0},           {0xFFFF, 0xFFFF, 0xFFFF}};
        const auto& m = oneOf(kModes);
        if (pick(0, 5) == 0) {
            s.code = 0x006500, s.payload.assign(269, 0);
            putLe(s.payload, 3, m[0], 2), putLe(s.payload, 5, m[1], 2), putLe(s.payload, 7, m[2], 2);
            putBytes(s.payload, 13, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0});
            return;
        }
        s.code = 0x040400, s.payload = address(port());
        s.payload.resize(272, 0);
        putLe(s.payload, 6, m[0], 2), putLe(s.payload, 8, m[1], 2), putLe(s.payload, 10, m[2], 2);
        putLe(s.payload, 12, uint16_t(pick(0, 3)), 2);
        if (pick(0, 3) != 0) putBytes(s.payload, 16, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0});
    }

    // An input's single clip switched or set.
    void clip(Step& s) {
        s.payload = address(port());
        if (pick(0, 1) == 0) {
            s.code = 0x040200, s.payload.push_back(uint8_t(pick(0, 1)));
            return;
        }
        s.code = 0x040300;
        static constexpr std::array<uint16_t, 4> kRects[] = {{0, 0, 1920, 1080}, {0, 0, 960, 540}, {100, 50, 3000, 2000},
                                                             {0, 0, 3840, 2160}, {1919, 1079, 1, 1}};
        for (uint16_t v : oneOf(kRects)) s.payload.push_back(uint8_t(v)), s.payload.push_back(uint8_t(v >> 8));
    }

    // Layers of a capacity on an input, the input going over it and back.
    void capacity(std::vector<Step>& out) {
        const int host = oneOf(m_hosts);
        const uint8_t g = oneOf<uint8_t>({0, 0, 1});
        const Port p = port();
        for (int i = pick(1, 2); i > 0; --i) {
            Step l;
            layerRecord(l, g, uint32_t(pick(0, 2)), address(p), oneOf<uint8_t>({0, 1, 2}));
            l.host = host, l.ask = pick(0, 1) == 0;
            out.push_back(l);
        }
        for (int i = pick(1, 3); i > 0; --i) {
            switch (pick(0, 4)) {
            case 0: out.push_back(command(&InputDraw::edid)); break;
            case 1: {
                Step c;
                layerList(c, 0x102717, 12, g, uint32_t(pick(0, 2)), 8, oneOf<uint8_t>({0, 1, 2}));
                c.host = oneOf(m_hosts);
                out.push_back(c);
                break;
            }
            default: signalOn(out, oneOf(m_c->overAndUnder));
            }
        }
    }

    // A hot-backup pair of two inputs, a layer on the main one, the FPGA
    // switching that layer to its backup, then signals, moves, a plug.
    void hotBackup(std::vector<Step>& out) {
        const int host = oneOf(m_hosts);
        const uint8_t g = oneOf<uint8_t>({0, 0, 1});
        Port main = port(), backup = port();
        if (ports().size() >= 2 && pick(0, 2) != 0) main = ports()[0], backup = ports()[1];
        if (!m_pairMade || pick(0, 3) == 0) {
            Step a = on(host, pick(0, 4) == 0 ? 0x006a04 : 0x006a01, {uint8_t(pick(0, 1))});
            a.payload.resize(16, 0);
            putBytes(a.payload, 4, address(main)), putBytes(a.payload, 10, address(backup));
            out.push_back(a);
            out.push_back(on(host, 0x006a02, {uint8_t(pick(0, 1)), uint8_t(pick(0, 3) != 0), 0, 0, 0, 0, 0, 0}));
            out.push_back(on(host, 0x006a03, {uint8_t(pick(0, 3) != 0), 0, 0, 0, 0, 0, 0, 0}));
            m_pairMade = true;
        }
        if (pick(0, 1) == 0) {
            Step l;
            layerRecord(l, g, 0, address(main), 1);
            l.host = host;
            out.push_back(l);
        }
        fpgaSwitch(out, g * 6 + (pick(0, 4) == 0 ? 1 : 0), pick(0, 4) != 0);
        for (int i = pick(1, 3); i > 0; --i) {
            switch (pick(0, 6)) {
            case 0:
            case 1: signal(out); break;
            case 2: out.push_back(command(&InputDraw::layer)); break;
            case 3:
                if (!m_moves.mainOut()) pullMain(out), whileOut(out, 2), plugMain(out);
                break;
            case 4: out.push_back(on(oneOf(m_hosts), 0x006a05, {uint8_t(pick(0, 1))})); break;
            case 5: bypass(out); break;
            default: out.push_back(on(host, 0x006a03, {uint8_t(pick(0, 1)), 0, 0, 0, 0, 0, 0, 0})); break;
            }
        }
        if (pick(0, 2) == 0) fpgaSwitch(out, m_moves.switched() >= 0 ? m_moves.switched() : g * 6, false);
    }

    // Bypass mode entered, signals and layers changed meanwhile, left for a
    // mode or left on.
    void bypass(std::vector<Step>& out) {
        const int host = oneOf(m_hosts);
        if (!m_bypass) out.push_back(on(host, 0x006801, {1})), m_bypass = true;
        for (int i = pick(1, 4); i > 0; --i) {
            if (pick(0, 1) == 0) signal(out);
            else out.push_back(command(pick(0, 1) ? &InputDraw::layer : &InputDraw::edid));
        }
        if (pick(0, 3) != 0) out.push_back(on(oneOf(m_hosts), 0x006801, {oneOf<uint8_t>({0, 0, 2, 3})})), m_bypass = false;
    }

    // Backups, restores, imports, the dual-device switch, factory resets.
    void packageDoor(std::vector<Step>& out) {
        const int host = oneOf(m_hosts);
        const bool dual = pick(0, 1) == 0;
        if (pick(0, 1) == 0) out.push_back(on(host, 0x002101, {uint8_t(dual)}));
        switch (pick(0, 6)) {
        case 0:
        case 1: {  // a backup, a change, the backup restored
            Step b = on(host, 0x002002, Bytes(32, 0));
            putBytes(b.payload, 0, {'i', 'n', uint8_t('0' + pick(0, 9))});
            out.push_back(b);
            wait(out);
            out.push_back(command(pick(0, 1) ? &InputDraw::layer : nullptr));
            if (pick(0, 1) == 0) out.push_back(command(&InputDraw::edid));
            Step r = on(host, 0x002004, {1, 0, 0, 0});
            putLe(r.payload, 4, uint32_t(pick(0, 3)));
            out.push_back(r);
            break;
        }
        case 2:
        case 3: {  // a package the service made, imported (001c01 type 4, its dual bit)
            Step st = change(m_c->stageImport);
            st.mode = oneOf<int>({0, 0, 0, 1, 2});
            out.push_back(st);
            out.push_back(on(host, 0x001c01, {4, uint8_t(pick(0, 1)), 0}));
            break;
        }
        case 4: out.push_back(on(host, 0x001c01, {oneOf<uint8_t>({0, 2, 7, 0xFF}), 0, 0})); break;
        case 5: {  // the address and accounts kept; the layout, EDIDs, images drawn
            const uint8_t keep = uint8_t(1 | 8 | pick(0, 1) << 1 | pick(0, 1) << 2 | pick(0, 1) << 4);
            out.push_back(on(host, 0x005100, {keep, 0, 0, 0}));
            break;
        }
        default: {
            Step b;
            manualBackup(b, "in");
            b.host = host;
            out.push_back(b);
        }
        }
        if (pick(0, 2) == 0) wait(out);
    }

    // Presets caught and loaded, by id and by position.
    void preset(Step& s) {
        const uint8_t g = oneOf<uint8_t>({0, 0, 1, 2});
        const uint8_t id = oneOf<uint8_t>({1, 1, 2, 3});
        switch (pick(0, 4)) {
        case 0:
        case 1: s.code = 0x100705, s.payload = {g, id, 0, uint8_t(pick(0, 1))}; return;
        case 2:
        case 3: s.code = 0x100200, s.payload = {g, id, 0}; return;
        default: s.code = 0x100703, s.payload = {g, uint8_t(pick(0, 3)), 0}; return;
        }
    }

    // Screens made, moved, renamed, given ports and deleted.
    void screen(Step& s) {
        const uint8_t g = screenIndex();
        switch (pick(0, 7)) {
        case 0:
        case 1:
            s.code = 0x100c01, s.payload.assign(84, 0);
            s.payload[0] = 1;
            putBytes(s.payload, 4, {'I', uint8_t('0' + pick(0, 9))});
            putLe(s.payload, 72, oneOf<uint32_t>({1920, 3840})), putLe(s.payload, 76, oneOf<uint32_t>({1080, 2160}));
            s.payload[82] = 1, s.payload[83] = 1;
            return;
        case 2: s.code = 0x100c02, s.payload = {g}; return;
        case 3:
        case 4: s.code = 0x100c04, s.payload = {g, screenIndex()}; return;
        case 5:
            s.code = 0x100c03, s.payload.assign(65, 0);
            s.payload[0] = g, s.payload[1] = 'r';
            return;
        default: {
            const uint32_t n = uint32_t(oneOf<int>({1, 2, 4}));
            s.code = oneOf<uint32_t>({0x10a806, 0x10a80a, 0x10a807}), s.payload = {g, 0, 0, 0, 1};
            s.payload.resize(24, 0);
            putLe(s.payload, 8, n), putLe(s.payload, 12, 32);
            const uint32_t first = uint32_t(pick(0, 11));
            for (uint32_t i = 0; i < n; ++i) {
                Bytes a(32, 0);
                putLe(a, 0, i), putLe(a, 4, 0x18, 2), a[6] = 0x9a, a[9] = uint8_t((first + i) % 12);
                putLe(a, 16, (i % 2) * 960), putLe(a, 20, (i / 2) * 540), putLe(a, 24, 960), putLe(a, 28, 540);
                s.payload.insert(s.payload.end(), a.begin(), a.end());
            }
        }
        }
    }
    // Screens changed while the main board is out (now and then while in).
    void screensWhileOut(std::vector<Step>& out) {
        const bool pulled = pick(0, 3) != 0;
        if (pulled) pullMain(out);
        for (int i = pick(1, 4); i > 0; --i) out.push_back(command(&InputDraw::screen));
        if (pick(0, 2) == 0) out.push_back(command(&InputDraw::layer));
        if (pulled && pick(0, 3) != 0) plugMain(out);
    }

    const bool m_racing;
    std::function<Step()> m_other;
    std::vector<int> m_hosts;
    bench::ChassisMoves<Step, Change> m_moves;
    const Changes<Change>* m_c = nullptr;
    bool m_pairMade = false, m_bypass = false;
    int m_portSet = 0;
};

}  // namespace inputdraw
