// The layer commands sent over TCP: what each changes in the layers, OSDs and
// backgrounds of the group, the codes it pushes, the blocks it queues and the
// OSD jobs it posts; and what a hostile layer list costs.
#include <array>
#include <chrono>
#include <climits>
#include <functional>

#include <algorithm>

#include "commands/device/DeviceCommands.h"
#include "commands/group10/OutputGroupCommands.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "protocol/CClassRegistry.h"
#include "tests/commands/group10/Group10Loop.h"
#include "tests/support/LogCapture.h"

using namespace group10test;
using devicetest::command;

namespace {

// Each string names one queued block, so comparing whole vectors checks both which blocks go out
// and in what order. A change that stays inside one layer is expected to queue just this one.
const std::vector<std::string> kLayerBlock = {"g0:36"};
// The longer list is expected when a source, binding or video capacity changes: the layer block of
// group 0 comes first, then three more, two of which carry no group prefix.
const std::vector<std::string> kAllGroupBlocks = {"g0:36", "g0:55", "10cb", "71"};

// A 102715 record: the source of a layer (60 bytes).
Bytes sourceRecord(uint32_t layer, uint8_t sourceType, uint32_t resourceId) {
    // Starting from zeros means that a field a test does not set reaches the handler as 0, not as
    // leftover data. The layer id and the resource id are 32-bit values, the source type is a
    // single byte.
    Bytes r(60, 0);
    put(r, 0, layer);
    r[16] = sourceType;
    put(r, 28, resourceId);
    return r;
}

// A 102705 record (132 bytes).
Bytes wholeRecord(uint32_t layer, uint8_t sourceType, uint32_t resourceId, uint8_t flag, int32_t width,
                  int32_t height, uint8_t capacity = 3) {
    // The first 60 bytes have the same layout as a 102715 record, so they are built there and the
    // rest is appended as zeros. The capacity at byte 17 lies in that first part, the flag at byte
    // 60 just outside it; the test that cuts a record to 60 bytes depends on this split.
    Bytes r = sourceRecord(layer, sourceType, resourceId);
    r.resize(132, 0);
    r[17] = capacity;
    r[60] = flag;
    r[68] = 7;  // status
    put(r, 72, 10);
    put(r, 76, 20);
    // The cast keeps the bit pattern, so a negative side such as -1 travels as 0xFFFFFFFF and is a
    // negative number again once read as signed.
    put(r, 80, static_cast<uint32_t>(width));
    put(r, 84, static_cast<uint32_t>(height));
    put(r, 116, 300, 2);
    return r;
}

// A video port the device holds (slot 16, board 0x18, port 0x22): a layer
// record naming another source is refused.
void addHeldInput() {
    // The device and the groups are shared state, so direct access from a test takes the model
    // lock. The helper holds it until it returns, so the board and its port appear as one step.
    zelvo::ModelLock lock(zelvo::modelMutex());
    auto* input = static_cast<CInputBoardSimulator*>(
        CDeviceSimulator::getInstance()->createSubBoard(16, 16, 0x18, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
    input->setDisabled(0);
    input->addInputPort(0x22, 0, 0)->getVideoSource()->initDefaultParam(0x22);
}

// A 102705 record naming that port.
Bytes withHeldInput(Bytes record) {
    // The three values must match the port created by addHeldInput: slot 16 in two bytes at 44,
    // board 0x18 at 46, port 0x22 at 48. The record is taken by value, so the caller's own copy
    // stays as it was.
    put(record, 44, 16, 2);
    record[46] = 0x18;
    record[48] = 0x22;
    return record;
}

// A 102710 record (52 bytes).
Bytes windowRecord(uint32_t layer, int32_t width, int32_t height) {
    // This short form leaves x, y and the restore window at zero and sets the sides alone, at
    // offsets 20 and 24. The 1 written at byte 8 is the value the table test later finds in the
    // layer's status.
    Bytes r(52, 0);
    put(r, 0, layer);
    r[8] = 1;
    put(r, 20, static_cast<uint32_t>(width));
    put(r, 24, static_cast<uint32_t>(height));
    return r;
}

// A 102710 record with a whole window and restore window (x, y, width, height).
Bytes windowRecord(uint32_t layer, std::array<int32_t, 4> window, std::array<int32_t, 4> restore = {}) {
    Bytes r(52, 0);
    put(r, 0, layer);
    r[8] = 1;
    // The window fills offsets 12, 16, 20 and 24, so index 2 is the width at 20, as in the short
    // form above. The restore window starts at 36 and its last value ends exactly at byte 52, the
    // end of the record.
    for (size_t i = 0; i < 4; ++i) put(r, 12 + 4 * i, static_cast<uint32_t>(window[i]));
    for (size_t i = 0; i < 4; ++i) put(r, 36 + 4 * i, static_cast<uint32_t>(restore[i]));
    return r;
}

// Rebuilds the little-endian id from the first four bytes: 4568 is 0x11D8 and is stored as D8 11
// 00 00. The top byte is widened to unsigned before the shift, because shifting a promoted int by
// 24 could reach the sign bit. The list must not be empty, since front() has no element to return
// then.
uint32_t firstId(const std::vector<Bytes>& records) {
    const Bytes& r = records.front();
    return r[0] | r[1] << 8 | r[2] << 16 | uint32_t(r[3]) << 24;
}

}  // namespace

using LayerCommands = Group10Loop;

// ---- the shared list loop and its completion ----

TEST_F(LayerCommands, TransparencyOfAVideoLayerPushesCode23AndUploadsTheLayersOnceChanged) {
    std::vector<uint16_t> serials;
    EXPECT_TRUE(exchange(listCommand(0x102714, {valueRecord(kVideoLayer, 50, 2)}, 0, 0x0777)).empty());
    // The unary plus promotes a byte-sized field to int, so a failed check prints a number and not
    // a character.
    EXPECT_EQ(+layer(kVideoLayer).transparency, 50);
    // Reading the pushed codes and the queue also empties them. The checks after the repeated
    // command rely on that: without these two reads they would still see the results of the first
    // one.
    EXPECT_EQ(pushed(), "23");
    EXPECT_EQ(queued(&serials), kLayerBlock);
    EXPECT_EQ(serials, std::vector<uint16_t>{0x0777});

    // The same value again: nothing pushed, saved or uploaded.
    EXPECT_TRUE(exchange(listCommand(0x102714, {valueRecord(kVideoLayer, 50, 2)})).empty());
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(queued().empty());
}

TEST_F(LayerCommands, UnbindingAVideoLayerPushes23And28AndUploadsEveryGroupAndTheDeviceBlocks) {
    // The saves the command queues, as the save thread hands them to its
    // saver (shared: a batch still under way at the end may call it late).
    struct Saved {
        std::mutex mutex;
        std::set<int> kinds;
    };
    auto saved = std::make_shared<Saved>();
    CSaveProcessorParamThread* save = getThreadManager()->getSaveParamThread();
    // The lambda stands in for the real saver and just records the kind of each request. It runs
    // while the test body goes on, so the mutex guards the set on both sides.
    save->setSaver([saved](const SSaveParamRequest& r) {
        std::lock_guard<std::mutex> lock(saved->mutex);
        saved->kinds.insert(r.kind);
        return true;
    });
    // The layer shows an input first, as a host binds it.
    EXPECT_TRUE(exchange(listCommand(0x102715, {[] {
                    // Slot 16 at offset 44 is enough to bind the layer to an input here. Without
                    // this step the later unbind would find nothing to change and push nothing.
                    Bytes r = sourceRecord(kVideoLayer, 0, 0xFFFF);
                    put(r, 44, 16, 2);
                    return r;
                }()})).empty());
    EXPECT_EQ(pushed(), "23,28");
    // The result is dropped on purpose: this empties the queue of the blocks the binding caused,
    // so that the next read shows the blocks of the unbind alone.
    queued();
    {
        std::lock_guard<std::mutex> lock(saved->mutex);
        saved->kinds.clear();
    }
    std::vector<uint16_t> serials;
    // A subblock length of 4 leaves room for the layer id and nothing else, which is all an unbind
    // needs.
    const Bytes frame = command(0x102706, layerList(0, 4, 1, {valueRecord(kVideoLayer, 0, 1, 4)}), 0x0456);
    EXPECT_TRUE(exchange(frame).empty());
    EXPECT_EQ(pushed(), "23,28");
    EXPECT_EQ(queued(&serials), kAllGroupBlocks);
    // All four blocks have to carry the serial of the request that caused them, including the two
    // without a group prefix.
    EXPECT_EQ(serials, std::vector<uint16_t>(4, 0x0456));
    // Already unbound: nothing pushed or uploaded.
    EXPECT_TRUE(exchange(frame).empty());
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(queued().empty());
    // The group is saved once the quiet time passed (this chassis has no
    // output board to save with it).
    EXPECT_TRUE(zelvotest::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(saved->mutex);
            return saved->kinds == std::set<int>{ESaveParamType_OutputGroup};
        },
        std::chrono::seconds(30)))
        << "saved kinds: " << [&] {
               // This lambda runs just when the wait has failed, to build the message. It locks
               // again because the predicate's lock is gone by then.
               std::lock_guard<std::mutex> lock(saved->mutex);
               std::string out;
               for (int k : saved->kinds) out += std::to_string(k) + " ";
               return out;
           }();
    // Detaches the recording lambda, so saves made after this test do not go through it. A call
    // already under way stays valid, since the lambda holds its own share of the record.
    save->setSaver(nullptr);
}

TEST_F(LayerCommands, RequestsThatNameNothingChangeNothing) {
    // A copy taken under the lock serves as the baseline; it is compared after all the cases have
    // run, so a change made by any of them and left in place shows up there.
    const std::vector<tagSOGLayerInfo> before = [&] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return group->getOGLayers();
    }();
    const Bytes record = valueRecord(kVideoLayer, 50, 2);
    Bytes header = layerList(0, 12, 1, {});
    header.resize(22);  // the payload ends inside the count
    // Every case breaks a different part of the request: the group, the count, the header length,
    // the layer ids, the position, or the records behind the count. Nine layers take positions 0
    // to 8, so position 9 is the first one past the end. The last case announces three records and
    // sends none.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"missing group", listCommand(0x102714, {record}, 5)},
        {"layerCnt 0", command(0x102714, layerList(0, 12, 0, {record}))},
        {"header cut", command(0x102714, header)},
        {"missing layers", listCommand(0x102714, {valueRecord(99, 50, 2), valueRecord(0, 50, 2)})},
        {"position beyond the list", command(0x102714, layerList(0, 12, 1, {valueRecord(9, 50, 2)}, true))},
        {"record count beyond the request", command(0x102714, layerList(0, 12, 3, {}))},
    };
    for (const auto& [name, frame] : cases) {
        EXPECT_TRUE(exchange(frame).empty()) << name;
        EXPECT_EQ(pushed(), "") << name;
        EXPECT_TRUE(queued().empty()) << name;
    }
    zelvo::ModelLock lock(zelvo::modelMutex());
    const auto after = group->getOGLayers();
    // Stops the test if the number of layers changed, because the loop below indexes both lists
    // with the same index.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(+after[i].transparency, +before[i].transparency);
}

TEST_F(LayerCommands, AHostileCountOrLengthIsRefusedAndAShortRecordReadsAsZeroAfterItsEnd) {
    // 0xFFFFFFFF records announced, one sent; or a subblockLen of 0, which
    // would name the first record again and again: refused at once.
    const auto before = +layer(kVideoLayer).transparency;
    // Both requests carry a complete first record with a new value, 70 or 90, so a handler that
    // applied it before looking at the count or length would be caught by the transparency check.
    for (const Bytes& p : {layerList(0, 12, 0xFFFFFFFF, {valueRecord(kVideoLayer, 70, 2)}),
                           layerList(0, 0, 0xFFFFFFFF, {valueRecord(kVideoLayer, 90, 2)})}) {
        EXPECT_TRUE(exchange(command(0x102714, p)).empty());
        EXPECT_EQ(+layer(kVideoLayer).transparency, before);
        EXPECT_TRUE(queued().empty());
    }
    // The record of the first refused request again, now with an honest count of 1. It is
    // accepted, which shows that the count was the reason for the refusal.
    EXPECT_TRUE(exchange(command(0x102714, layerList(0, 12, 1, {valueRecord(kVideoLayer, 70, 2)}))).empty());
    EXPECT_EQ(+layer(kVideoLayer).transparency, 70);
    EXPECT_EQ(queued(), kLayerBlock);

    // subblockLen 4 (an older host's record): the value at offset 8 is in the request but not read.
    EXPECT_TRUE(exchange(command(0x102714, layerList(0, 4, 1, {valueRecord(kVideoLayer, 50, 2)}))).empty());
    // The value drops from 70 to 0 and not to 50: a field beyond the announced length counts as
    // zero, even though its bytes are there and the old value was different.
    EXPECT_EQ(+layer(kVideoLayer).transparency, 0);
}

TEST_F(LayerCommands, ALockedDoubleCanvasIgnoresListsAndMovesButNotTheStackingStep) {
    addPartner();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The canvas mode has to be set as well as the lock. The ASSERT confirms that the group
        // really reports a locked double canvas, since the silence checked below would prove
        // little otherwise.
        group->setDoubleCanvasCanvasMode(1);
        group->lockCanvas(1);
        ASSERT_TRUE(group->isDoubleCanvasLocked());
    }
    // Shows the layer just above the video layer, so that the move has a real neighbour and the
    // step to the top at the end has something to pass.
    editLayer(4569, [](tagSOGLayerInfo& l) { l.flags = kLayerSourcePresent; });
    EXPECT_TRUE(exchange(listCommand(0x102714, {valueRecord(kVideoLayer, 50, 2)})).empty());
    // The payload of a move is a 24-byte header with the subblock length at 12, followed by two
    // ids: the destination at 24 and the layer to move at 28.
    Bytes move(24 + 8, 0);
    put(move, 12, 4);
    put(move, 24, 4569);
    put(move, 28, kVideoLayer);
    EXPECT_TRUE(exchange(command(0x102704, move)).empty());
    EXPECT_EQ(+layer(kVideoLayer).transparency, 0);
    EXPECT_TRUE(queued().empty());
    const auto before = order();
    // The payload is the group, the position and the operation. Position 1 is the video layer and
    // operation 1 takes it to the top, so the order has to change in spite of the lock.
    EXPECT_TRUE(exchange(command(0x102400, {0, 1, 1})).empty()) << "to the top";
    EXPECT_NE(order(), before);
}

TEST_F(LayerCommands, ABatchKeepsTheCodesOfEveryCommand) {
    EXPECT_TRUE(exchange(listCommand(0x102714, {valueRecord(kVideoLayer, 50, 2)})).empty());
    EXPECT_TRUE(exchange(listCommand(0x102714, {valueRecord(kSubtitleLayer, 50, 2)})).empty());
    // The codes are read once, after both commands, so they must add up: 23 comes from the video
    // layer and 24 from the subtitle layer. A second command that overwrote the first would leave
    // 24 alone.
    EXPECT_EQ(pushed(), "23,24");
}

TEST_F(LayerCommands, ThePartnerIsPushedAndUploadedBeforeTheGroup) {
    COutputGroup* partner = addPartner();
    EXPECT_TRUE(exchange(listCommand(0x102714, {valueRecord(kVideoLayer, 50, 2)})).empty());
    EXPECT_EQ(pushed(partner), "23");
    EXPECT_EQ(pushed(), "23");
    // The vector comparison fixes the order: block 36 of the partner, g1, stands ahead of the same
    // block of g0.
    EXPECT_EQ(queued(), (std::vector<std::string>{"g1:36", "g0:36"}));
}

// ---- one property per layer: a table of cases ----

struct SPropertyCase {
    const char* name;
    // Runs after the fixture has been rebuilt for the case, to bring the group into the state the
    // command needs.
    std::function<void()> prepare;  // may be empty
    uint32_t code;
    std::vector<Bytes> records;
    const char* codes;                 // pushed codes, "" when none
    std::vector<std::string> uploads;  // empty: nothing saved or uploaded
    std::function<void(const tagSOGLayerInfo&)> check;  // on the first record's layer
};

TEST_F(LayerCommands, EachPropertyCommandStoresItsFieldAndPushesByTheKindsItAdded) {
    // OSDs 1 and 3 are both enabled so that the cases can tell apart which ones a command turns
    // off. The lambda captures this and not the group pointer, so it finds the new group after
    // each rebuild of the fixture.
    const auto enableSubtitles = [this] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (uint8_t id : {1, 3}) group->setOsdEnable(id, 1);
    };
    const std::vector<SPropertyCase> cases = {
        {"102710 window of a video layer", nullptr, 0x102710, {windowRecord(kVideoLayer, 640, 360)}, "23", kLayerBlock,
         [](const tagSOGLayerInfo& l) {
             EXPECT_EQ(+l.width, 640);
             EXPECT_EQ(+l.status, 1);
         }},
        {"102710 window of the background counts as video", nullptr, 0x102710,
         {windowRecord(kBackgroundLayer, 640, 360)}, "23", kLayerBlock, nullptr},
        {"102712 lock of the background passes an empty set", nullptr, 0x102712,
         {valueRecord(kBackgroundLayer, 1)}, "", kLayerBlock,
         [](const tagSOGLayerInfo& l) { EXPECT_EQ(+l.flags & 0x02, 0x02); }},
        {"102713 ratio 3 counts bit 0 only", nullptr, 0x102713,
         {[] {
             // The value 3 has bits 0 and 1 set, and the flag checked below follows from bit 0.
             // The record is 20 bytes long to make room for the ratio, 16 at offset 12 and 9 at
             // offset 16.
             Bytes r = valueRecord(kVideoLayer, 3, 1, 20);
             put(r, 12, 16);
             put(r, 16, 9);
             return r;
         }()},
         "23", kLayerBlock,
         [](const tagSOGLayerInfo& l) {
             EXPECT_EQ(+l.flags & 0x04, 0x04);
             EXPECT_EQ(+l.aspectRatioWidth, 16u);
             EXPECT_EQ(+l.aspectRatioHeight, 9u);
         }},
        {"102714 subtitle transparency pushes 24", nullptr, 0x102714, {valueRecord(kSubtitleLayer, 9, 2)}, "24",
         kLayerBlock, nullptr},
        {"102714 a video layer among them pushes 23 only", nullptr, 0x102714,
         {valueRecord(kSubtitleLayer, 9, 2), valueRecord(kVideoLayer, 9, 2)}, "23", kLayerBlock, nullptr},
        {"102715 a subtitle source enables its OSD only; the video it replaced leaves its frames and window",
         enableSubtitles, 0x102715, {sourceRecord(kVideoLayer, 4, 2)}, "23,28,39", kLayerBlock,
         [this](const tagSOGLayerInfo& l) {
             zelvo::ModelLock lock(zelvo::modelMutex());
             // OSDs 1 and 3 were enabled beforehand, so finding 2 alone shows that the command
             // turned the others off and did not just add its own.
             EXPECT_EQ(group->getEnabledOsdIds(0), (std::set<uint8_t>{2}));
             EXPECT_EQ(group->getCurrentSubtitleOsdId(), 2);
             EXPECT_EQ(+l.resourceId, 2u);
         }},
        {"102715 a video source checks capacity and uploads every group", nullptr, 0x102715,
         {[] {
             Bytes r = sourceRecord(kVideoLayer, 0, 0xFFFF);
             put(r, 44, 16, 2);
             return r;
         }()},
         "23,28", kAllGroupBlocks, [](const tagSOGLayerInfo& l) { EXPECT_EQ(+l.boardSlot, 16); }},
        {"102715 a background source shows it in the video's place", nullptr, 0x102715,
         {sourceRecord(kVideoLayer, 3, 4)}, "23,28,70", kLayerBlock,
         [this](const tagSOGLayerInfo&) {
             zelvo::ModelLock lock(zelvo::modelMutex());
             EXPECT_EQ(group->isBackgroundShown(4), 1);
             EXPECT_EQ(group->getCurrentBackgroundId(), 4);
         }},
        {"102716 frameHiden 0 on a hidden subtitle layer shows it, pushes nothing", nullptr, 0x102716,
         {valueRecord(kSubtitleLayer, 0)}, "", {},
         [](const tagSOGLayerInfo& l) { EXPECT_EQ(+l.flags & kLayerHidden, 0); }},
        {"102716 frameHiden 1 on a shown subtitle disables its OSDs",
         [&] {
             enableSubtitles();
             // A subtitle layer starts out hidden in this fixture. Clearing the flags shows it
             // first, so that hiding it is a real change; otherwise the command would have nothing
             // to push.
             editLayer(kSubtitleLayer, [](tagSOGLayerInfo& l) { l.flags = 0; });
         },
         0x102716, {valueRecord(kSubtitleLayer, 1)}, "39", kLayerBlock,
         [this](const tagSOGLayerInfo& l) {
             zelvo::ModelLock lock(zelvo::modelMutex());
             EXPECT_EQ(+l.flags & (kLayerHidden | kLayerUnbound), kLayerHidden | kLayerUnbound);
             EXPECT_TRUE(group->getEnabledOsdIds(0).empty());
             EXPECT_EQ(group->getCurrentSubtitleOsdId(), 3) << "the highest id disabled";
         }},
        {"102716 frameHiden 2 unbinds, shows and drops the capacity to 1", nullptr, 0x102716,
         {valueRecord(kVideoLayer, 2)}, "23,28", kAllGroupBlocks,
         [](const tagSOGLayerInfo& l) {
             // Value 2 differs from value 1 in the hidden bit: both leave the layer unbound, but
             // after 2 the hidden bit is clear.
             EXPECT_EQ(+l.flags & (kLayerHidden | kLayerUnbound), kLayerUnbound);
             EXPECT_EQ(+l.layerCapacity, 1);
         }},
        {"102717 capacity of an OSD layer is stored, nothing pushed", nullptr, 0x102717,
         {valueRecord(kLogoLayer, 4)}, "", {},
         [](const tagSOGLayerInfo& l) { EXPECT_EQ(+l.layerCapacity, 4); }},
        {"102717 capacity of a video layer", nullptr, 0x102717, {valueRecord(kVideoLayer, 4)}, "23,28",
         kAllGroupBlocks, nullptr},
    };
    for (const SPropertyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives every case a fresh fixture within one test. The framework has already called SetUp
        // once and calls TearDown once at the end, so tearing down first keeps the calls paired.
        // Preparation must come after SetUp, or the rebuild would discard it.
        TearDown();
        SetUp();
        if (c.prepare) c.prepare();
        EXPECT_TRUE(exchange(listCommand(c.code, c.records)).empty()) << "no answer";
        EXPECT_EQ(pushed(), c.codes);
        EXPECT_EQ(queued(), c.uploads);
        if (c.check) c.check(layer(firstId(c.records)));
    }
}

// ---- 102705 and the OSD job ----

TEST_F(LayerCommands, WholeRecordsReadOnlySubblockLenBytes) {
    // Puts non-zero values into two fields that the short record does not reach, so that the zeros
    // found afterwards prove they were overwritten and not just left alone.
    editLayer(kVideoLayer, [](tagSOGLayerInfo& l) {
        l.status = 5;
        l.transparency = 9;
    });
    addHeldInput();
    Bytes record = withHeldInput(wholeRecord(kVideoLayer, 0, 0xFFFF, 0x40, 800, 600));
    // Cuts the record to the announced length. Byte 17 with the capacity survives, while the flag
    // at 60, the status at 68 and the window from 72 on are gone and must read as zero.
    record.resize(60);  // capacity byte 3 inside, flag and the rest outside
    EXPECT_TRUE(exchange(command(0x102705, layerList(0, 60, 1, {record}))).empty());
    const tagSOGLayerInfo l = layer(kVideoLayer);
    EXPECT_EQ(+l.status, 0);
    EXPECT_EQ(+l.transparency, 0);
    EXPECT_EQ(+l.width, 0);
    EXPECT_EQ(+l.layerCapacity, 3);
    EXPECT_EQ(+l.flags, kLayerSourcePresent) << "bound and shown (flag byte 60 is past the record), its port present";
    EXPECT_EQ(pushed(), "23,24,28");
    EXPECT_EQ(queued(), kAllGroupBlocks);

    // Hidden in the record: capacity 1 whatever the byte says.
    EXPECT_TRUE(exchange(command(0x102705, layerList(0, 132, 1, {withHeldInput(wholeRecord(kVideoLayer, 0, 0xFFFF, 0x40, 8, 6, 5))})))
                    .empty());
    // With 132 bytes announced the flag byte 0x40 is read this time and hides the layer. The
    // record asks for capacity 5, but 1 is stored.
    EXPECT_EQ(+layer(kVideoLayer).layerCapacity, 1);
}

// A window is the rectangle of a layer on a canvas, whose sides are 1 to
// 65535: a window the canvas ranges cannot hold is refused, logged, and
// nothing of it is stored, pushed or saved.
TEST_F(LayerCommands, WindowsOutsideTheCanvasRangesAreRefused) {
    constexpr int32_t kMin = INT32_MIN, kMax = INT32_MAX;
    struct Case {
        const char* name;
        // An omitted restore window is all zeros, and that is accepted: the widest window below is
        // stored with one. The window itself gets no such allowance, as the 0 x 0 case shows.
        std::array<int32_t, 4> window, restore;
        bool stored;
    } cases[] = {
        {"0 x 0", {0, 0, 0, 0}, {}, false},
        {"-1 x -1", {10, 10, -1, -1}, {}, false},
        {"32-bit extremes", {kMin, kMin, kMax, kMax}, {}, false},
        {"corner past the canvas range", {65536, 0, 100, 100}, {}, false},
        {"side past the canvas range", {0, 0, 65536, 100}, {}, false},
        {"restore window of the extremes", {0, 0, 100, 100}, {kMax, 0, kMax, 1}, false},
        {"the widest window, partly off the canvas", {-65535, 65535, 65535, 65535}, {}, true},
        {"a window with its restore window", {1, 2, 3, 4}, {0, 0, 1920, 1080}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because a case that is stored changes the window which the
        // next refused one has to leave in place.
        const tagSOGLayerInfo before = layer(kVideoLayer);
        // A capture per case keeps a refusal logged by an earlier case from satisfying the check
        // of a later one.
        zelvotest::LogCapture log;
        EXPECT_TRUE(exchange(listCommand(0x102710, {windowRecord(kVideoLayer, c.window, c.restore)})).empty());
        EXPECT_EQ(log.contains("outside the canvas ranges, refused"), !c.stored);
        const tagSOGLayerInfo after = layer(kVideoLayer);
        const std::array<int32_t, 4> stored = {after.x, after.y, after.width, after.height};
        const std::array<int32_t, 4> kept = {before.x, before.y, before.width, before.height};
        // The limits are tested right at the edge: 65536 is refused as a corner or a side, while
        // 65535 is stored. The window at x = -65535 with width 65535 is stored too, although its
        // right edge lies at 0.
        EXPECT_EQ(stored, c.stored ? c.window : kept);
        EXPECT_EQ(pushed(), c.stored ? "23" : "");
        EXPECT_EQ(queued(), c.stored ? kLayerBlock : std::vector<std::string>{});
    }
}

// Whole layer records (and parameter files) may still bring such windows:
// every frame builder handles them without overflowing (UBSan ends the test
// binary otherwise).
TEST_F(LayerCommands, FrameBuildersTakeWindowsOfEveryRangeWithoutOverflow) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->setParamDeferred(false);  // the builders run at each command
    }
    // A video, the background, a subtitle and a logo layer, shown and bound.
    addHeldInput();
    const std::pair<uint32_t, uint8_t> layers[] = {
        {kVideoLayer, 0}, {kBackgroundLayer, 3}, {kSubtitleLayer, 4}, {kLogoLayer, 5}};
    // Four layers, three corners and four sides give 48 commands. They include sums no 32-bit int
    // can hold, such as INT32_MAX + INT32_MAX for a right edge, and the negation or doubling of
    // INT32_MIN.
    for (const auto& [id, sourceType] : layers) {
        for (const std::array<int32_t, 2> corner : {std::array<int32_t, 2>{INT32_MIN, INT32_MIN},
                                                     std::array<int32_t, 2>{INT32_MAX, INT32_MAX},
                                                     std::array<int32_t, 2>{-1, -1}}) {
            for (const int32_t side : {INT32_MAX, INT32_MIN, -1, 0}) {
                Bytes record = withHeldInput(wholeRecord(id, sourceType, 0, 0x08, side, side));
                // Replaces the corner of 10, 20 that wholeRecord writes, since that helper takes
                // just the sides as arguments.
                put(record, 72, static_cast<uint32_t>(corner[0]));
                put(record, 76, static_cast<uint32_t>(corner[1]));
                EXPECT_TRUE(exchange(listCommand(0x102705, {record})).empty());
            }
        }
    }
    // The last side sent for each layer is 0, so a stored width of 0 shows that a whole record
    // brings in a window which a 102710 command would be refused.
    EXPECT_EQ(+layer(kVideoLayer).width, 0);
}

TEST_F(LayerCommands, AResizedSubtitlePostsARedrawJobAndALogoOnlyAfterASubtitle) {
    COutputGroup* partner = addPartner();
    {
        // The OSD slots the layers name hold something: a layer naming an empty one is refused.
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (uint8_t id : {2, 7, 8}) {
            COGOsdInfo osd;
            ASSERT_TRUE(group->getOsd(id, osd));
            // Clearing bit 0 of the flag marks the slot as holding something. The OSD is read,
            // changed and written back, so its other fields and flag bits stay as they are.
            osd.flag &= ~1u;
            group->setOsd(id, osd);
        }
    }
    // A logo alone: its OSD takes the size, the partner too, but no job.
    EXPECT_TRUE(exchange(command(0x102705, layerList(0, 132, 1, {wholeRecord(kLogoLayer, 5, 7, 0, 320, 200)}))).empty());
    EXPECT_EQ(pushed(), "24,37");
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        COGOsdInfo logo, mirrored;
        group->getOsd(7, logo);
        // The command named group 0 alone, so the size found in the partner must have been copied
        // there by the handler.
        partner->getOsd(7, mirrored);
        EXPECT_EQ(logo.displayWidth, 320);
        EXPECT_EQ(mirrored.displayHeight, 200);
        EXPECT_TRUE(group->isOsdEnabled(7));
        EXPECT_EQ(group->getCurrentLogoOsdId(), 7);
    }
    // A subtitle, then a logo in the same command: a job for each, with the serial.
    const Bytes frame = command(0x102705,
                                layerList(0, 132, 2,
                                          {wholeRecord(kSubtitleLayer, 4, 2, 0, 1000, 100),
                                           wholeRecord(kLogoLayer, 5, 8, 0, 64, 64)}),
                                0x0909);
    EXPECT_TRUE(exchange(frame).empty());
    ASSERT_TRUE(waitForJobs(2));
    // The wait returns once two jobs are there. The pause leaves time for a surplus one to arrive,
    // so that the exact count below means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto posted = jobs();
    ASSERT_EQ(posted.size(), 2u) << "none for the logo alone";
    // A set is compared because the order in which the two jobs arrive is not part of the rule.
    // OSD 7, resized by the first command, must be missing from it.
    std::set<uint8_t> ids;
    for (const SJob& j : posted) {
        EXPECT_EQ(j.operation, 2);
        EXPECT_EQ(j.groupIdx, 0);
        EXPECT_EQ(j.serial, 0x0909);
        ids.insert(j.osdId);
    }
    EXPECT_EQ(ids, (std::set<uint8_t>{2, 8}));
    EXPECT_EQ(pushed(), "24,37,39");
}

TEST_F(LayerCommands, AWindowResizesTheOsdOfItsLayer) {
    // Points the subtitle layer at OSD 1, which tells the window command below which OSD has to
    // take the new size.
    editLayer(kSubtitleLayer, [](tagSOGLayerInfo& l) { l.resourceId = 1; });
    EXPECT_TRUE(exchange(listCommand(0x102710, {windowRecord(kSubtitleLayer, 500, 50)})).empty());
    ASSERT_TRUE(waitForJobs(1));
    EXPECT_EQ(jobs().front().osdId, 1);
    EXPECT_EQ(pushed(), "39");
    zelvo::ModelLock lock(zelvo::modelMutex());
    COGOsdInfo osd;
    group->getOsd(1, osd);
    EXPECT_EQ(osd.displayWidth, 500);
    EXPECT_EQ(group->getCurrentSubtitleOsdId(), 1);
}

TEST_F(LayerCommands, UnbindingOsdAndBackgroundLayersPutsTheirResourcesAway) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Two OSDs are enabled so that the check can show all of them going off, and which id is
        // left as the current one.
        for (uint8_t id : {0, 4}) group->setOsdEnable(id, 1);
        group->setBackgroundShow(3, 1);
    }
    EXPECT_TRUE(exchange(command(0x102706, layerList(0, 4, 2,
                                                    {valueRecord(kSubtitleLayer, 0, 1, 4),
                                                     valueRecord(kBackgroundLayer, 0, 1, 4)})))
                    .empty());
    EXPECT_EQ(pushed(), "39,70");
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_TRUE(group->getEnabledOsdIds(0).empty());
    // Disabling does not clear the current id: 4, the higher of the two, stays recorded. The
    // background below behaves alike, no longer shown but still the current one.
    EXPECT_EQ(group->getCurrentSubtitleOsdId(), 4);
    EXPECT_EQ(group->isBackgroundShown(3), 0);
    EXPECT_EQ(group->getCurrentBackgroundId(), 3);
}

// ---- stacking order ----

TEST_F(LayerCommands, TheStackingStepMovesAmongShownLayers) {
    // Shown: 4567 (bottom), 4568, 4569, 4570; hidden: 4571-4575.
    for (uint32_t id : {kBackgroundLayer, kVideoLayer, 4569u, 4570u})
        editLayer(id, [](tagSOGLayerInfo& l) { l.flags = kLayerSourcePresent; });
    // The starting order is kept because every case is traced from it: 4567, 4568, 4569, 4570,
    // then the hidden layers.
    const std::vector<uint32_t> start = order();
    struct Case {
        uint8_t position, op;
        std::vector<uint32_t> first4;  // empty: unchanged
    };
    // Operation 1 goes to the top, 2 to the bottom, 3 one up and 4 one down. Moving position 1 up
    // and position 2 down swap the same pair, so both give 4567, 4569, 4568, 4570. Just the bottom
    // operation gets past position 0; a single step down stops at position 1.
    const Case cases[] = {
        {3, 1, {}},                                // 4570 is already the top shown layer
        {1, 1, {4567, 4569, 4570, 4568}},          // to the top
        {2, 2, {4569, 4567, 4568, 4570}},          // to the bottom, past position 0
        {1, 3, {4567, 4569, 4568, 4570}},          // one up
        {2, 4, {4567, 4569, 4568, 4570}},          // one down
        {1, 4, {}},                                // never below position 1
        {40, 1, {}},                               // no layer there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << int(c.position) << " op " << int(c.op));
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            std::vector<tagSOGLayerInfo> layers;
            // Rebuilds the list in the starting order from the current layers, so that each case
            // begins from the same stack and not from the result of the previous one.
            for (uint32_t id : start) {
                tagSOGLayerInfo l{};
                group->getOGLayer(id, l);
                layers.push_back(l);
            }
            group->setOGLayers(layers);
        }
        uploadsSoFar();
        EXPECT_TRUE(exchange(command(0x102400, {0, c.position, c.op})).empty());
        const auto now = order();
        if (c.first4.empty()) {
            EXPECT_EQ(now, start);
            EXPECT_TRUE(queued().empty());
            EXPECT_EQ(pushed(), "");
        } else {
            EXPECT_EQ(std::vector<uint32_t>(now.begin(), now.begin() + 4), c.first4);
            // A change of order queues 33[9] where a change of a property queues 36; the other
            // three blocks are the same as for a new binding.
            EXPECT_EQ(queued(), (std::vector<std::string>{"g0:33[9]", "g0:55", "10cb", "71"}));
            EXPECT_EQ(pushed(), "23,28");
        }
    }
}

// The subtitle and logo frames place their OSD on the first shown layer of
// its kind: a move that puts another such layer first pushes that frame.
TEST_F(LayerCommands, AMoveThatPutsAnotherOsdLayerFirstPushesItsFrame) {
    // Shown: subtitle 1 on 4570 and 4574, logo 2 on 4571 and 4575, video on 4569.
    editLayer(4569, [](tagSOGLayerInfo& l) { l.flags = kLayerSourcePresent; });
    const auto osdLayer = [](int8_t sourceType, uint32_t resource, int32_t width) {
        // Captures by value, because the returned lambda is called after osdLayer has returned and
        // references to its parameters would be dangling by then. The widths differ between the
        // two layers of a kind, so a different first layer means a different frame.
        return [=](tagSOGLayerInfo& l) {
            l.flags = kLayerSourcePresent;
            l.sourceType = sourceType;
            l.resourceId = resource;
            l.width = width;
            l.height = 64;
        };
    };
    const std::pair<uint32_t, std::function<void(tagSOGLayerInfo&)>> osdLayers[] = {
        {4570, osdLayer(4, 1, 320)}, {kSubtitleLayer, osdLayer(4, 1, 640)},
        {4571, osdLayer(5, 2, 100)}, {kLogoLayer, osdLayer(5, 2, 200)}};
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (const auto& [id, edit] : osdLayers) {
            tagSOGLayerInfo l{};
            group->getOGLayer(id, l);
            edit(l);
            group->setOGLayer(id, l, false);
        }
    }
    const auto moveFrame = [](uint32_t destination, uint32_t source) {
        Bytes p(24 + 8, 0);
        p[8] = 1;
        p[9] = 1;  // keep hidden
        put(p, 12, 4);
        put(p, 24, destination);
        put(p, 28, source);
        return command(0x102704, p);
    };
    // In the first case 4569 passes 4570, yet 4570 stays the first subtitle layer, so neither 37
    // nor 39 is pushed. In the second, 4574 lands above 4568 and so ahead of 4570, which adds 39.
    // The third does the same for the logos, with 4575 ahead of 4571, and adds 37.
    const struct {
        const char* what;
        uint32_t destination, source;
        const char* codes;
    } cases[] = {
        {"a video layer past the first subtitle layer", 4570, 4569, "23,28"},
        {"the second subtitle layer to the bottom", kVideoLayer, kSubtitleLayer, "23,28,39"},
        {"the second logo layer to the bottom", kVideoLayer, kLogoLayer, "23,28,37"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases build on each other without a reset, so the order is read again every time.
        // Checking that it changed rules out a missing code that is due to a move that did
        // nothing.
        const std::vector<uint32_t> before = order();
        EXPECT_TRUE(exchange(moveFrame(c.destination, c.source)).empty());
        EXPECT_NE(order(), before);
        EXPECT_EQ(pushed(), c.codes);
        queued();
    }
}

TEST_F(LayerCommands, AMoveKeepsEveryLayerOnceWhateverIsHidden) {
    for (uint32_t id : {kBackgroundLayer, kVideoLayer, 4570u, 4572u})
        editLayer(id, [](tagSOGLayerInfo& l) { l.flags = kLayerSourcePresent; });
    const auto moveFrame = [](uint32_t destination, uint32_t source, uint8_t op, uint8_t keepHidden,
                              uint32_t subblockLen = 4) {
        Bytes p(24, 0);
        p[8] = op;
        p[9] = keepHidden;
        put(p, 12, subblockLen);
        // The header is 24 bytes and the two ids lie one subblock length apart, so with the
        // default of 4 they stand at 24 and 28.
        put(p, 24, destination);
        put(p, 24 + subblockLen, source);
        return command(0x102704, p);
    };
    const auto sorted = [](std::vector<uint32_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // Comparing sorted lists ignores the order but catches an id that was lost or listed twice by
    // a move.
    const auto all = sorted(order());

    EXPECT_TRUE(exchange(moveFrame(4570, 4570, 1, 1)).empty()) << "the same layer";
    EXPECT_TRUE(queued().empty());

    // Keep hidden: 4568 goes above 4572, the hidden 4569, 4571 stay where they were.
    EXPECT_TRUE(exchange(moveFrame(4572, kVideoLayer, 1, 1)).empty());
    auto now = order();
    // The shown layers 4567, 4568, 4570, 4572 hold positions 0, 1, 3 and 5. After the move they
    // read 4567, 4570, 4572, 4568 and are put back into those same positions, giving 4567, 4570,
    // 4569, 4572, 4571, 4568.
    EXPECT_EQ(now[2], 4569u);
    EXPECT_EQ(now[4], 4571u);
    EXPECT_EQ(sorted(now), all);
    EXPECT_EQ(queued(), (std::vector<std::string>{"g0:33[9]", "g0:55", "10cb", "71"}));

    // A hidden layer to move, or a hidden destination: each layer is still listed once.
    exchange(moveFrame(4570, 4571, 0, 1));
    EXPECT_EQ(sorted(order()), all);
    exchange(moveFrame(4573, 4570, 1, 1));
    EXPECT_EQ(sorted(order()), all);

    // Without keep hidden the hidden layers move with the others; by position.
    Bytes p(24 + 8, 0);
    // Byte 4 makes the two values positions instead of layer ids. Byte 9 stays 0, so hidden layers
    // are not held in place, and the bottom layer can end up at the very back of the list.
    p[4] = 1;
    p[8] = 1;
    put(p, 12, 4);
    put(p, 24, 8);  // the top position
    put(p, 28, 0);  // the bottom layer
    EXPECT_TRUE(exchange(command(0x102704, p)).empty());
    now = order();
    EXPECT_EQ(now.back(), kBackgroundLayer);
    EXPECT_EQ(sorted(now), all);
}

// ---- the family ----

TEST_F(LayerCommands, EveryClassResolvesAndEmptyOrUnbuiltRowsAnswerNothing) {
    size_t rows = 0;
    // These codes are tried by their literal class names, while the loop after them builds the
    // names from the table, so a fault in deviceCommandClassName cannot hide behind itself.
    for (const char* code : {"100200", "102400", "102717", "10b501", "104104"}) {
        EXPECT_NE(createObjectByName(std::string("CHostToArmFrame") + code), nullptr) << code;
    }
    for (const auto& row : outputGroupCommandTable()) {
        ++rows;
        EXPECT_NE(createObjectByName(deviceCommandClassName(row.code)), nullptr) << std::hex << row.code;
    }
    EXPECT_EQ(rows, 183u);
    EXPECT_EQ(createObjectByName("CHostToArmFrame10b502"), nullptr);

    hostframes::Header h;
    h.mainType = 0x1020;
    h.subCmd = 0x00;
    h.flags = 0x04;  // answer wanted
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(hostframes::frame(h, {0, 1, 2})).empty());
    // The host asked for an answer and got none. The log check separates that from a code without
    // a class, which would also stay silent.
    EXPECT_EQ(log.count("Failed to create frame"), 0u);
    EXPECT_TRUE(queued().empty());
}
