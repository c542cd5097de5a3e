#pragma once
// The draw of `bench_fpga_state_probe --draw swaps`: weighted to the boards
// swapped under a running device and to the settings whose frames have no
// address of their own. The fiber board swapped for one of other fiber and
// net-port counts (mostly with the main board pulled around the swap, now
// and then between two reports), the active LED output kind and the input
// ports' kinds switched, the preview board pulled; per-port disables,
// masks, backup flags and layouts on ports the board has, has not and
// copies to fiber; canvases, port areas, backup flags, grey ranges and card
// lists set, changed and set back (their frames are their own places); a
// hot-backup pair on the two inputs with the FPGA switching a layer to its
// backup, then that layer's windows moved, a batch opened and closed, the
// board pulled; manual backups and restores queued from several hosts,
// first thing after a start (one host in order restarts the service on its
// saved package now and then). A share of the steps comes from the other
// draws, so the rest of the command tables goes too. Included by
// bench/fpga_state_probe.cpp.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/SeededDraw.h"

namespace swapdraw {

using Bytes = std::vector<uint8_t>;
using bench::putBytes;
using bench::putLe;

// The chassis changes the draw uses, of the including bench's own kind.
template <typename Change>
struct Changes {
    Change pullMain, plugMain, pullPreview, plugPreview, signal, fpgaLayer, wait, restart;
    Change outputBoard;  // mode: net ports a fiber, layer: fiber ports, backup: linked
    Change outputKind;   // mode: the active LED output kind
    Change inputKinds;   // mode: a row of the bench's port-kind table
    int signals, inputKindRows;
};

template <typename Step, typename Change>
class SwapDraw : bench::SeededDraw {
public:
    // `other` draws a command of another draw, its sender left to this one.
    SwapDraw(unsigned seed, bool racing, std::function<Step()> other)
        : SeededDraw(seed), m_other(std::move(other)), m_hosts(seedHosts(racing, 2)), m_racing(racing) {}

    template <typename MakeChassis>
    std::vector<Step> run(size_t count, MakeChassis chassis, const Changes<Change>& c) {
        m_make = [&chassis](Change k) { return chassis(k); };
        m_c = &c;
        std::vector<Step> out;
        // The start the run begins with: backups and restores queued at once.
        if (pick(0, 1) == 0) backupsQueued(out);
        while (out.size() < count) {
            const int roll = pick(0, 999);
            if (roll < 45) boardSwap(out);
            else if (roll < 60) kindSwap(out);
            else if (roll < 75) previewOut(out);
            else if (roll < 110) signal(out);
            else if (roll < 150) hotBackupSwitch(out);
            else if (roll < 215) changedAndBack(out);
            else if (roll < 235) backupsQueued(out);
            else if (roll < 245) wait(out);
            else if (roll < 260 && !m_racing) startThenBackups(out);
            else out.push_back(command());
        }
        if (m_mainOut) plugMain(out);
        if (m_switched >= 0 && pick(0, 1) == 0) fpgaSwitch(out, m_switched, false);
        return out;
    }

private:
    // A command of the kinds of kKinds (below), one in 20 spoiled.
    Step command() { return commandOfKinds<Step>(*this, kKinds, m_hosts, &SwapDraw::hostile, 20); }
    Step on(int host, uint32_t code, Bytes p, bool ask = true) {
        Step s = hostCommand<Step>(host, code, std::move(p));
        s.ask = ask;
        return s;
    }
    Step change(Change k) { return m_make(k); }
    void hostile(Step& s) { spoilPayload(s.payload, 500, {0xFFFF, 0x8000, 0x00FF, 0x0100, 48, 12}); }

    // ---- chassis ----

    void pullMain(std::vector<Step>& out) {
        if (!m_mainOut) out.push_back(change(m_c->pullMain));
        m_mainOut = true;
    }
    void plugMain(std::vector<Step>& out) {
        if (m_mainOut) out.push_back(change(m_c->plugMain));
        m_mainOut = false;
    }
    // A few commands while a board is out, mostly about the ports.
    void whileOut(std::vector<Step>& out, int most) {
        for (int i = pick(0, most); i > 0; --i) {
            Step s;
            if (pick(0, 2) != 0) outputPort(s);
            else s = m_other();
            s.host = oneOf(m_hosts), s.ask = pick(0, 1) == 0;
            out.push_back(s);
        }
    }

    // The fiber board swapped for one of other counts: mostly the main board
    // pulled, the description changed, then plugged; now and then between two
    // reports while the board stays in.
    void boardSwap(std::vector<Step>& out) {
        const bool pulled = pick(0, 4) != 0;
        if (pulled) pullMain(out), whileOut(out, 2);
        Step b = change(m_c->outputBoard);
        b.layer = oneOf<int>({6, 6, 6, 4, 3, 2, 1});
        b.mode = oneOf<int>({2, 2, 4, 4, 1, 3, 8});
        b.backup = pick(0, 5) != 0;
        out.push_back(b);
        m_ports = b.layer * b.mode;
        if (pulled) {
            whileOut(out, 3);
            if (pick(0, 4) != 0) plugMain(out);  // else plugged later
        }
        whileOut(out, 3);
    }

    // The active LED output kind switched, or the input ports of other kinds.
    void kindSwap(std::vector<Step>& out) {
        const bool pulled = pick(0, 2) != 0;
        if (pulled) pullMain(out);
        if (pick(0, 1) == 0) {
            Step k = change(m_c->outputKind);
            k.mode = pick(0, 3) == 0 ? 0 : 1;
            out.push_back(k);
        } else {
            Step k = change(m_c->inputKinds);
            k.mode = pick(0, m_c->inputKindRows - 1);
            out.push_back(k);
        }
        whileOut(out, 3);
        if (pulled) plugMain(out);
    }

    void previewOut(std::vector<Step>& out) {
        out.push_back(change(m_c->pullPreview));
        whileOut(out, 4);
        if (pick(0, 1) == 0) backupsQueued(out);
        out.push_back(change(m_c->plugPreview));
    }

    void signal(std::vector<Step>& out) {
        Step s = change(m_c->signal);
        s.port = uint8_t(pick(0, 1));
        s.mode = pick(0, m_c->signals - 1);
        out.push_back(s);
    }

    void wait(std::vector<Step>& out) {
        Step w = change(m_c->wait);
        w.mode = pick(4, 5);
        out.push_back(w);
    }

    void fpgaSwitch(std::vector<Step>& out, int layer, bool backup) {
        Step f = change(m_c->fpgaLayer);
        f.layer = layer, f.port = 0, f.backup = backup, f.inUse = true;
        out.push_back(f);
        m_switched = backup ? layer : -1;
    }

    // ---- commands ----

    uint8_t screen() { return oneOf<uint8_t>({0, 0, 0, 1, 1, 2, 0xFF}); }
    // Mostly a port the board has, now and then its fiber copy or one past it.
    uint16_t port() {
        const int r = pick(0, 19);
        if (r < 13) return uint16_t(pick(0, std::max(m_ports, 1) - 1));
        if (r < 17) return uint16_t(12 + pick(0, 11));
        return oneOf<uint16_t>({uint16_t(m_ports), 47, 48, 0xFFFF});
    }
    static Bytes inputAddress(uint8_t port) { return {16, 0, 0x18, 0, 0x22, port}; }

    // Disables of one port, of a mask, of all; backup flags; layouts; the
    // video output's brightness and the refused net-port area.
    void outputPort(Step& s) {
        const uint16_t p = port();
        switch (pick(0, 11)) {
        case 0:
        case 1:
        case 2:
        case 3: s.code = 0x0b3402, s.payload = {uint8_t(p), uint8_t(p >> 8), oneOf<uint8_t>({0, 1, 1, 2, 0xFF})}; return;
        case 4:
        case 5: {
            s.code = 0x0b3403, s.payload.assign(4, 0);
            putLe(s.payload, 0, oneOf<uint16_t>({uint16_t(m_ports), 12, 16, 1, 0, 17, 0xFFFF}), 2);
            putLe(s.payload, 2, oneOf<uint16_t>({0, 0xFFFF, 0x0001, 0x0F0F, uint16_t(pick(0, 0xFFFF))}), 2);
            return;
        }
        case 6: s.code = 0x0b3401, s.payload = {oneOf<uint8_t>({0, 0, 1, 2})}; return;
        case 7: s.code = 0x0b3100, s.payload = {uint8_t(p), uint8_t(p >> 8), uint8_t(pick(0, 1))}; return;
        case 8: simpleLayout(s, p); return;
        case 9: complexLayout(s, p, uint16_t(oneOf<int>({1, 2, 4, 0}))); return;
        case 10:
            s.code = 0x0b0200, s.payload = {0x18, 0, 0x9a, 0, 0x22, uint8_t(pick(0, 12))};
            putLe(s.payload, 6, oneOf<uint16_t>({0, 5000, 10000, 0xFFFF}), 2);
            return;
        default:
            s.code = 0x0b3000, s.payload.assign(18, 0);
            putLe(s.payload, 0, p, 2), putLe(s.payload, 10, 1920), putLe(s.payload, 14, 1080);
            return;
        }
    }
    void simpleLayout(Step& s, uint16_t p) {
        s.code = 0x0b3200, s.payload.assign(15, 0);
        putLe(s.payload, 0, p, 2);
        s.payload[2] = uint8_t(pick(0, 7));
        putLe(s.payload, 7, oneOf<uint16_t>({128, 256}), 2), putLe(s.payload, 9, oneOf<uint16_t>({128, 64}), 2);
        putLe(s.payload, 11, oneOf<uint16_t>({1, 2, 4}), 2), putLe(s.payload, 13, oneOf<uint16_t>({1, 2, 3}), 2);
    }
    void complexLayout(Step& s, uint16_t p, uint16_t cards, uint8_t first = 0) {
        s.code = 0x0b3300, s.payload.assign(10, 0);
        putLe(s.payload, 0, p, 2);
        s.payload[2] = oneOf<uint8_t>({0, 1, 1});
        s.payload[4] = oneOf<uint8_t>({0, 0, 1});
        putLe(s.payload, 5, cards, 2);
        for (uint16_t i = 0; i < cards; ++i) {
            const uint16_t x = uint16_t(128 * ((i + first) % 4)), y = uint16_t(128 * ((i + first) / 4));
            s.payload.insert(s.payload.end(), {uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y),
                                               uint8_t((x + 128) >> 8), uint8_t(x + 128), uint8_t((y + 128) >> 8),
                                               uint8_t(y + 128), uint8_t(i % 4), uint8_t(first)});
        }
    }

    // Screens made on the usual canvases, deleted now and then.
    void screens(Step& s) {
        if (pick(0, 3) == 0) {
            s.code = 0x100c02, s.payload = {screen()};
            return;
        }
        s.code = 0x100c01, s.payload.assign(84, 0);
        s.payload[0] = 1;
        putBytes(s.payload, 4, {'S', uint8_t('0' + pick(0, 9))});
        putLe(s.payload, 72, oneOf<uint32_t>({1920, 3840})), putLe(s.payload, 76, oneOf<uint32_t>({1080, 2160}));
        s.payload[82] = 1, s.payload[83] = 1;
    }

    // A screen's net-port areas: one port at `rect`, or a run of them.
    void areaList(Step& s, uint32_t code, uint8_t g, uint16_t first, uint32_t count, int rect) {
        s.code = code, s.payload.assign(24, 0);
        s.payload[0] = g, s.payload[4] = 1;
        putLe(s.payload, 8, count), putLe(s.payload, 12, 32);
        for (uint32_t i = 0; i < count; ++i) {
            Bytes a(32, 0);
            putLe(a, 0, i);
            putLe(a, 4, 0x18, 2), a[6] = 0x9a;
            a[9] = uint8_t(first + i);
            putLe(a, 16, (i % 4) * 480 + uint32_t(rect) * 10), putLe(a, 20, (i / 4) * 270);
            putLe(a, 24, rect == 0 ? 480 : 960), putLe(a, 28, rect == 0 ? 270 : 540);
            s.payload.insert(s.payload.end(), a.begin(), a.end());
        }
    }
    void areas(Step& s) {
        if (pick(0, 5) == 0) {
            s.code = 0x10a808, s.payload = {screen()};
            return;
        }
        areaList(s, oneOf<uint32_t>({0x10a806, 0x10a806, 0x10a809, 0x10a80a, 0x10a807}), screen(), port(),
                 uint32_t(oneOf<int>({1, 1, 2, 4, 12})), pick(0, 1));
    }

    // A layer list of one record: an input on a window, the window alone, a move.
    void layerRecord(Step& s, uint8_t g, uint32_t layer, uint8_t input, int window) {
        s.code = 0x102705, s.payload = {g, 0, 0, 0, 1};
        s.payload.resize(24, 0);
        putLe(s.payload, 8, 132), putLe(s.payload, 20, 1);
        Bytes r(132, 0);
        putLe(r, 0, layer);
        putBytes(r, 44, inputAddress(input));
        putWindow(r, 72, window), putWindow(r, 96, window);
        s.payload.insert(s.payload.end(), r.begin(), r.end());
    }
    void putWindow(Bytes& r, size_t at, int window) {
        static constexpr std::array<int32_t, 4> kWindows[] = {
            {0, 0, 1920, 1080}, {0, 0, 960, 540}, {960, 540, 960, 540}, {100, 100, 481, 271}, {-20, 0, 800, 600}};
        const auto& w = kWindows[size_t(window) % std::size(kWindows)];
        for (size_t i = 0; i < 4; ++i) putLe(r, at + 4 * i, uint32_t(w[i]));
    }
    void windows(Step& s, uint8_t g, uint32_t layer, int window) {
        s.code = 0x102710, s.payload = {g, 0, 0, 0, 1};
        s.payload.resize(24, 0);
        putLe(s.payload, 8, 52), putLe(s.payload, 20, 1);
        Bytes r(52, 0);
        putLe(r, 0, layer);
        putWindow(r, 12, window), putWindow(r, 36, window);
        s.payload.insert(s.payload.end(), r.begin(), r.end());
    }
    void layers(Step& s) {
        const uint8_t g = screen();
        const uint32_t layer = uint32_t(pick(0, 2));
        switch (pick(0, 3)) {
        case 0:
        case 1: layerRecord(s, g, layer, uint8_t(pick(0, 1)), pick(0, 4)); return;
        case 2: windows(s, g, layer, pick(0, 4)); return;
        default:
            s.code = 0x102704, s.payload = {g, 0, 0, 0, 1, 0, 0, 0, uint8_t(pick(0, 1)), uint8_t(pick(0, 1))};
            putLe(s.payload, 12, 4);
            s.payload.resize(24, 0);
            putLe(s.payload, 24, uint32_t(pick(0, 2))), putLe(s.payload, 28, uint32_t(pick(0, 2)));
        }
    }

    void fiberMode(Step& s) { s.code = 0x006802, s.payload = {oneOf<uint8_t>({0, 1, 1, 2})}; }
    void other(Step& s) { s = m_other(); }

    // A setting whose frame has no address: set, changed, set back, with now
    // and then a chassis change or another host's command between.
    void changedAndBack(std::vector<Step>& out) {
        const int host = oneOf(m_hosts);
        const uint8_t g = oneOf<uint8_t>({0, 0, 1});
        const uint16_t p = uint16_t(pick(0, std::max(m_ports, 1) - 1));
        std::array<Step, 2> two;
        switch (pick(0, 5)) {
        case 0:  // the canvas: the background canvas frame carries its size
            for (int i = 0; i < 2; ++i) {
                two[size_t(i)].code = 0x107300, two[size_t(i)].payload = {g};
                putLe(two[size_t(i)].payload, 1, i ? 3840 : 1920), putLe(two[size_t(i)].payload, 5, i ? 2160 : 1080);
            }
            break;
        case 1:  // a port's area in its screen
            areaList(two[0], 0x10a806, g, p, 1, 0), areaList(two[1], 0x10a806, g, p, 1, 1);
            break;
        case 2:  // a port's backup flag
            for (int i = 0; i < 2; ++i) two[size_t(i)].code = 0x0b3100, two[size_t(i)].payload = {uint8_t(p), 0, uint8_t(i)};
            break;
        case 3:  // an input's grey range
            for (int i = 0; i < 2; ++i) {
                two[size_t(i)].code = 0x040600, two[size_t(i)].payload = inputAddress(uint8_t(pick(0, 1)));
                two[size_t(i)].payload.push_back(uint8_t(i ? oneOf<int>({1, 2, 0xFF}) : 0));
            }
            two[1].payload[5] = two[0].payload[5];
            break;
        case 4:  // a port's card list
            complexLayout(two[0], p, 2, 0), complexLayout(two[1], p, 3, 1);
            two[1].payload[2] = two[0].payload[2], two[1].payload[4] = two[0].payload[4];
            break;
        default:  // a port's disable
            for (int i = 0; i < 2; ++i) two[size_t(i)].code = 0x0b3402, two[size_t(i)].payload = {uint8_t(p), 0, uint8_t(1 - i)};
            break;
        }
        for (int i : {0, 1, 0}) {
            Step s = on(pick(0, 3) == 0 ? oneOf(m_hosts) : host, two[size_t(i)].code, two[size_t(i)].payload, pick(0, 1) == 0);
            out.push_back(s);
            const int between = pick(0, 9);
            if (between == 0) signal(out);
            else if (between == 1 && !m_mainOut) pullMain(out), plugMain(out);
            else if (between == 2) out.push_back(command());
        }
    }

    // A hot-backup pair of the two inputs, a layer of a screen on the main
    // one, the FPGA switching that layer to its backup, then the layer's
    // windows moved, a batch, the board pulled; switched back now and then.
    void hotBackupSwitch(std::vector<Step>& out) {
        const int host = oneOf(m_hosts);
        const uint8_t g = oneOf<uint8_t>({0, 0, 1});
        if (!m_pairMade || pick(0, 4) == 0) {
            Step a = on(host, 0x006a01, {1});
            a.payload.resize(16, 0);
            putBytes(a.payload, 4, inputAddress(0)), putBytes(a.payload, 10, inputAddress(1));
            out.push_back(a);
            out.push_back(on(host, 0x006a02, {0, 1, 0, 0, 0, 0, 0, 0}));
            out.push_back(on(host, 0x006a03, {1, 0, 0, 0, 0, 0, 0, 0}));
            m_pairMade = true;
        }
        if (pick(0, 1) == 0) {
            Step l;
            layerRecord(l, g, 0, 0, 0);
            l.host = host, l.ask = true;
            out.push_back(l);
        }
        fpgaSwitch(out, g * 6 + (pick(0, 4) == 0 ? 1 : 0), pick(0, 5) != 0);
        for (int i = pick(1, 3); i > 0; --i) {
            switch (pick(0, 6)) {
            case 0:
            case 1: {
                Step w;
                windows(w, g, uint32_t(pick(0, 1)), pick(0, 4));
                w.host = oneOf(m_hosts), w.ask = pick(0, 1) == 0;
                out.push_back(w);
                break;
            }
            case 2: {
                Step m;
                layers(m);
                m.host = oneOf(m_hosts);
                out.push_back(m);
                break;
            }
            case 3:
                out.push_back(on(host, 0x101700, {g, 1}));
                out.push_back(command());
                out.push_back(on(host, 0x101700, {g, 0}));
                break;
            case 4:
                if (!m_mainOut) pullMain(out), plugMain(out);
                break;
            case 5: signal(out); break;
            default: out.push_back(on(host, oneOf<uint32_t>({0x006a03, 0x006a02}), {0, 0, 0, 0, 0, 0, 0, 0})); break;
            }
        }
        if (pick(0, 2) == 0) fpgaSwitch(out, m_switched >= 0 ? m_switched : g * 6, false);
    }

    // Manual backups, restores and deletes from every host of the seed, most
    // of them unasked.
    void backupsQueued(std::vector<Step>& out) { SeededDraw::backupsQueued(out, pick(2, 5), m_hosts, 3, "swap"); }
    // One host in order: the service started again on its saved package,
    // backups and restores first thing after.
    void startThenBackups(std::vector<Step>& out) {
        plugMain(out);
        out.push_back(change(m_c->restart));
        backupsQueued(out);
    }

    using Kind = void (SwapDraw::*)(Step&);
    static constexpr std::pair<int, Kind> kKinds[] = {
        {30, &SwapDraw::outputPort}, {40, &SwapDraw::screens}, {50, &SwapDraw::areas},
        {58, &SwapDraw::layers},     {62, &SwapDraw::fiberMode}, {100, &SwapDraw::other}};

    std::function<Step()> m_other;
    std::function<Step(Change)> m_make;
    const Changes<Change>* m_c = nullptr;
    std::vector<int> m_hosts;
    bool m_racing = false, m_mainOut = false, m_pairMade = false;
    int m_ports = 12, m_switched = -1;
};

}  // namespace swapdraw
