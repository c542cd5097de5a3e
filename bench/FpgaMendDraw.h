#pragma once
// The draw of `bench_fpga_state_probe --draw mends`: weighted to where a
// layer changes its input without a host asking and to the frames whose
// later writes take earlier ones off the link's queue. Two inputs paired as
// a hot backup, layers of every capacity on the main one, the FPGA switching
// a layer's record to its backup and back while the signals go over and
// under the capacities; bypass mode (working mode 1) entered with a main
// input already lost or losing it afterwards, the partner's signal over the
// layer's capacity, the mode changed between switches; the input section
// re-plugged with another count of inputs (the grey range counts them) and
// the input under a screen's first layer gone while the screen measures its
// colour space; canvases and the preview output racing from several hosts;
// screens made and deleted, presets, batches; pauses past a save's quiet
// time and restarts. A share of the steps comes from the other draws.
// Included by bench/fpga_state_probe.cpp.
#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "bench/FpgaInputDraw.h"
#include "bench/support/ChassisMoves.h"
#include "bench/support/SeededDraw.h"

namespace menddraw {

using Bytes = std::vector<uint8_t>;
using bench::putBytes;
using bench::putLe;
using inputdraw::Port;

template <typename Step, typename Change>
class MendDraw : bench::SeededDraw {
public:
    MendDraw(unsigned seed, bool racing, std::function<Step()> other)
        : SeededDraw(seed), m_racing(racing), m_other(std::move(other)) {
        m_hosts = seedHosts(racing, 2);
    }

    // `count` steps at least, the main board in at the end.
    template <typename MakeChassis>
    std::vector<Step> run(size_t count, MakeChassis chassis, const inputdraw::Changes<Change>& c) {
        m_c = &c;
        m_moves.use(chassis, {c.pullMain, c.plugMain, c.fpgaLayer, c.wait});
        std::vector<Step> out;
        while (out.size() < count) drawSome(out, pick(0, 999));
        m_moves.plugMain(out);
        return out;
    }

private:
    void drawSome(std::vector<Step>& out, int roll) {
        if (roll < 150) pairSwitch(out);
        else if (roll < 280) bypass(out);
        else if (roll < 350) inputsReplugged(out);
        else if (roll < 430) measuringInputGone(out);
        else if (roll < 510) canvasAndPreview(out);
        else if (roll < 590) screensPresetsBatches(out);
        else if (roll < 640) modesBetweenSwitches(out);
        else if (roll < 670) m_moves.pause(out, pick(3, 5));
        else if (roll < 685 && !m_racing) out.push_back(change(m_c->restart));
        else if (roll < 760) signal(out, pick(0, 1) ? oneOf(m_c->overAndUnder) : pick(0, m_c->signals - 1));
        else if (roll < 880) out.push_back(layer(oneOf(m_hosts)));
        else out.push_back(other());
    }

    Step on(int host, uint32_t code, Bytes p, bool ask = true) { return hostCommand<Step>(host, code, std::move(p), ask); }
    Step change(Change k) { return m_moves.make(k); }
    int host() { return oneOf(m_hosts); }
    Step other() {
        Step s = m_other();
        s.host = host();
        s.ask = pick(0, 2) == 0;
        return s;
    }

    const std::vector<Port>& ports() const { return inputdraw::kPortSets[size_t(m_portSet)]; }
    // An input the section has now (its first two mostly), now and then one it lacks.
    Port port() {
        if (ports().empty() || pick(0, 7) == 0) return oneOf(inputdraw::kPortSets[size_t(pick(2, 8))]);
        return ports()[size_t(pick(0, std::min<int>(int(ports().size()), 2) - 1))];
    }
    static Bytes address(Port p) { return {16, 0, 0x18, 0, p.type, p.index}; }
    uint8_t screen() { return oneOf<uint8_t>({0, 0, 0, 1, 1, 2}); }

    // The section's input at `index` given signal row `row`.
    void signalAt(std::vector<Step>& out, int index, int row) {
        if (index >= int(ports().size())) return;
        Step s = change(m_c->signal);
        s.port = uint8_t(index), s.mode = row;
        out.push_back(s);
    }
    void signal(std::vector<Step>& out, int row) {
        if (!ports().empty()) signalAt(out, pick(0, int(ports().size()) - 1), row);
    }
    // A lost signal: rows 8 and 9 of the probe's table.
    int lost() { return oneOf<int>({8, 9}); }
    int overOrUnder() { return oneOf(m_c->overAndUnder); }

    // A 102705 record for `position` of screen `g`: `source` at `capacity`
    // on a window, hidden now and then.
    Step layerOn(int h, uint8_t g, uint32_t position, const Bytes& source, uint8_t capacity) {
        Step s = on(h, 0x102705, {g, 0, 0, 0, 1}, pick(0, 2) != 0);
        s.payload.resize(24 + 132, 0);
        putLe(s.payload, 8, 132), putLe(s.payload, 20, 1), putLe(s.payload, 24, position);
        Bytes r(132, 0);
        putLe(r, 0, position);
        r[17] = capacity;
        r[60] = pick(0, 6) == 0 ? 0x40 : 0;
        putBytes(r, 44, source);
        static constexpr std::array<int32_t, 4> kWindows[] = {
            {0, 0, 1920, 1080}, {0, 0, 960, 540}, {960, 0, 960, 1080}, {0, 0, 3840, 2160}, {100, 100, 481, 271}};
        const auto& w = oneOf(kWindows);
        for (size_t i = 0; i < 4; ++i) putLe(r, 72 + 4 * i, uint32_t(w[i])), putLe(r, 96 + 4 * i, uint32_t(w[i]));
        std::copy(r.begin(), r.end(), s.payload.begin() + 24);
        return s;
    }
    Step layer(int h) {
        const uint8_t g = screen();
        const uint32_t position = uint32_t(oneOf<int>({1, 1, 2, 3}));
        if (pick(0, 4) == 0) {  // a capacity alone, or a hide
            Step s = on(h, pick(0, 1) ? 0x102717 : 0x102716, {g, 0, 0, 0, 1});
            s.payload.resize(24 + 12, 0);
            putLe(s.payload, 8, 12), putLe(s.payload, 20, 1), putLe(s.payload, 24, position);
            s.payload[24 + 8] = s.code == 0x102717 ? oneOf<uint8_t>({0, 1, 2}) : uint8_t(pick(0, 1));
            return s;
        }
        return layerOn(h, g, position, address(port()), oneOf<uint8_t>({0, 0, 1, 2}));
    }

    // Inputs 0 and 1 of the section paired, the pair and the hot backup on.
    void pair(std::vector<Step>& out, int h) {
        if (ports().size() < 2) return;
        Step a = on(h, pick(0, 5) == 0 ? 0x006a04 : 0x006a01, {1});
        a.payload.resize(16, 0);
        const bool swap = pick(0, 4) == 0;
        putBytes(a.payload, 4, address(ports()[swap ? 1 : 0])), putBytes(a.payload, 10, address(ports()[swap ? 0 : 1]));
        out.push_back(a);
        out.push_back(on(h, 0x006a02, {0, 1, 0, 0, 0, 0, 0, 0}));
        out.push_back(on(h, 0x006a03, {1, 0, 0, 0, 0, 0, 0, 0}));
    }

    // The FPGA switching a layer on the main input to its backup, the
    // signals crossing the capacities meanwhile, then switching back (or not).
    void pairSwitch(std::vector<Step>& out) {
        const int h = host();
        const uint8_t g = oneOf<uint8_t>({0, 0, 1});
        if (pick(0, 2) != 0 || !m_paired) pair(out, h), m_paired = true;
        const int layers = pick(1, 2);
        for (int i = 0; i < layers; ++i)
            out.push_back(layerOn(h, g, uint32_t(i + 1), address(ports().empty() ? Port{0x22, 0} : ports()[0]),
                                  oneOf<uint8_t>({0, 0, 1, 2})));
        const int record = g * 6 + (pick(0, 3) == 0 ? 1 : 0);
        m_moves.fpgaSwitch(out, record, true);
        for (int i = pick(0, 3); i > 0; --i) {
            switch (pick(0, 5)) {
            case 0: signalAt(out, 0, overOrUnder()); break;
            case 1: signalAt(out, 1, overOrUnder()); break;
            case 2: signalAt(out, pick(0, 1), lost()); break;
            case 3: out.push_back(layer(host())); break;
            case 4: m_moves.pause(out, pick(1, 4)); break;
            default:
                if (!m_moves.mainOut()) m_moves.pullMain(out), m_moves.plugMain(out);
            }
        }
        if (pick(0, 2) != 0) m_moves.fpgaSwitch(out, record, false);
    }

    // Bypass mode with the main input lost before or after it is entered,
    // the partner at a signal over or under the layers' capacities.
    void bypass(std::vector<Step>& out) {
        const int h = host();
        if (pick(0, 1) == 0 || !m_paired) pair(out, h), m_paired = true;
        // Entering bypass mode resets the layers: the layer goes on after it.
        const Step main = layerOn(h, oneOf<uint8_t>({0, 0, 1}), 1,
                                  address(ports().empty() ? Port{0x22, 0} : ports()[0]), oneOf<uint8_t>({0, 0, 1, 2}));
        const bool lostFirst = pick(0, 1) == 0;
        if (pick(0, 1) == 0) signalAt(out, 1, overOrUnder());
        if (lostFirst) signalAt(out, 0, lost());
        out.push_back(on(h, 0x006801, {1}));
        out.push_back(main);
        if (!lostFirst) signalAt(out, 0, lost());
        for (int i = pick(0, 3); i > 0; --i) {
            switch (pick(0, 4)) {
            case 0: signalAt(out, 0, pick(0, 1) ? 0 : overOrUnder()); break;
            case 1: signalAt(out, 1, pick(0, 2) ? overOrUnder() : lost()); break;
            case 2: out.push_back(layer(host())); break;
            case 3: m_moves.pause(out, pick(1, 4)); break;
            default: out.push_back(on(host(), 0x006a03, {uint8_t(pick(0, 1)), 0, 0, 0, 0, 0, 0, 0})); break;
            }
        }
        if (pick(0, 2) == 0) out.push_back(on(host(), 0x006801, {oneOf<uint8_t>({0, 2, 3})}));
    }

    // Working modes switched between the FPGA's switches.
    void modesBetweenSwitches(std::vector<Step>& out) {
        const int record = oneOf<int>({0, 0, 1, 6});
        out.push_back(on(host(), 0x006801, {oneOf<uint8_t>({0, 1, 1, 2})}));
        m_moves.fpgaSwitch(out, record, true);
        out.push_back(on(host(), 0x006801, {oneOf<uint8_t>({0, 1, 2})}));
        if (pick(0, 1) == 0) signalAt(out, pick(0, 1), pick(0, 1) ? lost() : 0);
        m_moves.fpgaSwitch(out, record, false);
    }

    // The section pulled, given another list of inputs, plugged (and now and
    // then pulled and plugged again); grey ranges set around it.
    void inputsReplugged(std::vector<Step>& out) {
        if (pick(0, 1) == 0) out.push_back(greyRange());
        m_moves.pullMain(out);
        if (pick(0, 2) == 0) out.push_back(greyRange());
        Step k = change(m_c->inputPorts);
        k.mode = oneOf<int>({0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
        m_portSet = k.mode;
        out.push_back(k);
        m_moves.plugMain(out);
        if (pick(0, 2) == 0) out.push_back(greyRange());
        if (pick(0, 3) == 0) m_moves.pullMain(out), m_moves.plugMain(out);
    }
    Step greyRange() {
        Bytes p = address(port());
        p.push_back(oneOf<uint8_t>({0, 1, 2, 0xFF}));
        return on(host(), 0x040600, p, pick(0, 1) == 0);
    }

    // A screen whose first layer shows the second input measures its colour
    // space; the section comes back without that input; the test mode ends
    // or not, the input comes back or not.
    void measuringInputGone(std::vector<Step>& out) {
        const int h = host();
        const uint8_t g = oneOf<uint8_t>({0, 0, 1});
        if (m_portSet != 0) {
            m_moves.pullMain(out);
            Step back = change(m_c->inputPorts);
            back.mode = m_portSet = 0;
            out.push_back(back);
            m_moves.plugMain(out);
        }
        out.push_back(layerOn(h, g, 1, address({0x22, 1}), 0));
        out.push_back(on(h, 0x101200, {g, oneOf<uint8_t>({1, 1, 2, 3}), uint8_t(pick(0, 7))}));
        m_moves.pullMain(out);
        Step gone = change(m_c->inputPorts);
        gone.mode = m_portSet = 5;
        out.push_back(gone);
        m_moves.plugMain(out);
        if (pick(0, 1) == 0) out.push_back(on(host(), 0x101200, {g, 0, 0}));
        if (pick(0, 2) == 0) out.push_back(on(host(), oneOf<uint32_t>({0x105000, 0x105100, 0x106100}), {g, uint8_t(pick(0, 3))}));
    }

    // Screen canvases and the preview output from several hosts, unasked.
    void canvasAndPreview(std::vector<Step>& out) {
        for (int i = pick(2, 6); i > 0; --i) {
            const int h = host();
            if (pick(0, 1) == 0) {
                Step s = on(h, 0x107300, {screen()}, pick(0, 3) == 0);
                putLe(s.payload, 1, oneOf<uint32_t>({1920, 3840, 1280, 960})), putLe(s.payload, 5, oneOf<uint32_t>({1080, 2160, 720}));
                out.push_back(s);
            } else {
                // Preview output 0: an input alone or a screen's picture.
                Bytes p(24, 0);
                p[0] = 0xC0, p[2] = 0xC0, p[8] = uint8_t(pick(0, 1)), p[10] = uint8_t(pick(0, 3) == 0);
                putBytes(p, 12, address(port()));
                p[18] = screen();
                out.push_back(on(h, 0x006311, p, pick(0, 3) == 0));
            }
        }
        if (pick(0, 3) == 0) out.push_back(change(pick(0, 1) ? m_c->pullPreview : m_c->plugPreview));
        if (pick(0, 2) == 0) out.push_back(change(m_c->plugPreview));
    }

    // Screens made and deleted, presets caught and loaded, batches.
    void screensPresetsBatches(std::vector<Step>& out) {
        const int h = host();
        const uint8_t g = screen();
        switch (pick(0, 4)) {
        case 0: {
            Step s = on(h, 0x100c01, Bytes(84, 0));
            s.payload[0] = 1, s.payload[4] = 'M';
            putLe(s.payload, 72, 1920), putLe(s.payload, 76, 1080);
            s.payload[82] = 1, s.payload[83] = 1;
            out.push_back(s);
            break;
        }
        case 1: out.push_back(on(h, 0x100c02, {oneOf<uint8_t>({1, 2, 3})})); break;
        case 2:
            out.push_back(on(h, 0x100705, {g, uint8_t(pick(1, 2)), 0, 0}));
            out.push_back(layer(h));
            out.push_back(on(host(), 0x100200, {g, uint8_t(pick(1, 2)), 0}));
            break;
        default:
            out.push_back(on(h, 0x101700, {g, 1}, false));
            for (int i = pick(1, 3); i > 0; --i) out.push_back(layer(h));
            if (pick(0, 1) == 0) m_moves.fpgaSwitch(out, g * 6, pick(0, 1) == 0);
            out.push_back(on(h, 0x101700, {g, 0}));
        }
    }

    const bool m_racing;
    std::function<Step()> m_other;
    std::vector<int> m_hosts;
    bench::ChassisMoves<Step, Change> m_moves;
    const inputdraw::Changes<Change>* m_c = nullptr;
    bool m_paired = false;
    int m_portSet = 0;
};

}  // namespace menddraw
