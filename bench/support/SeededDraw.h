#pragma once
// What the seeded FPGA-state benches' draws share: picks from one seeded
// generator, a weighted choice among kinds of command, the sender of a host
// command, and a subtitle's new or set from the edges a draw names. The same
// seed gives the same steps on every machine. Not thread-safe: a draw per
// seed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/FpgaStateRun.h"

namespace bench {

// The fields of a subtitle's new or set (103002, 10300c; 1188 bytes) that a
// draw takes from edges of its own.
struct SubtitleEdges {
    int lackedFaceOneIn;             // the face the device lacks, one draw in this many
    std::vector<uint16_t> sizes;     // font size (70)
    std::vector<const char*> texts;  // (100)
    std::vector<uint16_t> tops;      // window y (1142)
    std::vector<uint16_t> heights;   // window height (1146)
    std::vector<uint8_t> opacities;  // (1148)
};

// A board a draw pulls, and plugs back at the step drawn for it.
template <typename Step>
struct PulledBoard {
    Step pull, plug;
    int at = -1;  // the step it is plugged back at; -1 while in

    bool in() const { return at < 0; }
    // Pulled now, plugged back `after` steps on.
    void pullFor(std::vector<Step>& out, int after) {
        out.push_back(pull);
        at = int(out.size()) + after;
    }
    // Plugged back when `step` is the one drawn for it.
    void plugWhenDue(std::vector<Step>& out, int step) {
        if (step == at) out.push_back(plug), at = -1;
    }
    // Plugged back when still out, at the end of a draw.
    void plugIfOut(std::vector<Step>& out) {
        if (at >= 0) out.push_back(plug), at = -1;
    }
};

// The main and the preview board of a draw: each pulled on a roll under
// its bound while in, plugged back up to its most steps on.
template <typename Step>
struct PulledBoards {
    PulledBoard<Step> main, preview;
    int mainBelow, mainMost, previewBelow, previewMost;

    // Those whose step has come, the main board first, each against the
    // steps drawn so far.
    void plugWhenDue(std::vector<Step>& out) {
        main.plugWhenDue(out, int(out.size()));
        preview.plugWhenDue(out, int(out.size()));
    }
    void plugIfOut(std::vector<Step>& out) { main.plugIfOut(out), preview.plugIfOut(out); }
};

class SeededDraw {
protected:
    explicit SeededDraw(unsigned seed) : m_random(seed) {}

    int pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(m_random); }
    template <typename T>
    T oneOf(std::initializer_list<T> values) {
        return *(values.begin() + pick(0, int(values.size()) - 1));
    }
    template <typename T, size_t N>
    T oneOf(const T (&values)[N]) {
        return values[size_t(pick(0, int(N) - 1))];
    }
    template <typename T>
    T oneOf(const std::vector<T>& values) {
        return values[size_t(pick(0, int(values.size()) - 1))];
    }

    // The kind of the first row whose bound `roll` is under (the last row's
    // when none): rows in rising bounds, a kind's weight the gap to the row
    // before.
    template <typename Kind, size_t N>
    static Kind byRoll(int roll, const std::pair<int, Kind> (&rows)[N]) {
        for (const auto& [bound, kind] : rows)
            if (roll < bound) return kind;
        return rows[N - 1].second;
    }

    // The main board pulled on a roll under its bound while in, else the
    // preview board under its own; whether one was.
    template <typename Step>
    bool pullOnRoll(int roll, std::vector<Step>& out, PulledBoards<Step>& boards) {
        if (roll < boards.mainBelow && boards.main.in()) return boards.main.pullFor(out, pick(0, boards.mainMost)), true;
        if (roll < boards.previewBelow && boards.preview.in())
            return boards.preview.pullFor(out, pick(0, boards.previewMost)), true;
        return false;
    }

    // Steps until `count`: each turn the boards whose step came plugged back,
    // a roll of 0-999 that pulls one (see pullOnRoll) or else goes to
    // `turn(roll, out)`; the boards still out plugged back at the end.
    template <typename Step, typename Turn>
    std::vector<Step> drawWithBoards(size_t count, PulledBoards<Step> boards, Turn turn) {
        std::vector<Step> out;
        while (out.size() < count) {
            boards.plugWhenDue(out);
            const int roll = pick(0, 999);
            if (!pullOnRoll(roll, out, boards)) turn(roll, out);
        }
        boards.plugIfOut(out);
        return out;
    }

    // A preset command's head: screen `g`, then a preset id of `ids`
    // (little-endian); a colour flag or a name may follow.
    std::vector<uint8_t> screenAndPreset(uint8_t g, std::initializer_list<uint16_t> ids) {
        const uint16_t id = oneOf(ids);
        return {g, uint8_t(id), uint8_t(id >> 8)};
    }
    // A move in screen `g`'s preset list (100702): from, to, and whether the
    // two change places.
    std::vector<uint8_t> presetMove(uint8_t g) {
        return {g, uint8_t(pick(0, 3)), 0, uint8_t(pick(0, 3)), 0, uint8_t(pick(0, 1))};
    }
    // Screen `g` and a subtitle slot of `slots`, as the subtitle commands begin.
    std::pair<uint8_t, uint8_t> screenAndSlot(uint8_t g, std::initializer_list<uint8_t> slots) {
        return {g, oneOf(slots)};
    }

    // `s` (a signal change) on either input, a row of `signals` rows.
    template <typename Step>
    Step signalOnInput(Step s, int signals) {
        s.port = uint8_t(pick(0, 1));
        s.mode = pick(0, signals - 1);
        return s;
    }

    // A host command's step: which of `hosts` sends it, and whether it ends
    // a burst (one in `askOneIn`).
    template <typename Step>
    Step hostStep(int hosts, int askOneIn) {
        Step s;
        s.host = pick(0, hosts - 1);
        s.ask = pick(0, askOneIn - 1) == 0;
        return s;
    }

    // A command of the kind `kinds` gives a roll of 0-99 (see byRoll), from
    // one of `hosts`, one in three asked.
    // One in `spoilOneIn` is then spoiled by `spoil`.
    template <typename Step, typename Draw, size_t N>
    Step commandOfKinds(Draw& draw, const std::pair<int, void (Draw::*)(Step&)> (&kinds)[N],
                        const std::vector<int>& hosts, void (Draw::*spoil)(Step&) = nullptr, int spoilOneIn = 1) {
        Step s;
        (draw.*byRoll(pick(0, 99), kinds))(s);
        s.host = oneOf(hosts);
        s.ask = pick(0, 2) == 0;
        if (spoil && pick(0, spoilOneIn - 1) == 0) (draw.*spoil)(s);
        return s;
    }

    // The hosts of a seed: one host in order sends as host 0; racing hosts
    // are `least` to four of the four, in a drawn order.
    std::vector<int> seedHosts(bool racing, int least) {
        if (!racing) return {0};
        std::vector<int> all = {0, 1, 2, 3};
        std::shuffle(all.begin(), all.end(), m_random);
        all.resize(size_t(pick(least, 4)));
        return all;
    }
    // An asked command of `host`.
    template <typename Step>
    static Step hostCommand(int host, uint32_t code, std::vector<uint8_t> payload) {
        Step s;
        s.host = host, s.ask = true, s.code = code, s.payload = std::move(payload);
        return s;
    }
    // Cut short, grown long by up to `longer` bytes, or a 16-bit field set to
    // one of `fields`.
    void spoilPayload(std::vector<uint8_t>& p, int longer, std::initializer_list<uint16_t> fields) {
        switch (pick(0, 3)) {
        case 0: p.resize(size_t(pick(0, int(p.size())))); break;
        case 1: p.resize(p.size() + size_t(pick(1, longer)), uint8_t(pick(0, 255))); break;
        default:
            if (p.size() > 1) {
                const size_t at = size_t(pick(0, int(p.size()) - 2));
                putLe(p, at, oneOf(fields), 2);
            }
        }
    }

    // A manual backup (002002) named `prefix` and a number, or one of the
    // first ids restored (002004) or deleted (002005).
    void manualBackup(HostStep& s, const char* prefix) {
        const int how = pick(0, 5);
        if (how < 3) {
            s.code = 0x002002, s.payload.assign(32, 0);
            const std::string name = prefix + std::to_string(pick(0, 99));
            putBytes(s.payload, 0, std::vector<uint8_t>(name.begin(), name.end()));
            return;
        }
        s.code = how < 5 ? 0x002004 : 0x002005;
        s.payload = {uint8_t(pick(0, 4) == 0 ? 0 : 1), 0, 0, 0};
        putLe(s.payload, 4, uint32_t(pick(0, 3)));
    }
    // `count` of those from `hosts`, one in `askOneIn` asked.
    template <typename Step>
    void backupsQueued(std::vector<Step>& out, int count, const std::vector<int>& hosts, int askOneIn,
                       const char* prefix) {
        for (int i = count; i > 0; --i) {
            Step s;
            manualBackup(s, prefix);
            s.host = oneOf(hosts);
            s.ask = pick(0, askOneIn - 1) == 0;
            out.push_back(s);
        }
    }

    // 103002 or 10300c for slot `slot` of screen `screen`: text, face, size,
    // colour, scroll, window and opacity.
    void setSubtitle(HostStep& s, uint8_t screen, uint8_t slot, const SubtitleEdges& e) {
        s.payload.assign(1188, 0);
        s.payload[0] = screen, s.payload[1] = slot;
        s.payload[4] = uint8_t(pick(0, 1));
        s.payload[5] = uint8_t(pick(0, 7));
        // Mostly the face the device holds, now and then one it lacks.
        const char* face = pick(0, e.lackedFaceOneIn - 1) != 0 ? "simhei.ttf" : "Sans";
        std::memcpy(s.payload.data() + 6, face, std::strlen(face));
        putLe(s.payload, 70, oneOf(e.sizes), 2);
        s.payload[72] = 8, putLe(s.payload, 74, 255, 2);
        s.payload[88] = uint8_t(pick(0, 3));
        putLe(s.payload, 90, oneOf<uint16_t>({0, 64, 300}), 2);
        putLe(s.payload, 92, oneOf<uint16_t>({0, 64, 100}), 2);
        const char* text = oneOf(e.texts);
        std::memcpy(s.payload.data() + 100, text, std::strlen(text));
        s.payload[1130] = uint8_t(pick(0, 1));
        putLe(s.payload, 1132, oneOf<uint32_t>({0, 1, 10, 1000}));
        putLe(s.payload, 1140, oneOf<uint16_t>({0, 100, 0xFFFF}), 2);
        putLe(s.payload, 1142, oneOf(e.tops), 2);
        putLe(s.payload, 1144, oneOf<uint16_t>({0, 200, 1536, 4000}), 2);
        putLe(s.payload, 1146, oneOf(e.heights), 2);
        s.payload[1148] = oneOf(e.opacities);
    }

    std::mt19937 m_random;
};

}  // namespace bench
