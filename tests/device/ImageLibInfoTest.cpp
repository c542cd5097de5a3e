/*
 * Drives the image library's bookkeeping, CImageLibInfo, through its public calls and checks both
 * the return value and the state left behind. gtest builds a new fixture for each test, so each
 * starts with a fresh `lib`. The import tests follow one path: start with a length and a name,
 * mark the library as importing, write pieces into a file on disk, note what was received, then
 * ask whether the import has run out of time. Their clock is services.nowNs, a nanosecond count
 * moved by hand, so a limit can be met exactly and then passed by a single step. Several setters
 * answer 1 for a change and 0 for none, which is why calls are repeated with the same arguments.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/FileUtils.h"
#include "device/CImageLibInfo.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

class ImageLibInfoTest : public ChassisTest {
protected:
    // The name follows from the id, so image(1) is "img1.png", the name PerImageSetters reads
    // back. The other fields stay as the struct's own construction leaves them.
    static SImageLibImageInfo image(uint32_t id) {
        SImageLibImageInfo info;
        info.record.imageId = id;
        info.fileName = "img" + std::to_string(id) + ".png";
        return info;
    }
    // What the import's file holds.
    std::vector<uint8_t> importFile() const {
        // The path comes from the library on each call and is empty once an import has ended, so
        // this is of use only while one is started.
        const std::string bytes = zelvotest::readFile(lib.getImageLibImportFilePath());
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    // Starts not ready: the first setImageLibReady(1) below counts as a change.
    CImageLibInfo lib;
};

TEST_F(ImageLibInfoTest, StorageNeedsAReadyLibrary) {
    // Until the library is ready even zero bytes do not fit.
    EXPECT_TRUE(lib.isImageLibStorageFull(0));
    // Seeded with 7, a value the failed query must leave in place.
    uint64_t total = 7, used = 7;
    EXPECT_EQ(lib.getImageLibStorageCapacity(total, used), 0);
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(lib.setImageLibReady(1), 1);
    EXPECT_EQ(lib.setImageLibReady(1), 0);
    EXPECT_FALSE(lib.isImageLibStorageFull(0));
    EXPECT_EQ(lib.getImageLibStorageCapacity(total, used), 1);
    EXPECT_EQ(total, CImageLibInfo::kDefaultTotalCapacity);
    EXPECT_TRUE(lib.isImageLibStorageFull(CImageLibInfo::kDefaultTotalCapacity));
    // With anything used, used + UINT64_MAX would wrap to used - 1 and look like room.
    EXPECT_TRUE(lib.isImageLibStorageFull(UINT64_MAX)) << "a huge size does not wrap";
}

TEST_F(ImageLibInfoTest, ImageIdsOnlyWhenCountMatches) {
    SImageLibBaseInfo base;
    base.originImageCount = 5;
    lib.setImageLibBaseInfo(base);
    // Added out of order; the list comes back in ascending order of id.
    for (uint32_t id : {40u, 10u, 30u, 20u}) lib.addImageLibImageInfo(id, image(id));
    // Adding re-counts the images: 4 records, count 4.
    EXPECT_EQ(lib.getImageLibImageIds(), (std::vector<uint32_t>{10, 20, 30, 40}));
    // Setting the base info again writes 5 over the re-counted 4, so count and records disagree
    // and the list is held back.
    base.originImageCount = 5;
    base.originImageDirPath = "/x";
    lib.setImageLibBaseInfo(base);
    EXPECT_TRUE(lib.getImageLibImageIds().empty()) << "count says 5, four records held";
    // An id already held is refused. After the delete below, the count agrees again with the three
    // records left, so the list returns.
    EXPECT_EQ(lib.addImageLibImageInfo(10, image(10)), 0);
    EXPECT_EQ(lib.deleteImageLibImageInfo(10), 1);
    EXPECT_EQ(lib.deleteImageLibImageInfo(10), 0);
    EXPECT_EQ(lib.getImageLibImageIds(), (std::vector<uint32_t>{20, 30, 40}));
}

TEST_F(ImageLibInfoTest, PerImageSetters) {
    lib.addImageLibImageInfo(1, image(1));
    EXPECT_EQ(lib.setImageLibImageUsedFlag(1, 1), 1);
    // 0 stands both for a value already set and, on the next line, for an unknown picture; the
    // caller cannot tell them apart.
    EXPECT_EQ(lib.setImageLibImageUsedFlag(1, 1), 0);
    EXPECT_EQ(lib.setImageLibImageUsedFlag(2, 1), 0);
    EXPECT_EQ(lib.setImageLibThumbnailName(1, 2, "small"), 1);
    // Kind 7 has no slot of its own and lands in slot 0; kind 2 keeps "small".
    EXPECT_EQ(lib.setImageLibThumbnailName(1, 7, "large"), 1);
    EXPECT_EQ(lib.getImageLibThumbnailName(1, 2), "small");
    EXPECT_EQ(lib.getImageLibThumbnailName(1, 0), "large") << "unknown kinds share slot 0";
    EXPECT_EQ(lib.getImageLibThumbnailName(9, 0), "");
    const uint8_t remark[40] = {'a', 'b'};
    EXPECT_EQ(lib.setImageLibImageRemark(1, remark, sizeof(remark)), 1) << "cut to 32 bytes";
    EXPECT_EQ(lib.getImageLibImageFileName(1), "img1.png");
    EXPECT_TRUE(lib.addImageLibUsageInfo({1, "osd", 3}));
    EXPECT_FALSE(lib.addImageLibUsageInfo({1, "osd", 3}));
}

TEST_F(ImageLibInfoTest, ImportBoundsItsWindowAndItsStall) {
    // The clock starts at 1 s; the steps below are added to it.
    services.nowNs = 1000000000;
    EXPECT_EQ(lib.startImageLibImport(1, 8, "a.png"), 1);
    EXPECT_EQ(lib.setImageLibImporting(1), 1);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The arguments are data, length, offset: 4 bytes from offset 4 end at 8, exactly the file's
    // length.
    EXPECT_EQ(lib.writeImageLibImportData(bytes, 4, 4), 1);
    EXPECT_EQ(lib.writeImageLibImportData(bytes, 5, 4), 0) << "one byte past the file length";
    // In 32 bits, UINT32_MAX + 2 is 1, which would pass a check against 8.
    EXPECT_EQ(lib.writeImageLibImportData(bytes, 2, UINT32_MAX), 0) << "offset + length must not wrap";
    // The four bytes not yet written read as zero, and neither refused write left a trace.
    EXPECT_EQ(importFile(), (std::vector<uint8_t>{0, 0, 0, 0, 1, 2, 3, 4}));

    // The window: 30,000 µs from the notice, whatever comes in meanwhile.
    EXPECT_TRUE(lib.isImageLibImportWindowOpen());
    // 29 ms, a touch, then 1 ms more make exactly 30,000 µs from the start. The touch does not
    // restart the window, and the limit itself still counts as open.
    services.nowNs += 29000000;
    lib.touchImageLibImport();
    services.nowNs += 1000000;
    EXPECT_TRUE(lib.isImageLibImportWindowOpen()) << "30,000 µs after the notice";
    services.nowNs += 1000;
    EXPECT_FALSE(lib.isImageLibImportWindowOpen()) << "30,001 µs after it";
    EXPECT_EQ(lib.checkImageLibImportTimeout(), 0) << "past the window the import goes on";

    // The stall: 30 s without anything received, from the last piece.
    services.nowNs += 20000000000;
    lib.touchImageLibImport();
    // Exactly 30,000 ms idle is still allowed; the extra millisecond below ends the import. In all
    // some 50 s have passed since the start, less than the 60 s leeway of the overall limit, so it
    // is the stall that answers 1.
    services.nowNs += 30000000000;
    EXPECT_EQ(lib.getImageLibImportIdleMs(), 30000);
    EXPECT_EQ(lib.checkImageLibImportTimeout(), 0);
    services.nowNs += 1000000;
    // Taken beforehand, because ending the import clears the path.
    const std::string path = lib.getImageLibImportFilePath();
    EXPECT_EQ(lib.checkImageLibImportTimeout(), 1);
    EXPECT_FALSE(lib.isImageLibImporting());
    EXPECT_EQ(lib.getImageLibImportFilePath(), "");
    EXPECT_FALSE(zelvo::isRegularFile(path)) << "the file goes with the import";
    EXPECT_EQ(lib.writeImageLibImportData(bytes, 1, 0), 0);

    // Once its last piece is in, its jobs end it: it never stalls.
    EXPECT_EQ(lib.startImageLibImport(1, 8, "b.png"), 1);
    lib.setImageLibImporting(1);
    EXPECT_FALSE(lib.isImageLibImportFinishing());
    lib.setImageLibImportFinishing();
    // 100 s would exceed both the stall and the overall limit; while finishing, neither applies
    // and the idle time reads 0.
    services.nowNs += 100000000000;
    EXPECT_TRUE(lib.isImageLibImportFinishing());
    EXPECT_EQ(lib.getImageLibImportIdleMs(), 0);
    EXPECT_EQ(lib.checkImageLibImportTimeout(), 0);
    // Ending the import also drops the finishing mark, so the next one starts without it.
    lib.setImageLibImporting(0);
    EXPECT_FALSE(lib.isImageLibImportFinishing());
}

// A host that sends a piece now and then, never stalling, holds the library
// no longer than its file takes at the floor rate: 60 s after its notice
// plus its length at 256 KiB/s, whatever its size.
TEST_F(ImageLibInfoTest, AnImportThatTricklesEndsByItsSizesTime) {
    const uint8_t piece[1000] = {};
    for (const uint32_t length : {1000u, 64u * 1024 * 1024}) {
        services.nowNs = 1000000000;
        ASSERT_EQ(lib.startImageLibImport(1, length, "slow.png"), 1);
        lib.setImageLibImporting(1);
        // 1000 bytes come to 1000 * 1000 / 262144 = 3 ms, a limit of 60,003 ms; 64 MiB come to
        // 256,000 ms, a limit of 316,000 ms. The product for 64 MiB does not fit in 32 bits, hence
        // int64_t.
        const int64_t timeMs = CImageLibInfo::kImportLeewayMs +
                               int64_t{length} * 1000 / int64_t{CImageLibInfo::kImportFloorBytesPerSecond};
        const int64_t endNs = services.nowNs + timeMs * 1000000;
        uint32_t offset = 0;
        // A piece every 20 s until its time is up.
        while (services.nowNs + 20000000000 <= endNs) {
            // 20 s is below the 30 s stall, so only the overall limit can end this import.
            services.nowNs += 20000000000;
            // The 1000-byte file is full after one piece; from then on the touch alone stands for
            // a host that keeps sending.
            if (offset + sizeof piece <= length) {
                ASSERT_EQ(lib.writeImageLibImportData(piece, sizeof piece, offset), 1) << length;
                offset += sizeof piece;
            }
            lib.touchImageLibImport();
            ASSERT_EQ(lib.checkImageLibImportTimeout(), 0) << length << " at " << services.nowNs;
        }
        services.nowNs = endNs;
        EXPECT_EQ(lib.checkImageLibImportTimeout(), 0) << length << ": its time to the nanosecond";
        EXPECT_EQ(lib.getImageLibImportMsLeft(), 0);
        services.nowNs += 1000000;
        // The touch sets the idle time back, so the answer must be 2, the overall limit, and not
        // 1, the stall.
        lib.touchImageLibImport();
        EXPECT_EQ(lib.checkImageLibImportTimeout(), 2) << length << ": past its time, a piece just in";
        EXPECT_FALSE(lib.isImageLibImporting());
        EXPECT_EQ(lib.getImageLibImportFilePath(), "");
    }
}

TEST_F(ImageLibInfoTest, ImportBeyondTheFreeCapacityOrTheLargestPictureRefusedAndTheDataGoesToAFile) {
    SImageLibBaseInfo base;
    base.totalStorageCapacity = 1000000;
    // Leaves 1000 bytes free: 1001 is refused, 1000 fits exactly, and an empty file is accepted
    // too.
    base.usedStorageCapacity = 999000;
    lib.setImageLibBaseInfo(base);
    struct Case {
        uint32_t length;
        // The refused lengths come first, while no import has been started, so the empty path and
        // the zero length show that a refusal sets nothing up.
        int result;
    } cases[] = {{0xFFFFFFFFu, 0}, {1001, 0}, {1000, 1}, {0, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(lib.startImageLibImport(1, c.length, "a.bin"), c.result) << c.length;
        EXPECT_EQ(lib.getImageLibImportFilePath().empty(), c.result == 0) << c.length;
        EXPECT_EQ(lib.getImageLibImportFileLength(), c.result ? c.length : 0u) << c.length;
    }

    // With room enough, the largest picture still bounds the file.
    base.usedStorageCapacity = 0;
    // 1 TiB of room takes the capacity out of play, leaving kMaxImportFileLength as the only
    // bound.
    base.totalStorageCapacity = 1ull << 40;
    lib.setImageLibBaseInfo(base);
    EXPECT_EQ(lib.startImageLibImport(1, CImageLibInfo::kMaxImportFileLength + 1, "big.bin"), 0);
    ASSERT_EQ(lib.startImageLibImport(1, CImageLibInfo::kMaxImportFileLength, "big.bin"), 1);
    EXPECT_EQ(lib.getImageLibImportReceived(), 0u);
    const uint8_t bytes[4] = {9, 8, 7, 6};
    EXPECT_EQ(lib.writeImageLibImportData(bytes, 4, 100), 1);
    // Received is the furthest end written, 100 + 4, not the 4 bytes that came in; the write at
    // offset 0 below therefore leaves it at 104.
    EXPECT_EQ(lib.getImageLibImportReceived(), 104u);
    EXPECT_EQ(importFile().at(100), 9);
    EXPECT_EQ(lib.writeImageLibImportData(bytes, 4, 0), 1) << "an earlier part does not shrink it";
    EXPECT_EQ(lib.getImageLibImportReceived(), 104u);
    EXPECT_EQ(lib.freeImageLibImportBuffer(), 1);
    EXPECT_EQ(lib.getImageLibImportReceived(), 0u);
}

TEST_F(ImageLibInfoTest, CountersWrapTogether) {
    // An answer counts as received when both counts are equal. 256 steps bring a byte-wide counter
    // back to 0, so the comparison is tried on both sides of that point.
    for (int i = 0; i < 256; ++i) lib.increaseImageLibRequestCount();
    for (int i = 0; i < 255; ++i) lib.increaseImageLibAnswerCount();
    EXPECT_FALSE(lib.isImageLibAnswerReceived());
    lib.increaseImageLibAnswerCount();
    EXPECT_TRUE(lib.isImageLibAnswerReceived());
    // Leaves one request unanswered; the reset must make the counts equal again.
    lib.increaseImageLibRequestCount();
    lib.addImageLibImageId(4);
    lib.resetImageLibRequestCounters();
    EXPECT_TRUE(lib.isImageLibAnswerReceived());
}

TEST_F(ImageLibInfoTest, ReadingExportAndImportedIds) {
    // An unknown name gives 0xFFFF, so it cannot be mistaken for picture 0.
    EXPECT_EQ(lib.getImageLibImportedImageId("never"), 0xFFFFu);
    lib.setImageLibImportedImageId("a.png", 12);
    EXPECT_EQ(lib.getImageLibImportedImageId("a.png"), 12u);
    // Each read counts on its own picture: the end of one leaves the others'.
    lib.endImageLibRead(5);
    EXPECT_FALSE(lib.isImageLibReading()) << "an end without a read holds nothing";
    lib.beginImageLibRead(5);
    lib.beginImageLibRead(6);
    lib.beginImageLibRead(6);
    EXPECT_TRUE(lib.isImageLibImageReading(5));
    lib.endImageLibRead(6);
    EXPECT_TRUE(lib.isImageLibImageReading(5));
    EXPECT_TRUE(lib.isImageLibImageReading(6)) << "its second read still waits";
    lib.endImageLibRead(6);
    lib.endImageLibRead(5);
    EXPECT_FALSE(lib.isImageLibReading());
    lib.resetImageLibImportIdMap();
    EXPECT_EQ(+lib.getImageLibImportIdMap().backupType, 255u);
}

TEST_F(ImageLibInfoTest, ResetKeepsReadinessAndImportState) {
    lib.setImageLibReady(1);
    lib.addImageLibImageInfo(1, image(1));
    lib.setImageLibUpdating(1);
    // The return value goes unchecked here; the path still set at the end shows that the import
    // started and outlived the reset.
    lib.startImageLibImport(1, 4, "x");
    lib.resetImageLibInfo();
    EXPECT_TRUE(lib.isImageLibReady());
    EXPECT_FALSE(lib.isImageLibUpdating());
    EXPECT_FALSE(lib.isImageLibImageExist(1));
    EXPECT_NE(lib.getImageLibImportFilePath(), "");
}
