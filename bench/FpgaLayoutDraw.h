#pragma once
// The draw of `bench_fpga_state_probe --draw layouts`: weighted to what the
// other draws send little. Receiving-card layouts, simple (0b3200) and
// complex (0b3300, its card list counted where the table row says), on net
// ports a screen holds, on ports none holds and on the fiber copies past the
// twelfth (most seeds power on with an output board of 24 net ports),
// with the fiber mode switched between them; screens made, given ports,
// deleted (inside open batches too) among the layouts; manual backups and
// restores queued from several hosts while the main or the preview board is
// out; single clips on the port type's own rectangle and on others, switched,
// under EDID writes and a signal lost, back or of another size. A share of
// the steps comes from the probe's and the registry's draws, and pauses past a
// save's quiet time come between some (one host in order waits them), so the rest of
// the command tables is sent too. Included by bench/fpga_state_probe.cpp.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/SeededDraw.h"

namespace layoutdraw {

using Bytes = std::vector<uint8_t>;
using bench::putBytes;
using bench::putLe;

// The chassis changes the draw uses, of the including bench's own kind.
template <typename Change>
struct Changes {
    Change pullMain, plugMain, pullPreview, plugPreview, signal, netPorts, wait;
    int signals;  // rows of the bench's signal table
};

template <typename Step, typename Change>
class LayoutDraw : bench::SeededDraw {
public:
    // `other` draws a command of another draw, its sender left to this one.
    LayoutDraw(unsigned seed, bool racing, std::function<Step()> other)
        : SeededDraw(seed), m_other(std::move(other)), m_hosts(seedHosts(racing, 1)) {}

    template <typename MakeChassis>
    std::vector<Step> run(size_t count, MakeChassis chassis, const Changes<Change>& c) {
        std::vector<Step> out;
        // Most seeds power on with 4 net ports a fiber (a leading net-port
        // step is the board the run starts with): ports 12-23 are then the
        // fiber copies of 0-11.
        if (pick(0, 2) != 0) {
            Step n = chassis(c.netPorts);
            n.mode = 4;
            out.push_back(n);
            m_ports = 24;
        }
        int plugMainAt = -1, plugPreviewAt = -1;
        while (out.size() < count) {
            const int at = int(out.size());
            if (at == plugMainAt) out.push_back(chassis(c.plugMain)), plugMainAt = -1;
            if (at == plugPreviewAt) out.push_back(chassis(c.plugPreview)), plugPreviewAt = -1;
            const int roll = pick(0, 999);
            if (roll < 25 && plugMainAt < 0) {
                out.push_back(chassis(c.pullMain));
                plugMainAt = int(out.size()) + pick(1, 10);
                if (pick(0, 1) == 0) restoresQueued(out);
            } else if (roll < 45 && plugPreviewAt < 0) {
                out.push_back(chassis(c.pullPreview));
                plugPreviewAt = int(out.size()) + pick(1, 15);
                if (pick(0, 2) == 0) restoresQueued(out);
            } else if (roll < 95) {
                Step s = chassis(c.signal);
                s.port = uint8_t(pick(0, 1));
                s.mode = pick(0, c.signals - 1);
                out.push_back(s);
            } else if (roll < 130) {
                batchWithDeletes(out);
            } else if (roll < 160) {
                // Past a save's quiet time: what the next command changes is
                // saved by its own save or not at all.
                Step w = chassis(c.wait);
                w.mode = pick(4, 5);
                out.push_back(w);
            } else {
                out.push_back(command());
            }
        }
        if (plugMainAt >= 0) out.push_back(chassis(c.plugMain));
        if (plugPreviewAt >= 0) out.push_back(chassis(c.plugPreview));
        return out;
    }

private:
    // A command of the kinds of kKinds (below), one in 20 spoiled.
    Step command() { return commandOfKinds<Step>(*this, kKinds, m_hosts, &LayoutDraw::hostile, 20); }
    Step on(int host, uint32_t code, Bytes p) { return hostCommand<Step>(host, code, std::move(p)); }

    // Cut short, grown long, or a field pushed out of range.
    void hostile(Step& s) { spoilPayload(s.payload, 700, {0xFFFF, 0x8000, 0x00FF, 61, 24}); }

    // Mostly a port of the board, now and then its fiber copy, one past the
    // board or none.
    uint16_t port() {
        const int r = pick(0, 19);
        if (r < 12) return uint16_t(pick(0, 11));
        if (r < 17) return uint16_t(12 + pick(0, 11));
        return oneOf<uint16_t>({23, 24, 48, 0xFFFF});
    }
    uint8_t screen() { return oneOf<uint8_t>({0, 0, 0, 1, 1, 2, 3, 0xFF}); }

    // 0b3200 (port, connection, y, x, card size, columns, rows) or 0b3300
    // (port, flag, value, card count at 5, the cards from 10).
    void layout(Step& s) {
        const uint16_t p = port();
        if (!m_lastSimple.empty() && pick(0, 3) == 0) {
            // Sent again as hosts do, perhaps after the fiber mode changed.
            s.code = 0x0b3200, s.payload = m_lastSimple;
            return;
        }
        if (pick(0, 1) == 0) {
            s.code = 0x0b3200;
            s.payload.assign(15, 0);
            putLe(s.payload, 0, p, 2);
            s.payload[2] = oneOf<uint8_t>({0, 1, 2, 3, 4, 5, 6, 7, 8});
            putLe(s.payload, 3, oneOf<uint16_t>({0, 0, 64, 540}), 2), putLe(s.payload, 5, oneOf<uint16_t>({0, 0, 128, 960}), 2);
            putLe(s.payload, 7, oneOf<uint16_t>({128, 64, 256, 0}), 2), putLe(s.payload, 9, oneOf<uint16_t>({128, 64, 256, 0}), 2);
            putLe(s.payload, 11, oneOf<uint16_t>({1, 2, 4, 8, 0, 61}), 2), putLe(s.payload, 13, oneOf<uint16_t>({1, 2, 4, 8, 0, 61}), 2);
            m_lastSimple = s.payload;
            return;
        }
        const uint16_t cards = oneOf<uint16_t>({1, 2, 3, 4, 8, 60, 61, 0});
        s.code = 0x0b3300;
        s.payload.assign(10, 0);
        putLe(s.payload, 0, p, 2);
        s.payload[2] = oneOf<uint8_t>({0, 1, 1, 3});
        s.payload[4] = oneOf<uint8_t>({0, 0, 0, 1, 2, 0xFF});
        putLe(s.payload, 5, cards, 2);
        const size_t sent = pick(0, 9) == 0 ? size_t(pick(0, cards)) : cards;  // now and then fewer than counted
        for (size_t i = 0; i < sent; ++i) {
            Bytes e(10, 0);
            const uint16_t x = uint16_t(128 * (i % 8)), y = uint16_t(128 * (i / 8));
            e[0] = uint8_t(x >> 8), e[1] = uint8_t(x), e[2] = uint8_t(y >> 8), e[3] = uint8_t(y);
            e[4] = uint8_t((x + 128) >> 8), e[5] = uint8_t(x + 128), e[6] = uint8_t((y + 128) >> 8), e[7] = uint8_t(y + 128);
            e[8] = uint8_t(pick(0, 3)), e[9] = uint8_t(pick(0, 255));
            s.payload.insert(s.payload.end(), e.begin(), e.end());
        }
    }

    // Screens made, deleted, moved; the layout targets come and go with them.
    void screens(Step& s) {
        switch (pick(0, 5)) {
        case 0:
        case 1:
        case 2: {
            s.code = 0x100c01;
            s.payload.assign(84, 0);
            s.payload[0] = 1;
            putBytes(s.payload, 4, {'L', uint8_t('0' + pick(0, 9))});
            putLe(s.payload, 72, oneOf<uint32_t>({1920, 3840, 1280})), putLe(s.payload, 76, oneOf<uint32_t>({1080, 2160, 720}));
            s.payload[82] = 1, s.payload[83] = 1;
            return;
        }
        case 3:
        case 4: s.code = 0x100c02, s.payload = {screen()}; return;
        default: s.code = 0x100c04, s.payload = {screen(), screen()}; return;
        }
    }

    // A screen's net-port areas: set, added, replaced, one taken off, all cleared.
    void areas(Step& s) {
        const uint8_t g = screen();
        const int how = pick(0, 5);
        if (how == 5) {
            s.code = 0x10a808, s.payload = {g};
            return;
        }
        s.code = oneOf<uint32_t>({0x10a806, 0x10a806, 0x10a809, 0x10a80a, 0x10a807});
        const uint32_t n = uint32_t(oneOf<int>({1, 1, 2, 3, 12}));
        s.payload.assign(24, 0);
        s.payload[0] = g, s.payload[4] = uint8_t(pick(0, 1));
        putLe(s.payload, 8, n), putLe(s.payload, 12, 32);
        const uint32_t first = uint32_t(pick(0, m_ports - 1));
        for (uint32_t i = 0; i < n; ++i) {
            Bytes a(32, 0);
            putLe(a, 0, i);
            putLe(a, 4, 0x18, 2), a[6] = 0x9a;
            a[9] = uint8_t((first + i) % uint32_t(m_ports));
            putLe(a, 16, (i % 4) * 480), putLe(a, 20, (i / 4) * 270);
            putLe(a, 24, oneOf<uint32_t>({480, 960, 1})), putLe(a, 28, oneOf<uint32_t>({270, 540, 1}));
            s.payload.insert(s.payload.end(), a.begin(), a.end());
        }
    }

    // The fiber mode: the copies past the twelfth port reverse their cards in mode 1.
    void fiberMode(Step& s) { s.code = 0x006802, s.payload = {oneOf<uint8_t>({0, 1, 1, 2})}; }

    // A port's brightness, backup flag, disables: the other places of a net port.
    void portSettings(Step& s) {
        const uint16_t p = port();
        switch (pick(0, 3)) {
        case 0: s.code = 0x0b3100, s.payload = {uint8_t(p), uint8_t(p >> 8), uint8_t(pick(0, 1))}; return;
        case 1: s.code = 0x0b3402, s.payload = {uint8_t(p), uint8_t(p >> 8), uint8_t(pick(0, 1))}; return;
        case 2: s.code = 0x0b3401, s.payload = {uint8_t(pick(0, 3) == 0)}; return;
        default:
            s.code = 0x0b3403, s.payload.assign(4, 0);
            putLe(s.payload, 0, uint16_t(pick(0, 12)), 2), putLe(s.payload, 2, uint16_t(pick(0, 0xFFFF)), 2);
            return;
        }
    }

    void backups(Step& s) { manualBackup(s, "lay"); }
    // While a board is out: backups and restores from every host of the seed.
    void restoresQueued(std::vector<Step>& out) { backupsQueued(out, pick(1, 4), m_hosts, 2, "lay"); }

    // A batch opened on a screen, a delete and layouts inside it; closed
    // now and then, else left to its 10 s close.
    void batchWithDeletes(std::vector<Step>& out) {
        const int host = oneOf(m_hosts);
        const uint8_t g = screen();
        out.push_back(on(host, 0x101700, {g, 1}));
        for (int i = pick(1, 4); i > 0; --i) {
            Step s;
            const int r = pick(0, 5);
            if (r < 2) s.code = 0x100c02, s.payload = {oneOf<uint8_t>({g, g, screen()})};
            else if (r < 4) layout(s);
            else if (r < 5) areas(s);
            else screens(s);
            s.host = host, s.ask = pick(0, 1) == 0;
            out.push_back(s);
        }
        if (pick(0, 1) == 0) out.push_back(on(host, 0x101700, {g, 0}));
    }

    // An input's single clip (its rectangle, on the port type's own one of
    // 1920 x 1080 too), its switch, its EDID and the device's.
    void clips(Step& s) {
        const uint8_t in = uint8_t(pick(0, 5) == 0 ? 2 : pick(0, 1));
        const Bytes address = {16, 0, 0x18, 0, 0x22, in};
        switch (pick(0, 5)) {
        case 0:
        case 1: {
            static constexpr std::array<uint16_t, 4> kClips[] = {
                {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {0, 0, 960, 540}, {960, 540, 960, 540}, {0, 0, 3840, 2160},
                {100, 50, 1, 1},    {0, 0, 0, 0},       {1919, 0, 1920, 1080}, {0, 0, 1280, 720}};
            const auto r = oneOf(kClips);
            s.code = 0x040300, s.payload = address;
            for (uint16_t v : r) putLe(s.payload, s.payload.size(), v, 2);
            return;
        }
        case 2: s.code = 0x040200, s.payload = address, s.payload.push_back(uint8_t(pick(0, 3) != 0)); return;
        case 3:
        case 4: {
            s.code = 0x040400, s.payload = address;
            s.payload.resize(272, 0);
            putLe(s.payload, 6, oneOf<uint16_t>({60, 50, 30, 24}), 2);
            putLe(s.payload, 8, oneOf<uint16_t>({1920, 3840, 1280, 720, 4096}), 2);
            putLe(s.payload, 10, oneOf<uint16_t>({1080, 2160, 720, 480}), 2);
            return;
        }
        default:
            s.code = 0x006500, s.payload.assign(269, 0);
            putLe(s.payload, 3, oneOf<uint16_t>({60, 50}), 2), putLe(s.payload, 5, oneOf<uint16_t>({1920, 3840, 1280}), 2);
            putLe(s.payload, 7, oneOf<uint16_t>({1080, 2160, 720}), 2);
            return;
        }
    }

    void other(Step& s) { s = m_other(); }

    using Kind = void (LayoutDraw::*)(Step&);
    static constexpr std::pair<int, Kind> kKinds[] = {
        {24, &LayoutDraw::layout}, {34, &LayoutDraw::screens}, {42, &LayoutDraw::areas},
        {48, &LayoutDraw::fiberMode}, {52, &LayoutDraw::backups}, {66, &LayoutDraw::clips},
        {72, &LayoutDraw::portSettings}, {100, &LayoutDraw::other}};

    std::function<Step()> m_other;
    std::vector<int> m_hosts;
    int m_ports = 12;
    Bytes m_lastSimple;
};

}  // namespace layoutdraw
