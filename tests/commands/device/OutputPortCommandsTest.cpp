// The output-port commands as a host sends them over TCP, on a chassis of a
// net-port board (the active LED kind) and a fiber board: what the model
// keeps on both kinds, which frames go to the FPGA links, which blocks are
// queued for the hosts, and what a block read then returns.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "fpga/COutputSerialFrame.h"
#include "fpga/FpgaParamFrame.h"
#include "fpga/ScreenFrames.h"
#include "fpga/SetParamToFpga.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "params/store/CStoreOutputBoardParam.h"
#include "platform/FpgaParamAddress.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/fpga/OutputTestSupport.h"
#include "tests/support/LogCapture.h"

using namespace devicetest;
using zelvotest::hexBytes;

namespace {

constexpr uint16_t kNetBoardSlot = 0x18;
constexpr uint16_t kFiberBoardSlot = 0x19;

// The block read of `code` for the board at `slot` of `boardType`.
Bytes boardBlockRead(uint16_t code, uint16_t slot, uint8_t boardType) {
    Bytes r = hexBytes("01 00 00 2A 00 00 00 00 00 00 00 00 2D 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
                       "00 00 00 00 01 00 00 00 10 00 18 00");
    r[22] = static_cast<uint8_t>(code);
    r[23] = static_cast<uint8_t>(code >> 8);
    r[38] = static_cast<uint8_t>(slot);
    r[39] = static_cast<uint8_t>(slot >> 8);
    r[40] = boardType;
    return r;
}

Bytes bytesAt(const Bytes& b, size_t at, size_t n) {
    if (at + n > b.size()) return {};
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// Receiving-card records as the model stores them: big-endian edges.
Bytes cards(std::initializer_list<std::array<uint16_t, 4>> edges) {
    Bytes out;
    for (const auto& e : edges) {
        for (uint16_t v : e) {
            out.push_back(static_cast<uint8_t>(v >> 8));
            out.push_back(static_cast<uint8_t>(v));
        }
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

class OutputPortCommands : public DeviceLoop {
protected:
    void SetUp() override {
        DeviceLoop::SetUp();
        CDeviceSimulator::resetInstanceForTesting();
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator* sim = CDeviceSimulator::getInstance();
        CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
        helper->getProcessorParam().setActiveOutputBoardKind(0);
        helper->getProcessorParam().setFiberMode(0);
        auto* net = static_cast<CNetportBoardSimulator*>(
            sim->createSubBoard(kNetBoardSlot, kNetBoardSlot, Board_RJ45x20Netport, 0, EBoardSet_VideoOutputBoard, 1, 0, 0));
        net->setDisabled(0);
        for (uint8_t i = 0; i < 4; ++i) net->addNetport(0x82, i, 0, i);
        // Four fiber ports of four net ports: indexes 0-15.
        auto* fiber = static_cast<CFiberBoardSimulator*>(
            sim->createSubBoard(kFiberBoardSlot, kFiberBoardSlot, Board_FIBERx6_2x1GOUT, 0, EBoardSet_VideoOutputBoard, 1, 0, 0));
        fiber->setDisabled(0);
        for (uint8_t i = 0; i < 4; ++i)
            fiber->addFiberPort(0x81, i, i, static_cast<uint8_t>(4 * i), static_cast<uint16_t>(4 * i),
                                static_cast<uint16_t>(4 * i), 4);
        COutputGroup* group = helper->getOutputGroup(0);
        if (!group) group = helper->addOutputGroup(0, 1, 0);
        group->clearOutputPortAreas();
        for (COutputPortSimulator* port : net->getOutputPorts()) port->setOutputGroup(group);
        helper->setDeviceParamReady(true);
    }
    void TearDown() override {
        CDeviceSimulator::resetInstanceForTesting();
        DeviceLoop::TearDown();
    }

    static CNetportSimulator* activePort(uint16_t idx) {
        return CDeviceSimulator::getInstance()->getActiveNetport(idx, true);
    }
    static CNetportSimulator* fiberPort(uint16_t idx) { return CDeviceSimulator::getInstance()->getFiberBoardNetport(idx); }
    // The stored cards of a port, count then records.
    static Bytes layoutOf(const CNetportSimulator* port) {
        const tagSRcvCardLayout& l = port->getComplexLayout();
        Bytes out{static_cast<uint8_t>(l.rcvCardCnt)};
        out.insert(out.end(), l.entries, l.entries + 10 * std::min<size_t>(l.rcvCardCnt, 60));
        return out;
    }

    // What was queued, each as "<code> <board slot or g<group>[/<item kind>]>".
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (const tagSUploadBlock& r : uploadsSoFar()) {
            char line[64];
            if (r.ledOutputBoardKey.slot)
                std::snprintf(line, sizeof line, "%x %x", r.aProtocolBlock, r.ledOutputBoardKey.slot);
            else if (r.oneOutputGroup)
                std::snprintf(line, sizeof line, "%x g%u/%u", r.aProtocolBlock, r.outputGroupIdx,
                              r.outputGroupItemKind);
            else
                std::snprintf(line, sizeof line, "%x", r.aProtocolBlock);
            out.push_back(line);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The debug names of the frames the links took since the last call, once
    // every one of `wanted` came `times` times among them (the SPI and raw
    // Ethernet threads send in any order between them), and forgets them.
    // Frames of an earlier command do not count: its frames are sent after
    // the command's answer, and a busy machine sends them late.
    std::vector<std::string> framesUntil(std::initializer_list<std::string> wanted, size_t times = 1) {
        const bool came = zelvotest::waitUntil([&] {
            const auto names = frameNames();
            const auto fresh = names.begin() + static_cast<long>(std::min(seen, names.size()));
            return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
                return static_cast<size_t>(std::count(fresh, names.end(), name)) >= times;
            });
        });
        EXPECT_TRUE(came) << "not every wanted frame was sent";
        return takeFrameNames();
    }
    std::vector<std::string> frameNames() {
        std::vector<std::string> names;
        for (const auto& sink : {spi, lan})
            for (const std::string& n : outputtest::sentNames(*sink)) names.push_back(n);
        return names;
    }
    std::vector<std::string> takeFrameNames() {
        std::vector<std::string> names = frameNames();
        std::vector<std::string> fresh(names.begin() + static_cast<long>(std::min(seen, names.size())), names.end());
        seen = names.size();
        return fresh;
    }
    static size_t countOf(const std::vector<std::string>& names, const std::string& name) {
        return static_cast<size_t>(std::count(names.begin(), names.end(), name));
    }

    // The records of a block read, from byte 32 of the block.
    Bytes records(uint16_t code, uint16_t slot, uint8_t boardType) {
        const Bytes answer = exchange(boardBlockRead(code, slot, boardType));
        return answer.size() > 40 ? Bytes(answer.begin() + 40, answer.end()) : Bytes{};
    }

    // The FPGA links record what they take; the host link stays real.
    struct FpgaLinks {
        std::shared_ptr<outputtest::RecordingSink> spi = std::make_shared<outputtest::RecordingSink>();
        std::shared_ptr<outputtest::RecordingSink> lan = std::make_shared<outputtest::RecordingSink>();
        FpgaLinks() {
            OutputLinks::registerSink(EOutputLink::FpgaSpi, spi);
            OutputLinks::registerSink(EOutputLink::FpgaLan, lan);
        }
        ~FpgaLinks() {
            OutputLinks::registerSink(EOutputLink::FpgaSpi, nullptr);
            OutputLinks::registerSink(EOutputLink::FpgaLan, nullptr);
        }
    } fpgaLinks;
    const std::shared_ptr<outputtest::RecordingSink>& spi = fpgaLinks.spi;
    const std::shared_ptr<outputtest::RecordingSink>& lan = fpgaLinks.lan;
    size_t seen = 0;
};

// netportIdx 0, connection 0, y 50, x 100, w 128, h 64, col 4, row 2
const Bytes kSimpleLayout = hexBytes("00 00 00 32 00 64 00 80 00 40 00 04 00 02 00");

}  // namespace

TEST_F(OutputPortCommands, ASimpleLayoutSetsTheCardsOfBothKindsTheFiberCopyAndThePortArea) {
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x0b3200, kSimpleLayout, 0x0301)).empty()) << "no answer of its own";
    EXPECT_TRUE(log.contains("connection:0 x:100 y:50 w:128 h:64 col:4 row:2 netportIdx:0"));
    EXPECT_EQ(queued(), (std::vector<std::string>{"33 g0/8", "35 g0/0"}));
    // One layout frame per port the layout changed, all posted together.
    EXPECT_TRUE(zelvotest::waitUntil([&] {
        const auto names = frameNames();
        return countOf({names.begin() + static_cast<long>(std::min(seen, names.size())), names.end()},
                       "setLayout_ex") >= 3;
    }));
    const auto frames = framesUntil({"setNetportBright_ex", "setLayout_ex", "setOutputPortArea"});
    EXPECT_EQ(countOf(frames, "setLayout_ex"), 3u) << "port 0 of both kinds and the fiber copy";
    EXPECT_EQ(countOf(frames, "setOutputPortArea"), 1u);

    const Bytes area = hexBytes("64 00 00 00 32 00 00 00 00 02 00 00 80 00 00 00");
    EXPECT_EQ(bytesAt(records(0xa2, kNetBoardSlot, Board_RJ45x20Netport), 7, 16), area);
    EXPECT_EQ(bytesAt(records(0x6a, kNetBoardSlot, Board_RJ45x20Netport), 4, 16), area);

    // The model fills every layout to 60 cards, repeating the first.
    const Bytes grid = cards({{0, 0, 128, 64}, {128, 0, 256, 64}});
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const Bytes stored = layoutOf(activePort(0));
        ASSERT_EQ(stored.size(), 601u);
        EXPECT_EQ(bytesAt(stored, 1, 20), grid);
        EXPECT_EQ(bytesAt(stored, 71, 10), cards({{0, 64, 128, 128}})) << "the eighth card: row 2 runs right to left";
        EXPECT_EQ(bytesAt(stored, 81, 10), bytesAt(grid, 0, 10));
        EXPECT_EQ(layoutOf(CDeviceSimulator::getInstance()->getInactiveNetport(0, true)), stored);
        EXPECT_EQ(layoutOf(fiberPort(12)), stored) << "fiber mode 0: an unchanged copy";
    }

    // The same bytes again still go out to the cards, but save and report nothing.
    EXPECT_TRUE(exchange(command(0x0b3200, kSimpleLayout, 0x0302)).empty());
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(countOf(framesUntil({"setLayout_ex"}, 3), "setLayout_ex"), 3u);

    // In fiber mode 1 the fiber board's copy holds the cards in reverse order.
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().setFiberMode(1);
    }
    EXPECT_TRUE(exchange(command(0x0b3200, kSimpleLayout)).empty());
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const Bytes stored = layoutOf(activePort(0));
        Bytes reversed{stored[0]};
        for (size_t i = 60; i-- > 0;)
            reversed.insert(reversed.end(), stored.begin() + 1 + 10 * i, stored.begin() + 11 + 10 * i);
        ASSERT_EQ(reversed.size(), 601u);
        EXPECT_EQ(layoutOf(fiberPort(12)), reversed);
    }
}

TEST_F(OutputPortCommands, ASimpleLayoutOfAPortWithoutGroupStoresTheCardsAndStops) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        activePort(1)->setOutputGroup(nullptr);
    }
    Bytes payload = kSimpleLayout;
    payload[0] = 1;
    EXPECT_TRUE(exchange(command(0x0b3200, payload)).empty());
    EXPECT_TRUE(queued().empty());
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(bytesAt(layoutOf(activePort(1)), 1, 10), cards({{0, 0, 128, 64}}));
    EXPECT_EQ(CDeviceSimulatorHelper::getInstance()->getOutputGroup(0)->getOutputPortAreaCount(), 0u);
}

// A layout reaches every screen, whichever holds the port: after each layout
// command the FPGA's places hold what a start on the model writes.
TEST_F(OutputPortCommands, AfterEveryLayoutCommandTheFpgaHoldsWhatAStartWritesForEveryScreen) {
    std::vector<COutputGroup*> groups;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
        COutputGroup* second = helper->addOutputGroup(1, 1, 0);
        ASSERT_NE(second, nullptr);
        activePort(1)->setOutputGroup(nullptr);
        activePort(3)->setOutputGroup(second);
        groups = helper->getOutputGroups();
    }
    // Every frame the links took has reached them once a frame posted after
    // them did.
    const auto settle = [&] {
        FrameWrapperPtr last;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            last = enableLayout_ex({CDeviceSimulatorHelper::getInstance()->getOutputGroup(0)}, 1).at(0);
        }
        postOutputFrame(std::make_shared<COutputSerialFrame>(std::vector<FrameWrapperPtr>{last}));
        EXPECT_TRUE(zelvotest::waitUntil([&] {
            for (const auto& sink : {spi, lan})
                for (const outputtest::SentFrame& f : sink->sent())
                    if (f.sfw == last) return true;
            return false;
        })) << "the links never took the frame posted last";
    };
    const auto apply = [](platform::FpgaParamState& state, const FrameWrapperPtr& sfw) {
        if (sfw && sfw->channelType == FrameChannelType_ATF_LAN) state.apply(sfw->bytes());
    };
    const auto held = [&] {
        platform::FpgaParamState state;
        for (const auto& sink : {spi, lan})
            for (const outputtest::SentFrame& f : sink->sent()) apply(state, f.sfw);
        return state;
    };
    // The places a start's layout frames would write otherwise than they are.
    const auto writtenAnew = [&] {
        const platform::FpgaParamState before = held();
        platform::FpgaParamState after = before;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            for (const FrameWrapperPtr& f : setLayoutSequence_ex(groups, kAllPorts, 0, nullptr, 0, true))
                apply(after, f);
        }
        size_t anew = 0;
        for (const auto& [place, frame] : after.settings()) {
            const auto at = before.settings().find(place);
            anew += at == before.settings().end() || at->second != frame;
        }
        return anew;
    };
    SetParamToFpga({EFpgaParamType(2)}, groups, 0, false);
    settle();
    ASSERT_EQ(writtenAnew(), 0u) << "the start's layouts";

    const Bytes card = cards({{0, 0, 0x40, 0x20}});
    auto complex = [&](uint8_t port, uint8_t flag, uint8_t value) {
        Bytes p = hexBytes("00 00 00 00 00 01 00 00 00 00");
        p[0] = port;
        p[2] = flag;
        p[4] = value;
        p.insert(p.end(), card.begin(), card.end());
        return p;
    };
    Bytes simpleOnPort1 = kSimpleLayout;
    simpleOnPort1[0] = 1;
    const struct {
        const char* what;
        uint32_t code;
        Bytes payload;
    } cases[] = {
        {"a simple layout on a port of screen 0", 0x0b3200, kSimpleLayout},
        {"a simple layout on a port no screen holds", 0x0b3200, simpleOnPort1},
        {"one card over the simple layout, sent as the stored table", 0x0b3300, complex(0, 1, 0)},
        {"one card on a port of screen 1, only the cards sent, a value byte", 0x0b3300, complex(3, 0, 5)},
        {"one card on a port no screen holds", 0x0b3300, complex(1, 1, 0)},
        {"one card on a net port of the fiber board", 0x0b3300, complex(12, 1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(exchange(command(c.code, c.payload)).empty());
        settle();
        EXPECT_EQ(writtenAnew(), 0u);
    }
}

// Whatever a port command changes in a board's document, the fiber board's
// copy of a layout too, a save of that board is asked for: a plug and a start
// load the document, and a save asked for by another change is not to be
// counted on.
TEST_F(OutputPortCommands, EveryBoardDocumentAPortCommandChangesIsSaved) {
    CSaveProcessorParamThread* save = getThreadManager()->getSaveParamThread();
    ASSERT_NE(save, nullptr);
    // No batch takes the requests before the test looks at them.
    save->holdSaves();
    struct Release {
        CSaveProcessorParamThread* save;
        ~Release() { save->releaseSaves(); }
    } release{save};
    const auto documents = [] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::map<uint16_t, std::string> out;
        for (const COutputBoardSimulator* board : CDeviceSimulator::getInstance()->getOutputBoardList(false)) {
            CBaseStoreParam::Json document;
            CStoreOutputBoardParam(board->getSlot(), board->getBoardType()).saveParam(document);
            out[board->getSlot()] = document.dump();
        }
        return out;
    };
    const auto savedSlots = [&] {
        std::set<uint16_t> slots;
        for (const SSaveParamRequest& r : save->takeSaveRequests())
            if (r.kind == ESaveParamType_OutputBoard || r.kind == ESaveParamType_All)
                for (const SaveBoardKey& board : r.outputBoards) slots.insert(board.first);
        return slots;
    };
    savedSlots();

    Bytes simpleOnPort1 = kSimpleLayout;
    simpleOnPort1[0] = 1;
    Bytes ownCards = hexBytes("0C 00 01 00 00 01 00 00 00 00");
    const Bytes card = cards({{0, 0, 0x40, 0x20}});
    ownCards.insert(ownCards.end(), card.begin(), card.end());
    const std::set<uint16_t> both{kNetBoardSlot, kFiberBoardSlot}, fiberBoard{kFiberBoardSlot}, none;
    // In order, each on what the ones before left.
    const struct {
        const char* what;
        int fiberMode;  // set before the command, as a host's fiber-mode switch leaves it; -1: kept
        uint32_t code;
        Bytes payload;
        std::set<uint16_t> changes;
    } cases[] = {
        {"a simple layout, reversed on the fiber board", 1, 0x0b3200, kSimpleLayout, both},
        {"the same layout after a fiber-mode switch: only the copy changes", 0, 0x0b3200, kSimpleLayout,
         fiberBoard},
        {"the same layout once more", -1, 0x0b3200, kSimpleLayout, none},
        {"the copy's net port given cards of its own", -1, 0x0b3300, ownCards, fiberBoard},
        {"the simple layout again over them", -1, 0x0b3200, kSimpleLayout, fiberBoard},
        {"a simple layout on a port of no screen, reversed", 1, 0x0b3200, simpleOnPort1, both},
        {"the same on a port of no screen after a fiber-mode switch", 0, 0x0b3200, simpleOnPort1, fiberBoard},
        {"the backup flag", -1, 0x0b3100, hexBytes("00 00 01"), both},
    };
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        activePort(1)->setOutputGroup(nullptr);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fiberMode >= 0) {
            zelvo::ModelLock lock(zelvo::modelMutex());
            CDeviceSimulatorHelper::getInstance()->getProcessorParam().setFiberMode(static_cast<uint8_t>(c.fiberMode));
        }
        const auto before = documents();
        EXPECT_TRUE(exchange(command(c.code, c.payload)).empty());
        const auto after = documents();
        std::set<uint16_t> changed;
        for (const auto& [slot, document] : after)
            if (before.at(slot) != document) changed.insert(slot);
        EXPECT_EQ(changed, c.changes);
        const std::set<uint16_t> saved = savedSlots();
        for (uint16_t slot : changed) EXPECT_TRUE(saved.count(slot)) << "board " << slot << " changed, not saved";
    }
}

TEST_F(OutputPortCommands, TheBackupFlagGoesToBothKindsOnceAndIsReadBackInBlockA1) {
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x0b3100, hexBytes("00 00 03"))).empty());
    EXPECT_TRUE(log.contains("CHostToArmFrame0b3100:SSetOutputPortBackup  portIdx=0x00, flag=3"));
    EXPECT_EQ(queued(), (std::vector<std::string>{"a1 18", "a1 19"}));
    EXPECT_EQ(countOf(framesUntil({"setNetportBackup"}), "setNetportBackup"), 1u);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_TRUE(activePort(0)->isBackup());
        EXPECT_TRUE(CDeviceSimulator::getInstance()->getInactiveNetport(0, true)->isBackup());
    }
    const Bytes a1 = records(0xa1, kNetBoardSlot, Board_RJ45x20Netport);
    ASSERT_EQ(a1.size(), 4u * 12);
    EXPECT_EQ(a1[10] & 2, 2);
    EXPECT_EQ(a1[12 + 10] & 2, 0);

    EXPECT_TRUE(exchange(command(0x0b3100, hexBytes("00 00 03"))).empty());
    EXPECT_TRUE(queued().empty()) << "the same flag again uploads nothing";
    EXPECT_TRUE(exchange(command(0x0b3100, hexBytes("09 00 00"))).empty());
    EXPECT_TRUE(queued().empty()) << "no port 9";
    EXPECT_TRUE(exchange(command(0x0b3100, hexBytes("00 00 02"))).empty());
    EXPECT_EQ(queued(), (std::vector<std::string>{"a1 18", "a1 19"})) << "bit 0 clear: backup off";
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_FALSE(activePort(0)->isBackup());
}

TEST_F(OutputPortCommands, AComplexLayoutIsStoredAsSentWithinItsLimits) {
    const Bytes two = cards({{0, 0, 0x100, 0x80}, {0x100, 0, 0x200, 0x80}});
    Bytes twoStored{2};
    twoStored.insert(twoStored.end(), two.begin(), two.end());
    // Port 1, flag 1, then the count of cards at bytes 5-6 and the cards sent.
    auto layout = [](uint8_t count, const Bytes& sent) {
        Bytes p = hexBytes("01 00 01 00 00 00 00 00 00 00");
        p[5] = count;
        p.insert(p.end(), sent.begin(), sent.end());
        return p;
    };
    struct Case {
        const char* name;
        Bytes payload;
        bool changes;
        Bytes stored;  // count, then the cards
    } cases[] = {
        {"no cards", layout(0, {}), false, {0}},
        {"61 cards", layout(61, Bytes(610, 0x11)), false, {0}},
        {"60 announced, none sent", layout(60, {}), false, {0}},
        {"60 announced, two sent: refused", layout(60, two), false, {0}},
        {"two cards with their count", layout(2, two), true, twoStored},
        {"the same two cards again", layout(2, two), false, twoStored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvotest::LogCapture log;
        EXPECT_TRUE(exchange(command(0x0b3300, c.payload)).empty());
        EXPECT_EQ(log.count("CHostToArmFrame0b3300  bChange:1"), c.changes ? 1u : 0u);
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(layoutOf(activePort(1)), c.stored);
        EXPECT_EQ(layoutOf(CDeviceSimulator::getInstance()->getInactiveNetport(1, true)), layoutOf(activePort(1)));
    }
    EXPECT_EQ(countOf(framesUntil({"setLayout_ex"}, 2), "setLayout_ex"), 2u)
        << "only the accepted layout is sent, of port 1 on both kinds";
    EXPECT_TRUE(queued().empty()) << "saves, no blocks";

    // Index 12 and up name the fiber board's net port; the other kind is left alone.
    Bytes fiber = hexBytes("0C 00 00 00 00 02 00 00 00 00");
    fiber.insert(fiber.end(), two.begin(), two.end());
    EXPECT_TRUE(exchange(command(0x0b3300, fiber)).empty());
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(layoutOf(fiberPort(12))[0], 2);
    EXPECT_EQ(bytesAt(layoutOf(fiberPort(12)), 1, 20), two);
}

TEST_F(OutputPortCommands, PortsAreDisabledOneBySeveralOrAll) {
    auto disabled = [this] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::string flags;
        for (uint16_t i = 0; i < 4; ++i) flags += char('0' + activePort(i)->getDisable());
        return flags;
    };
    EXPECT_TRUE(exchange(command(0x0b3403, hexBytes("03 00 05 00"))).empty());
    EXPECT_EQ(disabled(), "1010");
    EXPECT_EQ(countOf(framesUntil({"setDisableOutputPort_ex"}, 2), "setDisableOutputPort_ex"), 2u) << "one per board";

    // A count beyond the mask's 16 bits is refused whole: no port moves.
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x0b3403, padded(hexBytes("11 00 0F"), 4))).empty());
    EXPECT_EQ(disabled(), "1010");
    EXPECT_EQ(log.find("port count 17 above", spdlog::level::err).size(), 1u);

    EXPECT_TRUE(exchange(command(0x0b3402, hexBytes("03 00 01"))).empty());
    EXPECT_EQ(disabled(), "1011");
    // A single port's byte, too, is 0 or 1: another is refused and changes nothing.
    EXPECT_TRUE(exchange(command(0x0b3402, hexBytes("00 00 02"), 0x0443)).empty());
    EXPECT_EQ(disabled(), "1011");
    EXPECT_TRUE(queued().empty()) << "single and mask disables save and upload nothing";

    // The processor-wide byte sets every usable port, whatever it held.
    EXPECT_TRUE(exchange(command(0x0b3401, hexBytes("00"))).empty());
    EXPECT_TRUE(queued().empty()) << "the stored value: no change";
    // Only 0 and 1 are values of the byte: another is refused and changes nothing.
    EXPECT_TRUE(exchange(command(0x0b3401, hexBytes("02"), 0x0444)).empty());
    EXPECT_EQ(disabled(), "1011");
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(exchange(command(0x0b3401, hexBytes("01"), 0x0445)).empty());
    EXPECT_EQ(disabled(), "1111");
    EXPECT_EQ(queued(), std::vector<std::string>{"60"});
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(CDeviceSimulatorHelper::getInstance()->getProcessorParam().getOutputPortsDisabled(), 1);
    for (CNetportSimulator* port :
         CDeviceSimulator::getInstance()->getFiberBoardList(true).front()->getNetports())
        EXPECT_EQ(port->getDisable(), 1);
}

TEST_F(OutputPortCommands, TheAreaCommandIsRefusedAndTheEmptyCodesDoNothing) {
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x0b3000, padded(hexBytes("01 00 10 00 00 00 20 00 00 00"), 18))).empty());
    EXPECT_TRUE(log.contains("CHostToArmFrame0b3000:SSetNetportArea portIdx=0x01, x=0x10, y=0x20, width=0x00, "
                             "height=0x00"));
    EXPECT_EQ(log.find("CHostToArmFrame0b3000:SSetNetportArea unsupport current interface, please use output group "
                       "interface!",
                       spdlog::level::err)
                  .size(),
              1u);
    // No video output board is ever in the model: a brightness finds no port.
    for (uint32_t code : {0x0b0100u, 0x0b0200u, 0x0b3601u, 0x0bed00u})
        EXPECT_TRUE(exchange(command(code, hexBytes("C0 00 C0 00 B0 00 10 27"))).empty()) << std::hex << code;
    EXPECT_TRUE(queued().empty());
}
