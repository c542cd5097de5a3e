#pragma once
// What the seeded FPGA-state benches' draws share: picks from one seeded
// generator, a weighted choice among kinds of command, the sender of a host
// command, and a subtitle's new or set from the edges a draw names. The same
// seed gives the same steps on every machine. Not thread-safe: a draw per
// seed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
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

    // A host command's step: which of `hosts` sends it, and whether it ends
    // a burst (one in `askOneIn`).
    template <typename Step>
    Step hostStep(int hosts, int askOneIn) {
        Step s;
        s.host = pick(0, hosts - 1);
        s.ask = pick(0, askOneIn - 1) == 0;
        return s;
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
