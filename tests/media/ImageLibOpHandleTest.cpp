// The thumbnail record and its block-read answer frames, as a host reads them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CWorkerManager.h"
#include "media/CImageLibOpHandle.h"
#include "tests/support/LogCapture.h"

namespace {

// Checks how CImageLibOpHandle lays out a thumbnail for a host and what its jobs log on the worker
// pool. thumbnailRecord puts an 88-byte header before the file, and framingAnswer cuts that record
// into pieces of up to 1400 bytes, with a 26-byte header before each. The tests read the
// little-endian fields back with recordLe, which does not check the range, so callers must stay
// inside the buffer.
uint32_t recordLe(const std::vector<uint8_t>& b, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

}  // namespace

TEST(ImageLibThumbnailAnswer, RecordsAreCutIntoPartsBehindTheBlockReadHeader) {
    struct Case {
        size_t fileSize;
        std::vector<size_t> frameSizes;
        uint32_t total;
    };
    // Worked through for 3000: 3088 bytes are cut into 1400, 1400 and 288, and with 26 more each
    // the frames are 1426, 1426 and 314, in total 3166. The file of 1313 makes a record of 1401,
    // so a single byte travels in a second frame of 27.
    const Case cases[] = {
        {3000, {1426, 1426, 314}, 3166},  // 3088 bytes of record
        {1312, {1426}, 1426},             // exactly one full piece
        {1313, {1426, 27}, 1453},       // one byte over
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file(c.fileSize);
        // The pattern repeats only every 256 bytes and a full piece is 1400 long, so swapped or
        // shifted pieces would not join to the same record.
        for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 13 + 5);
        const auto record = CImageLibOpHandle::thumbnailRecord(0x01020304, 2, "t.jpg", file);
        ASSERT_EQ(record.size(), 88 + c.fileSize);
        const auto frames = CImageLibOpHandle::framingAnswer(record, 0xBEEF);
        // Must stop on a mismatch, because the loop below indexes frameSizes by frame number.
        ASSERT_EQ(frames.size(), c.frameSizes.size()) << c.fileSize;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto& f = frames[i];
            EXPECT_EQ(f.size(), c.frameSizes[i]) << c.fileSize << " frame " << i;
            EXPECT_EQ(f[0], 0xF9);
            EXPECT_EQ(f[1], 0x00);
            EXPECT_EQ(f[2], 0x01);
            EXPECT_EQ(recordLe(f, 3, 2), f.size());
            // The total counts the headers of all parts as well as the record, and is the same in
            // every part.
            EXPECT_EQ(recordLe(f, 8, 4), c.total);
            EXPECT_EQ(recordLe(f, 12, 2), frames.size());
            EXPECT_EQ(recordLe(f, 14, 2), i);
            EXPECT_EQ(recordLe(f, 16, 2), 0xBEEFu);
            uint8_t sum = 0;
            for (size_t k = 0; k < f.size(); ++k)
                if (k != 7) sum = static_cast<uint8_t>(sum + f[k]);
            EXPECT_EQ(f[7], sum | 0x80) << "checksum of frame " << i;
            joined.insert(joined.end(), f.begin() + 26, f.end());
        }
        EXPECT_EQ(joined, record) << "the parts join to the record";
    }
}

TEST(ImageLibThumbnailAnswer, TheRecordHeaderNamesTheImageAndCutsLongNames) {
    const std::vector<uint8_t> file = {0xFF, 0xD8, 0xFF, 0xD9};
    struct Case {
        std::string name;
        std::string stored;
    };
    // A name of exactly 64 fills its field and leaves no room for a terminating zero; one of 74
    // loses its last 10 characters, the extension among them.
    const Case cases[] = {
        {"small.jpg", "small.jpg"},
        {std::string(64, 'n'), std::string(64, 'n')},
        {std::string(70, 'x') + ".jpg", std::string(64, 'x')},
    };
    for (const Case& c : cases) {
        const auto r = CImageLibOpHandle::thumbnailRecord(77, 1, c.name, file);
        EXPECT_EQ(recordLe(r, 0, 4), 0xABABABABu);
        EXPECT_EQ(recordLe(r, 4, 2), 0x0CB1u);
        // The record's whole length: 88 of header and the 4 file bytes. The next field holds the
        // file size alone.
        EXPECT_EQ(recordLe(r, 6, 2), 92u);
        EXPECT_EQ(recordLe(r, 8, 4), 4u);
        EXPECT_EQ(recordLe(r, 12, 4), 77u);
        EXPECT_EQ(r[16], 1);
        const std::string stored(reinterpret_cast<const char*>(r.data() + 24), 64);
        // With no zero in the field, find gives npos and substr keeps all 64 characters.
        EXPECT_EQ(stored.substr(0, stored.find('\0')), c.stored) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(r.begin() + 88, r.end()), file);
    }
}

// Operation numbers without a job of their own run on the pool, log that
// nothing ran and do nothing else; the log line names the number posted.
TEST(ImageLibJobs, NumbersWithoutAJobOnlyLogThatNothingRan) {
    struct Case {
        uint8_t fileOp;
        const char* ranLine;
    };
    const Case cases[] = {
        {3, "CImageLibOpHandle nothing run!"},
        {6, "CImageLibOpHandle nothing run!"},
        {10, "CImageLibOpHandle nothing run!"},
        {5, "CImageLibOpHandle deleteFile run!"},
    };
    CWorkerManager manager;
    for (const Case& c : cases) {
        // A new capture for each number, since three cases share one line and the counts of 1
        // below must not include earlier runs.
        zelvotest::LogCapture log;
        ASSERT_TRUE(manager.run(std::make_shared<CImageLibOpHandle>(c.fileOp)));
        // run only hands the job to the pool, so the test waits for its closing line before
        // counting. The int cast prints the number, where a uint8_t would print as a character.
        ASSERT_TRUE(log.waitFor(c.ranLine)) << int(c.fileOp);
        EXPECT_EQ(log.count("CImageLibOpHandle run fileOp=" + std::to_string(c.fileOp) + "!"), 1u) << int(c.fileOp);
        EXPECT_EQ(log.count(c.ranLine), 1u) << log.text();
    }
}
