// The preset-scene commands sent over TCP: loading (and why a load is
// refused), deleting and emptying with the cyclic preset thread paused and
// refreshed, naming, colour, capture, order and the cyclic record.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "commands/group10/Group10Support.h"
#include "platform/Charset.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/CLoadPresetSceneEvent.h"
#include "tests/commands/group10/Group10Requests.h"
#include "tests/support/LogCapture.h"

using namespace group10test;
using devicetest::command;

namespace {

// The leading payload bytes of the preset commands: the group in byte 0 and a 16-bit number in
// bytes 1 and 2. That number is a preset id for most commands, a position for 0x100703 and a count
// for 0x100707. A larger `size` leaves zeroed bytes behind it for the caller to fill.
Bytes idPayload(uint8_t group, uint16_t id, size_t size = 3) {
    Bytes p(size, 0);
    p[0] = group;
    put(p, 1, id, 2);
    return p;
}

// Sends preset commands through the loop and then looks at three things: the model, read under the
// model lock, the uploads queued and the log. The tests set the busy flag and the device mode by
// hand, so both are put back after each one.
class PresetCommands : public Group10Loop {
protected:
    void TearDown() override {
        {
            // The inner braces release the model lock before the base teardown starts, so this
            // thread does not hold it there.
            zelvo::ModelLock lock(zelvo::modelMutex());
            helper->setWorkBusy(CLoadPresetSceneEvent::kBusyKind, false);
            helper->getProcessorParam().setDeviceMode(0);
        }
        Group10Loop::TearDown();
    }

    // Shares its queue with batches(): whichever is called first takes the requests, and the next
    // look starts empty. An empty result therefore means nothing new since the last call of
    // either.
    std::vector<std::string> reports() { return describe(uploadsSoFar()); }
    // The ids come in list order, not sorted, so that the move tests can check places. Without an
    // argument it reads the fixture's own group; the partner has to be passed in.
    std::vector<uint16_t> presetIds(COutputGroup* g = nullptr) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<uint16_t> ids;
        for (const COGPresetScene& p : (g ? g : group)->getPresetScenes()) ids.push_back(p.getPresetSceneId());
        return ids;
    }
    // The lookup's return value is checked apart from the flag it fills in, so a failed lookup
    // shows up as a test failure and does not pass for a preset with content.
    bool presetEmpty(uint16_t id) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        uint8_t empty = 0;
        EXPECT_EQ(group->isPresetSceneResourceNull(id, empty), 1) << id;
        return empty != 0;
    }
    // The batch uploads requests queued since the last look, as "g0:batch10@serial".
    std::vector<std::string> batches() {
        std::vector<std::string> out;
        for (const tagSUploadBlock& r : uploadsSoFar()) {
            if (r.isProtocolBlock || r.hostSerial == 0) continue;  // not the cyclic thread's own loads
            // The serial is printed in decimal: a command sent with 0x0444 shows as "@1092", and
            // one sent with the default serial as "@513".
            out.push_back("g" + std::to_string(r.outputGroupIdx) + ":batch" + std::to_string(r.batchDataBlock) + "@" +
                          std::to_string(r.hostSerial));
        }
        return out;
    }
    // Group 0 cycles: its scene group 0 polls preset 3, which holds a capture.
    void makeGroupCycle() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Preset 3 needs a capture before the polling is set up, and the refresh comes last: these
        // calls change the model directly, with no command handler to tell the thread about it.
        group->replacePresetScene(3);
        group->setOGSceneGroupPresetScenes(0, {{3, 5}});
        group->enableOGSceneGroupPolling(0, 1);
        getThreadManager()->getPresetCyclicThread()->refreshCycleState();
    }
    size_t cyclingGroups() { return getThreadManager()->getPresetCyclicThread()->getCycleEntries().size(); }
};

}  // namespace

// ---- loading ----

TEST_F(PresetCommands, LoadingAnEmptyPresetIsPostedAndTheJobRefusesIt) {
    // The capture starts before the request goes out, since the job may write its line at any
    // moment after it is posted.
    zelvotest::LogCapture log;
    // No answer comes back although one is asked for: the load has been accepted for posting, and
    // the empty preset is found out later, in the job.
    EXPECT_TRUE(exchange(asking(0x100200, idPayload(0, 5))).empty());
    EXPECT_TRUE(zelvotest::waitUntil([&] { return !log.find("CLoadPresetSceneEvent: preset=5 is resourceNull").empty(); }));
    // Waiting for the busy flag to drop keeps the job from running on into the teardown. The lock
    // is taken anew for each poll, which leaves room for the job between polls.
    EXPECT_TRUE(zelvotest::waitUntil([&] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return !helper->isWorkBusy(CLoadPresetSceneEvent::kBusyKind);
    }));
}

TEST_F(PresetCommands, ALoadIsRefusedWhileAnotherRunsAndInBypassMode) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The flag is set by hand with no job behind it, so the refusal does not depend on timing.
        helper->setWorkBusy(CLoadPresetSceneEvent::kBusyKind, true);
    }
    // Both ways to load, by id and by position, give 13 while a load is running. Bypass mode gives
    // 11 below, and a target that does not exist gives 10 in the next test.
    for (uint32_t code : {0x100200u, 0x100703u}) EXPECT_EQ(resultIn(exchange(asking(code, idPayload(0, 1)))), 13);
    // Without the answer bit the refusal sends nothing.
    EXPECT_TRUE(exchange(command(0x100200, idPayload(0, 1))).empty());
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // With the busy flag cleared, bypass mode is the one ground left for a refusal, and 11 can
        // be told from 13.
        helper->setWorkBusy(CLoadPresetSceneEvent::kBusyKind, false);
        helper->getProcessorParam().setDeviceMode(1);
    }
    zelvotest::LogCapture log;
    const Bytes got = exchange(asking(0x100200, idPayload(0, 1), 0x0456));
    ASSERT_EQ(resultIn(got), 11);
    // The answer carries the serial of its request, low byte first: 0x0456 arrives as 56 04.
    EXPECT_EQ(got[8], 0x56);
    EXPECT_EQ(got[9], 0x04);
    EXPECT_EQ(log.find("CLoadPresetSceneEvent: WorkMode is Bypass, can't load preset", spdlog::level::info).size(), 1u);
    EXPECT_TRUE(log.find("load preset start").empty());
}

TEST_F(PresetCommands, LoadsThatNameNoGroupOrPositionAreRefused) {
    zelvotest::LogCapture log;
    EXPECT_EQ(resultIn(exchange(asking(0x100200, idPayload(7, 1)))), 10);
    EXPECT_TRUE(log.contains("CHostToArmFrame100200: no screen 7: refused"));
    EXPECT_EQ(resultIn(exchange(asking(0x100703, idPayload(7, 0)))), 10);
    {
        zelvotest::LogCapture position;
        // A group starts with 128 presets at positions 0 to 127, so 128 is the first position past
        // the end.
        EXPECT_EQ(resultIn(exchange(asking(0x100703, idPayload(0, 128)))), 10);
        EXPECT_TRUE(position.contains("CHostToArmFrame100703: screen 0 has no preset at position 128: refused"));
    }
    EXPECT_TRUE(exchange(command(0x100703, idPayload(0, 128))).empty()) << "no answer bit: nothing sent";
    EXPECT_TRUE(log.find("load preset start").empty());
    // A locked double canvas loads nothing either.
    addPartner();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->setDoubleCanvasCanvasMode(1);
        group->lockCanvas(1);
    }
    // Unlike the refusals above, this one sends no result even with the answer bit set; the
    // missing start line below is what shows that no load began.
    EXPECT_TRUE(exchange(asking(0x100200, idPayload(0, 1))).empty());
    EXPECT_TRUE(log.find("load preset start").empty());
}

TEST_F(PresetCommands, LoadingByPositionLoadsThePresetAtThatPlace) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // After the move, position 0 and preset id 0 name different presets. A handler that took
        // the position for an id would log preset 0 here, not 9.
        group->movePresetScene(9, 0, 0);  // preset 9 first
    }
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(asking(0x100703, idPayload(0, 0))).empty());
    EXPECT_TRUE(zelvotest::waitUntil([&] { return !log.find("CLoadPresetSceneEvent: preset=9 is resourceNull").empty(); }));
}

// ---- deleting and emptying ----

TEST_F(PresetCommands, DeletingEveryPresetLeavesNoneAndTheThreadIsPausedThenRefreshed) {
    makeGroupCycle();
    // Checked before the delete, so that the 0 further down shows a change and not a cycle that
    // never started.
    ASSERT_EQ(cyclingGroups(), 1u);
    zelvotest::LogCapture log;
    // The id 0xFFFF stands for every preset of the group. The whole delete is reported as one
    // batch, not one for each preset.
    EXPECT_TRUE(exchange(command(0x100400, idPayload(0, 0xFFFF), 0x0444)).empty());
    EXPECT_TRUE(presetIds().empty());
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The scene group that polled preset 3 has to lose its entry too, or it would go on naming
        // a preset that is gone.
        EXPECT_TRUE(group->getOGSceneGroups().front().entries.empty());
    }
    EXPECT_FALSE(log.find("CLoadPresetSceneCyclicallyThread pending running").empty());
    EXPECT_EQ(cyclingGroups(), 0u);  // refreshed: nothing cycles now
    EXPECT_EQ(batches(), std::vector<std::string>{"g0:batch10@1092"});
}

TEST_F(PresetCommands, EmptyingEveryPresetKeepsAllSlotsAndAnEmptySlotEmptiedAgainChangesNothing) {
    makeGroupCycle();
    EXPECT_TRUE(exchange(command(0x100706, idPayload(0, 0xFFFF), 0x0444)).empty());
    // Emptying differs from deleting: the content goes, but all 128 ids stay in the list.
    EXPECT_EQ(presetIds().size(), 128u);
    EXPECT_TRUE(presetEmpty(3));
    // The scene group's one polled preset is now empty, so the refreshed thread has nothing left
    // to cycle.
    EXPECT_EQ(cyclingGroups(), 0u);
    EXPECT_EQ(batches(), std::vector<std::string>{"g0:batch10@1092"});
    // Preset 4 is empty already: nothing saved or reported.
    EXPECT_TRUE(exchange(command(0x100706, idPayload(0, 4))).empty());
    EXPECT_TRUE(batches().empty());
    // No such preset: refused.
    EXPECT_EQ(resultIn(exchange(asking(0x100706, idPayload(0, 500)))), 10);
    EXPECT_TRUE(batches().empty());
}

TEST_F(PresetCommands, EmptyingAListThatAnnouncesMoreIdsThanItCarriesIsRefused) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Both presets get content. Preset 6 is the one named in the list; preset 0 is there to
        // give away a reader that takes bytes beyond the payload as zeros, because it would empty
        // preset 0.
        group->replacePresetScene(0);
        group->replacePresetScene(6);
    }
    ASSERT_FALSE(presetEmpty(0));
    Bytes p = idPayload(0, 0xFFFF);  // 65535 ids announced, one sent
    put(p, 3, 6, 2);
    EXPECT_TRUE(exchange(command(0x100707, p)).empty());
    EXPECT_FALSE(presetEmpty(6));
    EXPECT_FALSE(presetEmpty(0)) << "no missing id read as preset 0";
    EXPECT_TRUE(batches().empty());
    // The count now matches the single id sent, and the same list is accepted: preset 6 is
    // emptied, and one batch is reported for it.
    put(p, 1, 1, 2);
    EXPECT_TRUE(exchange(command(0x100707, p)).empty());
    EXPECT_TRUE(presetEmpty(6));
    EXPECT_FALSE(presetEmpty(0));
    EXPECT_EQ(presetIds().size(), 128u);
    EXPECT_EQ(batches().size(), 1u);
}

TEST_F(PresetCommands, APartnerLosesTheSamePresetAndIsReportedFirst) {
    COutputGroup* partner = addPartner();
    EXPECT_TRUE(exchange(command(0x100400, idPayload(0, 7))).empty());
    EXPECT_EQ(presetIds().size(), 127u);
    EXPECT_EQ(presetIds(partner).size(), 127u);
    // The delete was sent for group 0 alone, yet the partner, group 1, reports its own batch
    // first, under the same request serial.
    EXPECT_EQ(batches(), (std::vector<std::string>{"g1:batch10@513", "g0:batch10@513"}));
}

// ---- one preset's fields ----

TEST_F(PresetCommands, ANameFromTheHostIsStoredAsSentAndLoggedWithoutItsControlBytes) {
    // 71 bytes: 7 ahead of the name, then its 64-byte field. The copy below leaves out the
    // terminator, and the zeros already in the field end the name.
    Bytes p(71, 0);
    p[0] = 0;
    put(p, 1, 2, 2);
    const char name[] = "Morning\nINFO forged";
    std::memcpy(&p[7], name, sizeof name - 1);
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x100300, p, 0x0333)).empty());
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:47#2"});
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        uint8_t stored[64];
        group->getPresetSceneName(2, stored);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(stored)), name);
    }
    // The stored name keeps its raw newline, while the log shows it as \x0a. Written raw, it would
    // break the entry in two, and the second half would look like a line of its own.
    EXPECT_EQ(log.find("name=Morning\\x0aINFO forged").size(), 1u);
    // The same name again: no change, nothing reported.
    EXPECT_TRUE(exchange(command(0x100300, p)).empty());
    EXPECT_TRUE(reports().empty());
}

TEST_F(PresetCommands, AGb2312NameIsCutAtACharacterBoundaryToFitItsField) {
    // 40 two-byte characters: 80 bytes; 31 of them fit in 63 bytes.
    std::string utf8;
    for (int i = 0; i < 40; ++i) utf8 += "\xE4\xB8\xAD";  // U+4E2D
    const std::string gb = zelvo::utf8ToGb2312(utf8);
    ASSERT_EQ(gb.size(), 80u);
    EXPECT_EQ(group10::fitGb2312Field(gb, 64), gb.substr(0, 62));
    // One leading single-byte character shifts the pairs: 1 + 31 * 2 = 63, so the text fills the
    // space to the last byte. Rounding the length down to an even number would fail here.
    EXPECT_EQ(group10::fitGb2312Field("A" + gb, 64), ("A" + gb).substr(0, 63));
    EXPECT_EQ(group10::fitGb2312Field("short", 64), "short");
}

TEST_F(PresetCommands, ColourAndLoadFlagChangesReachThePartnerAndAreReportedPerPreset) {
    COutputGroup* partner = addPartner();
    Bytes colour = idPayload(0, 9, 7);
    put(colour, 3, 0xFF00FF00);
    EXPECT_TRUE(exchange(command(0x100708, colour)).empty());
    // The change is reported for each group with the preset's id behind the #, the partner's
    // first.
    EXPECT_EQ(reports(), (std::vector<std::string>{"g1:47#9", "g0:47#9"}));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        uint32_t c = 0;
        // Read from the partner's own model, since the report alone would not show that the new
        // colour was stored there.
        partner->getPresetSceneAttributeColor(9, c);
        EXPECT_EQ(c, 0xFF00FF00u);
    }
    Bytes flag = idPayload(0, 9, 4);
    flag[3] = 1;
    EXPECT_TRUE(exchange(command(0x100500, flag)).empty());
    EXPECT_EQ(reports(), (std::vector<std::string>{"g1:47#9", "g0:47#9"}));
    // A preset that does not exist changes nothing.
    EXPECT_TRUE(exchange(command(0x100500, idPayload(0, 300, 4))).empty());
    EXPECT_TRUE(reports().empty());
}

TEST_F(PresetCommands, CapturingAMissingPresetIsRefusedAndChangesNothing) {
    zelvotest::LogCapture log;
    EXPECT_EQ(resultIn(exchange(asking(0x100705, idPayload(0, 400, 4)))), 10);
    EXPECT_TRUE(log.contains("CHostToArmFrame100705: screen 0 has no preset 400: refused"));
    EXPECT_TRUE(reports().empty());
    // The refusal has to come before the recount of resources, so not even that line may appear.
    EXPECT_TRUE(log.find("updatePresetSceneResourceUsage: items=0x10").empty());
    // An existing one is captured (no longer empty).
    EXPECT_TRUE(exchange(command(0x100705, idPayload(0, 12, 4))).empty());
    EXPECT_FALSE(presetEmpty(12));
}

// A command costs a few log lines whatever the number of screens, and a host
// repeating one refused command writes a line of each kind once a second.
TEST_F(PresetCommands, ACaptureOnEveryScreenAndAThousandRepeatsCostAFewLogLines) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Together with screen 0 this makes 255 screens.
        for (int idx = 1; idx < 255; ++idx) helper->addOutputGroup(static_cast<uint8_t>(idx), 1, 0);
    }
    zelvotest::LogCapture log(spdlog::level::info);
    EXPECT_TRUE(exchange(command(0x100705, idPayload(0, 12, 4))).empty());
    // 4096 bytes over 255 screens is about 16 bytes each, so a log line for every screen would go
    // past the limit.
    EXPECT_LE(log.text().size(), 4096u) << log.text();

    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (int idx = 2; idx < 255; ++idx) helper->deleteOutputGroup(static_cast<uint8_t>(idx));
    }
    // 1000 captures into a slot that does not exist, back to back.
    log.clear();
    const auto start = std::chrono::steady_clock::now();
    // Sent without the answer bit and without reading in between, so the frames arrive as fast as
    // the connection takes them.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tcp.send(command(0x100705, idPayload(0, 400, 4))));
    // A request placed behind the burst: waiting for its answer lets the service get through the
    // thousand frames before the time and the log are read.
    exchange(zelvotest::kNetworkStateRequest);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // Each kind of line once a second at most: the command's, the refusals,
    // the preset recount's.
    const size_t refusals = log.find("screen 0 has no preset 400: refused").size();
    // The seconds are cut to a whole number, so one more is allowed: a run of 2.4 s may show 3
    // refusals, and one of 0.3 s a single one.
    EXPECT_LE(refusals, size_t(seconds) + 1);
    EXPECT_LE(log.find("SReplacePresetScene").size(), size_t(seconds) + 1);
    EXPECT_TRUE(log.contains("repeated lines left out") || refusals == 1) << "the count of lines held back is told";
    EXPECT_LE(log.lines().size(), 8 * (size_t(seconds) + 1)) << log.text();
}

// A host that varies what it names (a preset id, a screen, a cut length) or
// sends frames the protocol drops writes a few lines a second all the same:
// its refusals are one cause, whatever number their text holds.
TEST_F(PresetCommands, RefusalsThatNameADifferentItemEachTimeCostAFewLogLines) {
    auto wrongChecksum = [](int i) {
        Bytes f = command(0x100200, idPayload(0, static_cast<uint16_t>(i)));
        // Adds one to the low seven bits, wrapping at 0x7f, and sets the top bit: 0x85 becomes
        // 0x86 and 0xFF becomes 0x80. The low bits differ from the right ones whatever the frame
        // held.
        f[11] = static_cast<uint8_t>(0x80 | ((f[11] + 1) & 0x7f));
        return f;
    };
    // Each maker turns the loop index into a frame, so the number in the refusal's text changes
    // from one frame to the next for the ids, screens and lengths. Limiting by identical text
    // would let those lines through.
    const std::vector<std::pair<const char*, std::function<Bytes(int)>>> kinds = {
        {"captures into missing slots 400..1399",
         [](int i) { return command(0x100705, idPayload(0, static_cast<uint16_t>(400 + i), 4)); }},
        {"preset loads on missing screens 10..209",
         [](int i) { return command(0x100200, idPayload(static_cast<uint8_t>(10 + i % 200), 1)); }},
        {"renames cut at every length", [](int i) { return command(0x100c03, Bytes(static_cast<size_t>(i % 65), 0)); }},
        {"frames with a wrong checksum", wrongChecksum},
        {"0x0016 sent in the clear", [](int) { return command(0x001600, Bytes(32, 0)); }},
    };
    zelvotest::LogCapture log(spdlog::level::info);
    for (const auto& [name, make] : kinds) {
        SCOPED_TRACE(name);
        // Each kind is measured from an empty log and with its own start time, so a quiet one
        // cannot make up for a noisy one.
        log.clear();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tcp.send(make(i)));
        exchange(zelvotest::kNetworkStateRequest);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        // The limit covers lines of every sort together: 8 for a run under a second, 24 for one of
        // just over two.
        EXPECT_LE(log.lines().size(), 8 * (size_t(seconds) + 1)) << log.lines().size() << " lines, the first:\n"
                                                                  << log.text().substr(0, 600);
    }
}

// ---- order ----

TEST_F(PresetCommands, MovingPutsAPresetBeforeOrAfterAnotherOrAtTheEnd) {
    // Returns the whole order after the move, and each call works on the order the one before it
    // left. It does not look at the uploads, so the batches of the four moves add up until they
    // are counted.
    auto move = [&](uint16_t src, uint16_t dest, uint8_t flag) {
        Bytes p = idPayload(0, src, 6);
        put(p, 3, dest, 2);
        p[5] = flag;
        EXPECT_TRUE(exchange(command(0x100702, p)).empty());
        return presetIds();
    };
    // From 0, 1, 2, 3 and so on, the list becomes 0, 1, 2, 5, 3, 4, 6, which puts preset 5 at
    // index 3.
    EXPECT_EQ(move(5, 2, 1)[3], 5);  // after 2
    EXPECT_EQ(move(7, 1, 0)[1], 7);  // before 1
    EXPECT_EQ(move(8, 1, 2)[2], 8);  // flag 2 is "before" too: 0, 7, 8, 1
    EXPECT_EQ(move(4, 4, 1).back(), 4);  // src = dest: to the end
    EXPECT_EQ(batches().size(), 4u);
    EXPECT_TRUE(exchange(command(0x100702, idPayload(0, 999, 6))).empty());  // no such preset
    EXPECT_TRUE(batches().empty());
    // This command puts the list back into id order, which undoes the moves above, and reports it
    // as one batch.
    EXPECT_TRUE(exchange(command(0x100712, {0, 0, 0, 0})).empty());
    const auto ids = presetIds();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(batches().size(), 1u);
}

// ---- the cyclic record ----

TEST_F(PresetCommands, TheCyclicListTakesAtMost128IdsAndIsReportedOnlyOnChange) {
    // 259 bytes: the group, a 16-bit count and room for 128 ids of two bytes each. A count of 129
    // would reach past that room, and the list is refused as a whole, not cut to 128.
    Bytes p(259, 0);
    put(p, 1, 129, 2);
    EXPECT_TRUE(exchange(command(0x100604, p)).empty());
    EXPECT_TRUE(reports().empty());
    put(p, 1, 128, 2);
    // The ids run downwards from 127 to 0, so a list that was sorted or left at an ascending order
    // would not match the comparison below.
    for (int i = 0; i < 128; ++i) put(p, 3 + 2 * i, static_cast<uint32_t>(127 - i), 2);
    EXPECT_TRUE(exchange(command(0x100604, p)).empty());
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:4c"});
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const tagSOGPresetSceneCyclically c = group->getPresetSceneCyclically();
        EXPECT_EQ(+c.count, 128);
        EXPECT_EQ(std::memcmp(c.ids, &p[3], 256), 0);
    }
    EXPECT_TRUE(exchange(command(0x100604, p)).empty());
    EXPECT_TRUE(reports().empty());
    // Mode, enable and interval: one report each, none for a repeat.
    EXPECT_TRUE(exchange(command(0x100601, {0, 2})).empty());
    EXPECT_TRUE(exchange(command(0x100602, {0, 1})).empty());
    EXPECT_TRUE(exchange(command(0x100603, {0, 30, 0, 0, 0})).empty());
    EXPECT_TRUE(exchange(command(0x100603, {0, 30, 0, 0, 0})).empty());
    // Four requests but three reports: the second interval of 30 equals the stored one.
    EXPECT_EQ(reports(), (std::vector<std::string>{"g0:4c", "g0:4c", "g0:4c"}));
    // 100701 and 100704 only look the group up.
    EXPECT_TRUE(exchange(command(0x100701, Bytes(69, 0))).empty());
    EXPECT_TRUE(exchange(command(0x100704, idPayload(0, 3))).empty());
    EXPECT_TRUE(uploadsSoFar().empty());
}

// ---- a name from the front panel ----

namespace {

// Runs the preset fixture with the serial lines in use, so that a rename can come from the front
// panel instead of TCP. A name from the panel is converted from UTF-8 before it is stored, where
// one from the host is kept as sent. The switch is static and would outlast this suite, so the
// suite's teardown turns it off again.
class PresetNameFromFrontPanel : public PresetCommands {
protected:
    static void SetUpTestSuite() {
        PresetCommands::SetUpTestSuite();
        s_serialLines = true;
    }
    static void TearDownTestSuite() {
        s_serialLines = false;
        PresetCommands::TearDownTestSuite();
    }
    // The name stored for preset 2 after the front panel sent `utf8`.
    std::string renameFromPanel(const std::string& utf8) {
        Bytes p(71, 0);
        put(p, 1, 2, 2);
        // At most 64 bytes are copied, the full width of the field, so a name of that length
        // reaches the service with no zero behind it.
        std::memcpy(&p[7], utf8.data(), std::min<size_t>(utf8.size(), 64));
        EXPECT_TRUE(frontLine->write(command(0x100300, p)));
        // The write returns before the loop has handled the frame; without this wait the old name
        // could be read. The model lock is taken after it, so the loop is not kept waiting for the
        // lock meanwhile.
        EXPECT_TRUE(frontLine->settle()) << "the loop took the line's frame before the heartbeat behind it";
        zelvo::ModelLock lock(zelvo::modelMutex());
        uint8_t stored[64];
        group->getPresetSceneName(2, stored);
        // The full 64 bytes are returned, zeros included, so the tests also see what lies behind
        // the end of the name.
        return std::string(reinterpret_cast<char*>(stored), 64);
    }
};

}  // namespace

TEST_F(PresetNameFromFrontPanel, IsStoredAsGb2312AndNeverFillsTheWholeField) {
    ASSERT_TRUE(frontLine && frontLine->ok());
    std::string expected(64, '\0');
    // Four bytes replace four, so the string stays 64 long and the comparison covers the zeros
    // after the name. The six UTF-8 bytes sent become two GB2312 characters of two bytes each.
    expected.replace(0, 4, "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(renameFromPanel("\xE4\xB8\xAD\xE6\x96\x87"), expected);  // two characters, UTF-8 from the panel
    // 64 bytes with no terminator: 63 of them are kept, with the zero behind.
    EXPECT_EQ(renameFromPanel(std::string(64, 'A')), std::string(63, 'A') + '\0');
}
