// The image-library blocks written from the model's mirror of the library:
// ids, image records and thumbnail names, whole and in short buffers, and the
// thumbnail read that a running host import holds back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "service/CApplication.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/ImageLibBlocks.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CImageLibInfo.h"
#include "tests/datablocks/FrameBytes.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace framebytes;

namespace {

// An answer over a buffer of its own for the given image ids.
class LibraryAnswer : public CActiveUploadData {
public:
    LibraryAnswer(size_t size, std::vector<int32_t> ids = {})
        : CActiveUploadData(resolved(std::move(ids)), 0), m_bytes(size, 0) {
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }
    Bytes block(uint32_t length) const { return Bytes(m_bytes.begin(), m_bytes.begin() + length); }
    const Bytes& all() const { return m_bytes; }

private:
    static tagSResolvedUploadBlock resolved(std::vector<int32_t> ids) {
        tagSResolvedUploadBlock r;
        r.itemIds = std::move(ids);
        return r;
    }
    Bytes m_bytes;
};

class ImageLibBlocks : public testing::Test {
protected:
    void SetUp() override {
        zelvo::ModelLock lock(zelvo::modelMutex());
        lib().initImageLibInfo();
    }
    void TearDown() override { SetUp(); }

    static CImageLibInfo& lib() {
        return CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo();
    }

    // A library holding `ids`, each with a record and three thumbnail names.
    static void fill(const std::vector<uint32_t>& ids, const std::string& thumbnailDir = "/data/local/imageLibrary/t") {
        zelvo::ModelLock lock(zelvo::modelMutex());
        SImageLibBaseInfo base;
        base.thumbnailImageDirPath = thumbnailDir;
        base.originImageCount = static_cast<uint16_t>(ids.size());
        lib().setImageLibBaseInfo(base);
        for (uint32_t id : ids) {
            SImageLibImageInfo info;
            info.record.imageId = id;
            info.record.imageType = 2;
            info.record.flags = 1;
            info.record.width = 1920;
            info.record.height = 1080;
            info.record.size = 123456;
            info.record.bitDepth = 8;
            info.record.colorSpace = 3;
            info.record.colorGamut = 4;
            std::memset(info.record.remark, 'r', sizeof info.record.remark);  // full width, no NUL
            std::memcpy(info.record.showName, "show", 4);
            lib().addImageLibImageInfo(id, info);
            lib().setImageLibThumbnailName(id, 0, "large_" + std::to_string(id) + std::string(70, 'x'));
            lib().setImageLibThumbnailName(id, 1, "medium");
            lib().setImageLibThumbnailName(id, 2, "small");
        }
    }

    zelvotest::TempRoot root;
};

}  // namespace

TEST_F(ImageLibBlocks, IdsFollowTheHeaderInEightByteRecordsWhileTheyFit) {
    {
        LibraryAnswer empty(2000);
        ASSERT_EQ(writeImageLibImageNum(empty), 32u);
        const Bytes b = empty.block(32);
        Bytes expected(32, 0);
        const Bytes head = zelvotest::hexBytes("AB AB AB AB B1 0A 20 00 08 00 00 00 00 00 00 00");
        std::copy(head.begin(), head.end(), expected.begin());
        EXPECT_EQ(b, expected);
    }
    fill({1, 2});
    LibraryAnswer two(2000);
    ASSERT_EQ(writeImageLibImageNum(two), 48u);
    const Bytes b = two.block(48);
    EXPECT_EQ(u16At(b, 6), 48);
    EXPECT_EQ(u32At(b, 8), 8u);
    EXPECT_EQ(u32At(b, 12), 2u);
    EXPECT_EQ(u32At(b, 32), 0u);
    EXPECT_EQ(u32At(b, 36), 1u);
    EXPECT_EQ(u32At(b, 44), 2u);

    // Short buffers: no record at 39 bytes, one at 40, one at 47.
    for (auto [size, count] : {std::pair<size_t, uint32_t>{39, 0}, {40, 1}, {47, 1}, {48, 2}}) {
        LibraryAnswer shortBuffer(size);
        EXPECT_EQ(writeImageLibImageNum(shortBuffer), 32 + 8 * count) << size;
        EXPECT_EQ(u32At(shortBuffer.all(), 12), count) << size;
    }
}

TEST_F(ImageLibBlocks, ImageRecordsCarryTheFieldsAtTheirOffsets) {
    fill({7, 9});
    LibraryAnswer answer(2000, {9, 8, 7});  // 8 is not in the library
    ASSERT_EQ(writeImageLibImageInfo(answer), 32u + 2 * 104);
    const Bytes b = answer.block(32 + 2 * 104);
    EXPECT_EQ(u16At(b, 4), 0xbb1);
    EXPECT_EQ(u32At(b, 8), 104u);
    EXPECT_EQ(u32At(b, 12), 2u);
    const Bytes r = slice(b, 32, 104);
    EXPECT_EQ(u32At(r, 0), 0u);
    EXPECT_EQ(u32At(r, 4), 9u);
    EXPECT_EQ(r[8], 2);
    EXPECT_EQ(r[9], 1);
    EXPECT_EQ(u16At(r, 12), 1920);
    EXPECT_EQ(u16At(r, 14), 1080);
    EXPECT_EQ(u32At(r, 16), 123456u);
    EXPECT_EQ(slice(r, 24, 3), zelvotest::hexBytes("08 03 04"));
    EXPECT_EQ(slice(r, 40, 32), Bytes(32, 'r'));
    EXPECT_EQ(slice(r, 72, 6), zelvotest::hexBytes("73 68 6F 77 00 00"));
    EXPECT_EQ(u32At(b, 32 + 104 + 4), 7u);

    LibraryAnswer tooShort(135, {7});
    EXPECT_EQ(writeImageLibImageInfo(tooShort), 32u);
    EXPECT_EQ(u32At(tooShort.all(), 12), 0u);
}

TEST_F(ImageLibBlocks, ThumbnailNamesNeedTheDirectoryAndAreCutTo64Bytes) {
    fill({5}, "");
    LibraryAnswer noDir(2000, {5});
    EXPECT_EQ(writeImageLibImageThumbnailInfo(noDir), 0u);

    fill({5});
    LibraryAnswer answer(2000, {5});
    ASSERT_EQ(writeImageLibImageThumbnailInfo(answer), 360u);
    const Bytes b = answer.block(360);
    EXPECT_EQ(u16At(b, 4), 0xdb1);
    EXPECT_EQ(u16At(b, 6), 360);
    EXPECT_EQ(u32At(b, 8), 200u);
    EXPECT_EQ(u32At(b, 12), 1u);
    EXPECT_EQ(std::string(b.begin() + 32, b.begin() + 58), "/data/local/imageLibrary/t");
    EXPECT_EQ(b[58], 0);
    EXPECT_EQ(u32At(b, 160), 5u);
    const std::string large = "large_5" + std::string(70, 'x');
    EXPECT_EQ(std::string(b.begin() + 168, b.begin() + 232), large.substr(0, 64));
    EXPECT_EQ(std::string(b.begin() + 232, b.begin() + 238), std::string("medium"));
    EXPECT_EQ(std::string(b.begin() + 296, b.begin() + 301), std::string("small"));

    LibraryAnswer shortBuffer(359, {5});
    EXPECT_EQ(writeImageLibImageThumbnailInfo(shortBuffer), 160u);
}

// A thumbnail read reads a picture the library holds: it goes on during a
// host's upload, whatever its age, and leaves the upload be. It marks the
// image as being read and posts the read job. The lock keeps the job, when
// an earlier case of the process made the worker pool, from ending the read
// before it is seen.
TEST_F(ImageLibBlocks, AThumbnailReadGoesOnDuringAHostImportAndLeavesIt) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    lib().setImageLibReady(1);
    ASSERT_TRUE(lib().startImageLibImport(1, 100, "a.png"));
    lib().setImageLibImporting(1);
    zelvotest::LogCapture log;
    LibraryAnswer answer(2000);
    EXPECT_EQ(writeImageLibImageThumbnailData(answer), 0u);
    // A read whose job could not be posted (no worker pool yet) holds nothing.
    EXPECT_EQ(lib().isImageLibImageReading(0), isApplicationCreated());
    EXPECT_EQ(log.contains("fileOp 1 could not be posted"), !isApplicationCreated());
    EXPECT_TRUE(lib().isImageLibImporting());
    EXPECT_EQ(lib().getImageLibImportFileName(), "a.png");
    lib().setImageLibImporting(0);
    lib().freeImageLibImportBuffer();
}
