// Two tables over the state-changing host commands. Sent twice, a command
// changes the device the first time and the second time saves, reports and
// pushes nothing. Naming a screen, preset, scene group, layer, input, port or
// pair that does not exist, a command is refused with answer 10 (a scene
// group past the last id with 12) and changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/group10/OutputGroupCommands.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/COutputBoardSimulator.h"
#include "fpga/SetParamToFpga.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "tests/commands/group10/Group10Loop.h"
#include "tests/commands/group10/Group10Requests.h"
#include "tests/commands/group10/HostCommandRecords.h"

namespace {

using zelvotest::Bytes;

// SetUp() places one input board with one port at this address, and P::input() and layerSource()
// write the same three values into payloads, so the board and the requests move together. Keep
// slot 17 free: the refusal rows name it as a slot without a board.
constexpr uint16_t kInputSlot = 16;
constexpr uint8_t kInputBoard = 0x18, kInputPort = 0x22;
// The net-port board sits here, with ports 0 and 1. It must differ from the input board's slot,
// since both are made in the same model.
constexpr uint16_t kNetSlot = 2;

// A payload of its command's record, zeros but for what the row sets.
struct P {
    // The length of the fixed record comes from the command table, so a row states only offsets
    // and values. Commands that carry a list get their entries appended after this record.
    explicit P(uint32_t code) : bytes(hostcommands::records().at(code), 0) {}
    P& u8(size_t at, uint32_t v) { return put(at, v, 1); }
    P& u16(size_t at, uint32_t v) { return put(at, v, 2); }
    P& u32(size_t at, uint32_t v) { return put(at, v, 4); }
    // Writes no closing zero; the zero-filled record supplies it as long as the text is shorter
    // than its field. For example, text(4, "sg") sets bytes 4 and 5 and leaves byte 6 zero. The
    // cast to uint8_t keeps a negative char from widening to a large value.
    P& text(size_t at, const std::string& t) {
        for (size_t i = 0; i < t.size(); ++i) put(at + i, uint8_t(t[i]), 1);
        return *this;
    }
    // The end is exclusive: fill(3, 67, 0x22) sets bytes 3 to 66, which is 64 bytes.
    P& fill(size_t from, size_t to, uint8_t v) {
        for (size_t i = from; i < to; ++i) put(i, v, 1);
        return *this;
    }
    // Copies the bit pattern instead of converting the number, which keeps fractions intact and
    // avoids reading a float through an integer pointer.
    P& f32(size_t at, float v) {
        uint32_t raw;
        std::memcpy(&raw, &v, 4);
        return put(at, raw, 4);
    }
    // The input address of the input commands at `at`.
    P& input(size_t at = 0, uint16_t slot = kInputSlot) {
        // Slot in two bytes, board at +2, port at +4 and a zero at +5; byte +3 is left as it was.
        // With at = 1 the slot takes bytes 1 and 2, the board byte 3 and the port byte 5. Later
        // setters in the chain may overwrite a part, as the row that puts another port at byte 4
        // does.
        return u16(at, slot).u8(at + 2, kInputBoard).u8(at + 4, kInputPort).u8(at + 5, 0);
    }
    // The other setters end here. Returning the object itself is what lets a row be written as one
    // chain on a temporary.
    P& put(size_t at, uint32_t v, size_t width) {
        group10test::put(bytes, at, v, width);
        return *this;
    }
    // Ends a chain as plain bytes. A lambda that returns a chain deduces P by value, not P&, so it
    // hands back a copy and no reference to the dead temporary; std::function then converts that
    // copy through this operator.
    operator Bytes() const { return bytes; }
    Bytes bytes;
};

// The payload is a function, not bytes, so it is built when the frame is about to be sent. Rows
// that name the newest scene group or split line depend on this, as the id exists only after their
// setup has run.
struct SFrame {
    uint32_t code;
    std::function<Bytes()> payload;
};

// A row: what a case needs made first, then the command sent twice.
struct SRepeat {
    uint32_t code;
    std::function<Bytes()> payload;
    // Sent in order before the command under test, and the effects of these frames are discarded.
    // Most rows leave it empty.
    std::vector<SFrame> setup = {};
};

// The 1 at offset 44 matches the single entry that follows the record. The entry borrows a second
// P only for its setters: of that scratch record just the first 8 bytes are appended, holding 1,
// then 5, then zeros.
Bytes sceneGroupWithEntry() {
    Bytes p = P(0x100801).text(4, "sg").u16(44, 1);
    const Bytes entry = P(0x100801).u16(0, 1).u16(2, 5);  // preset 1, 5 s
    p.insert(p.end(), entry.begin(), entry.begin() + 8);
    return p;
}

// A layer list of one record of `size` bytes: the layer, then `value` at 8.
Bytes layerRecord(uint32_t layer, uint32_t value, size_t width, size_t size = 12) {
    // The value starts at byte 8, so the default of 12 bytes has room for a width of up to 4. The
    // size given to layerList() has to be the record's real length, which is why both come from
    // the same parameter.
    Bytes r(size, 0);
    group10test::put(r, 0, layer);
    group10test::put(r, 8, value, width);
    return group10test::layerList(0, static_cast<uint32_t>(size), 1, {r});
}

// Byte 0 is the screen, so float i starts at 1 + 4 * i; eight of them fill bytes 1 to 32. The
// values 0.25, 1.25, 2.25 and so on differ from each other and are exact in binary, so rounding
// cannot make a repeat look like a change.
Bytes floats(uint32_t code, size_t count) {
    P p(code);
    for (size_t i = 0; i < count; ++i) p.f32(1 + 4 * i, 0.25f + float(i));
    return p;
}

// The floats of `code` with `bad` at `at`.
Bytes floatsWith(uint32_t code, size_t count, size_t at, float bad) {
    // Starts from a list of ordinary values, so the one bad float is the only reason to refuse it.
    // For at = 3 the bytes 13 to 16, which held 3.25, are overwritten. The index must stay below
    // count, as memcpy checks no bounds.
    Bytes p = floats(code, count);
    std::memcpy(p.data() + 1 + 4 * at, &bad, 4);
    return p;
}

// A 102705 (132-byte) or 102715 (60-byte) list setting the video layer of
// screen 0 to a source, shown and bound: its type, the input board's video
// index and a resource id.
Bytes layerSource(size_t size, uint8_t sourceType, uint8_t videoIdx, uint32_t resource = 0xFFFF) {
    // The highest byte written is 49, so size must be at least 50; both record lengths in use
    // share these offsets. Bytes 44 to 49 follow the layout of P::input(), except that the last
    // one carries the video index where input() writes zero.
    Bytes r(size, 0);
    group10test::put(r, 0, group10test::kVideoLayer);
    r[16] = sourceType;
    group10test::put(r, 28, resource);
    group10test::put(r, 44, kInputSlot, 2);
    r[46] = kInputBoard;
    r[48] = kInputPort;
    r[49] = videoIdx;
    return group10test::layerList(0, static_cast<uint32_t>(size), 1, {r});
}

// Builds 56 bytes by hand: a 24-byte head and one 32-byte record, which the 1 at offset 8 and the
// 32 at offset 12 of the head describe. A second record would need both the count and the appended
// bytes changed.
Bytes area(uint32_t id, uint32_t x) {
    Bytes p(24, 0);
    group10test::put(p, 8, 1);
    group10test::put(p, 12, 32);
    Bytes s(32, 0);
    group10test::put(s, 0, id);
    group10test::put(s, 4, 24, 2);
    s[6] = 0x84;
    s[8] = 0x10;
    group10test::put(s, 16, x);
    group10test::put(s, 24, 64);
    group10test::put(s, 28, 64);
    p.insert(p.end(), s.begin(), s.end());
    return p;
}

// Watches the three ways a command can show that it changed something: reports, save requests and
// FPGA pushes. effects() folds them into one string, so a test asks for a change with "not empty"
// and for no change with "empty".
class CommandEffects : public group10test::Group10Loop {
protected:
    void SetUp() override {
        // A fresh model: the boards below are the only ones.
        CDeviceSimulator::resetInstanceForTesting();
        // Runs after the reset so that the base works on the new model, and before the boards are
        // made because their ports are attached to its group.
        Group10Loop::SetUp();
        // Borrowed from the thread manager and not freed here. A failed ASSERT in SetUp() skips
        // the test body, so effects() is not reached with a null pointer.
        save = getThreadManager()->getSaveParamThread();
        ASSERT_NE(save, nullptr);
        // The callback captures this fixture, so TearDown() has to remove it before the object
        // goes away. It counts calls and ignores what was pushed, since the tests ask only whether
        // a push happened.
        setParamToFpgaObserverForTesting(
            [this](const std::set<EFpgaParamType>&, const std::vector<COutputGroup*>&) { ++m_fpgaPushes; });
        // Held to the end of SetUp(), so the whole build of boards and ports happens under one
        // lock.
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().setActiveOutputBoardKind(0);
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().setFiberMode(0);
        CDeviceSimulator* sim = CDeviceSimulator::getInstance();
        // The cast is not checked at run time: the board set passed to createSubBoard() must be
        // the one whose object is a CInputBoardSimulator. The same goes for the net-port board
        // below.
        auto* input = static_cast<CInputBoardSimulator*>(
            sim->createSubBoard(kInputSlot, kInputSlot, kInputBoard, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
        input->setDisabled(0);
        // The source gets default values here, so the input rows and layer bindings act on an
        // initialised port. Rows that bind a layer to it use video index 0; index 7 serves as the
        // one the board lacks.
        input->addInputPort(kInputPort, 0, 0)->getVideoSource()->initDefaultParam(kInputPort);
        auto* net = static_cast<CNetportBoardSimulator*>(
            sim->createSubBoard(kNetSlot, kNetSlot, Board_RJ45x20Netport, 0, EBoardSet_VideoOutputBoard, 1, 0, 0));
        net->setDisabled(0);
        for (uint8_t i = 0; i < 2; ++i) net->addNetport(0x82, i, 0, i);
        // Both ports join the screen. Rows that change a port name port 1, and the refused direct
        // area request names port 0, which shows that even an existing port is turned down there.
        for (COutputPortSimulator* port : net->getOutputPorts()) port->setOutputGroup(group);
    }
    void TearDown() override {
        // Goes first because the callback points into this fixture. The rest undoes SetUp() in
        // reverse: the base stops while the model still exists, and then the model is dropped so
        // that later tests do not meet these boards.
        setParamToFpgaObserverForTesting(nullptr);
        Group10Loop::TearDown();
        CDeviceSimulator::resetInstanceForTesting();
    }

    // What the commands since the last look did: reports queued, saves
    // asked, FPGA pushes (made or deferred in the open batch of screen 0).
    std::string effects() {
        // All four sources are read on each call, whatever the earlier ones held, so a call whose
        // result is ignored clears the slate for the next check. The text also shows in a failure
        // message which kind of effect was unexpected: a save plus a direct push gives "save;
        // push; ".
        std::string out;
        for (const std::string& q : group10test::describe(uploadsSoFar())) out += "report " + q + "; ";
        if (!save->takeSaveRequests().empty()) out += "save; ";
        const std::string deferred = pushed();
        if (!deferred.empty()) out += "push " + deferred + "; ";
        // Reads and zeroes the counter in one step, so a push counted between a separate read and
        // a reset cannot be lost.
        if (m_fpgaPushes.exchange(0)) out += "push; ";
        return out;
    }

    // Rows use this after their setup has added a group and rely on the newest id being listed
    // last. With no groups it returns 0. It locks the model itself because it is called between
    // exchanges, from the payload functions.
    uint16_t lastSceneGroup() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        uint16_t count = 0;
        std::vector<uint16_t> ids;
        group->getOGSceneGroupIds(count, ids);
        return ids.empty() ? 0 : ids.back();
    }
    // Works like lastSceneGroup(): the row's setup adds a custom line first, and the last one
    // listed is taken to be that line. An empty list gives 0.
    uint8_t lastCustomSplitLine() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const auto lines = group->getCustomLayerSplitLines();
        return lines.empty() ? 0 : lines.back().id;
    }
    CSaveProcessorParamThread* save = nullptr;

private:
    // Raised by the observer set in SetUp() and zeroed by effects(). It is atomic so that a push
    // made on another thread is counted without a data race.
    std::atomic<int> m_fpgaPushes{0};
};

}  // namespace

// One device serves all rows, so each row starts from what the earlier ones left and must ask for
// something different from that. For example, the row with 1 for 0x105100 is followed by one with
// 2: only bit 0 is kept, so the value goes from 1 to 0 and the first sending still counts as a
// change. Check this when adding or reordering rows.
TEST_F(CommandEffects, ACommandSentTwiceChangesNothingTheSecondTime) {
    const SFrame newSceneGroup{0x100801, [] { return Bytes(P(0x100801).text(4, "sg")); }};
    // Fills slot 8 for the two rows that name it. Both send it, so neither depends on what the
    // other left in the slot.
    const SFrame capture8{0x100705, [] { return Bytes(P(0x100705).u16(1, 8)); }};
    // Makes screen 1 beside the fixture's screen 0, so the row for 0x100c02 has a screen to act on
    // without touching the one the other rows use.
    const SFrame newScreen{0x100c01, [] { return Bytes(P(0x100c01).u8(0, 1).u32(72, 1920).u32(76, 1080)); }};
    const SFrame customLine{0x100b01, [] { return Bytes(P(0x100b01)); }};
    // Sent after the custom line has been made, so the screen's current split line differs from it
    // and 0x100b03 has something to change. The 0x22 bytes also differ from the 0x11 bytes used in
    // the split line rows.
    const SFrame otherSplitLine{0x100a00, [] { return Bytes(P(0x100a00).u8(1, 2).u8(2, 0).fill(3, 67, 0x22)); }};
    const SFrame addArea{0x10a806, [] { return area(0, 8); }};
    // The rows using the next three frames name item 1, which the first addition on a fresh device
    // has to provide; later setups merely add more. The rows for 0x005f02, 0x006602 and 0x006a05
    // come last in their families, after the ones that still need item 1.
    const SFrame addInputGroup{0x005f01, [] { return Bytes(P(0x005f01)); }};
    const SFrame addBinding{0x006601, [] { return Bytes(P(0x006601)); }};
    // Three rows send this, so at most three pairs are made, which stays under the limit of five
    // that the other test fills.
    const SFrame addPair{0x006a01, [] { return Bytes(P(0x006a01)); }};
    const std::vector<SRepeat> rows = {
        // presets
        {0x100300, [] { return P(0x100300).u16(1, 2).text(7, "AB"); }},
        {0x100400, [] { return P(0x100400).u16(1, 5); }},
        {0x100500, [] { return P(0x100500).u16(1, 3).u8(3, 1); }},
        {0x100601, [] { return P(0x100601).u8(1, 1); }},
        {0x100602, [] { return P(0x100602).u8(1, 1); }},
        {0x100603, [] { return P(0x100603).u32(1, 20); }},
        {0x100604, [] { return P(0x100604).u16(1, 2).u16(3, 1).u16(5, 2); }},
        {0x100702, [] { return P(0x100702).u16(1, 1).u16(3, 3).u8(5, 1); }},
        // A capture of the screen as the slot holds it already is no change.
        {0x100705, [] { return P(0x100705).u16(1, 9); }},
        {0x100706, [] { return P(0x100706).u16(1, 8); }, {capture8}},
        {0x100707,
         [] {
             // The 1 at offset 1 tells how many 16-bit slot numbers follow the record. The
             // appended bytes 8 and 0 are slot 8 with the low byte first.
             Bytes p = P(0x100707).u16(1, 1);
             p.insert(p.end(), {8, 0});
             return p;
         },
         {capture8}},
        {0x100708, [] { return P(0x100708).u16(1, 4).u32(3, 0x44332211); }},
        {0x100712, [] { return P(0x100712); }, {{0x100702, [] { return Bytes(P(0x100702).u16(1, 1).u16(3, 3).u8(5, 1)); }}}},
        // scene groups
        {0x100802, [this] { return P(0x100802).u16(4, lastSceneGroup()); }, {newSceneGroup}},
        {0x100803, [this] { return P(0x100803).u16(4, lastSceneGroup()).u8(6, 1); }, {newSceneGroup}},
        {0x100804,
         [this] {
             // The setup stored preset 1 with 5 s, so the 9 s in this 10-byte entry is what makes
             // the first sending a change. The 1 at offset 6 matches the one entry appended.
             Bytes p = P(0x100804).u16(4, lastSceneGroup()).u16(6, 1);
             Bytes e(10, 0);
             group10test::put(e, 2, 1, 2);  // position 0, preset 1
             group10test::put(e, 4, 9, 2);  // 9 s
             p.insert(p.end(), e.begin(), e.end());
             return p;
         },
         {{0x100801, sceneGroupWithEntry}}},
        {0x100805, [this] { return P(0x100805).u16(4, lastSceneGroup()).text(6, "N"); }, {newSceneGroup}},
        {0x100805, [this] { return P(0x100805).u16(4, lastSceneGroup()).text(6, "N2").u8(30, 5); }, {newSceneGroup}},
        {0x100806,
         [this] {
             // The group was made without entries, so giving it one is a change. The bytes hold 2
             // and then 7 as 16-bit numbers, low byte first, and the 1 at offset 6 matches the
             // single entry.
             Bytes p = P(0x100806).u16(4, lastSceneGroup()).u16(6, 1);
             const Bytes e = {2, 0, 7, 0, 0, 0, 0, 0};
             p.insert(p.end(), e.begin(), e.end());
             return p;
         },
         {newSceneGroup}},
        // split lines, screens
        {0x100900, [] { return P(0x100900).u8(1, 1); }},
        {0x100a00, [] { return P(0x100a00).u8(1, 3).u8(2, 1).fill(3, 67, 0x11); }},
        {0x100d01, [] { return P(0x100d01).u8(1, 1); }},
        {0x100d02, [] { return P(0x100d02).u8(1, 3).u8(2, 1).fill(3, 67, 0x11); }},
        {0x100c03, [] { return P(0x100c03).text(1, "S"); }},
        // A name is kept up to its zero byte: what follows it is no change.
        {0x100c03, [] { return P(0x100c03).text(1, "S2").u8(10, 0x7A); }},
        {0x100b02, [this] { return P(0x100b02).u8(1, lastCustomSplitLine()); }, {customLine}},
        {0x100b03, [this] { return P(0x100b03).u8(1, lastCustomSplitLine()); }, {customLine, otherSplitLine}},
        {0x100c02, [] { return P(0x100c02).u8(0, 1); }, {newScreen}},
        // screen control
        {0x101000, [] { return P(0x101000).u8(1, 0).u16(2, 300); }},
        {0x101100, [] { return P(0x101100).u8(1, 1); }},
        {0x101200, [] { return P(0x101200).u8(2, 1); }},
        {0x101300, [] { return P(0x101300).u16(1, 100).u16(3, 200).u16(5, 300); }},
        {0x101400, [] { return P(0x101400).u8(1, 1).u16(2, 10).u16(4, 10); }},
        {0x101500, [] { return P(0x101500).u8(1, 1).u16(2, 5).u8(4, 1).u16(5, 6); }},
        {0x101600, [] { return P(0x101600).u8(1, 1).u16(2, 5); }},
        // layers
        {0x102714, [] { return layerRecord(group10test::kVideoLayer, 50, 2); }},
        // A list naming one layer twice: its last record is what the layer keeps.
        {0x102714,
         [] {
             // The layer ends at 70. When the list comes again, its first record says 30, which
             // differs from the stored 70, yet the outcome is 70 once more. The row therefore
             // fails if records are compared one at a time instead of by the final result.
             Bytes first(12, 0), last(12, 0);
             group10test::put(first, 0, group10test::kVideoLayer);
             group10test::put(first, 8, 30, 2);
             group10test::put(last, 0, group10test::kVideoLayer);
             group10test::put(last, 8, 70, 2);
             return group10test::layerList(0, 12, 2, {first, last});
         }},
        // An unbind of a layer unbound already.
        {0x102706,
         [] {
             // The records of this list are 4 bytes long and hold nothing but the layer id. The
             // setup binds the layer first, so the first unbind has something to undo.
             Bytes id(4, 0);
             group10test::put(id, 0, group10test::kVideoLayer);
             return group10test::layerList(0, 4, 1, {id});
         },
         {{0x102705, [] { return layerSource(132, 0, 0); }}}},
        // colour
        {0x105000, [] { return P(0x105000).u16(1, 5000); }},
        {0x105100, [] { return P(0x105100).u8(1, 1); }},
        {0x105100, [] { return P(0x105100).u8(1, 2); }},  // bit 0 is what is kept
        {0x105200, [] { return P(0x105200).u16(1, 5000); }},
        {0x105300, [] { return P(0x105300).u16(1, 5000); }},
        {0x105400, [] { return P(0x105400).u16(1, 5000); }},
        {0x105500, [] { return P(0x105500).u16(1, 5000); }},
        {0x105600, [] { return P(0x105600).u16(1, 100); }},
        {0x105700, [] { return P(0x105700).u16(1, 5000); }},
        {0x105800, [] { return P(0x105800).u16(1, 10); }},
        {0x105900, [] { return P(0x105900).u16(1, 5000); }},
        {0x105a00, [] { return P(0x105a00).u8(1, 0); }},
        {0x105a00, [] { return P(0x105a00).u8(1, 3); }},
        {0x105b00, [] { return P(0x105b00).u8(1, 1); }},
        {0x105c00, [] { return P(0x105c00).u8(1, 2); }},
        {0x105d00, [] { return floats(0x105d00, 8); }},
        {0x105e00, [] { return P(0x105e00).u8(1, 1); }},
        {0x105f00, [] { return floats(0x105f00, 12); }},
        {0x106000, [] { return P(0x106000).u8(1, 1); }},
        {0x106100, [] { return P(0x106100).u8(1, 1); }},
        {0x106200, [] { return P(0x106200).u16(1, 50); }},
        {0x106400, [] { return floats(0x106400, 12); }},
        // image quality
        {0x106700, [] { return P(0x106700).u8(1, 1); }},
        {0x106800, [] { return P(0x106800).u8(1, 1); }},
        {0x106900, [] { return P(0x106900).u8(1, 1); }},
        {0x106b00, [] { return P(0x106b00).u16(6, 40); }},
        {0x106d00, [] { return P(0x106d00).u8(1, 1).u8(2, 50); }},
        {0x106f01, [] { return P(0x106f01).u8(4, 1); }},
        {0x106f02, [] { return P(0x106f02).u16(4, 2200); }},
        {0x106f10, [] { return P(0x106f10).u16(4, 7); }},
        {0x106f22, [] { return P(0x106f22).u16(4, 7); }},
        // name, canvas, 3D, vsync, frequency multiplication
        {0x107000, [] { return P(0x107000).text(1, "Q"); }},
        {0x107000, [] { return P(0x107000).text(1, "Q2").u8(40, 1); }},
        {0x107300, [] { return P(0x107300).u32(1, 3000).u32(5, 2000); }},
        {0x107301, [] { return P(0x107301).u8(1, 1); }},
        {0x108001, [] { return P(0x108001).u8(1, 1); }},
        {0x108002, [] { return P(0x108002).u8(1, 1).u32(2, 100); }},
        {0x108003, [] { return P(0x108003).u8(1, 1).u16(2, 5).u16(4, 6); }},
        {0x108004, [] { return P(0x108004).u8(1, 1).u16(4, 0x100).u8(6, 0x22); }},
        {0x108501, [] { return P(0x108501).u8(1, 1); }},
        {0x108503, [] { return P(0x108503).u32(1, 2); }},
        {0x108504, [] { return P(0x108504).u32(1, 20); }},
        {0x108601, [] { return P(0x108601).u8(1, 1); }},
        {0x108602, [] { return P(0x108602).u8(1, 1); }},
        {0x108603, [] { return P(0x108603).u8(1, 2); }},
        {0x108604, [] { return P(0x108604).u8(1, 1); }},
        {0x108605, [] { return P(0x108605).u8(1, 2); }},
        {0x108606, [] { return P(0x108606).u8(1, 1).u8(2, 2); }},
        {0x108607, [] { return P(0x108607).u8(1, 1).u16(2, 10).u16(4, 20).u16(6, 30); }},
        {0x108608, [] { return P(0x108608).u8(1, 1).u32(2, 10).u32(6, 20); }},
        // OSDs and backgrounds: a slot emptied already is no change
        {0x103020, [] { return P(0x103020).u8(1, 1); }, {{0x103003, [] { return Bytes(P(0x103003).u8(1, 1).text(5, "T")); }}}},
        {0x104008, [] { return P(0x104008).u8(1, 2); },
         {{0x10400e, [] { return Bytes(P(0x10400e).u8(1, 1).u8(2, 2).u8(5, 0x40)); }}}},
        // signal backup, port joint and areas, layout, delays
        {0x10a600, [] { return P(0x10a600).u8(1, 2); }},
        {0x10a801, [] { return P(0x10a801).u32(4, 2).u8(8, 1).u32(12, 1).u32(16, 2); }},
        {0x10a80a, [] { return area(0, 16); }},  // the same list again keeps its areas and their ids
        {0x10a808, [] { return P(0x10a808); }, {addArea}},
        {0x10aa01, [] { return P(0x10aa01).u8(1, 1); }},
        {0x10b101, [] { return P(0x10b101).u8(1, 0); }},
        {0x10b102, [] { return P(0x10b102).u16(1, 300); }},
        {0x10b201, [] { return P(0x10b201).u8(1, 1); }},
        {0x10b501, [] { return P(0x10b501).u8(1, 2); }},
        // processor settings
        {0x001100, [] { return P(0x001100).text(0, "Dev"); }},
        {0x001100, [] { return P(0x001100).text(0, "Dev2").u8(63, 0x41); }},
        {0x001200, [] { return P(0x001200).u8(0, 1); }},
        {0x001300, [] { return P(0x001300).text(0, "acc").text(32, "pwd"); }},
        {0x001300, [] { return P(0x001300).text(0, "acc2").u8(20, 1).text(32, "pwd2").u8(47, 2); }},
        {0x001900, [] { return P(0x001900).text(0, "SN1"); }},
        {0x001e01, [] { return P(0x001e01).u8(0, 1); }},
        {0x001e02, [] { return P(0x001e02).text(0, "T"); }},
        {0x002101, [] { return P(0x002101).u8(0, 1); }},
        {0x004c01, [] { return P(0x004c01).u8(0, 1).input(1); }},
        {0x004c02, [] { return P(0x004c02).u8(0, 30).u8(2, 40); }},
        {0x005600, [] { return P(0x005600).u8(0, 1).u8(1, 50); }},
        {0x005700, [] { return P(0x005700).u8(0, 1); }},
        {0x005800, [] { return P(0x005800).u16(0, 1).text(4, "G"); }},
        {0x005a00, [] { return P(0x005a00).u16(0, 1).u16(4, 500); }},
        {0x005f03, [] { return P(0x005f03).u8(0, 1).u8(1, 1).input(8); }, {addInputGroup}},
        {0x005f04, [] { return P(0x005f04).u8(0, 1).text(4, "IG"); }, {addInputGroup}},
        {0x005f02, [] { return P(0x005f02).u8(0, 1); }, {addInputGroup}},
        {0x006500, [] { return P(0x006500).u16(3, 60).u16(5, 1920).u16(7, 1080).fill(13, 269, 0x3C); }},
        {0x006603, [] { return P(0x006603).u8(0, 1).u32(7, 1920).u16(23, 1).u16(25, 1); }, {addBinding}},
        {0x006604, [] { return P(0x006604).u8(0, 1).text(1, "B"); }, {addBinding}},
        {0x006602, [] { return P(0x006602).u8(0, 1); }, {addBinding}},
        {0x006a02, [] { return P(0x006a02).u8(0, 1).u8(1, 1); }, {addPair}},
        {0x006a03, [] { return P(0x006a03).u8(0, 1); }},
        {0x006a04, [] { return P(0x006a04).u8(0, 1).u8(1, 1).input(4).input(10); }, {addPair}},
        {0x006a05, [] { return P(0x006a05).u8(0, 1); }, {addPair}},
        // inputs
        {0x040100, [] { return P(0x040100).input().text(6, "In"); }},
        {0x040100, [] { return P(0x040100).input().text(6, "In2").u8(60, 0x33); }},
        {0x040200, [] { return P(0x040200).input().u8(6, 1); }},
        {0x040300, [] { return P(0x040300).input().u16(6, 16).u16(8, 16).u16(10, 640).u16(12, 480); }},
        {0x040600, [] { return P(0x040600).input().u8(6, 1); }},
        {0x044000, [] { return P(0x044000).input().u16(6, 5000); }},
        {0x044a00, [] { return P(0x044a00).input().u8(6, 9).u8(7, 3).u8(8, 4); }},
        {0x048001, [] { return P(0x048001).input().u8(6, 1); }},
        // output ports
        {0x0b3100, [] { return P(0x0b3100).u16(0, 1).u8(2, 1); }},
        {0x0b3300,
         [] {
             // One 10-byte entry follows the record, announced by the 1 at offset 5. It holds the
             // 16-bit numbers 1 to 5, low byte first, all different so that a mix-up of positions
             // would alter the stored data.
             Bytes p = P(0x0b3300).u16(0, 1).u16(5, 1);
             const Bytes card = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0};
             p.insert(p.end(), card.begin(), card.end());
             return p;
         }},
    };
    // Raised for each frame, so the second sending repeats the payload but not the frame: a pass
    // shows that the values were compared, not that a duplicate serial was dropped.
    uint16_t serial = 0x7000;
    for (const SRepeat& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.code);
        for (const SFrame& f : row.setup) quickExchange(devicetest::command(f.code, f.payload(), ++serial));
        // Discards what the setup, and anything before it, caused. Without this the first check
        // below could pass on the setup's effects alone.
        effects();
        // Built once, after the setup, and used for both sendings. Calling the function again
        // could name another item: once the last scene group is removed, lastSceneGroup() returns
        // the one before it, and the second request would be a real change.
        const Bytes payload = row.payload();
        quickExchange(devicetest::command(row.code, payload, ++serial));
        EXPECT_NE(effects(), "") << "the first time changes the device";
        // Only the effects are compared, not the answer. A repeat that names something the first
        // sending removed may thus be answered differently and still pass.
        quickExchange(devicetest::command(row.code, payload, ++serial));
        EXPECT_EQ(effects(), "") << "the second time changes nothing";
    }
    // Requests that name what the device holds already change nothing at all.
    const std::vector<SFrame> unchanged = {
        {0x100c04, [] { return Bytes(P(0x100c04)); }},  // a screen moved to its own place
        {0x10a808, [] { return Bytes(P(0x10a808)); }},  // no areas to clear
        {0x100802, [] { return Bytes(P(0x100802).u16(4, 0xFFFF)); }},  // no scene group but the empty one
    };
    // Earlier rows leave scene groups behind. This request clears them, and its effects are
    // discarded, so the same request in the list above finds nothing left to remove. The area list
    // is empty by then as well, because the row for 0x10a808 has cleared it.
    quickExchange(devicetest::command(0x100802, P(0x100802).u16(4, 0xFFFF), ++serial));
    effects();
    for (const SFrame& f : unchanged) {
        SCOPED_TRACE(testing::Message() << std::hex << f.code);
        quickExchange(devicetest::command(f.code, f.payload(), ++serial));
        EXPECT_EQ(effects(), "");
    }
}

// Every group-10 command naming screen 9, and the commands naming an item
// of screen 0 or of the device that does not exist: answered 10 (12 for a
// scene group past the last id), nothing saved, reported or pushed.
TEST_F(CommandEffects, ACommandNamingSomethingThatDoesNotExistIsRefused) {
    // Holds finished bytes instead of a function, since these payloads name fixed ids and do not
    // depend on what the device holds when they are sent.
    struct SMissing {
        uint32_t code;
        Bytes payload;
        int result = 10;
    };
    // The first part comes from the command table itself, so a new screen command with a handler
    // is covered without adding a row. Byte 0 is the screen number, and 9 is refused because the
    // fixture has only screen 0.
    std::vector<SMissing> rows;
    // All but the command that makes a screen and the text measure, which reads none.
    for (const SOutputGroupCommandRow& row : outputGroupCommandTable())
        if (row.handler && row.code != 0x100c01 && row.code != 0x10300d)
            rows.push_back({row.code, P(row.code).u8(0, 9)});
    // Where a range has an edge, the first value past it is used: 128 for presets that end at 127.
    // Larger ones such as 200 and 65535 check that the number is not cut down to a valid one.
    const std::vector<SMissing> items = {
        // presets of screen 0 (0-127)
        {0x100200, P(0x100200).u16(1, 60000)},
        {0x100300, P(0x100300).u16(1, 128)},
        {0x100400, P(0x100400).u16(1, 200)},
        {0x100500, P(0x100500).u16(1, 128)},
        {0x100702, P(0x100702).u16(1, 300).u16(3, 1)},
        {0x100703, P(0x100703).u16(1, 128)},
        {0x100705, P(0x100705).u16(1, 128)},
        {0x100705, P(0x100705).u16(1, 200)},
        {0x100705, P(0x100705).u16(1, 65535)},
        {0x100706, P(0x100706).u16(1, 128)},
        {0x100707, [] {
             // The list holds 0x80, which is 128, low byte first. The screen and the count in the
             // record are fine, so the refusal has to come from checking the entries.
             Bytes p = P(0x100707).u16(1, 1);
             p.insert(p.end(), {0x80, 0});
             return p;
         }()},
        {0x100708, P(0x100708).u16(1, 128)},
        // scene groups (screen 0 holds only 0)
        {0x100802, P(0x100802).u16(4, 77)},
        {0x100803, P(0x100803).u16(4, 77).u8(6, 1)},
        {0x100804, P(0x100804).u16(4, 77)},
        {0x100805, P(0x100805).u16(4, 77)},
        {0x100806, P(0x100806).u16(4, 77)},
        // custom split lines, screens, layers
        {0x100b02, P(0x100b02).u8(1, 250)},
        {0x100b03, P(0x100b03).u8(1, 250)},
        {0x100c04, P(0x100c04).u8(0, 0).u8(1, 9)},
        {0x102400, P(0x102400).u8(1, 200)},
        {0x102704, [] {
             // The list names layer 99, which does not exist, and then the video layer, which
             // does. The whole request must be refused, leaving the existing layer alone. The 4 at
             // offset 12 is the length of each appended id.
             Bytes p = P(0x102704).u32(12, 4);
             for (uint32_t id : {99u, uint32_t(group10test::kVideoLayer)}) {
                 p.insert(p.end(), 4, 0);
                 group10test::put(p, p.size() - 4, id);
             }
             return p;
         }()},
        // inputs (slot 17 has no board), input groups, bindings, pairs
        {0x040100, P(0x040100).input(0, 17)},
        {0x040200, P(0x040200).input(0, 17)},
        {0x040300, P(0x040300).input(0, 17)},
        {0x040400, P(0x040400).input(0, 17)},
        {0x040600, P(0x040600).input(0, 17)},
        {0x040701, P(0x040701).input(0, 17)},
        {0x040702, P(0x040702).input(0, 17)},
        {0x040703, P(0x040703).input().u8(6, 3)},
        {0x040704, P(0x040704).input().u8(6, 3)},
        {0x040705, P(0x040705).input().u8(6, 3)},
        {0x044000, P(0x044000).input(0, 17)},
        {0x044a00, P(0x044a00).input(0, 17)},
        {0x046103, P(0x046103).input(0, 17).u8(4, 0x25)},
        {0x046103, P(0x046103).input()},  // a port that is no mosaic port
        {0x048001, P(0x048001).input(0, 17)},
        {0x005f02, P(0x005f02).u8(0, 9)},
        {0x005f03, P(0x005f03).u8(0, 9)},
        {0x005f04, P(0x005f04).u8(0, 9)},
        {0x006602, P(0x006602).u8(0, 9)},
        {0x006603, P(0x006603).u8(0, 9)},
        {0x006604, P(0x006604).u8(0, 9)},
        {0x006a02, P(0x006a02).u8(0, 9)},
        {0x006a04, P(0x006a04).u8(0, 9)},
        {0x006a05, P(0x006a05).u8(0, 9)},
        // values the parameter documents cannot keep: NaN and infinities
        {0x105d00, floatsWith(0x105d00, 8, 3, std::nanf(""))},
        {0x105f00, floatsWith(0x105f00, 12, 0, std::numeric_limits<float>::infinity())},
        {0x106400, floatsWith(0x106400, 12, 11, -std::numeric_limits<float>::infinity())},
        // layer sources the device does not hold: no such source type, a
        // port the input board lacks, an OSD or background the screen lacks
        {0x102705, layerSource(132, 25, 0)},
        {0x102705, layerSource(132, 0, 7)},
        {0x102705, layerSource(132, 4, 0, 200)},
        {0x102705, layerSource(132, 3, 0, 0x1FF)},
        // output ports (the net-port board holds ports 0 and 1)
        {0x0b3100, P(0x0b3100).u16(0, 40)},
        {0x0b3200, P(0x0b3200).u16(0, 40)},
        {0x0b3300, P(0x0b3300).u16(0, 40)},
        {0x0b3402, P(0x0b3402).u16(0, 40)},
        // a port's area is set through its screen only
        {0x0b3000, P(0x0b3000).u16(0, 40)},
        {0x0b3000, P(0x0b3000).u16(0, 0).u32(10, 64).u32(14, 64)},
    };
    rows.insert(rows.end(), items.begin(), items.end());
    uint16_t serial = 0x7800;
    for (const SMissing& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.code);
        // Starts each row from a clean slate, so an effect left by the row before is not blamed on
        // this one.
        effects();
        const Bytes got = quickExchange(group10test::asking(row.code, row.payload, ++serial));
        // The request is built a second time with the serial unchanged, giving the same frame that
        // was sent, so the answer can be matched to it. Only the line above may raise the serial.
        EXPECT_EQ(group10test::resultIn(zelvotest::immediateAnswerTo(got, group10test::asking(row.code, row.payload, serial))),
                  row.result);
        EXPECT_EQ(effects(), "");
    }

    // 102715 keeps a layer's flags: once the layer is bound to a held source,
    // a source the device lacks is refused.
    quickExchange(devicetest::command(0x102705, layerSource(132, 0, 0), ++serial));
    // Shows that the binding took place, so the refusals below are caused by the new source and
    // not by an unbound layer. The call also empties the record for the checks in the loop.
    EXPECT_NE(effects(), "") << "the video layer bound to the input";
    // In turn: an unknown source type, a video index the input board lacks, and a source of type 5
    // with a resource the screen lacks. The records are 60 bytes long, as this command expects.
    for (const Bytes& source : {layerSource(60, 143, 0), layerSource(60, 0, 7), layerSource(60, 5, 0, 99)}) {
        const Bytes frame = group10test::asking(0x102715, source, ++serial);
        EXPECT_EQ(group10test::resultIn(zelvotest::immediateAnswerTo(quickExchange(frame), frame)), 10);
        EXPECT_EQ(effects(), "");
    }

    // The 256th scene group: no id is left.
    Bytes all;
    // Id 0 is held from the start, so counting from 1 to the largest id uses up what is left. The
    // frames are joined and sent in one exchange instead of one for each group.
    for (uint16_t id = 1; id <= COutputGroup::kMaxSceneGroupId; ++id) {
        const Bytes f = devicetest::command(0x100801, P(0x100801).text(4, "sg"), ++serial);
        all.insert(all.end(), f.begin(), f.end());
    }
    quickExchange(all);
    effects();
    const Bytes full = group10test::asking(0x100801, P(0x100801).text(4, "one more"), ++serial);
    EXPECT_EQ(group10test::resultIn(zelvotest::immediateAnswerTo(quickExchange(full), full)), HostAnswer_ResourceExceed);
    EXPECT_EQ(effects(), "");

    // Input groups and bindings past their 255 ids, hot-backup pairs past
    // five: no room, told, nothing changed.
    struct SFull {
        uint32_t code;
        size_t room;
        // Reads the model without locking it, so the caller has to hold the model lock.
        std::function<size_t()> held;
    };
    // The written return type matters: without it the lambda would return a copy of the whole
    // parameter object. Each call looks the object up again.
    auto basic = []() -> CBasicData& { return CDeviceSimulatorHelper::getInstance()->getProcessorParam(); };
    const SFull fulls[] = {
        {0x005f01, 255, [&] { return basic().inputGroups().size(); }},
        {0x006601, 255, [&] { return basic().inputBinds().size(); }},
        {0x006a01, CBasicData::kMaxInputHotBackupPairs, [&] { return basic().getInputHotBackupInfo().pairs.size(); }},
    };
    for (const SFull& f : fulls) {
        SCOPED_TRACE(testing::Message() << std::hex << f.code);
        Bytes fill;
        // Sends as many additions as there is room for, counting on none being held yet; the
        // refused requests above have added nothing.
        for (size_t i = 0; i < f.room; ++i) {
            const Bytes one = devicetest::command(f.code, P(f.code), ++serial);
            fill.insert(fill.end(), one.begin(), one.end());
        }
        quickExchange(fill);
        {
            // The block releases the lock before the next exchange, whose handling needs the model
            // too. An ASSERT is used because a refusal proves nothing about the limit unless the
            // limit has been reached.
            zelvo::ModelLock lock(zelvo::modelMutex());
            ASSERT_EQ(f.held(), f.room) << "the fill reached the limit";
        }
        effects();
        const Bytes past = group10test::asking(f.code, P(f.code), ++serial);
        EXPECT_EQ(group10test::resultIn(zelvotest::immediateAnswerTo(quickExchange(past), past)),
                  HostAnswer_ResourceExceed);
        EXPECT_EQ(effects(), "");
        // The count is read again because an answer alone would not show an item added despite the
        // refusal, such as a 256th input group. The lock is taken after the last exchange of this
        // pass and ends with it.
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(f.held(), f.room);
    }
}
