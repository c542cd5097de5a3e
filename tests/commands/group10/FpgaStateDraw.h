#pragma once
// Seeded runs of group-10 host commands, drawn from the command registry (a
// new command is drawn on the day it lands), each payload its record's length
// (tests/commands/group10/HostCommandRecords.h) with fields from their edges:
// screens that exist and one that does not, 0, 1, the top of a byte. Makes
// and deletes of screens come often, so that screens come and go among the
// settings.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/FpgaParamAddress.h"
#include "tests/commands/group10/HostCommandRecords.h"

namespace group10test {

struct SDrawnCommand {
    uint32_t code;
    std::vector<uint8_t> payload;
    int host;  // which of the racing hosts sends it
};

// "100c01 [01 00 ...]" for a report.
inline std::string describeCommand(const SDrawnCommand& c) {
    char head[32];
    std::snprintf(head, sizeof head, "host %d %06x [", c.host, c.code);
    std::string out = head;
    for (size_t i = 0; i < c.payload.size() && i < 24; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", c.payload[i]);
        out += hex;
    }
    return out + (c.payload.size() > 24 ? " ...]" : "]");
}

// A number the environment sets (ZELVO_FPGA_SEEDS and the like), else `fallback`.
inline int settingFromEnvironment(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// Commands whose work goes on by a timer of their own (cyclic preset loads,
// scene-group polling): the link never goes quiet behind them.
inline bool runsOnItsOwn(uint32_t code) { return code == 0x100602 || code == 0x100803; }

// The group-10 codes of the protocol's records (every registered command
// has one: HostCommandFieldsTest), less those that run on their own.
inline std::vector<uint32_t> recordedGroup10Codes() {
    std::vector<uint32_t> codes;
    for (const auto& [code, length] : hostcommands::records())
        if ((code >> 16) == 0x10 && !runsOnItsOwn(code)) codes.push_back(code);
    return codes;
}

// A frame as the comparisons of the FPGA's places take it: the parts the
// service deliberately does not keep up to date cleared (docs/fpga.md).
// The fade time of a screen's enable frame (0x81, payload bytes 18-19) is
// the one of the last change of the enable: the FPGA fades with it only on a
// change, and a time set without one goes with the next. The fade frame
// (0x86, payload bytes 17-25): its status and time go with the next push of
// it (a preset load), not when a host sets them. The subtitle frame (0x66
// kind 2) while it shows no single subtitle (bit 0 of byte 34 clear): the
// slot it names (bits 4-7) and the sizes, windows, colours and scroll from
// 39 on are the current slot's, which is not saved; only its being off is.
inline std::vector<uint8_t> keptOf(std::vector<uint8_t> frame) {
    constexpr size_t kLanHeader = 32;
    if (frame.size() >= kLanHeader + 20 && frame[kLanHeader + 16] == 0x81) frame[kLanHeader + 18] = frame[kLanHeader + 19] = 0;
    if (frame.size() >= kLanHeader + 26 && frame[kLanHeader + 16] == 0x86)
        std::fill(frame.begin() + kLanHeader + 17, frame.begin() + kLanHeader + 26, uint8_t(0));
    if (frame.size() == kLanHeader + 99 && frame[kLanHeader + 16] == 0x66 && frame[kLanHeader + 17] == 2 &&
        !(frame[kLanHeader + 34] & 1)) {
        frame[kLanHeader + 34] &= 0x0F;
        std::fill(frame.begin() + kLanHeader + 39, frame.end(), uint8_t(0));
    }
    return frame;
}

// The places of the screen controls: operations of the moment, never saved
// (a start shows the picture), so a start writes their defaults whatever a
// host set last; and the output ports' disables of a board (0x38, payload
// byte 4 = 1), which a start gives the processor's byte (0b3401, saved) on
// every port, whatever a single port was given (0b3402, 0b3403: no board
// document holds it), after switching off every port it found. Only a
// comparison across a restart leaves them out.
struct SNotKeptPlace {
    uint8_t command;     // payload byte 16
    int formAt;          // payload byte that tells the form apart, -1 none
    uint8_t notForm;     // the form at `formAt` that is kept (another setting)
    const char* what;
};
inline constexpr SNotKeptPlace kScreenControlPlaces[] = {
    {0x81, -1, 0, "screen enable"},
    {0x26, -1, 0, "screen and input-video freezes (an input board's document holds no freeze)"},
    {0x64, -1, 0, "sender test mode"},
    {0x62, -1, 0, "test colour"},
    {0x61, -1, 0, "trimming and its crosshair"},
    {0x63, -1, 0, "camera correction"},
    // Both forms: the ports' own switches (byte 4 = 1) and a start's
    // switch-off of every net port it found before its push (byte 4 = 0).
    {0x38, -1, 0, "output ports' disables of a board, and a start's switch-off of every port it found"},
};
inline bool isScreenControlPlace(const std::vector<uint8_t>& frame) {
    constexpr size_t kLanHeader = 32;
    if (frame.size() < kLanHeader + 20) return false;
    for (const SNotKeptPlace& place : kScreenControlPlaces) {
        if (frame[kLanHeader + 16] != place.command) continue;
        if (place.formAt >= 0 && frame[kLanHeader + size_t(place.formAt)] == place.notForm) continue;
        return true;
    }
    return false;
}

// An input's freeze the freeze command leaves alone: no screen shows the
// input and its port type is neither 17 nor 37. A start and a plug write
// every input's stored freeze, so its place may hold an older one
// (docs/fpga.md); the comparisons leave out the freeze channels only such
// inputs have.
struct SFreezeInput {
    uint8_t channel;  // platform::inputFreezeChannel
    bool sent;        // whether the freeze command sends its freeze
};
inline std::set<uint8_t> unsentFreezeChannels(const std::vector<SFreezeInput>& inputs) {
    std::set<uint8_t> unsent, sent;
    for (const SFreezeInput& input : inputs) (input.sent ? sent : unsent).insert(input.channel);
    for (uint8_t channel : sent) unsent.erase(channel);
    return unsent;
}
// The inputs of block 0x10cb (the preview board's sources: each input with
// the screens that show it). The block names a board's slot, not its FPGA
// slot, which only a board of type 0x26 takes its channel from.
inline std::vector<SFreezeInput> freezeInputsOfSourceBlock(const std::vector<uint8_t>& block) {
    constexpr size_t kHeader = 44, kRecord = 56;
    std::vector<SFreezeInput> inputs;
    if (block.size() < kHeader) return inputs;
    const size_t count = block[38] | block[39] << 8;
    for (size_t i = 0; i < count && kHeader + kRecord * (i + 1) <= block.size(); ++i) {
        const uint8_t* r = block.data() + kHeader + kRecord * i;
        const uint16_t slot = uint16_t(r[6] | r[7] << 8);
        const uint8_t boardType = r[8], portType = r[10], portIdx = r[11];
        const uint32_t screens = r[38] | r[39] << 8 | r[40] << 16 | uint32_t(r[41]) << 24;
        inputs.push_back({platform::inputFreezeChannel(boardType, slot, portType, portIdx),
                          screens != 0 || portType == 17 || portType == 37});
    }
    return inputs;
}
inline bool isUnsentFreezePlace(const std::vector<uint8_t>& frame, const std::set<uint8_t>& unsentFreezes) {
    const std::optional<uint8_t> channel = platform::inputFreezeChannelOf(frame);
    return channel && unsentFreezes.count(*channel);
}

// A frame the FPGA took, as "cmd 1a group 1 slot 00f0: <payload hex>".
inline std::string describeFrame(const std::vector<uint8_t>& frame) {
    constexpr size_t at = 32;  // the raw Ethernet header
    if (frame.size() < at + 17) return "a short frame";
    char head[64];
    std::snprintf(head, sizeof head, "cmd %02x group %u slot %04x:", frame[at + 16], frame[at + 5],
                  frame[at + 1] | frame[at + 2] << 8);
    std::string out = head;
    for (size_t i = at + 17; i < frame.size() && i < at + 17 + 96; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", frame[i]);
        out += hex;
    }
    return out;
}

// A scaler filter table's piece (0x18): its screen, layer, main or standby
// side, direction, and which piece (payload byte 25; byte 24 the count).
inline bool isFilterPiece(const std::vector<uint8_t>& frame) {
    constexpr size_t at = 32;
    return frame.size() > at + 25 && frame[at + 16] == 0x18;
}
inline std::array<uint8_t, 6> filterPieceOf(const std::vector<uint8_t>& frame) {
    constexpr size_t at = 32;
    return {frame[at + 5], frame[at + 20], frame[at + 21], frame[at + 22], frame[at + 23], frame[at + 25]};
}
// The pieces past the count their table's first piece in `places` gives: a
// table that shrank to fewer pieces ends before them and no push writes them
// again, so what they hold is not kept.
template <typename Places>
std::set<std::array<uint8_t, 6>> piecesPastTheirTable(const Places& places) {
    std::map<std::array<uint8_t, 6>, uint8_t> counts;  // by the table's first piece
    for (const auto& [place, last] : places)
        if (isFilterPiece(last) && last[32 + 25] == 0) counts[filterPieceOf(last)] = last[32 + 24];
    std::set<std::array<uint8_t, 6>> out;
    for (const auto& [place, last] : places) {
        if (!isFilterPiece(last)) continue;
        std::array<uint8_t, 6> first = filterPieceOf(last);
        first[5] = 0;
        const auto count = counts.find(first);
        if (count != counts.end() && last[32 + 25] >= count->second) out.insert(filterPieceOf(last));
    }
    return out;
}

// The places of `written` (place -> the last frame there) that `held` does
// not hold as written, the parts not kept aside: what an oracle's push wrote
// anew, each described. `acrossRestart` leaves the screen controls out,
// `unsentFreezes` the freeze channels of unsentFreezeChannels.
template <typename Places>
std::vector<std::string> placesWrittenAnew(const Places& held, const Places& written, bool acrossRestart = false,
                                           const std::set<uint8_t>& unsentFreezes = {}) {
    std::vector<std::string> out;
    const std::set<std::array<uint8_t, 6>> pastTheirTable = piecesPastTheirTable(written);
    for (const auto& [place, last] : written) {
        if (acrossRestart && isScreenControlPlace(last)) continue;
        if (isUnsentFreezePlace(last, unsentFreezes)) continue;
        if (isFilterPiece(last) && pastTheirTable.count(filterPieceOf(last))) continue;
        const auto found = held.find(place);
        if (found == held.end())
            out.push_back("never written: " + describeFrame(last));
        else if (keptOf(found->second) != keptOf(last))
            out.push_back("held " + describeFrame(found->second) + "\n  now " + describeFrame(last));
    }
    return out;
}

class FpgaStateDraw {
public:
    // `codes`: those to draw from.
    FpgaStateDraw(unsigned seed, int hosts, std::vector<uint32_t> codes)
        : m_random(seed), m_hosts(hosts), m_codes(std::move(codes)) {}

    std::vector<SDrawnCommand> run(size_t count) {
        static const std::map<uint32_t, size_t> records = hostcommands::records();
        const std::vector<uint32_t>& codes = m_codes;
        std::vector<SDrawnCommand> out;
        while (out.size() < count) {
            uint32_t code = 0;
            switch (pick(0, 19)) {
            case 0: case 1: code = 0x100c01; break;
            case 2: case 3: code = 0x100c02; break;
            // Subtitles drawn and put on layers, so that several come and
            // go (a record of edge bytes is refused, a list without records
            // changes nothing).
            case 4: code = 0x10300c; break;
            case 5: code = pick(0, 2) == 0 ? 0x102716 : 0x102715; break;
            // A preset caught and loaded: a load enables every subtitle its
            // layers show, so several come on at once.
            case 6: code = pick(0, 1) == 0 ? 0x100705 : 0x100200; break;
            default: code = codes[size_t(pick(0, int(codes.size()) - 1))]; break;
            }
            const auto record = records.find(code);
            std::vector<uint8_t> payload(record == records.end() ? 8 : std::max<size_t>(record->second, 1));
            for (size_t i = 1; i < payload.size(); ++i) payload[i] = field();
            payload[0] = screen();
            if (code == 0x100c01) shapeMake(payload);
            if (code == 0x10300c && pick(0, 3) != 0) shapeSubtitle(payload);
            if ((code == 0x102715 || code == 0x102716) && pick(0, 3) != 0) shapeLayerRecord(code, payload);
            out.push_back({code, std::move(payload), pick(0, m_hosts - 1)});
        }
        return out;
    }

private:
    int pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(m_random); }

    // Mostly the screens a run holds (0 to 3), now and then one it lacks.
    uint8_t screen() {
        static constexpr uint8_t kScreens[] = {0, 0, 1, 1, 2, 3, 250};
        return kScreens[pick(0, int(std::size(kScreens)) - 1)];
    }
    uint8_t field() {
        static constexpr uint8_t kEdges[] = {0, 0, 0, 1, 1, 2, 3, 0xFF};
        return pick(0, 4) == 0 ? uint8_t(pick(0, 255)) : kEdges[pick(0, int(std::size(kEdges)) - 1)];
    }
    // A make of a screen of one of a few canvases, one of them too large.
    void shapeMake(std::vector<uint8_t>& p) {
        static constexpr uint32_t kSizes[][2] = {{1920, 1080}, {3840, 2160}, {1280, 720}, {0, 1080}, {70000, 10}};
        const auto& size = kSizes[pick(0, int(std::size(kSizes)) - 1)];
        p[0] = uint8_t(pick(0, 2));
        for (size_t i = 0; i < 4; ++i) {
            p[72 + i] = uint8_t(size[0] >> (8 * i));
            p[76 + i] = uint8_t(size[1] >> (8 * i));
        }
        p[82] = uint8_t(pick(1, 2));
        p[83] = uint8_t(pick(1, 2));
    }

    // A subtitle the device takes (0x10300c): one of the six slots, a short
    // text in a size over the least one.
    void shapeSubtitle(std::vector<uint8_t>& p) {
        if (p.size() < 1188) return;
        static constexpr char kFace[] = "simhei.ttf";
        std::fill(p.begin() + 1, p.end(), uint8_t(0));
        p[1] = uint8_t(pick(0, 5));
        p[5] = uint8_t(pick(0, 3));  // bold, italic
        std::copy(kFace, kFace + sizeof kFace - 1, p.begin() + 6);
        p[70] = uint8_t(pick(40, 120));  // font size
        p[81] = uint8_t(pick(0, 3));     // background colour flags
        for (size_t i = 0, n = size_t(pick(1, 12)); i < n; ++i) p[100 + i] = uint8_t('A' + pick(0, 25));
        p[1130] = uint8_t(pick(0, 1));  // scroll
        p[1132] = uint8_t(pick(0, 6));  // scroll speed
        const uint16_t width = uint16_t(pick(64, 900)), height = uint16_t(pick(64, 160));
        p[1144] = uint8_t(width);
        p[1145] = uint8_t(width >> 8);
        p[1146] = uint8_t(height);
        p[1147] = uint8_t(height >> 8);
        p[1148] = uint8_t(pick(0, 255));  // opacity
    }
    // One record after the 24-byte list header, its layer named by position:
    // a source (0x102715, mostly a subtitle of the six slots) or a hiding
    // (0x102716).
    void shapeLayerRecord(uint32_t code, std::vector<uint8_t>& p) {
        const size_t size = code == 0x102715 ? 60 : 12;
        p.resize(24);
        std::fill(p.begin() + 1, p.end(), uint8_t(0));
        p[4] = 1;
        p[8] = uint8_t(size);
        p[20] = 1;
        std::vector<uint8_t> r(size, 0);
        r[0] = uint8_t(pick(0, 8));
        if (code == 0x102715) {
            static constexpr uint8_t kSources[] = {3, 4, 4, 4, 5};
            r[16] = kSources[pick(0, int(std::size(kSources)) - 1)];
            r[28] = uint8_t(pick(0, 7));
        } else {
            r[8] = uint8_t(pick(0, 2));
        }
        p.insert(p.end(), r.begin(), r.end());
    }

    std::mt19937 m_random;
    int m_hosts;
    std::vector<uint32_t> m_codes;
};

}  // namespace group10test
