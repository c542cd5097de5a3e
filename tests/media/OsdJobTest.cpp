// OSD and background-image jobs on a model of their own, their waits in
// virtual time: the progress series the host sees, the FPGA frames through
// the real output path, the published thumbnail, the change reports and saves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "device/StorageBudget.h"
#include "media/CBackgroundImageHandle.h"
#include "media/COsdHandle.h"
#include "platform/CSkia.h"
#include "service/ModelServicesImpl.h"
#include "tests/fpga/FpgaRecordFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ModelCallRecorder.h"

namespace {

using fpgarec::Bytes;
using namespace std::chrono_literals;

constexpr uint32_t kRunning = 255;
// The upper half holds progress in hundredths of a percent and the lower half the state:
// running(2650) is 26.5 % and equals 0x0A5A00FF. A finished job shows 10000 above its result code,
// with 0 for success.
constexpr uint32_t running(uint32_t hundredths) { return hundredths << 16 | kRunning; }

// What a job hands to the services, as lines; its waits return at once
// unless the test's hook holds them.
class JobServices : public ModelServicesImpl {
public:
    // The call carries no progress value, so the state is read from the model at the moment of the
    // report. The model lock is released before the recorder's mutex is taken, so the two are not
    // nested here.
    void uploadOutputGroupProcessInfo(int32_t kind, uint8_t group, uint16_t, const FrameWrapperPtr&) override {
        uint32_t state = 0;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            CDeviceSimulatorHelper::getInstance()->getProcessorParam().getProcessState(kind, state);
        }
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
        progressOf.insert({kind, group});
    }
    void uploadDeviceBlocks(const std::vector<uint16_t>& codes, uint16_t, const FrameWrapperPtr&) override {
        add("device " + zelvotest::hexList({codes.begin(), codes.end()}));
    }
    void uploadOutputGroupItemBlocks(uint8_t group, const std::vector<uint16_t>& codes, uint32_t id, uint16_t,
                                     const FrameWrapperPtr&) override {
        add("item " + std::to_string(group) + ": " + zelvotest::hexList({codes.begin(), codes.end()}) + " #" +
            std::to_string(id));
    }
    void uploadOutputGroupKindBlocks(uint8_t group, uint8_t kind, const std::vector<uint32_t>& ids,
                                     const std::vector<uint16_t>& codes, uint16_t, const FrameWrapperPtr&) override {
        add("kind " + std::to_string(group) + "/" + std::to_string(kind) + ": " +
            zelvotest::hexList({codes.begin(), codes.end()}) + " #" + zelvotest::hexList({ids.begin(), ids.end()}));
    }
    void requestSaveOutputGroup(uint8_t group) override {
        add("save " + std::to_string(group));
        // Called after add() has released the mutex, so the hook may block or read the recorder
        // without a deadlock.
        if (onSave) onSave();
    }
    void pushFpgaParams(const std::set<int>& types, const std::vector<uint8_t>& groups, int) override {
        add("push " + zelvotest::hexList({types.begin(), types.end()}) + " -> " +
            zelvotest::hexList({groups.begin(), groups.end()}));
    }
    void sendPresetPicture(int code, const std::vector<uint8_t>& groups) override {
        // The code is written in decimal, while the lists in these lines go through hexList:
        // "picture 70" means 70, but "push 27" means 0x27.
        add("picture " + std::to_string(code) + " -> " + zelvotest::hexList({groups.begin(), groups.end()}));
    }
    bool pauseJob(int64_t ms) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pauses.push_back(ms);
        }
        // Runs outside the mutex, so a hook can hold one thread of the job while another goes on
        // recording. The pause is noted first, so it counts even while it is held.
        if (onPause) onPause(ms);
        return true;
    }

    std::vector<uint32_t> statesSeen() {
        // A copy of the whole series so far; nothing clears it, so after several jobs only the
        // last entry can be tied to the latest one.
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    size_t pauseCount(int64_t ms) {
        std::lock_guard<std::mutex> lock(mutex);
        return size_t(std::count(pauses.begin(), pauses.end(), ms));
    }
    zelvotest::Calls callsSeen() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    // The hooks are read without the mutex on the job's threads, so they have to be set before the
    // job starts and changed only after it has ended.
    std::function<void(int64_t)> onPause;
    std::function<void()> onSave;
    std::set<std::pair<int32_t, uint8_t>> progressOf;

private:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(line));
    }
    std::mutex mutex;
    std::vector<uint32_t> states;
    std::vector<int64_t> pauses;
    zelvotest::Calls calls;
};

bool hasCall(const zelvotest::Calls& calls, const std::string& line) {
    return std::find(calls.begin(), calls.end(), line) != calls.end();
}

// A subtitle as the subtitle command leaves it: white on opaque black.
COGOsdInfo subtitle(const std::string& gbkText, uint16_t width, uint16_t height, uint32_t enable = 0) {
    COGOsdInfo o;
    o.id = 0;
    o.flag = 0;
    o.type = 0;
    o.enable = enable;
    o.textParam.faceName = "wqy-microhei.ttc";
    o.textParam.fontSize = 100;
    o.textParam.fontColor = {0, 0, 255, 255, 255};
    o.textParam.backColor = {0, 0, 0, 0, 0};
    o.textParam.content = gbkText;
    o.displayWidth = width;
    o.displayHeight = height;
    return o;
}

// Fixture that puts the recorder in place of the base's services and gives up the model lock the
// base leaves held. Tests therefore take the lock for single accesses, mostly through the helpers
// below, and TearDown restores the lock and the services before the base cleans up.
class OsdJob : public fpgarec::FpgaRecordTest {
protected:
    void SetUp() override {
        FpgaRecordTest::SetUp();
        setModelServices(&jobs);
        // The jobs take the model lock on their own threads.
        lock.unlock();
    }
    void TearDown() override {
        lock.lock();
        // The hook captures locals of the test body by reference, which are gone by now while jobs
        // lives on with the fixture.
        jobs.onPause = nullptr;
        setModelServices(&services);
        FpgaRecordTest::TearDown();
    }

    // Group `idx` (canvas 1920 x 1080) with its empty OSD slots.
    COutputGroup* osdGroup(uint8_t idx, uint8_t canvasType = 0) {
        zelvo::ModelLock hold(zelvo::modelMutex());
        COutputGroup* g = group(idx, canvasType);
        g->resetOsdList();
        return g;
    }
    void setOsd(COutputGroup* g, const COGOsdInfo& osd) {
        zelvo::ModelLock hold(zelvo::modelMutex());
        g->setOsd(osd.id, osd);
    }
    COGOsdInfo osdOf(COutputGroup* g, uint8_t id) {
        zelvo::ModelLock hold(zelvo::modelMutex());
        COGOsdInfo o;
        g->getOsd(id, o);
        return o;
    }
    bool busy(int32_t kind) {
        zelvo::ModelLock hold(zelvo::modelMutex());
        return helper->isWorkBusy(kind);
    }
    // A job as a host command posts it: the busy kind claimed before.
    std::shared_ptr<COsdHandle> hostJob(uint32_t op, uint8_t groupIdx, uint8_t osdId, int32_t claimed) {
        {
            zelvo::ModelLock hold(zelvo::modelMutex());
            // The model is marked busy and the job is told which kind it owns; the tests expect
            // that kind to be free again when the job is over.
            helper->setWorkBusy(claimed, true);
        }
        auto job = std::make_shared<COsdHandle>(op, groupIdx, osdId, std::set<uint8_t>{}, 0x1234, nullptr);
        job->m_claimedBusyKind = claimed;
        return job;
    }
    // Bypasses the pool and calls process() on the test's thread. The checks that follow rely on
    // the job, including its progress reports, being over when it returns.
    static void runOnWorker(const std::shared_ptr<CBaseEvent>& job, CWorker&& worker) { worker.process(job); }

    // The recorded frames of FPGA command `command` (byte 16).
    std::vector<Bytes> framesOf(const std::vector<Bytes>& all, uint8_t command) {
        std::vector<Bytes> out;
        for (const Bytes& f : all)
            if (f.size() > 18 && f[16] == command) out.push_back(f);
        return out;
    }

    JobServices jobs;
};

// Gives false after 30 s of real time, so a hook that waits for something that never comes fails
// its EXPECT instead of hanging the test.
bool waitFor(const std::function<bool()>& done) { return zelvotest::waitUntil(done, 30s); }

TEST_F(OsdJob, AQuickRedrawRampsUpSendsTheBitmapAndPublishesItsThumbnail) {
    COutputGroup* g0 = osdGroup(0);
    setOsd(g0, subtitle("AB", 1920, 100));
    auto job = hostJob(2, 0, 0, COsdHandle::kWorkText);
    // The drawing is done before the first half second is over.
    jobs.onPause = [&](int64_t ms) {
        // Holding the single half-second pause until the drawing has stopped makes the job take
        // the quick path however slow the machine is.
        if (ms == 500) {
            EXPECT_TRUE(waitFor([&] { return job->m_stop.load() == 1; }));
        }
    };
    // The picture size each save would find in the model.
    std::vector<uint16_t> savedWidths;
    jobs.onSave = [&] { savedWidths.push_back(osdOf(g0, 0).pictureWidth); };
    runOnWorker(job, COsdWorker());
    jobs.onSave = nullptr;

    std::vector<uint32_t> expected = {running(0), running(0)};
    // 2650, 3650 and so on to 8650 are seven steps, one for each 100 ms pause counted below. The
    // next would be 9650, but the job goes straight to 10000 there.
    for (uint32_t p = 2650; p <= 8650; p += 1000) expected.push_back(running(p));
    expected.push_back(10000u << 16);
    EXPECT_EQ(jobs.statesSeen(), expected);
    EXPECT_EQ(jobs.pauseCount(500), 1u);
    EXPECT_EQ(jobs.pauseCount(100), 7u);
    EXPECT_EQ(jobs.progressOf, (std::set<std::pair<int32_t, uint8_t>>{{5, 0}}));
    EXPECT_FALSE(busy(COsdHandle::kWorkText)) << "the claimed busy kind goes with the job";
    const zelvotest::Calls calls = jobs.callsSeen();
    // The progress thread's opening report runs beside the drawing, whose
    // two saves (the thumbnail's, then the drawn sizes') come in any order
    // with it; the closing report and the result follow the drawing's end.
    ASSERT_EQ(calls.size(), 5u);
    // Taken as a multiset because two threads make these three calls; from index 3 on the order is
    // fixed. The size ASSERT has to come first, or begin() + 3 could run past the end.
    EXPECT_EQ(std::multiset<std::string>(calls.begin(), calls.begin() + 3),
              (std::multiset<std::string>{"device 60", "save 0", "save 0"}));
    EXPECT_EQ(calls[3], "device 60");
    EXPECT_EQ(calls[4], "item 0: 3b #0");

    // The bitmap went as the subtitle off, its rows, the subtitle with its size.
    const std::vector<Bytes> frames = record();
    const COGOsdInfo after = osdOf(g0, 0);
    ASSERT_GT(after.pictureWidth, 0);
    EXPECT_EQ(after.pictureHeight, 100);
    EXPECT_EQ(after.displayWidth, after.pictureWidth) << "the display follows the text";
    const std::vector<Bytes> params = framesOf(frames, 0x66);
    const std::vector<Bytes> rows = framesOf(frames, 0x65);
    ASSERT_EQ(params.size(), 2u);
    // Byte 18 is 1 in the frame that turns the subtitle off and 0 in the one that brings it back
    // with the drawn width and height.
    EXPECT_EQ(params[0][18], 1);
    EXPECT_EQ(params[1][18], 0);
    EXPECT_EQ(fpgarec::u16(params[1], 39), after.pictureWidth);
    EXPECT_EQ(fpgarec::u16(params[1], 41), after.pictureHeight);
    ASSERT_FALSE(savedWidths.empty());
    // The thumbnail's save may still find the old width, so only the last entry is held to the
    // drawn one.
    EXPECT_EQ(savedWidths.back(), after.pictureWidth) << "the last save holds the drawn size";
    ASSERT_EQ(rows.size(), 100u);
    // One frame carries one pixel row: a height of 100 gives 100 frames, numbered 0 to 99 at
    // offset 48 and sent in that order.
    for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(fpgarec::u16(rows[r], 48), r);

    // The published thumbnail: a JPEG 60 pixels high, under its stored path.
    const std::regex name("/data/local/masterControl/osd/outputGroup0/id0/thumb_[0-9A-Za-z]+-[0-9A-Za-z]+\\.png");
    EXPECT_TRUE(std::regex_match(after.thumbnailPath, name)) << after.thumbnailPath;
    const std::string file = root.at(after.thumbnailPath);
    // The name ends in .png, yet the content is JPEG; FF D8 is the marker a JPEG file starts with,
    // so the bytes are checked and not the extension.
    EXPECT_EQ(zelvotest::readFile(file).substr(0, 2), "\xFF\xD8");
    int32_t w = 0, h = 0;
    ASSERT_TRUE(CSkia().getImageFileSize(file, w, h));
    EXPECT_EQ(h, 60);
    EXPECT_EQ(zelvo::listRegularFiles(CConfigure().getOsdItemDir(0, 0)).size(), 1u);
}

TEST_F(OsdJob, ASlowDrawOfAnEnabledSubtitleHoldsBelow91PercentWithoutRamp) {
    COutputGroup* g0 = osdGroup(0);
    setOsd(g0, subtitle("AB", 1920, 100, 1));
    auto job = hostJob(2, 0, 0, COsdHandle::kWorkText);
    // The drawing lasts fourteen half seconds.
    std::atomic<size_t> halves{0};
    jobs.onPause = [&](int64_t ms) {
        // The first thirteen half seconds pass at once and the fourteenth waits for the drawing to
        // end. The count goes up before the wait, since the save hook below waits for 14; the
        // other way round both threads would block each other.
        if (ms == 500 && ++halves >= 14) {
            EXPECT_TRUE(waitFor([&] { return job->m_stop.load() == 1; }));
        }
    };
    // Holds the drawing inside its save until the progress thread has counted fourteen half
    // seconds, which is what makes the draw slow.
    jobs.onSave = [&] { EXPECT_TRUE(waitFor([&] { return halves.load() >= 14; })); };
    runOnWorker(job, COsdWorker());

    const std::vector<uint32_t> states = jobs.statesSeen();
    ASSERT_GE(states.size(), 16u);
    std::vector<uint32_t> rise = {running(0), running(0)};
    // Eleven steps of 825 lead to 9075, or 90.75 %. A twelfth would give 9900, above the 91 %
    // bound, so the value stays at 9075 until the job ends.
    for (uint32_t p = 825; p <= 9075; p += 825) rise.push_back(running(p));
    // The two opening zeros and eleven steps make 13 entries; the ASSERT for at least 16 keeps
    // this range inside the vector and leaves two or more held reports before the final one.
    EXPECT_EQ(std::vector<uint32_t>(states.begin(), states.begin() + long(rise.size())), rise);
    for (size_t i = rise.size(); i + 1 < states.size(); ++i) EXPECT_EQ(states[i], running(9075)) << i;
    EXPECT_EQ(states.back(), 10000u << 16);
    EXPECT_EQ(jobs.pauseCount(100), 0u) << "no ramp above 80 %";
}

TEST_F(OsdJob, TheJobsResultSaysWhetherTheSubtitleWasSent) {
    // Bytes that are no GBK text (nothing to measure, so no canvas): failed,
    // nothing sent. Blanks, ASCII and ideographic (GBK A1A1): an empty
    // subtitle, sent, done. A text that draws: sent, done.
    struct SCase {
        std::string gbk;
        uint32_t last;
        bool sent;
    };
    // Progress goes to 10000 on failure too, so the low half alone tells whether the subtitle was
    // sent.
    const uint32_t failed = 10000u << 16 | COsdHandle::kResultNothingDrawn;
    COutputGroup* g0 = osdGroup(0);
    uint8_t id = 0;
    for (const SCase& c : {SCase{"\xFF\xFE\xFF", failed, false}, SCase{std::string(10, ' '), 10000u << 16, true},
                           SCase{"\xA1\xA1 \xA1\xA1", 10000u << 16, true}, SCase{"AB", 10000u << 16, true}}) {
        // Frames are counted per case, so the record is emptied here, whereas the states and calls
        // in jobs add up over the loop.
        fpga().reset();
        COGOsdInfo osd = subtitle(c.gbk, 1920, 100);
        osd.id = id;
        setOsd(g0, osd);
        auto job = hostJob(2, 0, id++, COsdHandle::kWorkText);
        runOnWorker(job, COsdWorker());
        const std::vector<uint32_t> states = jobs.statesSeen();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), c.last) << "\"" << c.gbk << "\"";
        EXPECT_EQ(framesOf(record(), 0x65).size(), c.sent ? 100u : 0u) << "\"" << c.gbk << "\": the bitmap's frames";
        EXPECT_FALSE(busy(COsdHandle::kWorkText));
    }
    // Nothing drawn: the subtitle frame still follows the slot the command
    // changed (a drawn one goes with the bitmap).
    const zelvotest::Calls calls = jobs.callsSeen();
    // The calls cover the four jobs together, so a count of 1 says that the undrawable text alone
    // led to this push.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "push 27 -> 0"), 1);
}

// The thumbnail is weighed before it is published: without room among the
// copied files the job ends with result 12, publishes and sends nothing,
// saves nothing and puts the slot back as it was before the command; with
// room the copied files count the published file, and deleting the subtitle
// gives that room back at once.
TEST_F(OsdJob, AThumbnailIsWeighedBeforeItIsPublishedAndItsRoomComesBackWithTheSlot) {
    namespace sb = storagebudget;
    // Earlier jobs of this process published thumbnails of their own.
    sb::forgetFiles(sb::EFileKind::Picture);
    COutputGroup* g0 = osdGroup(0);
    // Read before the subtitle is set, as this empty slot is what a refused job must put back.
    const COGOsdInfo before = osdOf(g0, 0);
    setOsd(g0, subtitle("AB", 1920, 100));
    struct SCase {
        const char* name;
        uint64_t room;
        bool taken;
    };
    for (const SCase& c : {SCase{"no room", 1, false}, SCase{"room", 1 << 20, true}}) {
        SCOPED_TRACE(c.name);
        fpga().reset();
        jobs.statesSeen();
        // The limit is set relative to what is already counted: one byte of room is too little for
        // a thumbnail, while 1 << 20 leaves 1 MiB for it.
        sb::setLimits({0, sb::filesBytes() + c.room});
        const uint64_t refusals = sb::refusals();
        auto job = hostJob(2, 0, 0, COsdHandle::kWorkText);
        job->m_slotsBefore = {{0, before}};
        runOnWorker(job, COsdWorker());
        // Put back to the defaults right after the job, before an ASSERT can return and leave the
        // tight limit on the process-wide budget.
        sb::setLimits({});
        const std::vector<uint32_t> states = jobs.statesSeen();
        ASSERT_FALSE(states.empty());
        const zelvotest::Calls calls = jobs.callsSeen();
        const COGOsdInfo after = osdOf(g0, 0);
        const std::vector<std::string> published = zelvo::listRegularFiles(CConfigure().getOsdItemDir(0, 0));
        if (!c.taken) {
            EXPECT_EQ(states.back(), 10000u << 16 | COsdHandle::kResultOverLimit);
            EXPECT_EQ(sb::refusals(), refusals + 1);
            EXPECT_TRUE(published.empty()) << "nothing published";
            EXPECT_EQ(sb::fileBytes(sb::EFileKind::Picture, 0, 0), 0u);
            EXPECT_TRUE(after == before) << "the slot as it was before the command";
            // This works because the refused case comes first: calls add up, and the case with
            // room records "save 0" later.
            EXPECT_FALSE(hasCall(calls, "save 0"));
            EXPECT_TRUE(hasCall(calls, "push 18 -> 0")) << "the slot's settings sent back";
            EXPECT_TRUE(framesOf(record(), 0x65).empty()) << "no bitmap sent";
            // The refusal emptied the slot again, so the next case needs its subtitle set anew.
            setOsd(g0, subtitle("AB", 1920, 100));
        } else {
            EXPECT_EQ(states.back(), 10000u << 16);
            EXPECT_EQ(sb::refusals(), refusals);
            ASSERT_EQ(published.size(), 1u);
            EXPECT_EQ(sb::fileBytes(sb::EFileKind::Picture, 0, 0), uint64_t(zelvo::getFileSize(zelvo::joinPath(CConfigure().getOsdItemDir(0, 0), published[0]))));
            EXPECT_TRUE(hasCall(calls, "save 0"));
        }
    }
    const uint64_t files = sb::filesBytes();
    const uint64_t thumbnail = sb::fileBytes(sb::EFileKind::Picture, 0, 0);
    ASSERT_GT(thumbnail, 0u);
    {
        zelvo::ModelLock hold(zelvo::modelMutex());
        ASSERT_EQ(g0->resetOsd(0), 1);
    }
    EXPECT_EQ(sb::fileBytes(sb::EFileKind::Picture, 0, 0), 0u);
    // Both counts are read right after resetOsd, with no job run in between, so the slot's reset
    // itself has to give the bytes back.
    EXPECT_EQ(sb::filesBytes(), files - thumbnail) << "the room comes back at the delete";
}

TEST_F(OsdJob, ACanvasOverTheLimitIsRefusedBeforeDrawingAndOneWithinIsSentInOrder) {
    COutputGroup* g0 = osdGroup(0, 1);
    COutputGroup* g1 = osdGroup(1, 0);
    {
        zelvo::ModelLock hold(zelvo::modelMutex());
        // Tying group 1 to group 0 makes one job serve both: posted for group 0 with an empty set,
        // it ends up with groups 0 and 1.
        g0->setDoubleCanvasValid(1);
        g0->setDoubleCanvasMapCanvas(1);
    }
    // The custom display size makes the canvas as large as the display.
    COGOsdInfo big = subtitle("A", 4000, 3000, 1);
    big.textParam.fontSize = 2;
    big.textParam.textPictureEffectFlag = 2;
    setOsd(g0, big);
    setOsd(g1, big);
    zelvotest::LogCapture log;
    auto refused = std::make_shared<COsdHandle>(2, 0, 0, std::set<uint8_t>{}, 1, nullptr);
    EXPECT_EQ(refused->m_groups, (std::set<uint8_t>{0, 1}));
    refused->drawAndSendToFpga();
    EXPECT_TRUE(log.contains("drawAndSendToFpga: resouce exceed max limit!"));
    EXPECT_EQ(refused->m_result.load(), COsdHandle::kResultOverLimit) << "nothing sent: not done";
    EXPECT_FALSE(log.contains("drawTextToCanvas")) << "nothing was drawn";
    EXPECT_TRUE(record().empty());
    EXPECT_EQ(osdOf(g0, 0).pictureWidth, 0);

    // At a width of 4000, the height of 3000 gave 12,000,000 pixels and was refused; 2500 gives
    // 10,000,000 and passes, so for this width the limit lies between the two heights.
    big.displayHeight = 2500;
    setOsd(g0, big);
    setOsd(g1, big);
    auto sent = std::make_shared<COsdHandle>(2, 0, 0, std::set<uint8_t>{}, 1, nullptr);
    // More frames than the emulated FPGA keeps: each one noted as it comes.
    std::mutex seenMutex;
    std::vector<std::pair<uint8_t, uint8_t>> seen;  // (command, group of a picture piece)
    fpga().setFrameHook([&](const platform::EmulatedFpga::Frame& f) {
        // Frames on the Lan link have 32 bytes ahead of the FPGA frame, so the command sits at 48
        // there and at 16 elsewhere. Anything too short to hold a command is skipped.
        const size_t at = f.link == platform::EmulatedFpga::Link::Lan ? 32 : 0;
        if (f.bytes.size() < at + 17) return;
        std::lock_guard<std::mutex> hold(seenMutex);
        seen.push_back({f.bytes[at + 16], f.bytes[at + 5]});
    });
    sent->drawAndSendToFpga();
    // Six frames switch the subtitle off, three (0x48, 0x66, 0x49) for each group. Then come 0x48
    // and 0x66 for both, 2500 rows for group 0 alone, and 0x66 and 0x49 for both: 2514 in total.
    const size_t total = 6 + 2 + 2 + 2500 + 2 + 2;
    EXPECT_TRUE(fpga().waitForFrames(total, 60s));
    settle();
    // Removed before the list is read, since the hook writes to locals of this test that go out of
    // scope at its end.
    fpga().setFrameHook(nullptr);
    std::lock_guard<std::mutex> hold(seenMutex);
    EXPECT_EQ(seen.size(), total);
    std::vector<uint8_t> commands;
    size_t rows = 0;
    for (const auto& [command, groupByte] : seen) {
        // Runs of the same command fold into one entry, so 2500 row frames leave a single 0x65 in
        // the list compared below.
        if (commands.empty() || commands.back() != command) commands.push_back(command);
        if (command == 0x65) {
            ++rows;
            EXPECT_EQ(groupByte, 0) << "only the canvas-type-1 group gets the bitmap";
        }
    }
    // Each group had its subtitle on: off group by group first; then both
    // groups together.
    EXPECT_EQ(commands, (std::vector<uint8_t>{0x48, 0x66, 0x49, 0x48, 0x66, 0x49, 0x48, 0x66, 0x65, 0x66, 0x49}));
    EXPECT_EQ(rows, 2500u);
    for (COutputGroup* g : {g0, g1}) {
        const COGOsdInfo o = osdOf(g, 0);
        EXPECT_EQ(o.pictureWidth, 4000);
        EXPECT_EQ(o.pictureHeight, 2500);
        EXPECT_EQ(o.displayWidth, 4000) << "a custom display size stays";
    }
}

TEST_F(OsdJob, ReinitialisingAfterARestoreRedrawsEveryOsdAndSwitchesTheLastOnesBackOn) {
    COutputGroup* g0 = osdGroup(0, 1);
    setOsd(g0, subtitle("AB", 1920, 100, 1));
    COGOsdInfo second = subtitle("CD", 1920, 100, 1);
    second.id = 1;
    setOsd(g0, second);
    COGOsdInfo logo;
    {
        zelvo::ModelLock hold(zelvo::modelMutex());
        g0->getOsd(6, logo);
    }
    logo.flag = 0;
    logo.enable = 1;
    logo.displayWidth = 64;
    logo.displayHeight = 32;
    setOsd(g0, logo);
    auto job = std::make_shared<COsdHandle>(COsdHandle::kOpInitAll, nullptr);
    EXPECT_EQ(job->m_workKind, COsdHandle::kWorkText);
    runOnWorker(job, COsdWorker());

    const zelvotest::Calls calls = jobs.callsSeen();
    // The logo's picture once for its load, its parameters once switched back on.
    EXPECT_EQ(calls, (zelvotest::Calls{"picture 38 -> 0", "push 27 -> 0", "picture 37 -> 0"}));
    EXPECT_TRUE(jobs.statesSeen().empty()) << "no progress";
    EXPECT_EQ(jobs.pauseCount(20), 1u);
    {
        zelvo::ModelLock hold(zelvo::modelMutex());
        // Subtitles 0 and 1 both went in enabled, but just one of them comes back on: the later
        // slot, 1.
        EXPECT_EQ(g0->getEnabledOsdIds(0), (std::set<uint8_t>{1})) << "the last subtitle is on again";
        EXPECT_EQ(g0->getCurrentSubtitleOsdId(), 1);
        EXPECT_EQ(g0->getEnabledOsdIds(1), (std::set<uint8_t>{6}));
        EXPECT_EQ(g0->getCurrentLogoOsdId(), 6);
    }
    EXPECT_EQ(framesOf(record(200), 0x65).size(), 200u) << "both subtitles drawn";
    EXPECT_TRUE(osdOf(g0, 0).thumbnailPath.empty()) << "no thumbnail";
    EXPECT_TRUE(zelvo::listRegularFiles(CConfigure().getOsdItemDir(0, 0)).empty());
}

TEST(OsdThumbnailName, IsBase62OfTheClockAndTheNodeAndGrowsOnOneThread) {
    // The digits run 0-9, A-Z, a-z: 61 is the last single digit, z, and 62 carries to 10. 3843 is
    // 61 * 62 + 61, hence zz, and the largest 64-bit value takes eleven characters.
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "0"}, {61, "z"}, {62, "10"}, {3843, "zz"}, {~uint64_t(0), "LygHa16AHYF"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(toBase62(value), text) << value;

    const std::string first = makeOsdThumbnailName(), second = makeOsdThumbnailName();
    const std::regex form("thumb_([0-9A-Za-z]+)-([0-9A-Za-z]+)\\.png");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(first, a, form)) << first;
    ASSERT_TRUE(std::regex_match(second, b, form)) << second;
    EXPECT_NE(a[1].str(), b[1].str()) << "made within the same 100 ns, still different";
    // The shift binds tighter than the OR, so the process id lies above the 48 bits of a MAC
    // address. Only its low 16 bits survive the shift: 0x12345 leaves 0x2345.
    EXPECT_EQ(a[2].str(), toBase62(getEth0MacValue() | uint64_t(getpid()) << 48));
}

TEST_F(OsdJob, ABackgroundLoadMovesTheBarWhileTheBodyRunsThenReportsAndSaves) {
    COutputGroup* g0 = osdGroup(0);
    osdGroup(1);
    {
        zelvo::ModelLock hold(zelvo::modelMutex());
        g0->setDoubleCanvasValid(1);
        // Maps group 1 to group 0, so the job posted for group 0 also pushes, reports and saves
        // group 1.
        g0->setDoubleCanvasMapCanvas(1);
        SOGImageInfo slot;
        slot.id = 2;
        slot.flag = 0;
        slot.type = 1;
        g0->addBackground(slot);
        g0->setBackgroundShow(2, 1);
    }
    auto job = std::make_shared<CBackgroundImageHandle>(1, 0, 2, 0x22, nullptr);
    job->m_claimedBusyKind = CBackgroundImageHandle::kBusyKind;
    // Virtual time: the body sleeps 1.2 s between the first and second second.
    std::atomic<bool> bodySleeping{false};
    std::atomic<int> seconds{0};
    jobs.onPause = [&](int64_t ms) {
        // The hooks interlock the two threads: the first second waits until the body sleeps, the
        // second one lets the body go and then waits for m_done. The reports thus come out the
        // same however the threads are scheduled.
        if (ms == 1200) {
            bodySleeping = true;
            EXPECT_TRUE(waitFor([&] { return seconds.load() >= 2; }));
        } else if (ms == 1000) {
            // Counted before either wait, because the body's sleep ends only when the count is 2.
            if (++seconds == 1) {
                EXPECT_TRUE(waitFor([&] { return bodySleeping.load(); }));
            } else {
                EXPECT_TRUE(waitFor([&] { return job->m_done.load() == 1; }));
            }
        }
    };
    zelvotest::LogCapture log;
    runOnWorker(job, CBackgroundImageWorker());

    std::vector<uint32_t> expected = {kRunning, running(400), running(800)};
    // Eight steps from 1800 to 8800, matching the eight 100 ms pauses counted below.
    for (uint32_t p = 1800; p <= 8800; p += 1000) expected.push_back(running(p));
    expected.push_back(10000u << 16);
    EXPECT_EQ(jobs.statesSeen(), expected);
    EXPECT_EQ(jobs.pauseCount(100), 8u);
    // Progress goes out for group 0 alone, although the image changes in both groups.
    EXPECT_EQ(jobs.progressOf, (std::set<std::pair<int32_t, uint8_t>>{{16, 0}}));
    const zelvotest::Calls calls = jobs.callsSeen();
    EXPECT_EQ(calls, (zelvotest::Calls{"device 60", "picture 70 -> 0", "push 47 -> 0,1", "device 60",
                                       "kind 0/1: 3c #2", "kind 1/1: 3c #2", "save 0", "save 1"}));
    EXPECT_TRUE(log.contains("start process backgroundimage groupIdx=0, imageId=2"));
    EXPECT_TRUE(log.contains("end process backgroundimage groupId=0, imageId=2"));
    EXPECT_FALSE(busy(CBackgroundImageHandle::kBusyKind));
    zelvo::ModelLock hold(zelvo::modelMutex());
    EXPECT_EQ(helper->getOutputGroup(0)->getCurrentBackgroundId(), 2);
    EXPECT_EQ(helper->getOutputGroup(1)->getCurrentBackgroundId(), 2);
}

TEST_F(OsdJob, ABackgroundJobForAGroupThatIsGoneEndsAsAFailureAndARecordOnlyJobOnlyRecords) {
    auto gone = std::make_shared<CBackgroundImageHandle>(1, 5, 2, 0x22, nullptr);
    jobs.onPause = [&](int64_t ms) {
        if (ms == 1000) {
            EXPECT_TRUE(waitFor([&] { return gone->m_done.load() == 1; }));
        }
    };
    runOnWorker(gone, CBackgroundImageWorker());
    const std::vector<uint32_t> states = jobs.statesSeen();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), 10000u << 16 | CBackgroundImageHandle::kResultNoGroup);
    EXPECT_FALSE(hasCall(jobs.callsSeen(), "push 47 -> 5"));

    {
        // Posted for a deleted group.
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper->deleteOutputGroup(0);
    }
    // A fresh recorder, because jobs already holds the first job's lines and its pause hook still
    // waits on that job.
    JobServices quiet;
    setModelServices(&quiet);
    runOnWorker(std::make_shared<CBackgroundImageHandle>(2, 0, 255, 0x23, nullptr), CBackgroundImageWorker());
    // Put back before the checks: an ASSERT below may return, and quiet is destroyed with this
    // scope while the services pointer would still lead to it.
    setModelServices(&jobs);
    EXPECT_TRUE(quiet.callsSeen().empty());
    EXPECT_TRUE(quiet.statesSeen().empty());
    zelvo::ModelLock hold(zelvo::modelMutex());
    uint32_t image = 0;
    ASSERT_TRUE(helper->getProcessorParam().getBgImageProcess(0, image));
    EXPECT_EQ(image, 255u);
}

}  // namespace
