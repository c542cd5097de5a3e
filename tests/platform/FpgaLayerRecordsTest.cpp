// The FPGA's layer records follow the layer windows and the hot backup
// written to it, and its own switch to a layer's backup input.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/EmulatedChassis.h"
#include "platform/EmulatedFpga.h"
#include "platform/FpgaLayerRecords.h"
#include "tests/support/TestSupport.h"

namespace {

// These bits are ORed into the kind byte of a layer window, so a standby window in use carries
// 0x01 | 0x02 = 0x03. The helper window() tests kValid alone; the other two bits matter to the
// code that reads the frame.
constexpr uint8_t kValid = 0x01, kStandby = 0x02, kSecondStage = 0x04;

// The same four values name an input in a window, in a backup pair and in an expected record. The
// constants below are initialised by position, so reordering the members would change their
// meaning without a compile error wherever the values still fit.
struct Input {
    uint16_t slot;
    uint8_t fpgaIdx, type, idx;
};
constexpr Input kMain{0x0010, 0, 0x22, 0};
// The backup differs from kMain in idx alone, so a record that shows the wrong one of the two is
// told apart by its last field.
constexpr Input kBackup{0x0010, 0, 0x22, 1};
constexpr Input kOther{0x0011, 1, 0x12, 0};
// The fixed input the service names for a screen's background.
constexpr Input kBackground{0x0010, 0, 0, 7};

// A frame is 32 zero bytes followed by the payload, and the helpers below count their offsets from
// the payload. The payload must be at least 17 bytes long, because p[16] is written and the length
// field subtracts 16.
std::vector<uint8_t> lanFrame(uint8_t command, uint8_t group, size_t payloadLength) {
    std::vector<uint8_t> frame(32 + payloadLength, 0);
    uint8_t* p = frame.data() + 32;
    p[0] = 1, p[1] = 0xF0, p[4] = 1, p[5] = group, p[6] = 0xF0;
    // The length field leaves out the payload's first 16 bytes and goes low byte first: a payload
    // of 96 gives 80, stored as 0x50, 0x00.
    p[14] = uint8_t(payloadLength - 16), p[15] = uint8_t((payloadLength - 16) >> 8);
    p[16] = command;
    return frame;
}

// A layer window as the service writes it: invalid ones carry no input.
std::vector<uint8_t> window(uint8_t group, uint8_t layer, uint8_t kind, Input in, uint8_t counter = 0) {
    auto frame = lanFrame(0x1A, group, 96);
    uint8_t* p = frame.data() + 32;
    p[18] = counter, p[20] = layer, p[22] = kind, p[23] = 1;
    // The input is written only when kValid is set. With a kind of 0, or kStandby alone, the bytes
    // from p[32] on stay zero and the argument "in" has no effect, although callers still have to
    // pass one.
    if (kind & kValid) {
        p[32] = uint8_t(in.slot), p[33] = uint8_t(in.slot >> 8), p[34] = in.fpgaIdx, p[36] = in.type, p[37] = in.idx;
        p[44] = 8, p[46] = 0x80, p[47] = 7;  // some window
    }
    return frame;
}

// The hot-backup frame with these pairs, as (main, backup).
std::vector<uint8_t> hotBackupPairs(bool active, bool pairsEnabled, std::vector<std::pair<Input, Input>> pairs) {
    // A pair takes 18 bytes from offset 21, so the 111 bytes hold five pairs (21 + 5 * 18 = 111).
    // A sixth would be written past the end of the vector; enlarge the payload before adding a
    // case with more.
    auto frame = lanFrame(0x52, 0, 111);
    uint8_t* p = frame.data() + 32;
    p[19] = active, p[20] = uint8_t(pairs.size());
    for (size_t k = 0; k < pairs.size(); ++k) {
        uint8_t* e = p + 21 + 18 * k;
        const auto& [main, backup] = pairs[k];
        // An inactive frame clears the flag of its pairs as well: hotBackup(false, true) has 0
        // both here and in p[19], while hotBackup(true, false) clears just this one.
        e[0] = active && pairsEnabled;
        // Main and backup have the same layout, nine bytes apart. Just the low byte of the slot is
        // stored, so inputs used in pairs need slots below 0x100.
        e[1] = uint8_t(main.slot), e[3] = main.fpgaIdx, e[5] = main.type, e[6] = main.idx;
        e[10] = uint8_t(backup.slot), e[12] = backup.fpgaIdx, e[14] = backup.type, e[15] = backup.idx;
    }
    return frame;
}

// The hot-backup frame with one pair (kMain, kBackup).
std::vector<uint8_t> hotBackup(bool active, bool pairEnabled) {
    return hotBackupPairs(active, pairEnabled, {{kMain, kBackup}});
}

// The first field is 1 for a layer showing its window's input and 3 for one switched to its
// backup. The input given is the one expected on screen, so a switched layer is written
// shows(kBackup, true).
platform::SFpgaLayerRecord shows(Input in, bool backup = false) {
    return {uint8_t(backup ? 3 : 1), in.slot, in.fpgaIdx, in.type, in.idx};
}

// The record bytes of the main board's answer in the chassis report.
platform::SFpgaLayerRecord reportedRecord(const std::vector<uint8_t>& part, size_t r) {
    // Records are 7 bytes long and lie in two blocks of six: record 0 starts at 24 + 719 + 98 =
    // 841, record 5 at 876 and record 6 at 925. Byte at + 4 is skipped, and the slot is read low
    // byte first. The part must reach at least to at + 6, since the index is not checked.
    const size_t at = 24 + 719 + (r < 6 ? 98 + 7 * r : 182 + 7 * (r - 6));
    return {part[at], uint16_t(part[at + 1] | part[at + 2] << 8), part[at + 3], part[at + 5], part[at + 6]};
}

}  // namespace

TEST(FpgaLayerRecords, RecordsFollowTheWindowsWrittenAndTheFpgasOwnSwitch) {
    using Frames = std::vector<std::vector<uint8_t>>;
    using Expected = std::vector<std::pair<size_t, platform::SFpgaLayerRecord>>;
    platform::FpgaLayerSwitches layer0Switched{};
    // Switches are indexed like the records, by video layer, and not by the layer number in the
    // window. In pairedOnLayer0 the video is on FPGA layer 1 above a background, yet switch 0
    // moves it and switch 1 does not.
    layer0Switched[0] = true;
    // These frames hold everything a switch depends on: an active, enabled pair, a window in use
    // for one of its inputs and a standby window for the other. The cases that expect no switch
    // each take away or alter one of these, or the switch itself.
    const Frames pairedOnLayer0 = {hotBackup(true, true), window(0, 0, kValid, kBackground),
                                   window(0, 1, kValid, kMain), window(0, 1, kValid | kStandby, kBackup)};
    struct Case {
        const char* what;
        Frames frames;
        platform::FpgaLayerSwitches switched;
        Expected expected;  // every other record is out of use
    };
    // The frames of a case are applied in the order listed, so a later window for the same group
    // and layer wins. Group 1 starts at record 6, as each group has six; that is why a seventh
    // video layer in group 0 must not spill into record 6.
    const std::vector<Case> cases = {
        {"nothing written", {}, {}, {}},
        {"the video layer over the background", {window(0, 0, kValid, kBackground), window(0, 1, kValid, kMain)}, {},
         {{0, shows(kMain)}}},
        // Records count a group's video layers, not its FPGA layers.
        {"a screen without a background", {window(0, 0, kValid, kMain), window(0, 1, kValid, kOther)}, {},
         {{0, shows(kMain)}, {1, shows(kOther)}}},
        {"a background between video layers",
         {window(0, 0, kValid, kMain), window(0, 1, kValid, kBackground), window(0, 2, kValid, kOther)}, {},
         {{0, shows(kMain)}, {1, shows(kOther)}}},
        {"a layer out of use between video layers",
         {window(0, 0, kValid, kMain), window(0, 1, 0, kMain), window(0, 2, kValid, kOther)}, {},
         {{0, shows(kMain)}, {1, shows(kOther)}}},
        {"group 1's third video layer",
         {window(1, 0, kValid, kBackground), window(1, 1, kValid, kMain), window(1, 2, kValid, kBackup),
          window(1, 3, kValid, kOther)},
         {}, {{6, shows(kMain)}, {7, shows(kBackup)}, {8, shows(kOther)}}},
        {"a seventh video layer takes no record",
         {window(0, 0, kValid, kMain), window(0, 1, kValid, kMain), window(0, 2, kValid, kMain),
          window(0, 3, kValid, kMain), window(0, 4, kValid, kMain), window(0, 5, kValid, kMain),
          window(0, 6, kValid, kOther)},
         {}, {{0, shows(kMain)}, {1, shows(kMain)}, {2, shows(kMain)}, {3, shows(kMain)}, {4, shows(kMain)},
              {5, shows(kMain)}}},
        {"a later window replaces it", {window(0, 1, kValid, kMain), window(0, 1, kValid, kOther)}, {},
         {{0, shows(kOther)}}},
        {"an invalid window takes the layer out of use",
         {window(0, 1, kValid, kMain), window(0, 1, 0, kMain)}, {}, {}},
        {"standby and second-stage frames show nothing",
         {window(0, 1, kValid, kMain), window(0, 1, kValid | kStandby, kOther),
          window(0, 1, kValid | kSecondStage, kOther, 1), window(0, 1, kValid | kStandby | kSecondStage, kOther, 2)},
         {}, {{0, shows(kMain)}}},
        {"a switch the windows and pairs allow", pairedOnLayer0, layer0Switched, {{0, shows(kBackup, true)}}},
        {"unswitched, the same windows", pairedOnLayer0, {}, {{0, shows(kMain)}}},
        {"another layer's switch", pairedOnLayer0, [] { platform::FpgaLayerSwitches s{}; s[1] = true; return s; }(),
         {{0, shows(kMain)}}},
        {"a switch of a screen without a background",
         {hotBackup(true, true), window(0, 0, kValid, kMain), window(0, 0, kValid | kStandby, kBackup)},
         layer0Switched, {{0, shows(kBackup, true)}}},
        {"a window naming the backup itself (the service followed)",
         {hotBackup(true, true), window(0, 1, kValid, kBackup), window(0, 1, kValid | kStandby, kMain)},
         layer0Switched, {{0, shows(kBackup, true)}}},
        // An input paired with itself before its pair with the backup, and
        // that pair twice: the switch goes where the standby window points.
        {"an input also paired with itself",
         {hotBackupPairs(true, true, {{kMain, kMain}, {kMain, kBackup}, {kMain, kBackup}}),
          window(0, 0, kValid, kBackground), window(0, 1, kValid, kMain), window(0, 1, kValid | kStandby, kBackup)},
         layer0Switched, {{0, shows(kBackup, true)}}},
        {"an input paired only with itself",
         {hotBackupPairs(true, true, {{kMain, kMain}}), window(0, 1, kValid, kMain),
          window(0, 1, kValid | kStandby, kMain)},
         layer0Switched, {{0, shows(kMain)}}},
        {"a pair the standby window does not name",
         {hotBackupPairs(true, true, {{kMain, kOther}, {kMain, kBackup}}), window(0, 1, kValid, kMain),
          window(0, 1, kValid | kStandby, kBackup)},
         layer0Switched, {{0, shows(kBackup, true)}}},
        {"hot backup not active",
         {hotBackup(false, true), window(0, 1, kValid, kMain), window(0, 1, kValid | kStandby, kBackup)},
         layer0Switched, {{0, shows(kMain)}}},
        {"the pair not enabled",
         {hotBackup(true, false), window(0, 1, kValid, kMain), window(0, 1, kValid | kStandby, kBackup)},
         layer0Switched, {{0, shows(kMain)}}},
        {"no hot backup written", {window(0, 1, kValid, kMain), window(0, 1, kValid | kStandby, kBackup)},
         layer0Switched, {{0, shows(kMain)}}},
        {"no standby window for the backup",
         {hotBackup(true, true), window(0, 1, kValid, kMain), window(0, 1, kStandby, kBackup)}, layer0Switched,
         {{0, shows(kMain)}}},
        {"an input in no pair", {hotBackup(true, true), window(0, 1, kValid, kOther),
                                 window(0, 1, kValid | kStandby, kBackup)},
         layer0Switched, {{0, shows(kOther)}}},
        {"hot backup turned off afterwards", [&] { Frames f = pairedOnLayer0; f.push_back(hotBackup(false, true)); return f; }(),
         layer0Switched, {{0, shows(kMain)}}},
    };
    for (const Case& c : cases) {
        // Windows accumulate what is applied to them, so each case needs its own object; a shared
        // one would carry layers and pairs into the next case.
        platform::FpgaLayerWindows windows;
        for (const auto& frame : c.frames) windows.apply(frame);
        const platform::FpgaLayerRecords records = windows.records(c.switched);
        platform::FpgaLayerRecords expected{};
        for (const auto& [r, record] : c.expected) expected[r] = record;
        // All records are compared, not just the listed ones, so a layer that lands in a wrong
        // record fails twice: once where it is missing and once where it appears.
        for (size_t r = 0; r < records.size(); ++r) EXPECT_EQ(records[r], expected[r]) << c.what << ": record " << r;
    }
}

// The chassis reports what the emulated FPGA was written: a record the
// description states (from before the records followed the windows) does
// not appear, only its switch.
TEST(FpgaLayerRecords, TheChassisReportsTheWindowsTheFpgaWasWritten) {
    zelvotest::TempRoot root;
    platform::EmulatedFpga& fpga = platform::EmulatedFpga::instance();
    platform::EmulatedChassis& chassis = platform::EmulatedChassis::instance();
    // The FPGA is one instance for the whole process, so windows written by an earlier test would
    // still count here. The reset at the end does the same for the tests that follow.
    fpga.reset();
    nlohmann::json d = platform::defaultChassisDescription();
    // The described record names kOther, which no window below uses, so its appearance in a report
    // would show that the description was taken as the source. The explicit array() keeps the
    // single entry inside a list.
    d["mainBoard"]["fpgaLayers"] = nlohmann::json::array(
        {{{"inUse", true}, {"backup", false}, {"fpgaSlot", kOther.slot}, {"fpgaIdx", kOther.fpgaIdx},
          {"videoType", kOther.type}, {"videoIdx", kOther.idx}}});
    zelvotest::writeFile(platform::EmulatedChassis::descriptionFile(), d.dump());
    EXPECT_EQ(reportedRecord(chassis.reportPart(0), 0), platform::SFpgaLayerRecord{}) << "no window written yet";

    for (const auto& frame : {hotBackup(true, true), window(0, 1, kValid, kMain), window(0, 1, kValid | kStandby, kBackup)})
        fpga.writeLanFrame(frame.data(), frame.size());
    // Pair and standby window are both in place, but the description still says "backup": false,
    // so the main input is expected.
    EXPECT_EQ(reportedRecord(chassis.reportPart(0), 0), shows(kMain));

    d["mainBoard"]["fpgaLayers"][0]["backup"] = true;  // the FPGA switched layer 0
    // The entry still names kOther, while the report must name kBackup from the windows. The text
    // is as long as the former one, "true" being a character shorter than "false" and the newline
    // making up for it, so length does not tell the two apart.
    zelvotest::writeFile(platform::EmulatedChassis::descriptionFile(), d.dump() + "\n");
    EXPECT_EQ(reportedRecord(chassis.reportPart(0), 0), shows(kBackup, true));

    // The switch and the pair are still set at this point; taking the window out of use must empty
    // the record regardless.
    const auto invalid = window(0, 1, 0, kMain);
    fpga.writeLanFrame(invalid.data(), invalid.size());
    EXPECT_EQ(reportedRecord(chassis.reportPart(0), 0), platform::SFpgaLayerRecord{}) << "the layer taken out of use";
    fpga.reset();
}
