/*
 * Feeds hand-built board answers to the chassis simulator and to single input boards, then checks
 * the ports, signals and change codes that result. An answer is a buffer of bytes written at fixed
 * offsets, which the helpers here keep in one place. updateSubBoardSimulator takes an answer to
 * the board at its slot and type, making one if needed, while parseBoardAnswer works on a board
 * already in hand and answers 0 when nothing changed. The plug tests pull a board, plug another
 * answer in, and compare the outcome with a board built afresh from that answer. `helper` holds a
 * signal-changed flag that is cleared by taking it.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

namespace {

// First-kind entry k (k = 0, 1) of the input section of a 0x18 answer.
void firstKind(tagSBoardAnswer& a, size_t k, uint8_t type, uint8_t idx, uint8_t flags, uint32_t period, uint16_t w,
               uint16_t h, uint8_t signalFlags) {
    // Entries lie 96 bytes apart, so the type is at byte 41 for k = 0 and at 137 for k = 1. Height
    // comes before width in the answer, the reverse of the parameter order.
    const size_t e = 32 + 96 * k;
    a.set8(e + 9, type);
    a.set8(e + 10, idx);
    a.set8(e + 11, flags);
    a.set32(e + 12, period);
    a.set16(e + 20, h);
    a.set16(e + 22, w);
    a.set8(e + 24, signalFlags);
}

// The same for the second kind, whose entries begin with the type, at byte 425 for k = 0 and 521
// for k = 1. From the type on, the fields have the same spacing as in the first kind.
void secondKind(tagSBoardAnswer& a, size_t k, uint8_t type, uint8_t idx, uint8_t flags, uint32_t period, uint16_t w,
                uint16_t h, uint8_t signalFlags) {
    const size_t e = 425 + 96 * k;
    a.set8(e, type);
    a.set8(e + 1, idx);
    a.set8(e + 2, flags);
    a.set32(e + 3, period);
    a.set16(e + 11, h);
    a.set16(e + 13, w);
    a.set8(e + 15, signalFlags);
}

// An embedded 0x18 section at slot 16 on host board 0xF0, with no inputs named yet. The host
// matters: BoardsOutsideTheInputRangeAreDisabled shows an embedded board on host 0 disabled.
tagSBoardAnswer inputSection() {
    tagSBoardAnswer a = makeAnswer(16, 0x18);
    a.embedded = 1;
    a.hostBoard = 0xF0;
    return a;
}

}  // namespace

// Runs each test on a chassis with the standard slots applied; the range checks on input boards
// depend on that layout.
class InputBoardTest : public ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        applyStandardSlots();
    }
    // Null when no board of that type is at the slot, which the plug tests use to see that a board
    // has gone.
    CInputBoardSimulator* board(uint16_t slot, uint8_t type) { return sim->getInputBoard(slot, type, false); }
    // The board that answers `a`, as its report makes it.
    CInputBoardSimulator* boardOf(const tagSBoardAnswer& a) {
        // The call needs a change record, but callers of this helper want only the board.
        tagSBoardChangeRecord rec;
        sim->updateSubBoardSimulator(a, rec);
        return board(a.slot, a.boardType);
    }
};

TEST_F(InputBoardTest, InputSectionCreatesPortsOnce) {
    tagSBoardAnswer a = inputSection();
    firstKind(a, 0, 0x22, 0, 0x01, 2083333, 1920, 1080, 0x3F);
    tagSBoardChangeRecord rec;
    EXPECT_EQ(sim->updateSubBoardSimulator(a, rec), 8 | 4) << "plugged, and the port's signal changed";
    CInputBoardSimulator* b = board(16, 0x18);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->isUsable());
    ASSERT_EQ(b->getInputPorts().size(), 1u);
    const CInputPortSimulator* port = b->getInputPort(0);
    EXPECT_EQ(port->getPortType(), 0x22);
    EXPECT_EQ(port->getFpgaPortIdx(), 0);
    const tagSSignalInfo s = port->getVideoSource()->getSignalInfo();
    // The unary + makes a plain value of the field, so gtest binds no reference into the struct
    // and a byte prints as a number.
    EXPECT_EQ(+s.flags, 1);
    EXPECT_EQ(+s.width, 1920);
    EXPECT_EQ(+s.height, 1080);
    // 0x3F was sent; only the low five bits are kept.
    EXPECT_EQ(+s.signalFlags, 0x1F);
    EXPECT_NEAR(+s.frameRate, 6000.5, 0.01);
    EXPECT_TRUE(helper->takeInputSignalChanged());
    // Taking the flag cleared it, so a second take finds nothing.
    EXPECT_FALSE(helper->takeInputSignalChanged());

    // The same answer again finds the port already there: no second port, no change code, no flag.
    EXPECT_EQ(sim->updateSubBoardSimulator(a, rec), 0);
    EXPECT_EQ(b->getInputPorts().size(), 1u);
    EXPECT_FALSE(helper->takeInputSignalChanged());
}

TEST_F(InputBoardTest, EntriesOfTheWrongKindOrIndexIgnored) {
    tagSBoardChangeRecord rec;
    // Makes the board with no ports first, so that whatever the next answer adds would show.
    sim->updateSubBoardSimulator(inputSection(), rec);
    CInputBoardSimulator* b = board(16, 0x18);
    tagSBoardAnswer a = inputSection();
    // Three entries, each wrong in one way: 0x11 is no type for the first kind, 0x22 belongs to
    // the first kind and not the second, and 0x12 is a valid type but index 6 lies past the last
    // index, 5.
    firstKind(a, 0, 0x11, 1, 1, 0, 1920, 1080, 0);
    secondKind(a, 0, 0x22, 2, 1, 0, 1920, 1080, 0);
    firstKind(a, 1, 0x12, 6, 1, 0, 1920, 1080, 0);
    LogCapture log;
    EXPECT_EQ(b->parseBoardAnswer(a), 0);
    EXPECT_TRUE(b->getInputPorts().empty());
    // Such entries are skipped quietly, without an error in the log.
    EXPECT_FALSE(log.contains("portType"));
    EXPECT_TRUE(log.find("", spdlog::level::err).empty());
}

TEST_F(InputBoardTest, SecondKindMergesIntoCurrentSignal) {
    tagSBoardChangeRecord rec;
    sim->updateSubBoardSimulator(inputSection(), rec);
    CInputBoardSimulator* b = board(16, 0x18);
    tagSBoardAnswer a = inputSection();
    // Flag bit 0 says there is a signal, bit 1 sets the interface kind. Of the signal flags 0xFF
    // only the bits in 0x13 are taken over.
    secondKind(a, 1, 0x20, 3, 0x03, 2083333, 3840, 2160, 0xFF);
    EXPECT_EQ(b->parseBoardAnswer(a), 1);
    CVideoSource* vs = b->getInputPort(3)->getVideoSource();
    tagSSignalInfo s = vs->getSignalInfo();
    EXPECT_EQ(+s.width, 3840);
    EXPECT_EQ(+s.interfaceKind, 1) << "interface flag set on an 0x20 port";
    EXPECT_EQ(+s.signalFlags, 0x13);

    // Bytes the answer does not carry are kept; flags outside 0x13 too.
    s.reserved2[0] = 0x5A;
    // All eight bits are set in the stored signal. The next answer carries 0x00, which clears just
    // the bits in 0x13: 0xFF becomes 0xEC.
    s.signalFlags = 0xEC | 0x13;
    vs->setSignalInfo(s);
    // The size is still sent, but with flag bit 0 clear it must be stored as 0.
    secondKind(a, 1, 0x20, 3, 0x00, 2083333, 3840, 2160, 0x00);
    EXPECT_EQ(b->parseBoardAnswer(a), 1);
    s = vs->getSignalInfo();
    EXPECT_EQ(+s.width, 0) << "no signal: no size";
    EXPECT_EQ(+s.height, 0);
    EXPECT_EQ(s.flags & 1, 0);
    EXPECT_EQ(+s.reserved2[0], 0x5A);
    EXPECT_EQ(+s.signalFlags, 0xEC);
}

TEST_F(InputBoardTest, TooManyPortsRefused) {
    CInputBoardSimulator* hdmi = static_cast<CInputBoardSimulator*>(sim->createSubBoard(17, 17, 0x11, 0, 4, 1, 0, 0));
    ASSERT_NE(hdmi, nullptr);
    tagSBoardAnswer a = makeAnswer(17, 0x11);
    // Byte 32 is the number of ports. Entry 0 is filled in properly, yet no port is made: a count
    // above 6 refuses the whole answer.
    a.set8(32, 7);
    a.set8(40, 0x11);
    a.set8(42, 1);
    LogCapture log;
    EXPECT_EQ(hdmi->parseBoardAnswer(a), 0);
    EXPECT_TRUE(log.contains("输入端口数量7大于最大数量6"));
    EXPECT_TRUE(hdmi->getInputPorts().empty());

    CInputBoardSimulator* mix = static_cast<CInputBoardSimulator*>(sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 1, 0xF0));
    tagSBoardAnswer m = inputSection();
    // The 0x18 board checks the same byte, but its message leaves out the count, so the two boards
    // are matched against different texts.
    m.set8(32, 7);
    firstKind(m, 1, 0x22, 0, 1, 0, 1920, 1080, 0);
    log.clear();
    EXPECT_EQ(mix->parseBoardAnswer(m), 0);
    EXPECT_TRUE(log.contains("输入端口数量大于最大数量6"));
}

TEST_F(InputBoardTest, HdmiBoardEntriesAndSignalStates) {
    CInputBoardSimulator* hdmi = static_cast<CInputBoardSimulator*>(sim->createSubBoard(17, 17, 0x11, 0, 4, 1, 0, 0));
    tagSBoardAnswer a = makeAnswer(17, 0x11);
    // Two entries of 16 bytes, at 40 and 56. Type 0 in the second marks it as empty, so one port
    // results although the count is 2.
    a.set8(32, 2);
    // entry 0: port 0 with signal, interface flag and bit 2
    a.set8(40, 0x11);
    a.set8(41, 0);
    a.set8(42, 0x07);
    a.set32(43, 2083333);
    a.set16(51, 1080);
    a.set16(53, 1920);
    a.set8(55, 0xE1);
    // entry 1: no port type
    a.set8(56, 0);
    // Port 0's signal state, kept apart from its entry.
    a.set8(104, 0x0C);
    EXPECT_EQ(hdmi->parseBoardAnswer(a), 1);
    ASSERT_EQ(hdmi->getInputPorts().size(), 1u);
    const CVideoSource* vs = hdmi->getInputPort(0)->getVideoSource();
    const tagSSignalInfo s = vs->getSignalInfo();
    // Of the entry's flags 0x07, bit 0 stays bit 0, bit 1 becomes the interface kind and bit 2
    // moves to 0x10, giving 0x11.
    EXPECT_EQ(+s.flags, 0x11);
    EXPECT_EQ(+s.interfaceKind, 1);
    // 0xE1 loses its top three bits.
    EXPECT_EQ(+s.signalFlags, 0x01);
    EXPECT_EQ(+s.width, 1920);
    EXPECT_EQ(vs->getSignalState(), 0x0C);
    EXPECT_EQ(hdmi->parseBoardAnswer(a), 0);
    a.set8(104, 0x04);
    EXPECT_EQ(hdmi->parseBoardAnswer(a), 1) << "a signal state change alone counts";
}

TEST_F(InputBoardTest, DisplayPortBoardSingleEntry) {
    CInputBoardSimulator* dp = static_cast<CInputBoardSimulator*>(sim->createSubBoard(18, 18, 0x26, 0, 4, 1, 0, 0));
    tagSBoardAnswer a = makeAnswer(18, 0x26, 1);
    a.set8(32, 1);
    a.set8(40, 0x21);
    // The port's index comes from the entry, not from its position: the first entry makes port 2.
    a.set8(41, 2);
    a.set8(42, 0x01);
    a.set16(51, 2160);
    a.set16(53, 3840);
    a.set8(55, 0x10);
    EXPECT_EQ(dp->parseBoardAnswer(a), 1);
    const tagSSignalInfo s = dp->getInputPort(2)->getVideoSource()->getSignalInfo();
    EXPECT_EQ(+s.signalFlags, 0x10);
    EXPECT_EQ(+s.frameRate, 0.0f) << "period 0 gives rate 0";
    a.chipIdx = 2;
    // Clearing the signal flags would be a change if this answer were read, so the 0 shows that it
    // was passed over.
    a.set8(55, 0);
    EXPECT_EQ(dp->parseBoardAnswer(a), 0) << "chip 2 carries no ports";
    a.chipIdx = 0;
    a.set8(32, 0);
    EXPECT_EQ(dp->parseBoardAnswer(a), 0);
}

TEST_F(InputBoardTest, BoardsOutsideTheInputRangeAreDisabled) {
    struct Case {
        uint16_t slot;
        uint8_t embedded;
        uint16_t host;
        bool usable;
    } cases[] = {{17, 0, 0, true}, {19, 0, 0, true}, {20, 0, 0, false}, {30, 1, 0xF0, true}, {30, 1, 0, false}};
    for (const Case& c : cases) {
        auto* b = sim->createSubBoard(c.slot, c.slot, 0x11, 0, 4, 1, c.embedded, c.host);
        // A board that may not be used is still made, only disabled.
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->isUsable(), c.usable) << c.slot;
        EXPECT_EQ(b->isEmbedded(), c.embedded);
        // Slot 30 comes up twice, so each round must leave its slot empty.
        sim->removeSubBoard(c.slot, 0x11);
    }
    // Slot and FPGA slot are separate arguments, 18 and 0x113 here. The two indexes below are both
    // 2 but have different sources: the FPGA index is passed in, while the board index needs the
    // main board, as the next test shows.
    auto* idx = static_cast<CInputBoardSimulator*>(sim->createSubBoard(18, 0x113, 0x11, 2, 4, 1, 0, 0));
    EXPECT_EQ(idx->getBoardIdx(), 2);
    EXPECT_EQ(idx->getFpgaSlot(), 0x113);
    EXPECT_EQ(idx->getFpgaIndex(), 2);
}

TEST_F(InputBoardTest, BoardIdxWithoutUsableMainBoardIsZero) {
    auto* b = static_cast<CInputBoardSimulator*>(sim->createSubBoard(18, 18, 0x11, 0, 4, 1, 0, 0));
    // The same slot 18 gave index 2 above; without a usable main board it falls back to 0.
    sim->getMainBoard(false)->setDisabled(1);
    EXPECT_EQ(b->getBoardIdx(), 0);
    auto* outside = sim->createSubBoard(99, 99, 0x11, 0, 4, 1, 0, 0);
    EXPECT_TRUE(outside->isUsable()) << "no usable main board: nothing to check against";
}

TEST(InputBoardStatic, FrameRateFromPeriod) {
    EXPECT_EQ(CInputBoardSimulator::frameRateFromPeriod(0), 0.0f);
    // Both values fit 12,500,000,000 / period + 0.5: for 2083333 that is 6000.001 + 0.5, for
    // 2500000 it is 5000 + 0.5. Period 0 needs its own branch, since it cannot be divided by.
    EXPECT_NEAR(CInputBoardSimulator::frameRateFromPeriod(2083333), 6000.5, 0.01);
    EXPECT_NEAR(CInputBoardSimulator::frameRateFromPeriod(2500000), 5000.5, 0.01);
}

TEST(InputBoardStatic, ColourSpaceCodes) {
    // The same `a` gives different codes by port type and `sel`: 0 gives 2 on 0x21 with sel 1, 3
    // with sel 0, and 0 on 0x20. Bit 4 counts on 0x20, where 3 gives 2 but 0x13 gives 5; on 0x21
    // with sel 1 both 6 and 0x16 give 4.
    struct Case {
        uint8_t a, type, sel, code;
    } cases[] = {
        {0, 0x21, 1, 2}, {1, 0x21, 1, 3}, {6, 0x21, 1, 4}, {7, 0x21, 1, 4}, {8, 0x21, 1, 0}, {0x16, 0x21, 1, 4},
        {0, 0x21, 0, 3}, {3, 0x21, 0, 5}, {4, 0x21, 0, 7}, {6, 0x21, 0, 4}, {7, 0x21, 0, 0},
        {0, 0x20, 0, 0}, {1, 0x20, 0, 6}, {2, 0x20, 0, 3}, {3, 0x20, 0, 2}, {0x13, 0x20, 0, 5},
        {0x1F, 0x20, 0, 1}, {0x17, 0x20, 0, 4}, {5, 0x11, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(+CInputBoardSimulator::getColorSpaceCode(c.a, c.type, c.sel), c.code)
            << std::hex << int(c.a) << " type " << int(c.type) << " sel " << int(c.sel);
}

TEST_F(InputBoardTest, DecodeMethodAndJointReset) {
    auto* ip = static_cast<CInputBoardSimulator*>(sim->createSubBoard(19, 19, 0x24, 0, 4, 1, 0, 0));
    EXPECT_EQ(ip->setNetPortDecodeMethod(1), 1);
    EXPECT_EQ(ip->setNetPortDecodeMethod(1), 0);
    // Gives the reset something to clear besides the decode method.
    ip->getIpcJointListData().addConfig(tagSIpcJointConfig{});
    ip->resetIpcJointParam();
    EXPECT_EQ(ip->getNetPortDecodeMethod(), 0);
    EXPECT_EQ(ip->getIpcJointListData().getConfigCount(), 0u);
}

namespace {

// What two boards must agree on, port by port, to count as having the same inputs. Settings such
// as brightness are left out, as they may rightly differ after a plug.
struct InputPortShape {
    uint8_t type, idx, fpgaIdx;
    uint16_t width;
    bool operator==(const InputPortShape&) const = default;
};

// Keeps the board's own order, so a comparison also fails when the same ports are listed
// differently.
std::vector<InputPortShape> shapeOf(const CInputBoardSimulator& board) {
    std::vector<InputPortShape> out;
    for (const CInputPortSimulator* p : board.getInputPorts())
        out.push_back({p->getPortType(), p->getPortIdx(), p->getFpgaPortIdx(),
                       p->getVideoSource()->getSignalInfo().width});
    return out;
}

// The input section naming `ports` (type, index) of the first kind, each
// with a 1080p signal.
tagSBoardAnswer sectionWith(std::initializer_list<std::pair<uint8_t, uint8_t>> ports) {
    tagSBoardAnswer a = inputSection();
    size_t k = 0;
    // Room for two ports at most, since firstKind covers only k = 0 and 1.
    for (const auto& [type, idx] : ports) firstKind(a, k++, type, idx, 1, 2083333, 1920, 1080, 0);
    return a;
}

// An HDMI board at slot 17 naming those port indexes, with a 1080p signal.
tagSBoardAnswer hdmiWith(std::initializer_list<uint8_t> ports) {
    tagSBoardAnswer a = makeAnswer(17, 0x11);
    a.set8(32, static_cast<uint8_t>(ports.size()));
    size_t i = 0;
    for (uint8_t idx : ports) {
        // An entry's place follows the order in the list, its index is stored inside: {0, 2} puts
        // port 2 at byte 56, right after port 0 at 40.
        const size_t e = 40 + 16 * i++;
        a.set8(e, 0x11);
        a.set8(e + 1, idx);
        a.set8(e + 2, 1);
        a.set32(e + 3, 2083333);
        a.set16(e + 11, 1080);
        a.set16(e + 13, 1920);
    }
    return a;
}

// A board that answers `before`, pulled, and one answering `after` plugged
// in its place.
struct PlugCase {
    const char* what;
    tagSBoardAnswer before, after;
};

// Pulls the board and plugs the other in; what the plug changed in `changes`.
void pullAndPlug(CDeviceSimulator* sim, const PlugCase& c, int* changes = nullptr) {
    tagSBoardChangeRecord rec;
    tagSBoardAnswer pull = c.before;
    // The same answer with validFlag 0 reports the board at that slot and type as pulled.
    pull.validFlag = 0;
    sim->updateSubBoardSimulator(pull, rec);
    // Only the plug's change code is passed on; the pull's is dropped.
    const int changed = sim->updateSubBoardSimulator(c.after, rec);
    if (changes) *changes = changed;
}

// A board of that answer as a start makes it.
std::unique_ptr<CInputBoardSimulator> startBoardOf(const tagSBoardAnswer& a) {
    const uint16_t slot = a.slot, hostBoard = a.hostBoard;  // the answer is packed
    const uint8_t boardType = a.boardType, embedded = static_cast<uint8_t>(a.embedded);
    // Built outside the chassis and owned by the caller, so comparing against it leaves `sim` as
    // it was. The locals above are needed because make_unique takes references, which cannot bind
    // to packed fields.
    auto fresh = std::make_unique<CInputBoardSimulator>(slot, slot, boardType, 0, 4, 1, embedded, hostBoard);
    fresh->parseBoardAnswer(a);
    return fresh;
}

}  // namespace

// A board pulled and another of the same type with other inputs plugged in
// its place while running: its inputs are those a new board of that answer
// gets (as a start makes them), and an input of the same index and type
// keeps what the device set on it.
TEST_F(InputBoardTest, ABoardOfOtherInputsPluggedInPlaceGetsTheInputsANewBoardGets) {
    const PlugCase cases[] = {
        {"an input fewer", sectionWith({{0x22, 0}, {0x22, 1}}), sectionWith({{0x22, 0}})},
        {"an input more", sectionWith({{0x22, 0}}), sectionWith({{0x22, 0}, {0x12, 1}})},
        {"another type at the same index", sectionWith({{0x22, 0}}), sectionWith({{0x12, 0}})},
        {"a middle input gone", hdmiWith({0, 1, 2}), hdmiWith({0, 2})},
        {"inputs named in another order", hdmiWith({0, 2}), hdmiWith({2, 0})},
    };
    for (const PlugCase& c : cases) {
        SCOPED_TRACE(c.what);
        CInputBoardSimulator* b = boardOf(c.before);
        ASSERT_NE(b, nullptr);
        // Records type and index of each input before the pull, while 1234 marks each one's
        // brightness as set on the device.
        std::set<std::pair<uint8_t, uint8_t>> held;
        for (CInputPortSimulator* p : b->getInputPorts()) {
            held.insert({p->getPortType(), p->getPortIdx()});
            p->getVideoSource()->setVideoBright(1234);
        }

        int changes = 0;
        pullAndPlug(sim, c, &changes);
        EXPECT_NE(changes & BoardChange_Board, 0) << "the board changed";
        // The same pointer as before the pull: the board object was reused, which is how its
        // settings can survive.
        ASSERT_EQ(board(c.after.slot, c.after.boardType), b) << "plugged back, not made";

        const std::unique_ptr<CInputBoardSimulator> fresh = startBoardOf(c.after);
        EXPECT_EQ(shapeOf(*b), shapeOf(*fresh)) << "inputs other than a new board's";
        for (CInputPortSimulator* p : b->getInputPorts()) {
            SCOPED_TRACE(::testing::Message() << "input " << +p->getPortIdx());
            // Type and index must both match. In "another type at the same index" port 0 goes from
            // 0x22 to 0x12, so it counts as new and must have a new board's brightness; in "a
            // middle input gone" ports 0 and 2 both keep 1234.
            const bool kept = held.count({p->getPortType(), p->getPortIdx()}) != 0;
            EXPECT_EQ(p->getVideoSource()->getVideoBright(),
                      kept ? 1234 : fresh->getInputPort(p->getPortIdx())->getVideoSource()->getVideoBright());
        }
        EXPECT_EQ(b->parseBoardAnswer(c.after), 0) << "the same answer again changes nothing";
        // Takes down the signal flag raised in this round.
        helper->takeInputSignalChanged();
    }
}

// The fixed PGM and PVW inputs that start-up adds to the input section come
// in no answer: a section plugged back with other inputs keeps them after
// the inputs it names, as a start adds them after the section's first
// answer, and a start leaves out one whose index an answered input took.
TEST_F(InputBoardTest, TheSectionsFixedInputsOutliveAPlugWithOtherInputs) {
    const PlugCase cases[] = {
        {"an input fewer", sectionWith({{0x22, 0}, {0x22, 1}}), sectionWith({{0x22, 0}})},
        {"the same inputs", sectionWith({{0x22, 0}, {0x12, 1}}), sectionWith({{0x22, 0}, {0x12, 1}})},
        {"an input at the PGM's index", sectionWith({{0x22, 0}}), sectionWith({{0x22, 0}, {0x12, 4}})},
    };
    // As start-up adds them: PVW, then PGM.
    const auto addFixedInputs = [](CInputBoardSimulator& b) {
        // The arguments are type, index and FPGA index. The check for an existing port is what
        // leaves a fixed input out when an answer has taken its index.
        if (!b.getInputPort(5)) b.addInputPort(0x41, 5, 6);
        if (!b.getInputPort(4)) b.addInputPort(0x40, 4, 5);
    };
    for (const PlugCase& c : cases) {
        SCOPED_TRACE(c.what);
        CInputBoardSimulator* b = boardOf(c.before);
        ASSERT_NE(b, nullptr);
        addFixedInputs(*b);
        b->getInputPort(5)->getVideoSource()->setVideoBright(1234);

        pullAndPlug(sim, c);
        ASSERT_EQ(board(c.after.slot, c.after.boardType), b) << "plugged back, not made";

        const std::unique_ptr<CInputBoardSimulator> fresh = startBoardOf(c.after);
        // Added after the answer was parsed, so the fixed inputs stand last, the order the running
        // board must show too.
        addFixedInputs(*fresh);
        EXPECT_EQ(shapeOf(*b), shapeOf(*fresh)) << "inputs other than a start's";
        EXPECT_EQ(b->getInputPort(5)->getVideoSource()->getVideoBright(), 1234) << "the PVW input kept its settings";
        // Fixed inputs missing from the answer must not count as a difference, or each report
        // would signal a change.
        EXPECT_EQ(b->parseBoardAnswer(c.after), 0) << "the same answer again changes nothing";
        helper->takeInputSignalChanged();
        // The cases share one slot and type; without the removal the next round would begin with
        // this round's fixed inputs.
        sim->removeSubBoard(c.after.slot, c.after.boardType);
    }
}

// A board of another type plugged where one was pulled is another board: the
// pulled one goes, and the new one holds the inputs its answer names, none
// of the former's settings among them.
TEST_F(InputBoardTest, ABoardOfAnotherTypePluggedAtTheSlotIsANewBoard) {
    tagSBoardAnswer dp = makeAnswer(17, 0x26);
    dp.set8(32, 1);
    dp.set8(40, 0x21);
    dp.set8(42, 0x01);
    const PlugCase c{"a DP board where an HDMI board was", hdmiWith({0, 1, 2}), dp};
    CInputBoardSimulator* hdmi = boardOf(c.before);
    ASSERT_NE(hdmi, nullptr);
    hdmi->getInputPort(0)->getVideoSource()->setVideoBright(1234);
    int changes = 0;
    // `hdmi` must not be used after this call, as its board is removed; the check below looks the
    // slot up again instead.
    pullAndPlug(sim, c, &changes);
    EXPECT_NE(changes & 8, 0) << "a plug";
    EXPECT_EQ(board(17, 0x11), nullptr) << "the pulled board is gone";
    CInputBoardSimulator* b = board(17, 0x26);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->isUsable());
    // The temporary board lives until the end of the statement, and shapeOf has copied its values
    // by then.
    EXPECT_EQ(shapeOf(*b), shapeOf(*startBoardOf(dp)));
    EXPECT_EQ(b->getInputPort(0)->getVideoSource()->getVideoBright(),
              startBoardOf(dp)->getInputPort(0)->getVideoSource()->getVideoBright());
}
