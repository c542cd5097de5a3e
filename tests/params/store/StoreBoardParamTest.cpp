/*
 * Runs the input, output and preview board mappers against simulated boards: tests set up boards,
 * save them or write JSON by hand, change the boards or the document, load, and check the result.
 * For input and output boards the document's header decides where a load goes, overriding the slot
 * and type given to the mapper, and entries are matched to ports by index where they carry one.
 * Round trips alter the board between save and load, so that a match has to come from the load. A
 * LogCapture must exist before the load whose lines it checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/BoardType.h"
#include "device/BoardTypes.h"
#include "device/CInputBoardSimulator.h"
#include "device/CIpcListData.h"
#include "device/COutputBoardSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "params/store/CStoreInputBoardParam.h"
#include "params/store/CStoreOutputBoardParam.h"
#include "params/store/CStorePreviewBoardParam.h"
#include "tests/params/store/StoreFixture.h"

using namespace storetest;

class StoreInputBoardParam : public StoreTest {
protected:
    // Port indexes follow the order of portTypes from 0, so {0x10, 0x11} gives ports 0 and 1. The
    // cast is unchecked: type must be one for which createSubBoard makes an input board.
    CInputBoardSimulator* addInputBoard(uint16_t slot, uint8_t type, std::initializer_list<uint8_t> portTypes) {
        auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(slot, slot, type, 0, 4, 1, 0, 0));
        board->setDisabled(0);  // usable whatever the main board's slot ranges say
        uint8_t idx = 0;
        for (uint8_t t : portTypes) board->addInputPort(t, idx, idx), ++idx;
        return board;
    }
    Json save(uint16_t slot, uint8_t type) {
        Json document;
        CStoreInputBoardParam(slot, type).saveParam(document);
        return document;
    }
};

TEST_F(StoreInputBoardParam, WritesEveryPortWithItsSections) {
    CInputBoardSimulator* board = addInputBoard(3, 16, {0x10, 0x11});
    tagSVideoNetworkInfo net{};
    const uint8_t ip[4] = {192, 168, 1, 10};
    std::memcpy(net.ip, ip, 4);
    board->getInputPort(0)->getVideoSource()->setPortNetwork(net);

    Json document = save(3, 16);
    Json& info = document["videoInputBoardInfo"];
    EXPECT_EQ(info["boardHeader"], Json({{"boardSlot", 3}, {"boardType", 16}}));
    ASSERT_EQ(info["videoInfo"].size(), 2u);
    EXPECT_EQ(info["videoInfo"][1]["videoType"], 17);
    // Each byte becomes two characters, one per half-byte, counted up from the character 0, and
    // then a space. 192 is 0xC0, and 12 places past 0 is the < sign; 10 is 0x0A and ends in a
    // colon.
    EXPECT_EQ(info["videoInfo"][0]["videoNetPort"]["videoNPIP"], "<0 :8 01 0: ");
    EXPECT_EQ(info["videoInfo"][0].size(), 9u) << "the type, the port's index and seven sections";
    EXPECT_EQ(info["videoInfo"][1]["videoIdx"], 1);
    EXPECT_EQ(info["videoInfo"][0]["videoname"]["videoName_name"].get<std::string>().size(), 192u);
    EXPECT_TRUE(info["vibIpBoardInfo"].is_null());

    Json missing;
    // For a slot without a board the input mapper leaves the document as it was, here null; the
    // output mapper empties its document in the same case.
    CStoreInputBoardParam(9, 16).saveParam(missing);
    EXPECT_TRUE(missing.is_null());
}

TEST_F(StoreInputBoardParam, LoadsIntoTheBoardItsHeaderNames) {
    addInputBoard(3, 16, {0x10, 0x11});
    CInputBoardSimulator* other = addInputBoard(5, 16, {0x10, 0x11});
    CVideoSource* source = other->getInputPort(1)->getVideoSource();
    source->setSaturation(1234);
    source->setHue(-300);
    uint8_t name[64] = "Camera";
    source->setVideoName(name);
    Json document = save(5, 16);
    // The settings were made on port 1 of slot 5. Finding them in slot 3 proves that the header
    // picked the board, and not the 9 and 0x24 the mapper is constructed with.
    document["videoInputBoardInfo"]["boardHeader"]["boardSlot"] = 3;

    LogCapture log;
    CStoreInputBoardParam mapper(9, 0x24);
    ASSERT_TRUE(mapper.loadParam(document));
    EXPECT_EQ(mapper.getSlot(), 3);
    CVideoSource* loaded = sim->getInputPort(3, 16, 1, true)->getVideoSource();
    EXPECT_EQ(+loaded->getPictureAdjust().saturation, 1234);
    EXPECT_EQ(+loaded->getPictureAdjust().hue, -300);
    EXPECT_STREQ(reinterpret_cast<const char*>(loaded->getVideoName()), "Camera");

    // A third element has no port: warned once, the others applied.
    Json& videos = document["videoInputBoardInfo"]["videoInfo"];
    // The copy gets index 2, for which the two-port board has no port. Erasing the saturation from
    // entry 1 in the same document shows that a missing member replaces the 1234 loaded before
    // instead of keeping it.
    videos.push_back(videos[0]);
    videos[2]["videoIdx"] = 2;
    videos[1]["videoBrightColor"].erase("videoBC_saturation");
    ASSERT_TRUE(mapper.loadParam(document));
    EXPECT_EQ(log.count("can't find input port in device, slot=3, boardType=16, videoIdx=2"), 1u);
    EXPECT_EQ(+sim->getInputPort(3, 16, 1, true)->getVideoSource()->getPictureAdjust().saturation, 0)
        << "a member missing from a present section gives 0";
}

// Ports made in another order than their indexes (the fixed PGM port 4 and
// PVW port 5 after port 0) get their own settings back; a document without
// the indexes (older saves) gives them by place in the list.
TEST_F(StoreInputBoardParam, SettingsGoBackToThePortOfTheirIndex) {
    auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 0, 0));
    board->setDisabled(0);
    // The ports are made as 0, 5, 4, so neither the order of creation nor a place in the list
    // equals the index for the last two.
    board->addInputPort(0x22, 0, 0);
    board->addInputPort(0x41, 5, 6);
    board->addInputPort(0x40, 4, 5);
    auto name = [&](uint8_t port) {
        return std::string(reinterpret_cast<const char*>(board->getInputPort(port)->getVideoSource()->getVideoName()));
    };
    for (auto [port, text] : {std::pair<uint8_t, const char*>{0, "HDMI"}, {5, "PVW"}, {4, "PGM"}}) {
        uint8_t field[64] = {};
        // Copies at most 63 characters into the zeroed 64-byte field, so the name stays
        // terminated.
        std::strncpy(reinterpret_cast<char*>(field), text, 63);
        board->getInputPort(port)->getVideoSource()->setVideoName(field);
    }
    Json document = save(16, 0x18);
    const std::string text = document.dump();
    uint8_t none[64] = {};
    for (uint8_t port : {0, 4, 5}) board->getInputPort(port)->getVideoSource()->setVideoName(none);
    ASSERT_TRUE(CStoreInputBoardParam(16, 0x18).loadParam(document));
    EXPECT_EQ(name(0), "HDMI");
    EXPECT_EQ(name(4), "PGM");
    EXPECT_EQ(name(5), "PVW");
    EXPECT_EQ(save(16, 0x18).dump(), text);

    LogCapture log;
    // With the indexes gone, entries 1 and 2 look for ports 1 and 2, which this board lacks; the
    // load logs that and still returns true.
    for (Json& video : document["videoInputBoardInfo"]["videoInfo"]) video.erase("videoIdx");
    ASSERT_TRUE(CStoreInputBoardParam(16, 0x18).loadParam(document));
    EXPECT_EQ(log.count("can't find input port in device, slot=16, boardType=24, videoIdx=1"), 1u)
        << "without indexes the second entry goes to port 1";
}

TEST_F(StoreInputBoardParam, RefusesWhatItCannotApply) {
    addInputBoard(3, 16, {0x10});
    // Each case gets one step further: no header to name a board, a header naming slot 4 where no
    // board was added, and a header that finds the board but brings no ports. All three end in
    // false with a log line.
    const struct {
        const char* what;
        Json document;
        const char* line;
    } cases[] = {
        {"no header", {{"videoInputBoardInfo", {{"videoInfo", Json::array({{{"videoType", 16}}})}}}},
         "can't load input board param"},
        {"no board", {{"videoInputBoardInfo", {{"boardHeader", {{"boardSlot", 4}, {"boardType", 16}}}}}},
         "can't find input board in device, slot=4, boardType=16"},
        {"empty list",
         {{"videoInputBoardInfo", {{"boardHeader", {{"boardSlot", 3}, {"boardType", 16}}}, {"videoInfo", Json::array()}}}},
         "load input board param faild, slot=3, boardType=16"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Json document = c.document;
        EXPECT_FALSE(CStoreInputBoardParam(3, 16).loadParam(document)) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what;
    }
}

// The document holds no signal: every input keeps the one it receives (the
// internal PGM as much as an HDMI input), and its clip is the one that
// signal gives.
TEST_F(StoreInputBoardParam, PartialClipKeepsTheDefaultAndEveryInputKeepsItsSignal) {
    CInputBoardSimulator* board = addInputBoard(3, 16, {0x40, 0x10});
    tagSSignalInfo signal{};
    signal.flags = 1;
    signal.width = 1280;
    signal.height = 720;
    board->getInputPort(0)->getVideoSource()->setSignalInfo(signal);
    board->getInputPort(1)->getVideoSource()->setSignalInfo(signal);
    // A separate source of the same port type under the same signal supplies the expected clip, so
    // the test need not fix its numbers.
    CVideoSource fresh(0x10);
    fresh.setSignalInfo(signal);
    const tagSVideoClipInfo defaultClip = fresh.getVideoClip();

    Json document = save(3, 16);
    Json& clip = document["videoInputBoardInfo"]["videoInfo"][1]["videoSingleClip"];
    // A width of 640 would be visible if it were applied. With the height fraction missing the
    // clip is incomplete, so the width must remain that of the default clip.
    clip["videoSCWidth"] = 640;
    clip.erase("videoMCHeightPrecent");
    ASSERT_TRUE(CStoreInputBoardParam(3, 16).loadParam(document));
    EXPECT_EQ(+board->getInputPort(0)->getVideoSource()->getSignalInfo().width, 1280) << "PGM keeps its signal";
    EXPECT_EQ(+board->getInputPort(1)->getVideoSource()->getSignalInfo().width, 1280) << "HDMI keeps its signal";
    EXPECT_EQ(+board->getInputPort(1)->getVideoSource()->getVideoClip().width, +defaultClip.width);
}

// An input whose clip is off and which has no signal holds the clip a start
// on its document applies: the load takes the EDID's picture, then the single
// clip over it unless that is the port type's own. Whatever order a run gave
// its EDID, its clip and its signal, the automatic clip step brings the input
// there, and the load of what it saved gives that clip back.
TEST_F(StoreInputBoardParam, WithoutASignalAnInputHoldsTheClipALoadOfItsDocumentApplies) {
    // Each case runs a history of changes, saves, notes the clips, then loads the save into a port
    // set back to its start and demands the same clips. Keep that order: noting the clips switches
    // the signal on and off, and setting the port back wipes the run.
    CInputBoardSimulator* board = addInputBoard(3, 16, {0x10});
    const auto video = [&] { return board->getInputPort(0)->getVideoSource(); };
    // Each change as the command or the report makes it, then the status step.
    const auto step = [&](const std::function<void(CVideoSource&)>& change) {
        change(*video());
        helper->dealInputVideoAutoClip();
    };
    const auto signal = [](bool on, uint16_t width, uint16_t height) {
        // Returns a closure holding copies of the arguments, because it sits in the case table and
        // runs after this call has ended. The helpers edid, clip and clipSwitch below do the same.
        return [=](CVideoSource& v) {
            tagSSignalInfo s = v.getSignalInfo();
            s.flags = on ? 1 : 0;
            s.width = width;
            s.height = height;
            s.frameRate = 6000;
            v.setSignalInfo(s);
        };
    };
    const auto edid = [](uint16_t width, uint16_t height) {
        return [=](CVideoSource& v) {
            tagSOGEDIDInfo e = v.getVideoEdid();
            e.width = width;
            e.height = height;
            v.setVideoEdid(e);
        };
    };
    const auto clip = [](uint16_t x, uint16_t y, uint16_t width, uint16_t height) {
        return [=](CVideoSource& v) {
            tagSVideoClipInfo c{};
            c.x = x, c.y = y, c.width = width, c.height = height;
            v.setVideoClip(c, false);
        };
    };
    const auto clipSwitch = [](uint8_t on) { return [=](CVideoSource& v) { v.setSingleClipSwitch(on); }; };
    using Change = std::function<void(CVideoSource&)>;
    // The changes run in the listed order after a common start with a 1920 x 1080 signal. Each
    // list has to leave the input without a signal, or the assertion after the run stops the test.
    struct Case {
        const char* name;
        std::vector<Change> changes;
    } cases[] = {
        {"an EDID, then the signal lost", {signal(true, 1920, 1080), edid(1280, 720), signal(false, 0, 0)}},
        {"the signal lost, then an EDID over a clip",
         {signal(true, 3840, 2160), clip(0, 0, 960, 540), signal(false, 0, 0), edid(50, 50)}},
        {"a clip given back its default over an EDID",
         {signal(false, 0, 0), edid(1280, 720), clip(100, 100, 640, 360), clip(0, 0, 1920, 1080)}},
        {"the clip switched on and off over an EDID",
         {signal(false, 0, 0), edid(1280, 720), clipSwitch(1), clipSwitch(0)}},
        {"a 1 x 1 signal lost", {signal(true, 1, 1), signal(false, 0, 0)}},
        // The port type's own rectangle with other fractions: a load over
        // the fresh rectangle must keep them.
        {"a clip given back its default over a larger EDID",
         {signal(false, 0, 0), edid(3840, 2160), clip(100, 100, 640, 360), clip(0, 0, 1920, 1080)}},
        {"a clip given back its default over a larger EDID, switched on",
         {signal(false, 0, 0), edid(3840, 2160), clip(100, 100, 640, 360), clip(0, 0, 1920, 1080), clipSwitch(1)}},
        {"a clip of the default rectangle on a larger signal, then lost",
         {signal(true, 3840, 2160), clip(0, 0, 1920, 1080), clipSwitch(1), signal(false, 0, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share this port, so it is put back first. The EDID is set from a new source of
        // the same type, so that the one left by the previous case cannot carry over.
        board->getInputPort(0)->getVideoSource()->initDefaultParam(0x10);
        video()->setVideoEdid(CVideoSource(0x10).getVideoEdid());
        step(signal(true, 1920, 1080));
        for (const Change& change : c.changes) step(change);
        ASSERT_FALSE(video()->getSignalInfo().hasSignal());
        Json document = save(3, 16);
        // The applied and the single clip, without a signal and once a
        // larger one is back (the single clip is refitted from its fractions).
        const auto clips = [&] {
            // Two rounds of two clips with nine numbers each give 36 floats. They are compared for
            // exact equality, so a load has to arrive at the same fractions and not merely at the
            // same rectangle.
            std::vector<float> held;
            for (bool withSignal : {false, true}) {
                if (withSignal) step(signal(true, 3840, 2160));
                for (const tagSVideoClipInfo& c : {video()->getAppliedVideoClip(), video()->getVideoClip()})
                    held.insert(held.end(), {float(c.clipSwitch), float(c.x), float(c.y), float(c.width),
                                             float(c.height), c.xPercent, c.yPercent, c.widthPercent,
                                             c.heightPercent});
            }
            // Takes the signal away again, so that the input is back in the condition in which the
            // document was saved.
            step(signal(false, 0, 0));
            return held;
        };
        const std::vector<float> run = clips();

        // A start: the document loaded into a fresh source.
        video()->initDefaultParam(0x10);
        video()->setVideoEdid(CVideoSource(0x10).getVideoEdid());
        ASSERT_TRUE(CStoreInputBoardParam(3, 16).loadParam(document));
        EXPECT_EQ(run, clips()) << "the run's applied and single clip against a load's";
    }
}

TEST_F(StoreInputBoardParam, IpBoardJointConfigurationsRoundTrip) {
    CInputBoardSimulator* board = addInputBoard(4, 0x24, {0x24});
    board->setNetPortDecodeMethod(2);
    tagSIpcJointConfig config{};
    config.configId = 7;
    config.ipcCnt = 1;
    config.items.push_back({1, 9, {}, 10, 20, 640, 360});
    board->getIpcJointListData().addConfig(config);
    board->getIpcJointListData().setLastId(8);
    board->getIpcJointListData().setCurrentUseId(7);
    Json document = save(4, 0x24);
    const std::string text = document.dump();

    // Clears what the document holds before loading it; otherwise the equal dump could come from
    // values still on the board.
    board->setNetPortDecodeMethod(0);
    board->getIpcJointListData().clearConfig();
    ASSERT_TRUE(CStoreInputBoardParam(4, 0x24).loadParam(document));
    EXPECT_EQ(save(4, 0x24).dump(), text);

    // Without the list the board's list is emptied; the method still applies.
    document["videoInputBoardInfo"]["vibIpBoardInfo"] = {{"vibNetPortDecodeMethod", 3}};
    ASSERT_TRUE(CStoreInputBoardParam(4, 0x24).loadParam(document));
    // Leaving just the method in the section resets the ids along with the list: last id 1 and
    // current id 0 in place of the saved 8 and 7.
    uint16_t lastId = 0, currentId = 0;
    board->getIpcJointListData().getLastId(lastId);
    board->getIpcJointListData().getCurrentUseId(currentId);
    EXPECT_EQ(board->getIpcJointListData().getConfigCount(), 0u);
    EXPECT_EQ(lastId, 1);
    EXPECT_EQ(currentId, 0);
    EXPECT_EQ(board->getNetPortDecodeMethod(), 3);
}

class StoreOutputBoardParam : public StoreTest {
protected:
    CNetportBoardSimulator* addNetportBoard(uint16_t slot, int ports) {
        auto* board = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(slot, slot, 0x84, 0, 5, 1, 0, 0));
        board->setDisabled(0);
        // Port i has video index i but port index 10 + i, so the port found under video index 1
        // appears as port_portIdx 11 in a document. A load that confused the two would miss its
        // ports.
        for (int i = 0; i < ports; ++i) board->addNetport(0x82, uint8_t(i), 0, uint16_t(10 + i));
        return board;
    }
};

TEST_F(StoreOutputBoardParam, WritesEveryNetPortWithItsWholeLayout) {
    CNetportBoardSimulator* board = addNetportBoard(3, 3);
    // One card takes ten bytes, so two cards need these 20; the load test below fills entries 0 to
    // 29 for three.
    const uint8_t cards[20] = {1, 2, 3};
    board->getNetportByVideoIdx(1)->setComplexLayout(2, cards, sizeof(cards));
    Json document;
    CStoreOutputBoardParam(3, 0x84).saveParam(document);
    Json& ports = document["outputBoardInfo"]["portInfo"];
    ASSERT_EQ(ports.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ports[i]["netportComplexLayout"]["netportComplexLayout_connection"].get<std::string>().size(), 1800u);
        EXPECT_EQ(ports[i]["port"]["port_portIdx"], 10 + i);
    }
    EXPECT_EQ(ports[1]["netportComplexLayout"]["netportComplexLayout_rcvCardCnt"], 2);
    EXPECT_EQ(document["outputBoardInfo"]["boardHeader"]["boardType"], 0x84);

    // The member x is a leftover that must vanish, since an output save clears the document even
    // when it finds no board.
    Json none = Json::object({{"x", 1}});
    CStoreOutputBoardParam(9, 0x84).saveParam(none);
    EXPECT_EQ(none, Json::object()) << "no board: emptied, nothing added";
}

TEST_F(StoreOutputBoardParam, LoadsByTheHeaderAndMatchesPortIndexes) {
    addNetportBoard(5, 3);
    CNetportBoardSimulator* target = addNetportBoard(3, 3);
    Json document = {{"outputBoardInfo", {{"boardHeader", {{"boardSlot", 3}, {"boardType", 0x84}}}}}};
    Json ports = Json::array();
    for (int i = 0; i < 3; ++i) {
        // The port indexes come out as 10, 11 and 99. The last matches no port, and its backup
        // flag of 1 must not reach the third port by position.
        ports.push_back({{"port", {{"port_portIdx", i == 2 ? 99 : 10 + i}}},
                         {"netportArea", {{"netportArea_x", 100 * i}, {"netportArea_width", 64}}},
                         {"netportBackup", 1},
                         {"netportComplexLayout",
                          {{"netportComplexLayout_rcvCardCnt", 3},
                           {"netportComplexLayout_connection", std::string(1800, '1')}}}});
    }
    document["outputBoardInfo"]["portInfo"] = ports;

    LogCapture log;
    ASSERT_TRUE(CStoreOutputBoardParam(0, 0).loadParam(document));
    CNetportSimulator* port1 = target->getNetportByVideoIdx(1);
    EXPECT_EQ(+port1->getNetportArea().x, 100u);
    EXPECT_TRUE(port1->isBackup());
    const tagSRcvCardLayout& layout = port1->getComplexLayout();
    EXPECT_EQ(+layout.rcvCardCnt, 3);
    EXPECT_EQ(layout.entries[29], 0x11) << "three cards decode 30 bytes";
    EXPECT_EQ(layout.entries[30], 0);
    EXPECT_TRUE(log.contains("can't find netport  port param ! slot=3, boardType=132, videoIdx=2"));
    EXPECT_FALSE(target->getNetportByVideoIdx(2)->isBackup());
    EXPECT_FALSE(sim->getNetport(5, 0x84, 1, true)->isBackup()) << "the board of the mapper's own slot is untouched";

    // A board that is not there is logged but the load still returns true, whereas the input
    // mapper returns false for it. A document without a header fails in both.
    Json unknown = {{"outputBoardInfo", {{"boardHeader", {{"boardSlot", 7}, {"boardType", 0x84}}}}}};
    EXPECT_TRUE(CStoreOutputBoardParam(3, 0x84).loadParam(unknown));
    EXPECT_TRUE(log.contains("load output board set unknow slot=7, boardType=132!"));
    Json noHeader = {{"outputBoardInfo", {{"portInfo", ports}}}};
    EXPECT_FALSE(CStoreOutputBoardParam(3, 0x84).loadParam(noHeader));
}

// A net port's brightness (a net-port group may have left it) comes back;
// a document of before it was kept leaves the port's own.
TEST_F(StoreOutputBoardParam, NetPortBrightnessComesBackAndOlderDocumentsKeepThePorts) {
    CNetportBoardSimulator* board = addNetportBoard(3, 2);
    board->getNetportByVideoIdx(0)->setBright(9191);
    Json document;
    CStoreOutputBoardParam(3, 0x84).saveParam(document);
    // Both ports are changed after the save: 9191 must return on port 0, and on port 1 the 10000
    // it had, untouched, when the document was saved.
    board->getNetportByVideoIdx(0)->setBright(10000);
    board->getNetportByVideoIdx(1)->setBright(5);
    ASSERT_TRUE(CStoreOutputBoardParam(3, 0x84).loadParam(document));
    EXPECT_EQ(board->getNetportByVideoIdx(0)->getBright(), 9191);
    EXPECT_EQ(board->getNetportByVideoIdx(1)->getBright(), 10000);

    // The basic record falls back to defaults for an absent section, but a missing brightness
    // section leaves the live value alone, so 1234 survives the load.
    for (Json& port : document["outputBoardInfo"]["portInfo"]) port.erase("videoBrightColor");
    board->getNetportByVideoIdx(0)->setBright(1234);
    ASSERT_TRUE(CStoreOutputBoardParam(3, 0x84).loadParam(document));
    EXPECT_EQ(board->getNetportByVideoIdx(0)->getBright(), 1234);
}

// A fiber board's net ports sit behind its fiber ports: each entry goes back
// to the net port of its index, as the writer listed them.
TEST_F(StoreOutputBoardParam, AFiberBoardsNetPortsComeBack) {
    auto* board = static_cast<CFiberBoardSimulator*>(
        sim->createSubBoard(24, 24, Board_FIBERx6_2x1GOUT, 0, EBoardSet_VideoOutputBoard, 1, 0, 0));
    board->setDisabled(0);
    for (uint8_t i = 0; i < 3; ++i)
        board->addFiberPort(0x81, i, i, uint8_t(2 * i), uint16_t(2 * i), uint16_t(2 * i), 2);
    // Fiber port i starts at net port 2 * i and has two behind it, so the third one (i = 2) holds
    // net ports 4 and 5.
    CNetportSimulator* port = board->getNetportByPortIdx(4);
    ASSERT_NE(port, nullptr);
    port->setBackup(1);
    const uint8_t cards[10] = {7};
    port->setComplexLayout(1, cards, sizeof(cards));
    Json document;
    CStoreOutputBoardParam(24, Board_FIBERx6_2x1GOUT).saveParam(document);
    const std::string text = document.dump();
    port->setBackup(0);
    // Zero cards and no backup both differ from the saved state, so the load has to restore the
    // two of them.
    port->setComplexLayout(0, cards, sizeof(cards));

    LogCapture log;
    ASSERT_TRUE(CStoreOutputBoardParam(24, Board_FIBERx6_2x1GOUT).loadParam(document));
    EXPECT_FALSE(log.contains("can't find netport")) << log.text();
    EXPECT_TRUE(port->isBackup());
    EXPECT_EQ(+port->getComplexLayout().rcvCardCnt, 1);
    Json again;
    CStoreOutputBoardParam(24, Board_FIBERx6_2x1GOUT).saveParam(again);
    EXPECT_EQ(again.dump(), text);
}

class StorePreviewBoardParam : public StoreTest {};

TEST_F(StorePreviewBoardParam, PortSettingsRoundTripAndAbsentSwitchesTurnOff) {
    CPreviewBoardSimulator* board = sim->getPreviewBoard(true);
    ASSERT_NE(board, nullptr);
    board->setEchoEnable(1);
    board->setWebPlayEnable(1);
    CVideoOutputPortSimulator* port = board->getVideoOutputPorts().at(0);
    port->setPreviewDisplayInfo({2, 1, 16, 0x18, 0x22, 3});
    port->setPreviewLoadPresetInfo({1, 4, 9});
    Json document;
    CStorePreviewBoardParam().saveParam(document);
    const std::string text = document.dump();
    EXPECT_EQ(document["previewBoardInfo"]["portInfo"][0]["pvw_load_preset_id"], 9);

    // Clears the port's two records before the load. The switches keep their 1 here and are tested
    // by the second document, which omits them.
    port->setPreviewDisplayInfo({});
    port->setPreviewLoadPresetInfo({});
    ASSERT_TRUE(CStorePreviewBoardParam().loadParam(document));
    Json again;
    CStorePreviewBoardParam().saveParam(again);
    EXPECT_EQ(again.dump(), text);

    // Absence has a meaning here: a switch missing from the section turns off and members missing
    // from a port element become 0, so echo and the preset lose the values just loaded.
    Json onlyPort = {{"previewBoardInfo", {{"portInfo", {{{"portIdx", 0}}}}}}};
    ASSERT_TRUE(CStorePreviewBoardParam().loadParam(onlyPort));
    EXPECT_EQ(board->getEchoEnable(), 0);
    EXPECT_EQ(port->getPreviewLoadPresetInfo(), 0u) << "an element with only its index clears the rest";

    // The element names no port index, and still its boolean type raises the type error instead of
    // being taken as 1.
    Json boolType = {{"previewBoardInfo", {{"portInfo", {{{"single_video_boardType", true}}}}}}};
    EXPECT_EQ(typeErrorId([&] { CStorePreviewBoardParam().loadParam(boolType); }), 302);
}
