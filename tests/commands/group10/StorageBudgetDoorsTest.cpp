// Every host command that makes a package hold more asks the storage budget
// first. One table over those doors, sent over TCP to the command loop: with
// no room left each is refused with the resource answer (12) and what the
// package would hold stays byte for byte; with room each is taken and the
// package holds more.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/StorageBudget.h"
#include "params/store/CStoreBasicParam.h"
#include "params/store/CStoreInputBoardParam.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "params/store/CStorePresetSceneParam.h"
#include "tests/commands/group10/Group10Requests.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StorageBudgetRoom.h"

using namespace group10test;

namespace budgetdoors {

// The mosaic row's prepare step creates a board from these three values, its request addresses the
// port by them, and documents() and TearDown look the board up by slot and type. They have to
// agree everywhere, or the request would name a port that is not there.
constexpr uint16_t kMosaicSlot = 16;
constexpr uint8_t kMosaicBoardType = 0x18;
constexpr uint8_t kMosaicPortType = 37;

Bytes withGroup(Bytes p, uint8_t group) {
    p[0] = group;
    return p;
}

// Bytes 1 and 2 carry the preset number and byte 0 stays zero, which addresses group 0. The caller
// picks the size for its command and fills in whatever follows the number.
Bytes presetRequest(size_t size, uint16_t preset) {
    Bytes p(size, 0);
    put(p, 1, preset, 2);
    return p;
}

// Each entry takes 8 bytes: a two-byte index kept within 0 to 127, a two-byte 10 and a four-byte
// zero. Callers pass the header's length as the start and p is not resized here, so the payload's
// growth is left to put.
Bytes sceneEntries(Bytes p, size_t at, uint16_t count) {
    for (uint16_t e = 0; e < count; ++e) {
        put(p, at + 8 * e, e % 128u, 2);
        put(p, at + 8 * e + 2, 10, 2);
        put(p, at + 8 * e + 4, 0, 4);
    }
    return p;
}

// The payload is cut or zero-filled to exactly the header plus 6 bytes a video, so 6 videos after
// a 40-byte header make 76 bytes. The counter goes into both the first two bytes and the last one,
// which makes every entry different.
Bytes videos(Bytes p, size_t at, uint16_t count) {
    p.resize(at + 6 * count, 0);
    for (uint16_t v = 0; v < count; ++v) {
        put(p, at + 6 * v, 0x100u + v, 2);
        p[at + 6 * v + 2] = 0x18;
        p[at + 6 * v + 5] = static_cast<uint8_t>(v);
    }
    return p;
}

struct SDoor {
    const char* name;
    Bytes payload;
    uint32_t code;
    std::function<void(CDeviceSimulatorHelper&)> prepare;  // model lock held
};

// The rows share one model and run in this order, so each must still find something to add after
// the rows before it were taken. That is why the preset rows use the separate numbers 3, 4, 5 and
// 6, and why replacing the areas follows adding them.
std::vector<SDoor> doors() {
    Bytes name = presetRequest(71, 4);
    // The text field starts at offset 7. Only the five letters are copied, because the zero-filled
    // rest of the payload already ends the text.
    std::memcpy(&name[7], "Stage", 5);
    Bytes loadColour = presetRequest(4, 5);
    loadColour[3] = 1;
    Bytes colour = presetRequest(7, 6);
    put(colour, 3, 0x11223344);
    Bytes screen(84, 0);
    screen[0] = 1;
    put(screen, 72, 1920);
    put(screen, 76, 1080);
    screen[82] = screen[83] = 1;
    Bytes sceneGroup(50, 0);
    // The 10 written here and in the scene list's header must match the count given to
    // sceneEntries in the table below. With 8 bytes an entry the two requests come to 50 + 80 =
    // 130 and 12 + 80 = 92 bytes.
    put(sceneGroup, 44, 10, 2);
    Bytes sceneList(12, 0);
    put(sceneList, 6, 10, 2);
    // Three areas added, then five in place of them.
    Bytes areas(24, 0);
    put(areas, 8, 3);
    // 32 is the size of one area and has to match the resize below: 24 + 3 * 32 = 120 bytes for
    // three areas, 24 + 5 * 32 = 184 for five.
    put(areas, 12, 32);
    areas.resize(24 + 3 * 32, 0);
    Bytes moreAreas = areas;
    // Five areas in place of three make the replacement larger than what it replaces. An equal
    // number could leave the documents as long as before and would not ask for more room.
    put(moreAreas, 8, 5);
    moreAreas.resize(24 + 5 * 32, 0);
    Bytes rightEye(4 + 10 * 4, 0);
    rightEye[1] = 4;
    Bytes backup = {0, 3, 0, 0};
    put(backup, 4, 4, 2);
    Bytes inputGroup(40, 0);
    // This count, like the one in members and the 4 in backup, repeats the number of entries that
    // videos() appends in the table.
    inputGroup[1] = 6;
    Bytes members(8, 0);
    // Id 1 is the group that the row's prepare step creates just before the request is sent; the
    // arrangement request below names its binding in the same way.
    members[0] = 1;
    members[1] = 6;
    Bytes binding(58 + 3 * 24, 0);
    binding[0] = 3;
    Bytes arrangement(27 + 3 * 24, 0);
    arrangement[0] = 1;
    arrangement[1] = 3;
    // The 33-byte header (the port's address, the input count at 7), then
    // 24 bytes an input.
    Bytes mosaic(33, 0);
    put(mosaic, 0, kMosaicSlot, 2);
    mosaic[2] = kMosaicBoardType;
    mosaic[4] = kMosaicPortType;
    // 16 inputs of 24 bytes follow the header, so the whole request is 33 + 384 = 417 bytes.
    // Changing this count means changing the resize below as well.
    mosaic[7] = 16;
    mosaic.resize(33 + 16 * 24, 0);
    return {
        {"capture", presetRequest(4, 3), 0x100705, nullptr},
        {"name of an empty preset", name, 0x100300, nullptr},
        {"load flag of an empty preset", loadColour, 0x100500, nullptr},
        {"colour of an empty preset", colour, 0x100708, nullptr},
        {"new screen", screen, 0x100c01, nullptr},
        {"new scene group", sceneEntries(sceneGroup, 50, 10), 0x100801, nullptr},
        {"scene group list", sceneEntries(sceneList, 12, 10), 0x100806, nullptr},
        {"output-port areas added", areas, 0x10a806, nullptr},
        {"output-port areas replaced", moreAreas, 0x10a80a, nullptr},
        {"custom split line", Bytes(1, 0), 0x100b01, nullptr},
        {"3D right-eye inputs", rightEye, 0x108004, nullptr},
        {"input signal backup", videos(backup, 6, 4), 0x10a600, nullptr},
        {"new input group", videos(inputGroup, 40, 6), 0x005f01, nullptr},
        {"input group members", videos(members, 8, 6), 0x005f03,
         [](CDeviceSimulatorHelper& h) {
             uint8_t id = 0;
             // The row before has just added a group. Emptying the list first is what lets the new
             // group get id 1, the id already written into the request.
             h.getProcessorParam().setInputGroupList({});
             h.getProcessorParam().addInputGroup(id);  // id 1, no members
         }},
        {"new input binding", binding, 0x006601, nullptr},
        {"input binding ports", arrangement, 0x006603,
         [](CDeviceSimulatorHelper& h) {
             uint8_t id = 0;
             // Clears the binding left by the row before, for the same reason as with the input
             // groups: the request is already built for id 1.
             h.getProcessorParam().setInputBindList({});
             h.getProcessorParam().addInputBind(id);  // id 1, no ports
         }},
        {"input mosaic", mosaic, 0x046103,
         [](CDeviceSimulatorHelper&) {
             CDeviceSimulator* sim = CDeviceSimulator::getInstance();
             // An existing board is kept. When one has to be created, that happens before the
             // row's first snapshot, so the board itself is never mistaken for growth caused by
             // the mosaic request.
             if (sim->getInputBoard(kMosaicSlot, kMosaicBoardType, false)) return;
             auto* board = static_cast<CInputBoardSimulator*>(
                 sim->createSubBoard(kMosaicSlot, kMosaicSlot, kMosaicBoardType, 0, 4, 1, 0, 0));
             board->setDisabled(0);
             board->addInputPort(kMosaicPortType, 0, 0);
         }},
    };
}

class StorageBudgetDoors : public Group10Loop {
protected:
    // The text of every document the doors can make grow.
    std::string documents() {
        // The command loop works on the same model, so the lock is held for the whole walk and the
        // text describes a single state.
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::string text;
        // Walking all the groups, not just group 0, is what makes a newly created screen show up
        // as a change in the text.
        for (uint8_t g : helper->getOutputGroupIndexes()) {
            CBaseStoreParam::Json og, presets;
            CStoreOutputGroupParam(g, "").saveParam(og);
            CStorePresetSceneParam(g).saveParam(presets);
            text += og.dump() + presets.dump();
        }
        CBaseStoreParam::Json basic;
        CStoreBasicParam(false).saveParam(basic);
        text += basic.dump();
        // The board exists only once the mosaic row has prepared it. Until then its document is
        // left out.
        if (CDeviceSimulator::getInstance()->getInputBoard(kMosaicSlot, kMosaicBoardType, false)) {
            CBaseStoreParam::Json input;
            CStoreInputBoardParam(kMosaicSlot, kMosaicBoardType).saveParam(input);
            text += input.dump();
        }
        return text;
    }
    void TearDown() override {
        {
            // The inner block releases the model lock before the base fixture's teardown runs.
            zelvo::ModelLock lock(zelvo::modelMutex());
            // Groups 0 and 1 are left alone; only groups numbered above them are deleted.
            for (uint8_t g : helper->getOutputGroupIndexes())
                if (g > 1) helper->deleteOutputGroup(g);
            helper->getProcessorParam().setInputGroupList({});
            helper->getProcessorParam().setInputBindList({});
            CDeviceSimulator::getInstance()->removeSubBoard(kMosaicSlot, kMosaicBoardType);
        }
        Group10Loop::TearDown();
    }
};

}  // namespace budgetdoors

using namespace budgetdoors;

TEST_F(StorageBudgetDoors, EveryDoorIsRefusedWithoutRoomAndTakenWithIt) {
    for (const SDoor& door : doors()) {
        SCOPED_TRACE(door.name);
        if (door.prepare) {
            zelvo::ModelLock lock(zelvo::modelMutex());
            door.prepare(*helper);
        }
        // Taken after the prepare step, so what that step adds belongs to the starting state and
        // only the request can make the text differ.
        const std::string before = documents();
        {
            zelvotest::StorageBudgetRoom none(0);
            // The counter runs on from row to row, so the check is on its difference: one refused
            // request has to add exactly one.
            const uint64_t refusals = storagebudget::refusals();
            EXPECT_EQ(resultIn(exchange(asking(door.code, door.payload))), 12);
            // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both full
            // documents.
            EXPECT_TRUE(documents() == before) << "a refusal changes nothing a package holds";
            EXPECT_EQ(storagebudget::refusals(), refusals + 1);
        }
        {
            zelvotest::StorageBudgetRoom room(1 << 20);
            const int result = resultIn(exchange(asking(door.code, door.payload)));
            // Either value passes as an accepted request. The proof that it took effect is the
            // changed text checked next.
            EXPECT_TRUE(result == -1 || result == 0) << result;
            EXPECT_TRUE(documents() != before) << "taken";
        }
        uploadsSoFar();
    }
}

// Deletes of what the copied files count give its room back at once: a
// subtitle's thumbnail, a logo's and a background's own picture, each held
// in the ledger as a drawn thumbnail or a loaded package puts it there, with
// the copied files full.
TEST_F(StorageBudgetDoors, EveryDeleteOfACountedPictureGivesItsRoomBackAtOnce) {
    namespace sb = storagebudget;
    // The slot is the ledger's key and is not always the id in the payload: logo 7 is held under
    // kLogoSlot + 7, while subtitle 2 is held under plain 2.
    struct SDelete {
        const char* name;
        uint32_t code;
        Bytes payload;
        uint16_t slot;
    };
    const std::vector<SDelete> deletes = {
        {"subtitle", 0x103020, {0, 2, 0, 0, 0}, 2},
        {"logo", 0x103020, {0, 7, 1, 0, 0}, uint16_t(sb::kLogoSlot + 7)},
        {"background", 0x104008, {0, 3, 0, 0, 0}, uint16_t(sb::kBackgroundSlot + 3)},
    };
    constexpr uint64_t kPicture = 5000;
    for (const SDelete& d : deletes) {
        SCOPED_TRACE(d.name);
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            COutputGroup* g = helper->getOutputGroup(0);
            ASSERT_NE(g, nullptr);
            const uint8_t id = d.payload[1];
            // The command code tells which record the id refers to, a background or an on-screen
            // item. Each record is read, changed and written back, so its other fields keep their
            // values.
            if (d.code == 0x104008) {
                SOGImageInfo b;
                ASSERT_EQ(g->getBackground(id, b), 1);
                b.flag = 0;
                b.type = 0;
                b.name = "picture";
                g->updateBackground(id, b);
            } else {
                COGOsdInfo o;
                ASSERT_EQ(g->getOsd(id, o), 1);
                o.flag = 0;
                o.name = "picture";
                g->setOsd(id, o);
            }
            // The size is entered in the ledger directly, so the test needs no real picture of
            // 5000 bytes.
            sb::setFileBytes(sb::EFileKind::Picture, 0, d.slot, kPicture);
        }
        const uint64_t files = sb::filesBytes();
        // The limit is set to exactly what is held now. With F bytes held, 5000 more would make F
        // + 5000 and is refused; after the delete F - 5000 are held, and the same 5000 fit again
        // right at the limit.
        sb::setLimits({0, files});
        EXPECT_FALSE(sb::admit("test", {0, 0, 0, kPicture})) << "the copied files are full";
        exchange(asking(d.code, d.payload));
        EXPECT_EQ(sb::fileBytes(sb::EFileKind::Picture, 0, d.slot), 0u);
        EXPECT_EQ(sb::filesBytes(), files - kPicture);
        EXPECT_TRUE(sb::admit("test", {0, 0, 0, kPicture})) << "the room is back before any restart";
        // Lifts the limit before the next row sets up its picture. The ASSERTs above come before
        // the limit is set, so an early return from one of them does not leave it behind.
        sb::setLimits({});
        uploadsSoFar();
    }
}

// A double-canvas partner takes the same capture: room for one preset is no
// room for the pair's two.
TEST_F(StorageBudgetDoors, APairsCaptureIsWeighedForBothScreens) {
    addPartner();
    // The expected weight of one captured preset is its fixed part plus nine layers.
    const uint64_t preset = storagebudget::kPresetBytes + 9 * storagebudget::kLayerBytes;
    {
        zelvotest::StorageBudgetRoom one(preset);
        EXPECT_EQ(resultIn(exchange(asking(0x100705, presetRequest(4, 7)))), 12);
    }
    // Exactly two presets' worth, so this also checks that a request filling the room to the last
    // byte is still taken.
    zelvotest::StorageBudgetRoom two(2 * preset);
    EXPECT_EQ(resultIn(exchange(asking(0x100705, presetRequest(4, 7)))), -1);
    zelvo::ModelLock lock(zelvo::modelMutex());
    COGPresetScene captured;
    // The request named group 0, so finding preset 7 filled in group 1 shows that the partner took
    // the capture too.
    ASSERT_EQ(helper->getOutputGroup(1)->getDesignatedPresetScene(7, captured), 1);
    EXPECT_FALSE(captured.isBlank());
}

// Doors that write into records a package always holds at their widest
// (names, the EDID, a captured preset's name): they grow no count, so even
// with no room at all they are taken, ask the budget nothing, and what the
// writer then makes of the screen and the device stays within the count.
TEST_F(StorageBudgetDoors, FixedSizeDoorsAreTakenWithoutRoomAndStayWithinTheirCount) {
    // Control bytes: the widest text a name can be written as.
    auto widest = [](Bytes p, size_t at, size_t length) {
        std::fill(p.begin() + at, p.begin() + at + length, uint8_t(0x01));
        return p;
    };
    Bytes edid(269, 0xFF);
    Bytes sceneGroupName(38, 0);
    sceneGroupName[4] = 1;
    tagSOGEDIDInfo edidBefore{};
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The EDID belongs to the device and the fixture's teardown does not reset it, so the old
        // value is kept here and put back at the end.
        edidBefore = helper->getProcessorParam().getDeviceEdid();
    }
    const std::vector<SDoor> fixed = {
        {"screen name", widest(Bytes(65, 0), 1, 64), 0x100c03, nullptr},
        {"scene group name", widest(sceneGroupName, 6, 32), 0x100805,
         [](CDeviceSimulatorHelper& h) {
             uint16_t id = 0;
             h.getOutputGroup(0)->newOGSceneGroup(id);  // id 1
         }},
        {"name of a captured preset", widest(presetRequest(71, 9), 7, 64), 0x100300,
         [](CDeviceSimulatorHelper& h) { h.getOutputGroup(0)->replacePresetScene(9); }},
        {"device EDID", edid, 0x006500, nullptr},
    };
    for (const SDoor& door : fixed) {
        SCOPED_TRACE(door.name);
        if (door.prepare) {
            zelvo::ModelLock lock(zelvo::modelMutex());
            door.prepare(*helper);
        }
        const std::string before = documents();
        uint64_t counted = 0;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            // Counted before the request and again after it. The two must be equal although the
            // text changes, because these records are counted at their widest whatever they hold.
            counted = storagebudget::modelDocumentBytes();
        }
        zelvotest::StorageBudgetRoom none(0);
        const uint64_t refusals = storagebudget::refusals();
        const int result = resultIn(exchange(asking(door.code, door.payload)));
        EXPECT_TRUE(result == -1 || result == 0) << result;
        EXPECT_TRUE(documents() != before) << "taken";
        EXPECT_EQ(storagebudget::refusals(), refusals);
        // Taken only now because documents() above takes the lock itself. It also keeps the screen
        // reference below valid while the sizes are compared.
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(storagebudget::modelDocumentBytes(), counted);
        CBaseStoreParam::Json og, presets, basic;
        CStoreOutputGroupParam(0, "").saveParam(og);
        CStorePresetSceneParam(0).saveParam(presets);
        CStoreBasicParam(false).saveParam(basic);
        const COutputGroup& screen = *helper->getOutputGroup(0);
        auto written = [](const CBaseStoreParam::Json& j) {
            // The strict default of dump throws on bytes that are not valid UTF-8. Replacing them
            // lets the size be measured whatever text the records hold.
            return j.dump(-1, ' ', false, CBaseStoreParam::Json::error_handler_t::replace).size();
        };
        // The screen's count holds the head of its "presetParam" too.
        EXPECT_LE(written(og) + written(presets),
                  storagebudget::groupDocumentBytes(screen) + storagebudget::presetDocumentBytes(screen));
        EXPECT_LE(written(basic), storagebudget::basicDocumentBytes(helper->getProcessorParam()));
        uploadsSoFar();
    }
    zelvo::ModelLock lock(zelvo::modelMutex());
    helper->getProcessorParam().setDeviceEdid(edidBefore);
}
