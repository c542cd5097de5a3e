// The quick-file jobs run on the calling thread against a chassis under a
// temporary root: writes, their refusals, CRC checks, range checks of reads,
// deletes, and the saves each operation asks for.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ByteWriter.h"
#include "core/FileUtils.h"
#include "media/CQuickFile.h"
#include "media/CQuickFileOpHandle.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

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
    // Start 1 and length 0xFFFFFFFF wrap to 0 in 32 bits: refused all the same.
    run(1, request(2, 1, 0xFFFFFFFFu, 0));
    EXPECT_TRUE(log.contains("readFile: error parameter exists, op pos is error, fileSize 100, startAddr 1, opLen 4294967295"));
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
