/*
 * Turns a seed into a list of Steps that mixes host commands with board pulls, plugs and signal
 * changes. run() rolls for each round and hands most of the work to command(), which picks one
 * kind by weight; the kind writes the code and payload, with fill() padding to the length in the
 * command table. The draws come from one generator in a fixed sequence, so adding, removing or
 * reordering a pick changes what an existing seed produces. The timers are the one state carried
 * between steps: timersOn() notes the screen and timersOff() must follow from the same host, which
 * run() sees to.
 */
#pragma once
// The draw of `bench_fpga_state_probe --draw registry`: rows of the command
// tables the other FPGA-state draws send little or never, each with the
// fields its handler reads. Parameter backups made, restored, renamed and
// deleted; a factory reset that keeps the address; presets saved, loaded and
// emptied in lists; scene groups and cyclic loads switched on for a while,
// always switched off by the same host before the seed ends (the link never
// goes quiet while they run); screens made with net ports assigned, their
// areas updated, replaced and cleared; net-port groups; input groups and
// binds; split lines, 3D eyes, frequency multiplication, custom colour
// points; OSD deletes and clears; test modes; batches opened and left; and
// a sweep over any harmless row with a record of small values. Included by
// bench/fpga_state_probe.cpp after its Step and Change.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/support/SeededDraw.h"
#include "tests/commands/group10/HostCommandRecords.h"

namespace registrydraw {

using Bytes = std::vector<uint8_t>;
using bench::putBytes;
using bench::putLe;

// Rows the sweep leaves alone: the host link's own address and login, the
// flash and upgrade paths, files of other peers, the debug markers the
// comparison sends, the clock, and the timers the pairs switch off.
inline bool sweepable(uint32_t code) {
    // The search is linear, so the order of the list is free. A code listed here is kept out of
    // sweep() only: backups(), factoryReset(), batches() and timersOn() still send some of these
    // with payloads of their own.
    static constexpr uint32_t kNot[] = {0x000600, 0x000801, 0x000802, 0x000803, 0x000804, 0x001000, 0x001200,
                                        0x001300, 0x001400, 0x001600, 0x001900, 0x001c01, 0x001c04, 0x001c05,
                                        0x001d01, 0x001d02, 0x004200, 0x005100, 0x00a101, 0x00a102, 0x00a104,
                                        0x00a901, 0x00a903, 0x00cb00, 0x008200, 0x008601, 0x008602, 0x008603,
                                        0x009e01, 0x009e02, 0x009e03, 0x009e04, 0x009e05, 0x009e06, 0x009e07,
                                        0x100602, 0x100803, 0x100601, 0x100604, 0x101700, 0x002004, 0x001c03};
    return std::find(std::begin(kNot), std::end(kNot), code) == std::end(kNot);
}

// Step must be default constructible and have `host`, `ask`, `code` and `payload`. SeededDraw is a
// private base, so its drawing helpers stay internal to the class.
template <typename Step>
class RegistryDraw : bench::SeededDraw {
public:
    // Prepares what the later draws need: the record lengths, the codes open to sweep() and the
    // hosts that send.
    RegistryDraw(unsigned seed, bool racing) : SeededDraw(seed) {
        // Each length is kept, those of zero and of barred codes too, because fill() looks them up
        // for the hand-written commands. Only codes with a record and not barred go on to the
        // sweep list.
        for (const auto& [code, length] : hostcommands::records()) {
            m_lengths[code] = length;
            if (length > 0 && sweepable(code)) m_sweep.push_back(code);
        }
        if (racing) {
            // One to four distinct hosts: four ids are shuffled and the first `count` kept. With a
            // shuffle of 3, 0, 2, 1 and a count of 2, hosts 3 and 0 send. At least one is kept,
            // which front() below relies on.
            const int count = pick(1, 4);
            std::vector<int> order = {2, 0, 1, 3};
            std::shuffle(order.begin(), order.end(), m_random);
            m_hosts.assign(order.begin(), order.begin() + count);
        } else {
            m_hosts = {0};
        }
        // Chosen once and kept for the object's life, so that the commands that switch timers on
        // and off come from the same host whatever command() draws in between.
        m_timerHost = m_hosts.front();
    }

    // `count` steps at least; `chassis(Change)` makes a chassis step.
    template <typename MakeChassis, typename Change>
    std::vector<Step> run(size_t count, MakeChassis chassis, Change pullMain, Change plugMain, Change pullPreview,
                          Change plugPreview, Change signal, int signals) {
        std::vector<Step> out;
        // The pull and plug steps of both boards are made once, up front, and reused for the whole
        // run.
        bench::PulledBoards<Step> boards{{chassis(pullMain), chassis(plugMain)}, {chassis(pullPreview), chassis(plugPreview)},
                                         12, 12, 30, 25};
        // The size of `out` at which the timers are to be switched off, or -1 while none run. It
        // also keeps a second timersOn() from starting before the first has been undone.
        int timersOffAt = -1;
        while (out.size() < count) {
            // The plugs and the timers due at the same step, each against it.
            const int at = int(out.size());
            // Plugs that are due go in before this round's roll, so a board's return isn't held up
            // by what the roll picks.
            boards.main.plugWhenDue(out, at), boards.preview.plugWhenDue(out, at);
            if (at == timersOffAt) timersOff(out), timersOffAt = -1;
            const int roll = pick(0, 999);
            // The pulls get the first look at the roll. When one takes it, the round ends there
            // and the ranges below don't apply.
            if (pullOnRoll(roll, out, boards)) continue;
            if (roll < 60) {
                out.push_back(signalOnInput(chassis(signal), signals));
            } else if (roll < 75 && timersOffAt < 0) {
                // Rolls 60 to 74 start timers only when none run; otherwise they fall through to
                // an ordinary command.
                timersOn(out);
                // Counted from the size after the switch-on commands. If `out` held 40 steps and
                // timersOn() added 4, a pick of 5 gives 49, which leaves room for five other steps
                // between on and off.
                timersOffAt = int(out.size()) + pick(2, 30);
            } else {
                out.push_back(command());
            }
        }
        // Closes what the loop may have left open: a board still out is plugged, and timers still
        // running are switched off. This is why the result can be longer than `count`.
        boards.plugIfOut(out);
        if (timersOffAt >= 0) timersOff(out);
        return out;
    }

private:
    using Kind = void (RegistryDraw::*)(Step&);

    // Each kind takes the rolls below its bound and above the row before's.
    struct Row {
        // Exclusive upper bound on a roll of 0 to 99. A row's share in percent is its bound less
        // the one before: 11 after 9 gives the second row rolls 9 and 10, or 2 percent.
        int below;
        Kind kind;
    };
public:
    // One command of the draw (no chassis change, no timers).
    Step command() {
        // The bounds must rise and the last must be 100. The search takes the first row whose
        // bound exceeds the roll, and its result is used without a check for the end. A roll of 40
        // passes 39 and stops at 49, so ports() runs.
        static constexpr Row kRows[] = {{9, &RegistryDraw::backups},    {11, &RegistryDraw::factoryReset},
                                        {25, &RegistryDraw::presets},   {39, &RegistryDraw::screensWithPorts},
                                        {49, &RegistryDraw::ports},     {55, &RegistryDraw::inputGroups},
                                        {63, &RegistryDraw::inputs},    {69, &RegistryDraw::modes},
                                        {77, &RegistryDraw::osd},       {83, &RegistryDraw::tests},
                                        {89, &RegistryDraw::screenExtras}, {95, &RegistryDraw::sources},
                                        {97, &RegistryDraw::batches},   {100, &RegistryDraw::sweep}};
        Step s;
        s.host = oneOf(m_hosts);
        s.ask = pick(0, 3) == 0;
        const int roll = pick(0, 99);
        const Row* row = std::find_if(std::begin(kRows), std::end(kRows), [&](const Row& r) { return roll < r.below; });
        (this->*row->kind)(s);
        // Done after the kind has finished, so the damage falls on the complete, padded payload.
        // About one command in twenty gets it.
        if (pick(0, 19) == 0) spoil(s);
        return s;
    }

private:
    // A whole command from a given host, with `ask` set. It doesn't go through spoil(), so the
    // timer commands built with it keep their full payload.
    Step on(uint32_t code, Bytes p, int host) {
        Step s;
        s.host = host;
        s.ask = true;
        fill(s, code, std::move(p));
        return s;
    }
    // Sets the code and pads the payload with zeros to the table's length, or to 8 bytes for a
    // code the table lacks. It never shortens: a list that outgrows its record is sent whole.
    // Kinds that write fields into `s.payload` afterwards count on the padding being there.
    void fill(Step& s, uint32_t code, Bytes p) {
        s.code = code;
        const auto found = m_lengths.find(code);
        p.resize(std::max(p.size(), found == m_lengths.end() ? size_t(8) : found->second), 0);
        s.payload = std::move(p);
    }

    // A payload cut, grown, or with a field pushed to its top.
    void spoil(Step& s) {
        const int how = pick(0, 3);
        // The new size runs from nothing to the full length, so the payload may end up empty or
        // untouched.
        if (how == 0) s.payload.resize(size_t(pick(0, int(s.payload.size()))));
        else if (how == 1) s.payload.insert(s.payload.end(), size_t(pick(1, 64)), uint8_t(pick(0, 255)));
        else if (!s.payload.empty()) {
            // The byte may be any one of the payload. If it's the high byte of a little-endian
            // 16-bit 1, then 0x80 turns the field into 0x8001, or 32769, and 0xFF into 0xFF01.
            const size_t at = size_t(pick(0, int(s.payload.size()) - 1));
            s.payload[at] = how == 2 ? 0xFF : 0x80;
        }
    }

    // Screen 0 is listed three times and 1 twice, so most commands meet on the same few screens.
    // The screens made so far aren't tracked, so the one named may not exist.
    uint8_t group() { return oneOf<uint8_t>({0, 0, 0, 1, 1, 2, 3, 4, 0xFF}); }
    // The six-byte address of an input: its type is at byte 4 and its index at byte 5.
    Bytes inputAt(uint8_t port) { return {16, 0, 0x18, 0, 0x22, port}; }
    // One time in eight the index is 3 under one of three types; otherwise it's input 0 or 1.
    Bytes anyInput() { return pick(0, 7) == 0 ? Bytes{16, 0, 0x18, 0, oneOf<uint8_t>({0x11, 0x22, 37}), 3} : inputAt(uint8_t(pick(0, 1))); }
    // Not small throughout: the list also has both sides of the one-byte limit (255 and 256) and
    // the tops of the signed and unsigned 16-bit ranges.
    uint16_t small() { return oneOf<uint16_t>({0, 1, 2, 3, 8, 16, 255, 256, 1000, 0x7FFF, 0xFFFF}); }

    // The scene-group polling and cyclic loads of one screen, from the one
    // host that will switch them off.
    void timersOn(std::vector<Step>& out) {
        const uint8_t g = oneOf<uint8_t>({0, 0, 1});
        // Only the screen is noted, not which of the two branches below ran. timersOff() therefore
        // undoes both.
        m_timerGroups.push_back(g);
        for (uint16_t id : {1, 2}) {  // presets to cycle through
            // Saved ahead of the lists below, which name presets by number; the cyclic list uses
            // just these two ids.
            Step save = on(0x100705, {g, uint8_t(id), 0, uint8_t(pick(0, 1))}, m_timerHost);
            out.push_back(save);
        }
        if (pick(0, 1) == 0) {
            Bytes p = {g};
            // A 50-byte head with the name at 4 and the entry count at 44, then 8 bytes for each
            // entry. Three entries make 50 + 24 = 74 bytes.
            p.resize(50, 0);
            const std::string name = "poll";
            putBytes(p, 4, Bytes(name.begin(), name.end()));
            const uint16_t n = uint16_t(pick(1, 3));
            putLe(p, 44, n, 2);
            for (uint16_t i = 0; i < n; ++i) {
                Bytes e(8, 0);
                putLe(e, 0, uint16_t(oneOf<int>({1, 2, 3})), 2), putLe(e, 2, uint16_t(pick(1, 2)), 2);
                p.insert(p.end(), e.begin(), e.end());
            }
            out.push_back(on(0x100801, p, m_timerHost));
            // Byte 4 is the id and byte 6 the switch, which timersOff() sends as 0. The id drawn
            // here must stay within the 1 to 4 that timersOff() walks through.
            out.push_back(on(0x100803, {g, 0, 0, 0, uint8_t(pick(1, 2)), 0, 1}, m_timerHost));
        } else {
            // The count 2 follows the screen, and the ids 1 and 2 stand at offsets 3 and 5 as
            // 16-bit values. The rest stays zero.
            Bytes list = {g, 2, 0};
            list.resize(259, 0);
            putLe(list, 3, 1, 2), putLe(list, 5, 2, 2);
            out.push_back(on(0x100604, list, m_timerHost));
            out.push_back(on(0x100601, {g, uint8_t(pick(0, 1))}, m_timerHost));
            out.push_back(on(0x100603, {g, 1, 0, 0, 0}, m_timerHost));
            // Sent once the list and its settings are in. timersOff() sends the same code with 0.
            out.push_back(on(0x100602, {g, 1}, m_timerHost));
        }
    }
    // Sends five commands for each noted screen: one for the cyclic load and four for the group
    // ids. Whichever kind wasn't started gets its switch-off all the same.
    void timersOff(std::vector<Step>& out) {
        for (uint8_t g : m_timerGroups) {
            out.push_back(on(0x100602, {g, 0}, m_timerHost));
            for (uint8_t id = 1; id <= 4; ++id) out.push_back(on(0x100803, {g, 0, 0, 0, id, 0, 0}, m_timerHost));
        }
        // Without this the next switch-off would repeat the commands for screens already dealt
        // with.
        m_timerGroups.clear();
    }

    // Manual backups among a few ids: made, restored, renamed, deleted.
    void backups(Step& s) {
        // The command that makes a backup carries a name and no id, so an id drawn here may belong
        // to no backup.
        const uint32_t id = uint32_t(pick(0, 3));
        const uint8_t type = pick(0, 5) == 0 ? 0 : 1;
        switch (pick(0, 7)) {
        case 0:
        case 1:
        case 2: {
            Bytes p(32, 0);
            const std::string name = oneOf<std::string>({"bk", "bench1", "x"}) + std::to_string(pick(0, 9));
            putBytes(p, 0, Bytes(name.begin(), name.end()));
            return fill(s, 0x002002, p);
        }
        case 3:
        case 4: {
            Bytes p = {type, 0, 0, 0};
            putLe(p, 4, id);
            return fill(s, 0x002004, p);
        }
        case 5: {
            Bytes p = {type, 0, 0, 0};
            putLe(p, 4, id);
            return fill(s, 0x002005, p);
        }
        case 6: {
            Bytes p = {type, 0, 0, 0};
            putLe(p, 4, id);
            // An 8-byte head and then 32 bytes for the name, the same room the making command
            // gives it.
            p.resize(40, 0);
            putBytes(p, 8, {'r', 'n', uint8_t('0' + pick(0, 9))});
            return fill(s, 0x002003, p);
        }
        default: return fill(s, 0x002101, {uint8_t(pick(0, 1))});
        }
    }

    // Keeps the address and the accounts; the layout, EDIDs and images drawn.
    void factoryReset(Step& s) { fill(s, 0x005100, {uint8_t(1 | 8 | pick(0, 1) << 1 | pick(0, 1) << 2 | pick(0, 1) << 4), 0}); }

    void presets(Step& s) {
        const uint8_t g = group();
        // Id 1 is listed twice so that saves, loads and deletes often meet on one preset; 0 is
        // mixed in as an id that timersOn() never saves.
        const uint16_t id = oneOf<uint16_t>({1, 1, 2, 3, 4, 0});
        switch (pick(0, 9)) {
        case 0:
        case 1:
        case 2: return fill(s, 0x100705, {g, uint8_t(id), 0, uint8_t(pick(0, 1))});
        case 3:
        case 4: return fill(s, 0x100200, {g, uint8_t(id), 0});
        case 5: return fill(s, 0x100703, {g, uint8_t(pick(0, 4)), 0});
        case 6: {
            // The count may be 0, which sends an empty list. The ids are drawn apart from each
            // other, so one may repeat; three of them stand at offsets 3, 5 and 7.
            const uint16_t n = uint16_t(pick(0, 3));
            Bytes p = {g};
            putLe(p, 1, n, 2);
            for (uint16_t i = 0; i < n; ++i) putLe(p, 3 + 2 * i, uint16_t(pick(0, 4)), 2);
            return fill(s, 0x100707, p);
        }
        case 7: return fill(s, oneOf<uint32_t>({0x100400, 0x100706, 0x100701, 0x100704}), {g, uint8_t(id), 0});
        case 8: return fill(s, 0x100500, {g, uint8_t(id), 0, uint8_t(pick(0, 1))});
        default: return fill(s, 0x100702, {g, uint8_t(pick(0, 3)), 0, uint8_t(pick(0, 3)), 0, uint8_t(pick(0, 1))});
        }
    }

    // A screen made, then its net ports given, updated, replaced, taken off.
    void areas(Step& s, uint32_t code, uint8_t g) {
        // A 24-byte head with the area count at 8 and the record size at 12, then 32 bytes for
        // each area. Six areas make 24 + 192 = 216 bytes.
        const uint32_t n = uint32_t(oneOf<int>({1, 2, 4, 6}));
        Bytes p = {g, 0, 0, 0, uint8_t(pick(0, 1))};
        p.resize(24, 0);
        putLe(p, 8, n), putLe(p, 12, 32);
        const uint32_t first = uint32_t(pick(0, 10));
        for (uint32_t i = 0; i < n; ++i) {
            Bytes a(32, 0);
            putLe(a, 0, i);
            putLe(a, 4, 0x18, 2), a[6] = 0x9a, a[8] = 0;
            // Ports run on from a random start and wrap at 12: a start of 10 with six areas gives
            // 10, 11, 0, 1, 2, 3. With at most six areas no port comes up twice in one command.
            a[9] = uint8_t((first + i) % 12);
            // Positions fill a grid two columns wide: area 3 lands at x 960, y 540. The sizes
            // below are drawn separately, so an area can overlap its neighbours (1920 wide), have
            // no width, or be one line high.
            putLe(a, 16, (i % 2) * 960), putLe(a, 20, (i / 2) * 540);
            putLe(a, 24, oneOf<uint32_t>({960, 960, 1920, 0})), putLe(a, 28, oneOf<uint32_t>({540, 540, 1080, 1}));
            p.insert(p.end(), a.begin(), a.end());
        }
        fill(s, code, p);
    }
    void screensWithPorts(Step& s) {
        const uint8_t g = group();
        switch (pick(0, 11)) {
        case 0:
        case 1: {
            Bytes p = {1};
            p.resize(84, 0);
            putBytes(p, 4, {'s', uint8_t('0' + pick(0, 9))});
            putLe(p, 72, oneOf<uint32_t>({1920, 3840, 1920})), putLe(p, 76, oneOf<uint32_t>({1080, 1080, 2160}));
            p[82] = uint8_t(pick(1, 2)), p[83] = uint8_t(pick(1, 2));
            return fill(s, 0x100c01, p);
        }
        case 2:
        case 3: return areas(s, 0x10a806, g);
        case 4: return areas(s, 0x10a809, g);
        case 5: return areas(s, 0x10a80a, g);
        case 6: return areas(s, 0x10a807, g);
        case 7: return fill(s, 0x10a808, {g});
        case 8: return fill(s, 0x100c02, {g});
        // Both screens are drawn freely and may be the same one.
        case 9: return fill(s, 0x100c04, {g, group()});
        case 10: {
            Bytes p = {g, uint8_t(pick(0, 1))};
            p.resize(20, 0);
            putLe(p, 4, uint32_t(pick(0, 4))), putLe(p, 8, uint32_t(pick(0, 2))), putLe(p, 12, uint32_t(pick(0, 2)));
            return fill(s, 0x10a801, p);
        }
        default: return fill(s, 0x101900, {g, uint8_t(pick(0, 1))});
        }
    }

    // The output board's ports and the net-port groups.
    void ports(Step& s) {
        // areas() numbers the ports 0 to 11, so 12 is the first one past them.
        const uint16_t port = uint16_t(oneOf<int>({0, 1, 3, 11, 12}));
        switch (pick(0, 9)) {
        case 0: {
            Bytes p;
            putLe(p, 0, uint16_t(pick(1, 6)), 2);
            // Read back from the low byte just written, so the count sent and the number of
            // entries agree. That holds because the count is at most 6.
            const uint16_t n = uint16_t(p[0]);
            for (uint16_t i = 0; i < n; ++i) {
                Bytes e(34, 0);
                putLe(e, 0, uint16_t(pick(0, 6)), 2);
                // A group's 32 bytes after its id are mostly zero, with about one in four random.
                // Ids are drawn for each entry, so a group may appear twice.
                for (size_t b = 2; b < 34; ++b) e[b] = pick(0, 3) == 0 ? uint8_t(pick(0, 255)) : 0;
                p.insert(p.end(), e.begin(), e.end());
            }
            return fill(s, 0x005900, p);
        }
        case 1: {
            Bytes p;
            const uint16_t n = uint16_t(pick(0, 7));
            putLe(p, 0, n, 2);
            // Four bytes an entry, the id first and its value two bytes on. With seven entries the
            // last pair stands at 26 and 28; with none, only the count is sent.
            for (uint16_t i = 0; i < n; ++i) putLe(p, 2 + 4 * i, uint16_t(pick(0, 6)), 2), putLe(p, 4 + 4 * i, small(), 2);
            return fill(s, 0x005a00, p);
        }
        case 2: return fill(s, 0x005700, {uint8_t(pick(0, 1))});
        case 3: {
            Bytes p = {0x18, 0, 0x9a, 0, 0x22, uint8_t(port)};
            putLe(p, 6, small(), 2);
            return fill(s, 0x0b0200, p);
        }
        case 4: {
            Bytes p;
            putLe(p, 0, port, 2);
            for (size_t i = 0; i < 4; ++i) putLe(p, 2 + 4 * i, uint32_t(oneOf<int>({0, 64, 128, 960, 1080, 4096})));
            return fill(s, 0x0b3000, p);
        }
        case 5: {
            Bytes p;
            putLe(p, 0, port, 2);
            p.push_back(uint8_t(pick(0, 3)));
            return fill(s, 0x0b3100, p);
        }
        case 6: {
            Bytes p;
            putLe(p, 0, port, 2);
            p.push_back(uint8_t(pick(0, 3)));
            for (size_t i = 0; i < 6; ++i) putLe(p, 3 + 2 * i, oneOf<uint16_t>({0, 1, 32, 64, 128}), 2);
            return fill(s, 0x0b3200, p);
        }
        case 7: return fill(s, 0x0b3401, {uint8_t(pick(0, 1))});
        case 8: {
            Bytes p;
            putLe(p, 0, port, 2);
            p.push_back(uint8_t(pick(0, 1)));
            return fill(s, 0x0b3402, p);
        }
        default: {
            Bytes p;
            putLe(p, 0, uint16_t(pick(0, 12)), 2), putLe(p, 2, uint16_t(pick(0, 0xFFF)), 2);
            return fill(s, 0x0b3403, p);
        }
        }
    }

    // Input groups and binds of the two inputs.
    void inputGroups(Step& s) {
        const uint8_t id = uint8_t(pick(0, 3));
        switch (pick(0, 6)) {
        case 0: {
            const uint8_t n = uint8_t(pick(0, 2));
            Bytes p = {id, n};
            p.resize(40, 0);
            putBytes(p, 4, {'g', uint8_t('0' + id)});
            // Filled from input 0 upwards, so a group made here has no duplicates. The 0x005f03
            // list below uses anyInput() instead and can repeat an input or name index 3.
            for (uint8_t i = 0; i < n; ++i) {
                const Bytes in = inputAt(i);
                p.insert(p.end(), in.begin(), in.end());
            }
            return fill(s, 0x005f01, p);
        }
        case 1: return fill(s, 0x005f02, {id});
        case 2: {
            const uint8_t n = uint8_t(pick(0, 2));
            Bytes p = {id, n};
            p.resize(8, 0);
            for (uint8_t i = 0; i < n; ++i) {
                const Bytes in = anyInput();
                p.insert(p.end(), in.begin(), in.end());
            }
            return fill(s, 0x005f03, p);
        }
        case 3: {
            const uint8_t n = uint8_t(pick(0, 2));
            Bytes p = {n};
            p.resize(58, 0);
            putBytes(p, 1, {'b', uint8_t('0' + id)});
            for (uint8_t i = 0; i < n; ++i) {
                Bytes e(24, 0);
                putBytes(e, 0, inputAt(i));
                // Places the inputs side by side: input 0 at x 0 and input 1 at x 1920, each 1920
                // by 1080.
                putLe(e, 8, i * 1920u), putLe(e, 16, 1920), putLe(e, 20, 1080);
                p.insert(p.end(), e.begin(), e.end());
            }
            return fill(s, 0x006601, p);
        }
        case 4: return fill(s, 0x006602, {id});
        case 5: {
            Bytes p = {id, uint8_t(pick(0, 2))};
            p.resize(27, 0);
            return fill(s, 0x006603, p);
        }
        default: return fill(s, 0x006604, {id, 'n'});
        }
    }

    // The input board: EDIDs, clips, colour, freeze and grey range.
    void inputs(Step& s) {
        Bytes p = anyInput();
        switch (pick(0, 7)) {
        case 0: {
            // fill() goes first here, so that the fields from byte 6 on, just past the address,
            // are written into the padded record.
            fill(s, 0x040400, p);
            putLe(s.payload, 6, oneOf<uint16_t>({60, 50, 30}), 2);
            putLe(s.payload, 8, oneOf<uint16_t>({1920, 3840, 1280}), 2);
            putLe(s.payload, 10, oneOf<uint16_t>({1080, 2160, 720}), 2);
            return;
        }
        case 1: p.push_back(uint8_t(pick(0, 1))); return fill(s, 0x040200, p);
        case 2: {
            fill(s, 0x040300, p);
            // Left is 0, 100 or 200 and top 0, 50 or 100. The width and height are drawn
            // independently and can each come down to 1.
            putLe(s.payload, 6, uint16_t(pick(0, 2) * 100), 2), putLe(s.payload, 8, uint16_t(pick(0, 2) * 50), 2);
            putLe(s.payload, 10, oneOf<uint16_t>({1920, 800, 1}), 2), putLe(s.payload, 12, oneOf<uint16_t>({1080, 600, 1}), 2);
            return;
        }
        case 3: p.push_back(uint8_t(pick(0, 1))); return fill(s, 0x048001, p);
        case 4: p.push_back(uint8_t(pick(0, 2))); return fill(s, 0x040600, p);
        case 5: {
            fill(s, oneOf<uint32_t>({0x044000, 0x044200, 0x044300, 0x044500, 0x044800, 0x044900}), p);
            putLe(s.payload, 6, small(), 2);
            return;
        }
        case 6: {
            fill(s, 0x006311, {});
            // Writes by index, so the table's record for 0x006311 must have at least 24 bytes:
            // fill() is given nothing here and takes the size from there.
            for (size_t i = 0; i < 24; ++i) s.payload[i] = uint8_t(pick(0, 2));
            return;
        }
        default: {
            fill(s, 0x006500, {});
            putLe(s.payload, 3, 60, 2), putLe(s.payload, 5, oneOf<uint16_t>({1920, 3840}), 2);
            putLe(s.payload, 7, oneOf<uint16_t>({1080, 2160}), 2);
            return;
        }
        }
    }

    // Working modes and the hot backups of the two inputs.
    void modes(Step& s) {
        switch (pick(0, 6)) {
        case 0: return fill(s, 0x006801, {uint8_t(pick(0, 3))});
        case 1: return fill(s, 0x006802, {uint8_t(pick(0, 2))});
        case 2:
        case 3: {
            const uint8_t a = uint8_t(pick(0, 1));
            Bytes p = {uint8_t(pick(0, 1))};
            p.resize(16, 0);
            // The second input is `1 - a`, so a pair never names one input twice; the draw only
            // decides which of the two comes first. The addresses stand at 4 and 10 and end the
            // 16-byte record.
            putBytes(p, 4, inputAt(a)), putBytes(p, 10, inputAt(uint8_t(1 - a)));
            return fill(s, oneOf<uint32_t>({0x006a01, 0x006a04}), p);
        }
        case 4: return fill(s, 0x006a02, {uint8_t(pick(0, 1)), uint8_t(pick(0, 1))});
        case 5: return fill(s, 0x006a03, {uint8_t(pick(0, 1))});
        default: return fill(s, 0x006a05, {uint8_t(pick(0, 1))});
        }
    }

    // Subtitles made and taken down by every door: delete, clear, delete of
    // a subtitle, of its resource; backgrounds switched and cleared.
    void osd(Step& s) {
        const uint8_t g = group(), id = oneOf<uint8_t>({0, 1, 2});
        switch (pick(0, 11)) {
        case 0:
        case 1:
            // The code is set directly instead of through fill(), since setSubtitle() takes over
            // the step from here.
            s.code = oneOf<uint32_t>({0x103002, 0x10300c});
            return setSubtitle(s, g, id, kEdges);
        case 2: return fill(s, 0x103006, {g, id});
        case 3: return fill(s, 0x103007, {g});
        case 4: return fill(s, 0x10300a, {g, id, 0, 0, uint8_t(pick(0, 1))});
        case 5: return fill(s, 0x103004, {g, id, 0, 0, 0, uint8_t(pick(0, 200)), 0, uint8_t(pick(0, 100)), 0});
        case 6: return fill(s, 0x103020, {g, id});
        case 7: return fill(s, 0x104003, {g, id, 0, 0, 0, uint8_t(pick(0, 1))});
        case 8: return fill(s, oneOf<uint32_t>({0x104006, 0x104007, 0x10400d}), {g, uint8_t(pick(0, 1))});
        case 9: {
            fill(s, 0x10400e, {g, uint8_t(pick(0, 1)), id});
            putLe(s.payload, 3, small(), 2), putLe(s.payload, 5, small(), 2), putLe(s.payload, 7, small(), 2);
            return;
        }
        case 10: return fill(s, 0x103021, {g, id, uint8_t(pick(0, 2)), 0, uint8_t(pick(0, 2))});
        default: {
            // a subtitle or background shown on a layer
            Bytes p = {g, 0, 0, 0, 1};
            p.resize(24, 0);
            // A 24-byte head with the record size at 8 and the record count at 20, then a single
            // 60-byte record.
            putLe(p, 8, 60), putLe(p, 20, 1);
            Bytes r(60, 0);
            putLe(r, 0, uint32_t(pick(0, 2)));
            r[16] = oneOf<uint8_t>({4, 3, 5, 0});
            // Byte 16 decides where the source goes: 0 means an input, with its address at 44,
            // while the other values use the id at 28.
            if (r[16] == 0) putBytes(r, 44, inputAt(uint8_t(pick(0, 1))));
            else putLe(r, 28, uint32_t(id));
            p.insert(p.end(), r.begin(), r.end());
            return fill(s, 0x102715, p);
        }
        }
    }

    // Test modes, colours, trimming, crosshairs, camera correction.
    void tests(Step& s) {
        const uint8_t g = group();
        switch (pick(0, 6)) {
        case 0:
        case 1: return fill(s, 0x101200, {g, uint8_t(pick(0, 3)), uint8_t(pick(0, 8))});
        case 2: return fill(s, 0x101300, {g, 0, 0, 0, uint8_t(pick(0, 255)), uint8_t(pick(0, 255)), uint8_t(pick(0, 255))});
        case 3: {
            fill(s, 0x101400, {g, uint8_t(pick(0, 1))});
            putLe(s.payload, 2, small(), 2), putLe(s.payload, 4, small(), 2);
            return;
        }
        case 4: {
            fill(s, 0x101500, {g, uint8_t(pick(0, 1)), uint8_t(pick(0, 1))});
            // Six 16-bit fields, at offsets 3 to 13, so the last one ends at byte 14.
            for (size_t at = 3; at + 1 < 15; at += 2) putLe(s.payload, at, small(), 2);
            return;
        }
        case 5: {
            fill(s, 0x101600, {g, uint8_t(pick(0, 1))});
            // Sets every second byte from 2 to 28, fourteen in all, and leaves those between at
            // zero. Read as little-endian pairs, the values stay within 0 to 255. The record must
            // have at least 29 bytes, as the writes go by index.
            for (size_t at = 2; at < 29; at += 2) s.payload[at] = uint8_t(pick(0, 255));
            return;
        }
        default: return fill(s, 0x101000, {g, uint8_t(pick(0, 1)), uint8_t(pick(0, 255)), 0});
        }
    }

    // Split lines (the screen's and the ports'), their custom saves, 3D
    // eyes, frequency multiplication, custom colour points, fades.
    void screenExtras(Step& s) {
        const uint8_t g = group();
        switch (pick(0, 12)) {
        case 0: return fill(s, oneOf<uint32_t>({0x100900, 0x100d01}), {g, uint8_t(pick(0, 1))});
        case 1: {
            fill(s, oneOf<uint32_t>({0x100a00, 0x100d02}), {g, uint8_t(pick(0, 1))});
            // Thirty-two 16-bit fields from offset 3 to 65. About two in three are forced to zero,
            // so that a few odd values stand among empty ones.
            for (size_t at = 3; at + 1 < 67; at += 2) putLe(s.payload, at, pick(0, 2) ? 0 : small(), 2);
            return;
        }
        case 2: return fill(s, 0x100b01, {g});
        case 3: return fill(s, oneOf<uint32_t>({0x100b02, 0x100b03}), {g, uint8_t(pick(0, 3))});
        case 4: return fill(s, 0x108001, {g, uint8_t(pick(0, 1))});
        case 5: return fill(s, 0x108002, {g, uint8_t(pick(0, 1)), uint8_t(pick(0, 20))});
        case 6: {
            const uint8_t n = uint8_t(pick(0, 1));
            Bytes p = {g, n, 0, 0};
            for (uint8_t i = 0; i < n; ++i) {
                Bytes e = inputAt(uint8_t(pick(0, 1)));
                // Each entry is 30 bytes, with the input's address in the first six. The count may
                // be 0, which leaves just the four-byte head.
                e.resize(30, 0);
                p.insert(p.end(), e.begin(), e.end());
            }
            return fill(s, 0x108004, p);
        }
        case 7: return fill(s, 0x108606, {g, uint8_t(pick(0, 3)), uint8_t(pick(0, 4))});
        case 8: return fill(s, 0x108607, {g, uint8_t(pick(0, 3)), 0, 0, uint8_t(pick(0, 255)), uint8_t(pick(0, 255))});
        case 9: {
            fill(s, 0x108608, {g, uint8_t(pick(0, 3))});
            putLe(s.payload, 2, small()), putLe(s.payload, 6, small());
            return;
        }
        case 10: {
            fill(s, oneOf<uint32_t>({0x105f00, 0x106400}), {g});
            // Twelve 32-bit fields from offset 1 to 45, each 0 to 10000, ending at byte 48.
            for (size_t at = 1; at + 3 < 49; at += 4) putLe(s.payload, at, uint32_t(pick(0, 10000)));
            return;
        }
        case 11: return fill(s, oneOf<uint32_t>({0x10b101, 0x10b102, 0x10b001}), {g, uint8_t(pick(0, 1)), uint8_t(pick(0, 9))});
        default: return fill(s, oneOf<uint32_t>({0x106f11, 0x106f12, 0x106f20, 0x106f22}), {g, 0, 0, 0, uint8_t(pick(0, 255)), uint8_t(pick(0, 3))});
        }
    }

    // Layers showing either input, the capacity and a hide.
    void sources(Step& s) {
        const uint8_t g = group();
        const uint32_t n = uint32_t(pick(1, 3));
        Bytes p = {g, 0, 0, 0, 1};
        p.resize(24, 0);
        // The record size goes at 8 and the count at 20. areas() has its count at 8 and its size
        // at 12, so the two heads can't be swapped. Three records make 24 + 396 = 420 bytes.
        putLe(p, 8, 132), putLe(p, 20, n);
        for (uint32_t i = 0; i < n; ++i) {
            Bytes r(132, 0);
            putLe(r, 0, i);
            r[16] = 0;
            putBytes(r, 44, anyInput());
            // The two rectangles of a layer share their position but draw their sizes separately,
            // so they often differ. Layers step by 200 and 100: layer 2 starts at x 400, y 200.
            for (size_t at : {size_t(72), size_t(96)}) {
                putLe(r, at, uint32_t(i * 200)), putLe(r, at + 4, uint32_t(i * 100));
                putLe(r, at + 8, oneOf<uint32_t>({1920, 960, 3840})), putLe(r, at + 12, oneOf<uint32_t>({1080, 540, 2160}));
            }
            p.insert(p.end(), r.begin(), r.end());
        }
        fill(s, 0x102705, p);
    }

    // A batch opened and often left open; the 10 s close pushes what it held.
    void batches(Step& s) { fill(s, 0x101700, {group(), uint8_t(pick(0, 3) != 0)}); }

    // Any other row, its record of small values (the screen first).
    void sweep(Step& s) {
        // Needs at least one code on the list. Those on it have a known length above zero, so the
        // lookup below adds no entry to the map.
        const uint32_t code = oneOf(m_sweep);
        Bytes p(m_lengths[code], 0);
        // About two bytes in three are zero and the rest 0 to 3, which keeps multi-byte counts
        // from filling up with random high bytes throughout.
        for (size_t i = 0; i < p.size(); ++i) p[i] = pick(0, 2) == 0 ? uint8_t(pick(0, 3)) : 0;
        // Codes of the form 0x10xxxx get a screen in their first byte, in place of the value drawn
        // above: 0x100705 >> 16 is 0x10, while 0x0b3100 gives 0x0b and keeps its byte.
        if (!p.empty() && (code >> 16) == 0x10) p[0] = group();
        fill(s, code, p);
    }

    static inline const bench::SubtitleEdges kEdges{3, {0, 32, 96}, {"", "Reg", "A subtitle the registry draw made"},
                                                    {0, 700}, {0, 40, 1080}, {0, 200, 255}};
    std::vector<int> m_hosts;
    int m_timerHost = 0;
    // Screens whose timers are on. run() starts no new timers until the last ones are off, so it
    // holds one at most there.
    std::vector<uint8_t> m_timerGroups;
    // Record length in bytes for each command code, read by fill() and sweep().
    std::map<uint32_t, size_t> m_lengths;
    std::vector<uint32_t> m_sweep;
};

}  // namespace registrydraw
