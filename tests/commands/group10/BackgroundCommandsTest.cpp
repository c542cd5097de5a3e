// The background commands sent over TCP: solid colours (new ids, also in a
// double-canvas pair), clearing a background, and binding a picture with its
// job recorded instead of run.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "media/CBackgroundImageHandle.h"
#include "tests/commands/group10/Group10Requests.h"
#include "tests/support/GatedWorker.h"
#include "tests/support/LogCapture.h"

using namespace group10test;
using devicetest::command;

namespace {

// What the tests check of a job, copied field by field so that it can be read after the event
// itself is gone.
struct SBackgroundJob {
    uint8_t operation, groupIdx, backgroundId;
    uint16_t serial;
};

// Takes the place of the real picture worker: it notes each background job and does nothing else
// with it, so a test sees what would have been loaded without any image file.
class BackgroundJobRecorder : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override {
        auto job = std::dynamic_pointer_cast<CBackgroundImageHandle>(event);
        // An event of another class casts to null and is dropped unrecorded.
        if (!job) return;
        std::lock_guard<std::mutex> lock(mutex());
        jobs().push_back({job->m_operation, job->m_groupIdx, job->m_imageId, job->m_hostSerial});
    }
    bool match(const std::shared_ptr<CBaseEvent>& event) override {
        return event && event->getType() == EWorkerEventType_BackgroundImage;
    }
    // The list and its mutex are static because the factory makes the worker and a test holds no
    // pointer to it. Every access to jobs() needs this mutex: the worker adds while a test reads.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<SBackgroundJob>& jobs() {
        static std::vector<SBackgroundJob> j;
        return j;
    }
};

using GatedBackgroundWorker = zelvotest::GatedWorker<EWorkerEventType_BackgroundImage>;

// A 10400e request.
Bytes solid(uint8_t group, uint8_t flag, uint8_t id, uint8_t r, uint8_t g, uint8_t b, const char* name = "") {
    // Zero-filled, so bytes 3 and 4 stay 0 and the name, copied without its terminator, is ended
    // by the fill. From byte 8 there is room for 32 bytes, so a name must not be longer. With flag
    // 0 the device picks the id and the one sent is 0; with flag 1 the colour of background `id`
    // is changed.
    Bytes p(40, 0);
    p[0] = group;
    p[1] = flag;
    p[2] = id;
    p[5] = r;
    p[6] = g;
    p[7] = b;
    std::memcpy(&p[8], name, std::strlen(name));
    return p;
}

class BackgroundCommands : public Group10Loop {
protected:
    void SetUp() override {
        Group10Loop::SetUp();
        CWorkerManager::registerWorkerFactory(EWorkerEventType_BackgroundImage,
                                              [] { return std::make_unique<BackgroundJobRecorder>(); });
        std::lock_guard<std::mutex> lock(BackgroundJobRecorder::mutex());
        // The list is static and outlives a test, so jobs of the test before would be counted
        // here.
        BackgroundJobRecorder::jobs().clear();
    }
    void TearDown() override {
        {
            // A test that stops at a failed ASSERT may leave the busy flag set, and a flag left
            // set has later bindings answered 13.
            zelvo::ModelLock lock(zelvo::modelMutex());
            helper->setWorkBusy(CBackgroundImageHandle::kBusyKind, false);
            helper->getProcessorParam().getImageLibInfo().deleteImageLibImageInfo(900);
        }
        // The factory is set through a static call, not on this fixture, so the real worker has to
        // be put back by hand.
        CWorkerManager::registerWorkerFactory(EWorkerEventType_BackgroundImage,
                                              [] { return std::make_unique<CBackgroundImageWorker>(); });
        Group10Loop::TearDown();
    }
    // Each call gives only the uploads since the one before; a bare call therefore discards what
    // the set-up steps caused.
    std::vector<std::string> reports() { return describe(uploadsSoFar()); }
    std::vector<SBackgroundJob> backgroundJobs() {
        std::lock_guard<std::mutex> lock(BackgroundJobRecorder::mutex());
        return BackgroundJobRecorder::jobs();
    }
    // Without `g` the fixture's own group is read. getBackground returns 1 when the id exists;
    // otherwise the check fails and a default-made background comes back. The + prints the id as a
    // number, not as a character.
    SOGImageInfo background(uint8_t id, COutputGroup* g = nullptr) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        SOGImageInfo b;
        EXPECT_EQ((g ? g : group)->getBackground(id, b), 1) << +id;
        return b;
    }
    void addPicture(uint32_t id) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        SImageLibImageInfo image;
        image.record.imageId = id;
        helper->getProcessorParam().getImageLibInfo().addImageLibImageInfo(id, image);
    }
};

}  // namespace

TEST_F(BackgroundCommands, SixSolidColoursFillTheEmptySlotsAndTheSeventhIsRefused) {
    // Slots 6 and 7 are the preset loads' own.
    for (uint8_t i = 0; i < 6; ++i) {
        // Red carries the round number, so background 5 must read solidR 5 below. Success brings
        // no answer even when one is asked for; it shows only in the two uploads that name the new
        // id.
        EXPECT_TRUE(exchange(asking(0x10400e, solid(0, 0, 0, i, 2, 3, "Blue"))).empty()) << +i;
        EXPECT_EQ(reports(), (std::vector<std::string>{"g0:33[1]{" + std::to_string(i) + "}",
                                                       "g0:3c[1]{" + std::to_string(i) + "}"}));
    }
    const SOGImageInfo b = background(5);
    EXPECT_FALSE(b.isEmpty());
    EXPECT_EQ(b.type, 1);
    EXPECT_EQ(b.solidR, 5);
    EXPECT_EQ(b.name, "Blue");
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(group->getBackgroundIds(false).size(), 8u) << "filled in place, none added";
    }
    zelvotest::LogCapture log;
    EXPECT_EQ(resultIn(exchange(asking(0x10400e, solid(0, 0, 0, 9, 9, 9)))), 12);
    EXPECT_EQ(log.find("create new background image id failed!", spdlog::level::err).size(), 1u);
    EXPECT_TRUE(reports().empty());
    // A missing group: refused.
    EXPECT_EQ(resultIn(exchange(asking(0x10400e, solid(4, 0, 0, 1, 1, 1)))), 10);
    EXPECT_TRUE(reports().empty());
}

TEST_F(BackgroundCommands, ASolidColourOnAPairTakesAnIdFreeInBothGroups) {
    COutputGroup* partner = addPartner();
    {
        // Id 0 is now taken in the partner but still empty in the first group, so the lowest id
        // free in both is 1.
        zelvo::ModelLock lock(zelvo::modelMutex());
        SOGImageInfo taken;
        taken.id = 0;
        taken.flag = 0;
        partner->updateBackground(0, taken);
    }
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 0, 0, 10, 20, 30))).empty());
    EXPECT_EQ(background(1).solidG, 20);
    EXPECT_EQ(background(1, partner).solidG, 20);
    EXPECT_EQ(reports(), (std::vector<std::string>{"g0:33[1]{1}", "g0:3c[1]{1}", "g1:33[1]{1}", "g1:3c[1]{1}"}));
}

TEST_F(BackgroundCommands, ChangingAColourPushesOnlyWhenSomeBackgroundIsShown) {
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 0, 0, 1, 1, 1))).empty());
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 0, 0, 1, 1, 1))).empty());
    reports();
    zelvotest::LogCapture log;
    // Flag 1 edits background 1 in place: only the 3c upload follows, without the 33 that a new id
    // brings.
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 1, 1, 7, 7, 7))).empty());
    EXPECT_EQ(background(1).solidB, 7);
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:3c[1]{1}"});
    EXPECT_TRUE(log.find("SetParamToFpga end").empty());
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Background 0 is shown while background 1 gets the new colour, and the push still
        // happens: the changed one need not be the shown one.
        group->setBackgroundShow(0, 1);
    }
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 1, 1, 8, 8, 8))).empty());
    EXPECT_EQ(log.find("SetParamToFpga end").size(), 1u);
    // The same colour again, and an id no group holds: nothing.
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 1, 1, 8, 8, 8))).empty());
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 1, 9, 8, 8, 8))).empty());
    // One upload for three commands: the change to 8, 8, 8 gives it, the repeat and id 9 add none.
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:3c[1]{1}"});
}

TEST_F(BackgroundCommands, ClearingABackgroundPushesOnlyWhenItWasShown) {
    // Byte 0 is the group and byte 1 the background id; group 9 does not exist, hence 10.
    EXPECT_EQ(resultIn(exchange(asking(0x104008, {9, 0, 0, 0, 0}))), 10);
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 0, 0, 1, 1, 1))).empty());
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 0, 0, 1, 1, 1))).empty());
    reports();
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(asking(0x104008, {0, 0, 0, 0, 0})).empty());
    EXPECT_TRUE(background(0).isEmpty());
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:3c[1]{0}"});
    EXPECT_TRUE(log.find("SetParamToFpga end").empty());
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->setBackgroundShow(1, 1);
    }
    EXPECT_TRUE(exchange(command(0x104008, {0, 1, 0, 0, 0})).empty());
    // Clearing the shown background adds the 36 upload ahead of the 3c that a hidden one gives
    // alone.
    EXPECT_EQ(reports(), (std::vector<std::string>{"g0:36", "g0:3c[1]{1}"}));
    EXPECT_EQ(log.find("SetParamToFpga end").size(), 1u);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The cleared background stays the current one, though it is empty now.
        EXPECT_EQ(group->getCurrentBackgroundId(), 1);
    }
}

TEST_F(BackgroundCommands, APictureIsBoundOnceAndLoadedByAJob) {
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 0, 0, 1, 1, 1))).empty());
    Bytes p(12, 0);
    p[1] = 0;
    // The picture id sits at byte 8, low byte first: 900 is 0x0384, sent as 84 03 00 00.
    put(p, 8, 900);
    EXPECT_EQ(resultIn(exchange(asking(0x104010, p))), 10);  // not in the library
    EXPECT_EQ(background(0).type, 1);
    addPicture(900);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Set by hand, the flag plays a job still under way, so the binding is answered 13.
        helper->setWorkBusy(CBackgroundImageHandle::kBusyKind, true);
    }
    EXPECT_EQ(resultIn(exchange(asking(0x104010, p))), 13);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper->setWorkBusy(CBackgroundImageHandle::kBusyKind, false);
    }
    EXPECT_EQ(resultIn(exchange(asking(0x104010, p, 0x0808))), 0);
    EXPECT_EQ(background(0).citedImageId, 900u);
    // The answer can come before the worker thread has recorded the job, hence the wait.
    ASSERT_TRUE(zelvotest::waitUntil([&] { return backgroundJobs().size() == 1; }));
    EXPECT_EQ(backgroundJobs()[0].operation, 1);
    EXPECT_EQ(backgroundJobs()[0].backgroundId, 0);
    EXPECT_EQ(backgroundJobs()[0].serial, 0x0808);
    // The recorder never touches the flag, so it is cleared outside process(); waiting keeps a job
    // still marked busy from affecting the next request.
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return !helper->isWorkBusy(CBackgroundImageHandle::kBusyKind);
    }));
    // The same picture again: answered, no job.
    EXPECT_EQ(resultIn(exchange(asking(0x104010, p))), 0);
    EXPECT_EQ(backgroundJobs().size(), 1u);
    EXPECT_EQ(resultIn(exchange(asking(0x104010, {5, 0, 0, 0, 0, 0, 0, 0, 0x84, 3, 0, 0}))), 10);  // no group
}

TEST_F(BackgroundCommands, ASecondPictureWaitsUntilTheFirstJobEnded) {
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 0, 0, 1, 1, 1))).empty());
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 0, 0, 1, 1, 1))).empty());
    addPicture(900);
    // The gate is shut before the first request, so that its job cannot end and holds the busy
    // flag until the gate opens.
    GatedBackgroundWorker::setOpen(false);
    CWorkerManager::registerWorkerFactory(EWorkerEventType_BackgroundImage,
                                          [] { return std::make_unique<GatedBackgroundWorker>(); });
    Bytes p(12, 0);
    put(p, 8, 900);
    EXPECT_EQ(resultIn(exchange(asking(0x104010, p))), 0);
    // Now background 1 of the same group: the refusal comes from the running job, not from a
    // repeated binding.
    p[1] = 1;
    EXPECT_EQ(resultIn(exchange(asking(0x104010, p))), 13);
    EXPECT_EQ(background(1).type, 1);  // not bound
    GatedBackgroundWorker::setOpen(true);
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return !helper->isWorkBusy(CBackgroundImageHandle::kBusyKind);
    }));
    EXPECT_EQ(resultIn(exchange(asking(0x104010, p))), 0);
    EXPECT_EQ(background(1).citedImageId, 900u);
}

TEST_F(BackgroundCommands, LogOnlyCommandsChangeNothing) {
    EXPECT_TRUE(exchange(command(0x10400e, solid(0, 0, 0, 1, 1, 1))).empty());
    // Drops the uploads of the colour just made, so the last check sees only what the four
    // commands cause.
    reports();
    const SOGImageInfo before = background(0);
    for (uint32_t code : {0x104003u, 0x104006u, 0x104007u, 0x10400du})
        EXPECT_TRUE(exchange(asking(code, {0, 0, 0, 0, 1, 1})).empty());
    EXPECT_EQ(background(0), before);
    EXPECT_TRUE(uploadsSoFar().empty());
}
