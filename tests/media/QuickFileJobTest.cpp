// The quick-file jobs run on the calling thread against a chassis under a
// temporary root: writes, their refusals, CRC checks, range checks of reads,
// deletes, and the saves each operation asks for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ByteWriter.h"
#include "core/Backlog.h"
#include "core/CWorkerManager.h"
#include "core/FileUtils.h"
#include "media/CQuickFile.h"
#include "media/CQuickFileOpHandle.h"
#include "service/CApplication.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class SaveRecordingServices : public devtest::RecordingServices {
public:
    std::vector<std::string> saves;
    void requestSaveAllOutputBoards() override { saves.push_back("boards"); }
    void requestSaveOutputGroup(uint8_t groupIdx) override { saves.push_back("group " + std::to_string(groupIdx)); }
};

// A request payload: info record (kind 0, group, then `tag`), start, length,
// third word (total or CRC), then the data.
Bytes request(uint8_t group, uint32_t start, uint32_t length, uint32_t third, const Bytes& data = {},
              uint8_t tag = 0x11) {
    Bytes p(kQuickFileRequestHead, 0);
    p[1] = group;
    for (size_t i = 2; i < kQuickFileInfoSize; ++i) p[i] = uint8_t(tag + i);
    zelvo::putLe32(p, 24, start);
    zelvo::putLe32(p, 28, length);
    zelvo::putLe32(p, 32, third);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

using zelvotest::zlibCrc;

class QuickFileJobs : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        setModelServices(&saving);
        helper->addOutputGroup(2, 1, 0);
    }
    void TearDown() override {
        for (int g : {2, 3}) deleteQuickFile(g);
        ChassisTest::TearDown();
    }
    void run(uint8_t op, Bytes payload, bool internal = false) {
        CQuickFileOpHandle(op, std::move(payload), internal).run();
    }
    std::string fileBytes(int group) { return zelvotest::readFile(getQuickFilePath(group)); }
    static std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

    SaveRecordingServices saving;
};

}  // namespace

TEST_F(QuickFileJobs, AWriteMakesTheGroupsFileAndTheFirstInfoStays) {
    const Bytes data = pattern(100);
    run(5, request(2, 0, 100, 100, data, 0x11));
    const std::string path = getQuickFilePath(2);
    EXPECT_NE(path.find("/videoProcessor/quickFile/ogComplexLayout/og2/complexLayout.bin"), std::string::npos);
    EXPECT_EQ(fileBytes(2), str(data));
    const auto file = getQuickFile(2);
    ASSERT_NE(file, nullptr);
    const CQuickFile::Info first = file->getInfo();
    EXPECT_EQ(first[1], 2);
    EXPECT_EQ(first[5], 0x16);

    // More of the file, with another info record: the first one stays.
    run(5, request(2, 100, 20, 120, pattern(20, 9), 0x40));
    EXPECT_EQ(getQuickFile(2)->getInfo(), first);
    EXPECT_EQ(fileBytes(2).size(), 120u);
    EXPECT_TRUE(saving.saves.empty()) << "a write asks for no save";
}

TEST_F(QuickFileJobs, AWriteOutsideItsDeclaredSizeOrShortOfDataChangesNothing) {
    run(5, request(2, 0, 100, 100, pattern(100)));
    const std::string before = fileBytes(2);
    struct Case {
        const char* what;
        Bytes payload;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"fewer data bytes than the length", request(2, 0, 100, 100, pattern(60)),
         "writeFile: error parameter exists, op pos is error, fileSize 100, dataSize 60, startAddr 0, opLen 100"},
        {"past the declared total", request(2, 50, 100, 100, pattern(100)),
         "writeFile: error parameter exists, op pos is error, fileSize 100, dataSize 100, startAddr 50, opLen 100"},
        {"a range whose 32-bit sum wraps", request(2, 0xFFFFFFF0u, 0x20, 0x10, pattern(0x20)),
         "writeFile: error parameter exists, op pos is error, fileSize 16, dataSize 32, startAddr 4294967280, opLen 32"},
        {"a declared size of 4 GiB", request(2, 0, 100, 0xFFFFFFFFu, pattern(100, 3)),
         "writeFile: fileSize 4294967295 beyond the limit of 33554432"},
    };
    for (const Case& c : cases) {
        zelvotest::LogCapture log;
        run(5, c.payload);
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
        EXPECT_EQ(fileBytes(2), before) << c.what;
    }
    // Refused before anything exists: no file, no table entry.
    helper->addOutputGroup(3, 1, 0);
    run(5, request(3, 0, 100, 0xFFFFFFFFu, pattern(100)));
    EXPECT_EQ(getQuickFile(3), nullptr);
    EXPECT_FALSE(zelvo::isRegularFile(getQuickFilePath(3)));
}

TEST_F(QuickFileJobs, BytesGoAtTheirStartAndOnlyANewFileIsTruncated) {
    struct Step {
        uint32_t start;
        size_t length;
        uint32_t total;
        uint8_t seed;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        size_t expectedSize;
        const char* line;  // the refusal logged, if any
    };
    const std::vector<Case> cases = {
        {"a write past the end is refused, not moved to the end",
         {{0, 1400, 5400, 1}, {4000, 1400, 5400, 2}}, 1400,
         "writeFile: startAddr 4000 lies past the end of the file (1400 bytes): write refused, opLen 1400"},
        {"a rewrite at 0 declaring the same size keeps the rest",
         {{0, 1400, 2800, 1}, {1400, 1400, 2800, 2}, {0, 100, 2800, 3}}, 2800, nullptr},
        {"a write at 0 declaring another size starts a new file",
         {{0, 1400, 2800, 1}, {1400, 1400, 2800, 2}, {0, 100, 100, 3}}, 100, nullptr},
        {"a sequential upload from 0 of another size makes a fresh file",
         {{0, 1400, 2800, 1}, {1400, 1400, 2800, 2}, {0, 1000, 2000, 3}, {1000, 1000, 2000, 4}}, 2000, nullptr},
        {"a write inside the file lands in place",
         {{0, 1400, 2800, 1}, {1400, 1400, 2800, 2}, {700, 50, 2800, 5}}, 2800, nullptr},
    };
    for (const Case& c : cases) {
        deleteQuickFile(2);
        std::string expected;
        zelvotest::LogCapture log;
        for (const Step& step : c.steps) {
            const Bytes data = pattern(step.length, step.seed);
            run(5, request(2, step.start, uint32_t(step.length), step.total, data));
            if (step.start == 0 && expected.size() != step.total) expected.clear();
            if (step.start > expected.size()) continue;
            if (expected.size() < step.start + step.length) expected.resize(step.start + step.length);
            expected.replace(step.start, step.length, str(data));
        }
        EXPECT_EQ(fileBytes(2).size(), c.expectedSize) << c.what;
        EXPECT_EQ(fileBytes(2), expected) << c.what;
        if (c.line) EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
    }
}

TEST_F(QuickFileJobs, ACrcCheckSetsTheFileStateAndSavesTheGroup) {
    const Bytes data = pattern(100);
    run(5, request(2, 0, 100, 100, data));
    const auto file = getQuickFile(2);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getFileState(), 0);

    zelvotest::LogCapture log;
    const uint32_t crc = zlibCrc(Bytes(data.begin() + 10, data.begin() + 60));
    run(2, request(2, 10, 50, crc));
    EXPECT_EQ(file->getFileState(), 1);
    EXPECT_TRUE(log.contains("crcFile, crc=" + std::to_string(crc) + ", calcCrc=" + std::to_string(crc)));
    EXPECT_EQ(saving.saves, (std::vector<std::string>{"boards", "group 2"}));

    run(2, request(2, 10, 50, crc + 1));
    EXPECT_EQ(file->getFileState(), 2) << "a mismatch only marks the file";
    EXPECT_EQ(fileBytes(2), str(data));
    // A range past the end: the error line, the state as it was.
    run(2, request(2, 90, 20, crc));
    EXPECT_TRUE(log.contains("crcFile: error parameter exists, op pos is error, fileSize 100, startAddr 90, opLen 20"));
    EXPECT_EQ(file->getFileState(), 2);
    EXPECT_EQ(file->getCurrentOp(), 0);

    // Ops 3 and 8 only save; 1, 4, 5 and unknown ones do not.
    saving.saves.clear();
    for (uint8_t op : {3, 8, 4, 1, 9}) run(op, request(2, 0, 0, 0));
    EXPECT_EQ(saving.saves, (std::vector<std::string>{"boards", "group 2", "boards", "group 2"}));
}

TEST_F(QuickFileJobs, AReadOutsideTheFileIsRefusedWithoutReadingIt) {
    run(5, request(2, 0, 100, 100, pattern(100)));
    zelvotest::LogCapture log;
    run(1, request(2, 90, 20, 0));
    EXPECT_TRUE(log.contains("readFile: error parameter exists, op pos is error, fileSize 100, startAddr 90, opLen 20"));
    {
        // Start 1 and length 0xFFFFFFFF wrap to 0 in 32 bits: refused all the same.
        zelvotest::LogCapture wrapped;
        run(1, request(2, 1, 0xFFFFFFFFu, 0));
        EXPECT_TRUE(wrapped.contains(
            "readFile: error parameter exists, op pos is error, fileSize 100, startAddr 1, opLen 4294967295"));
    }
    // A group without a quick file: nothing at all.
    helper->addOutputGroup(3, 1, 0);
    log.clear();
    run(1, request(3, 0, 10, 0));
    run(2, request(3, 0, 10, 0));
    EXPECT_FALSE(log.contains("error")) << log.text();
}

TEST_F(QuickFileJobs, DeletesFollowTheGroupAndSpareAFileRegisteredSince) {
    run(5, request(2, 0, 100, 100, pattern(100)));
    // A request for a group that does not exist is dropped.
    run(6, request(7, 0, 0, 0));
    run(5, request(7, 0, 10, 10, pattern(10)));
    EXPECT_EQ(getQuickFile(7), nullptr);
    EXPECT_TRUE(saving.saves.empty());

    // The group's removal posts an internal delete of the file it had; a
    // package load registers the group's file anew before the job runs.
    CQuickFileOpHandle posted(6, request(2, 0, 0, 0), true);
    posted.setDeleteTarget(getQuickFile(2));
    deleteQuickFile(2);
    zelvotest::writeFile(getQuickFilePath(2), "restored");
    CQuickFile::Info info{};
    info[1] = 2;
    createQuickFile(getQuickFilePath(2), info);
    posted.run();
    ASSERT_NE(getQuickFile(2), nullptr) << "the file registered since was deleted";
    EXPECT_EQ(fileBytes(2), "restored");

    // An internal delete of the registered file runs without the group and saves nothing.
    helper->deleteOutputGroup(2);
    CQuickFileOpHandle internal(6, request(2, 0, 0, 0), true);
    internal.setDeleteTarget(getQuickFile(2));
    internal.run();
    EXPECT_EQ(getQuickFile(2), nullptr);
    EXPECT_FALSE(zelvo::isRegularFile(getQuickFilePath(2)));
    EXPECT_TRUE(saving.saves.empty());

    // The host's delete of an existing group saves it.
    helper->addOutputGroup(2, 1, 0);
    run(5, request(2, 0, 10, 10, pattern(10)));
    run(6, request(2, 0, 0, 0));
    EXPECT_EQ(getQuickFile(2), nullptr);
    EXPECT_FALSE(zelvo::isRegularFile(getQuickFilePath(2)));
    EXPECT_EQ(saving.saves, (std::vector<std::string>{"boards", "group 2"}));
}

namespace {

// The bytes a read view's version holds from `start`.
std::string viewBytes(const CQuickFile::SReadView& view, uint32_t start, uint32_t length) {
    std::string bytes(length, '\0');
    if (!view.version || !view.version->readAt(start, reinterpret_cast<uint8_t*>(bytes.data()), length)) return {};
    return bytes;
}

// A requester record naming TCP connection `handle`.
tagSRequesterLink connectionLink(uint64_t handle) {
    tagSRequesterLink link;
    std::memcpy(link.peer, &handle, sizeof handle);
    return link;
}

// Posts a host's job `op` with `payload`, as TCP connection `connection` sent it.
bool postFrom(uint8_t op, Bytes payload, uint64_t connection) {
    return CQuickFileOpHandle::post(
        std::make_shared<CQuickFileOpHandle>(op, std::move(payload), false, 0x20, connectionLink(connection)));
}

}  // namespace

TEST_F(QuickFileJobs, AReadViewKeepsTheVersionItsCrcCoversWhateverIsWrittenAfter) {
    // The first 8000 bytes of a file declared `declared` bytes long are
    // viewed, then the write of the case runs.
    struct Case {
        const char* what;
        uint32_t declared, start, length, total;
        size_t sizeAfter;
    };
    const std::vector<Case> cases = {
        {"a rewrite inside the file", 8000, 3000, 1400, 8000, 8000},
        {"a rewrite at 0 declaring the same size", 8000, 0, 1400, 8000, 8000},
        {"a shrink: a write at 0 declaring another size", 8000, 0, 1400, 1400, 1400},
        {"bytes appended past the viewed end", 9400, 8000, 1400, 9400, 9400},
    };
    for (const Case& c : cases) {
        deleteQuickFile(2);
        const Bytes old = pattern(8000, 3);
        run(5, request(2, 0, 8000, c.declared, old));
        const auto file = getQuickFile(2);
        ASSERT_NE(file, nullptr) << c.what;
        CQuickFile::SReadView view;
        ASSERT_EQ(file->openRange(0, 8000, view), CQuickFile::ERead::Opened) << c.what;
        EXPECT_EQ(view.size, 8000u) << c.what;
        EXPECT_EQ(view.crc, zlibCrc(old)) << c.what;

        const Bytes fresh = pattern(c.length, 200);
        run(5, request(2, c.start, c.length, c.total, fresh));
        EXPECT_EQ(fileBytes(2).size(), c.sizeAfter) << c.what;
        EXPECT_EQ(fileBytes(2).substr(c.start, c.length), str(fresh)) << c.what << ": the write landed";
        EXPECT_EQ(viewBytes(view, 0, 8000), str(old)) << c.what << ": the view reads what its CRC covers";
        // A view taken now reads the new version.
        CQuickFile::SReadView next;
        ASSERT_EQ(file->openRange(0, uint32_t(c.sizeAfter), next), CQuickFile::ERead::Opened) << c.what;
        EXPECT_EQ(next.size, c.sizeAfter) << c.what;
        EXPECT_EQ(viewBytes(next, 0, uint32_t(c.sizeAfter)), fileBytes(2)) << c.what;
    }
    // Without a view held, writes go in place: the file keeps its inode.
    deleteQuickFile(2);
    run(5, request(2, 0, 100, 100, pattern(100)));
    struct stat before {}, after {};
    ASSERT_EQ(::stat(getQuickFilePath(2).c_str(), &before), 0);
    {
        CQuickFile::SReadView done;
        ASSERT_EQ(getQuickFile(2)->openRange(0, 100, done), CQuickFile::ERead::Opened);
    }
    run(5, request(2, 10, 10, 100, pattern(10, 9)));
    ASSERT_EQ(::stat(getQuickFilePath(2).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "a view let go costs no copy";
    EXPECT_FALSE(zelvo::isRegularFile(getQuickFilePath(2) + ".next"));
}

TEST_F(QuickFileJobs, AReadWhoseAnswerCannotGoReadsNothing) {
    run(5, request(2, 0, 100, 100, pattern(100)));
    zelvotest::LogCapture log;
    CQuickFileOpHandle(1, request(2, 0, 100, 0), false, 0x10, connectionLink(777)).run();
    EXPECT_TRUE(log.contains("tcp-life readFile connection 777: long answer refused, the connection is gone"))
        << log.text();
    EXPECT_FALSE(log.contains("startAnswerStream")) << "refused before the file was read";
}

TEST_F(QuickFileJobs, QueuedReadsOfAClosedConnectionAndEveryJobAtAStopAreDropped) {
    modelHold.unlock();  // the pool's jobs look the group up
    getApplication();
    const auto post = postFrom;
    zelvotest::LogCapture log;
    {
        // The first job waits for the quick-file lock; the rest queue behind it.
        auto held = lockQuickFileJobs();
        ASSERT_TRUE(post(5, request(2, 0, 100, 100, pattern(100)), 41));
        ASSERT_TRUE(zelvotest::waitUntil([] { return CQuickFileOpHandle::queuedBytes() == 0; }, 60s));
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(post(1, request(2, 0, 100, 0), 41));
        ASSERT_TRUE(post(5, request(2, 0, 10, 100, pattern(10, 7)), 41));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(post(1, request(2, 0, 100, 0), 42));
        // Jobs run in order: this write lands once every read before it ran.
        ASSERT_TRUE(post(5, request(2, 20, 10, 100, pattern(10, 8)), 42));
        const std::size_t queued = CQuickFileOpHandle::queuedBytes();
        CQuickFileOpHandle::dropReadsOf(41);
        EXPECT_TRUE(log.contains("dropReadsOf: connection 41 closed: 20 reads and checks of it dropped")) << log.text();
        EXPECT_LT(CQuickFileOpHandle::queuedBytes(), queued);
    }
    // The write of the closed connection still lands; the reads of 42 are
    // refused (it is no connection), none of 41 ran: the first refusal line
    // (those after it within a second are held back) is one of 42.
    const std::string landed = str(pattern(10, 7)) + str(pattern(100)).substr(10, 10) + str(pattern(10, 8)) +
                               str(pattern(100)).substr(30);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return fileBytes(2) == landed; }, 30s)) << log.text();
    const auto refusals = log.find("long answer refused");
    ASSERT_FALSE(refusals.empty()) << log.text();
    EXPECT_NE(refusals.front().text.find("connection 42: long answer refused"), std::string::npos) << log.text();
    EXPECT_EQ(log.count("connection 41: long answer refused"), 0u);

    // At a stop, what waits is dropped, not run.
    {
        auto held = lockQuickFileJobs();
        ASSERT_TRUE(post(5, request(2, 0, 10, 100, pattern(10, 0)), 43));
        ASSERT_TRUE(zelvotest::waitUntil([] { return CQuickFileOpHandle::queuedBytes() == 0; }, 60s));
        for (int i = 1; i < 10; ++i) ASSERT_TRUE(post(5, request(2, 0, 10, 100, pattern(10, uint8_t(i))), 43));
        requestServiceStop();
    }
    const bool dropped = zelvotest::waitUntil(
        [&] { return log.contains("runQueue: the service stops, 9 quick-file jobs dropped"); }, 30s);
    clearServiceStop();
    EXPECT_TRUE(dropped) << log.text();
    EXPECT_EQ(CQuickFileOpHandle::queuedBytes(), 0u);
    EXPECT_EQ(fileBytes(2).substr(0, 10), str(pattern(10, 0))) << "only the job under way ran";
    modelHold.lock();
}

// A check costs its host the bytes it will read, not its request's few, and
// checks of one range waiting together are one pass that answers the last
// of them; a write between makes the check after it a pass of its own.
TEST_F(QuickFileJobs, AChecksChargeIsItsRangeAndWaitingChecksOfOneRangeAreOnePass) {
    modelHold.unlock();  // the pool's jobs look the group up
    getApplication();
    const Bytes data = pattern(256 * 1024);
    const auto size = static_cast<uint32_t>(data.size());
    run(5, request(2, 0, size, size, data));
    const auto file = getQuickFile(2);
    ASSERT_NE(file, nullptr);
    const uint32_t crc = zlibCrc(data);
    auto post = [](Bytes payload, uint8_t op = 2) {
        return postFrom(op, std::move(payload), 51);
    };
    auto drained = [&](int state) {
        return zelvotest::waitUntil(
            [&] {
                return CQuickFileOpHandle::queuedBytes() == 0 && file->getCurrentOp() == 0 &&
                       file->getFileState() == state;
            },
            30s);
    };
    {
        // The first check waits for the quick-file lock; the rest queue behind it.
        auto held = lockQuickFileJobs();
        ASSERT_TRUE(post(request(2, 0, 10, 0)));
        ASSERT_TRUE(zelvotest::waitUntil([] { return CQuickFileOpHandle::queuedBytes() == 0; }, 60s));
        const std::size_t before = zelvo::backlogBytes(zelvo::EBacklog::QuickFiles);
        ASSERT_TRUE(post(request(2, 0, size, crc + 1)));
        EXPECT_GE(zelvo::backlogBytes(zelvo::EBacklog::QuickFiles), before + size) << "charged by what it reads";
        const std::size_t one = CQuickFileOpHandle::queuedBytes();
        for (uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(post(request(2, 0, size, crc + 2 + i)));
        ASSERT_TRUE(post(request(2, 0, size, crc)));
        EXPECT_EQ(CQuickFileOpHandle::queuedBytes(), one) << "one pass for the checks of one range";
        ASSERT_TRUE(post(request(2, 0, 100, 0), 1));  // a read between changes nothing
        ASSERT_TRUE(post(request(2, 0, size, crc)));
        EXPECT_EQ(CQuickFileOpHandle::queuedBytes(), 2 * one);
    }
    EXPECT_TRUE(drained(1)) << "the pass answers the last check: state " << file->getFileState();
    {
        auto held = lockQuickFileJobs();
        ASSERT_TRUE(post(request(2, 0, 10, 0)));
        ASSERT_TRUE(zelvotest::waitUntil([] { return CQuickFileOpHandle::queuedBytes() == 0; }, 60s));
        ASSERT_TRUE(post(request(2, 0, size, crc + 1)));
        ASSERT_TRUE(post(request(2, 0, 10, size, Bytes(data.begin(), data.begin() + 10)), 5));
        const std::size_t queued = CQuickFileOpHandle::queuedBytes();
        ASSERT_TRUE(post(request(2, 0, size, crc)));
        EXPECT_GT(CQuickFileOpHandle::queuedBytes(), queued) << "a check after a write reads anew";
    }
    EXPECT_TRUE(drained(1)) << "state " << file->getFileState();
    modelHold.lock();
}

// A gone host's frames still run after its reset, under its closed sender:
// a read or a check they post is not queued (its answer could go nowhere),
// a write still is.
TEST_F(QuickFileJobs, AReadOrCheckPostedForAClosedConnectionIsNotQueuedAndAWriteStillIs) {
    modelHold.unlock();  // the pool's jobs look the group up
    getApplication();
    const Bytes data = pattern(100);
    run(5, request(2, 0, 100, 100, data));
    const zelvo::BacklogSenderPtr gone = zelvo::BacklogSender::forConnection(0x7F000001);
    gone->close();
    zelvotest::LogCapture log;
    const auto postAsGone = [&](uint8_t op, Bytes payload) {
        // The first job (the same bytes written again) waits for the
        // quick-file lock; what is posted behind it stays queued.
        EXPECT_TRUE(getWorkerManager()->waitIdle(std::chrono::seconds(60)));
        auto held = lockQuickFileJobs();
        EXPECT_TRUE(postFrom(5, request(2, 0, 100, 100, data), 40));
        EXPECT_TRUE(zelvotest::waitUntil([] { return CQuickFileOpHandle::queuedBytes() == 0; }, 60s));
        zelvo::ScopedBacklogSender sender(gone);
        EXPECT_TRUE(postFrom(op, std::move(payload), 41));
        return CQuickFileOpHandle::queuedBytes();
    };
    EXPECT_EQ(postAsGone(1, request(2, 0, 100, 0)), 0u) << "a read queued for a connection that is gone";
    EXPECT_EQ(postAsGone(2, request(2, 0, 100, 0)), 0u) << "a check queued for a connection that is gone";
    EXPECT_GT(postAsGone(5, request(2, 0, 100, 100, data)), 0u) << "a gone host's write was not queued";
    ASSERT_TRUE(getWorkerManager()->waitIdle(std::chrono::seconds(60)));
    EXPECT_TRUE(log.contains("of a closed connection not queued")) << log.text();
    modelHold.lock();
}

// A connection whose peer stopped sending (a close, or a half-close to read
// on) still has its frames run: of its checks, those waiting and those its
// frames post after, only its last of the file runs, once its frames are done
// (its context freed) or before its next write of that file; it leaves the
// file's state (and its save) as running them all would. Its reads still
// run, their answers being what a half-closed host reads on.
TEST_F(QuickFileJobs, OfAConnectionThatEndedOnlyTheLastCheckRunsAndItsReadsStill) {
    modelHold.unlock();  // the pool's jobs look the group up
    getApplication();
    const Bytes data = pattern(100);
    run(5, request(2, 0, 100, 100, data));
    const auto post = postFrom;
    const auto crcOf = [&](uint32_t length) { return zlibCrc(Bytes(data.begin(), data.begin() + length)); };
    const auto idle = [] {
        return getWorkerManager()->waitIdle(std::chrono::seconds(60)) &&
               zelvotest::waitUntil([] { return CQuickFileOpHandle::queuedBytes() == 0; }, 60s);
    };
    zelvotest::LogCapture log;
    {
        // The first job waits for the quick-file lock; the rest queue behind it.
        auto held = lockQuickFileJobs();
        ASSERT_TRUE(post(5, request(2, 0, 100, 100, data), 40));
        ASSERT_TRUE(zelvotest::waitUntil([] { return CQuickFileOpHandle::queuedBytes() == 0; }, 60s));
        ASSERT_TRUE(post(2, request(2, 0, 10, crcOf(10)), 41));
        ASSERT_TRUE(post(2, request(2, 0, 20, crcOf(20)), 41));
        ASSERT_TRUE(post(1, request(2, 0, 100, 0), 41));
        const std::size_t queued = CQuickFileOpHandle::queuedBytes();
        CQuickFileOpHandle::connectionEnded(41);
        EXPECT_TRUE(log.contains("connectionEnded: connection 41 ended: 1 checks of it dropped")) << log.text();
        const std::size_t ended = CQuickFileOpHandle::queuedBytes();
        EXPECT_LT(ended, queued) << "its first check still waits";
        // Each check its frames post now takes the place of the one before.
        for (uint32_t length = 30; length < 60; ++length) ASSERT_TRUE(post(2, request(2, 0, length, crcOf(length)), 41));
        const std::size_t replaced = CQuickFileOpHandle::queuedBytes();
        EXPECT_LT(replaced, ended) << "a check it posted before still waits";
        // Its write comes after the check it sent before: that one is queued.
        ASSERT_TRUE(post(5, request(2, 0, 10, 100, pattern(10)), 41));
        const std::size_t written = CQuickFileOpHandle::queuedBytes();
        EXPECT_GE(written - replaced, 2 * (ended - replaced)) << "the check before its write is not queued before it";
        // Another host's check runs as always; the ended host's last check
        // (of a wrong CRC) waits for the end of its frames.
        ASSERT_TRUE(post(2, request(2, 0, 100, crcOf(100)), 42));
        EXPECT_GT(CQuickFileOpHandle::queuedBytes(), written);
        ASSERT_TRUE(post(2, request(2, 0, 100, ~crcOf(100)), 41));
    }
    ASSERT_TRUE(idle());
    EXPECT_EQ(getQuickFile(2)->getFileState(), 1) << "the other host's check ran last";
    EXPECT_TRUE(log.contains("connection 41: long answer refused")) << "its read did not run: " << log.text();
    CQuickFileOpHandle::dropReadsOf(41);
    ASSERT_TRUE(idle());
    EXPECT_EQ(getQuickFile(2)->getFileState(), 2) << "its last check did not run at its end";
    modelHold.lock();
}

// A closed connection's checks waiting to run go, as its reads do: none of
// them sets the file's state. A check that another connection's check of
// the same range joined stays for that one, with the CRC it expects.
TEST_F(QuickFileJobs, QueuedChecksOfAClosedConnectionGoAndAJoinedCheckStaysForTheOtherHost) {
    modelHold.unlock();  // the pool's jobs look the group up
    getApplication();
    const Bytes data = pattern(1000);
    const auto size = static_cast<uint32_t>(data.size());
    run(5, request(2, 0, size, size, data));
    const auto file = getQuickFile(2);
    ASSERT_NE(file, nullptr);
    const uint32_t good = zlibCrc(data), bad = good + 1;
    const auto post = [](uint8_t op, uint32_t expected, uint64_t connection) {
        return postFrom(op, request(2, 0, op == 2 ? 1000 : 10, expected), connection);
    };
    // Each row: the file's state before (set by another host's check),
    // checks of the whole file posted in turn (the CRC each expects, its
    // connection) while a job waits, then connection 41 closes; the state
    // the file ends with.
    struct Row {
        const char* what;
        uint8_t before;
        std::vector<std::pair<uint32_t, uint64_t>> checks;
        uint8_t after;
    };
    const Row rows[] = {
        {"its check alone", 1, {{bad, 41}}, 1},
        {"another's check that its own joined", 1, {{bad, 43}, {good, 41}}, 2},
        {"its check that another's joined", 2, {{bad, 41}, {good, 43}}, 1},
        {"its check joined by another's, then by its own again", 1, {{good, 41}, {bad, 43}, {good, 41}}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CQuickFileOpHandle(2, request(2, 0, size, row.before == 1 ? good : bad), false, 0x10, connectionLink(40)).run();
        ASSERT_EQ(file->getFileState(), row.before);
        {
            // A read waits for the quick-file lock; the checks queue behind it.
            auto held = lockQuickFileJobs();
            ASSERT_TRUE(post(1, 0, 40));
            ASSERT_TRUE(zelvotest::waitUntil([] { return CQuickFileOpHandle::queuedBytes() == 0; }, 60s));
            for (const auto& [expected, connection] : row.checks) ASSERT_TRUE(post(2, expected, connection));
            CQuickFileOpHandle::dropReadsOf(41);
        }
        ASSERT_TRUE(getWorkerManager()->waitIdle(std::chrono::seconds(60)));
        EXPECT_EQ(file->getFileState(), row.after);
    }
    modelHold.lock();
}
