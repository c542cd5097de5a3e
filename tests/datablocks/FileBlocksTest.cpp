// File blocks written into answers of their own: the quick-file block, the
// progress blocks, and the record blocks in buffers too short for them.
#include <gtest/gtest.h>

#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/FileBlocks.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "media/CQuickFile.h"
#include "tests/datablocks/FrameBytes.h"
#include "tests/support/TestSupport.h"

using namespace framebytes;

namespace {

// The buffer starts as 0xCC, so a zero found in a block was really written by the writer and is
// not left over from the fill. The quick file is handed out through the override; by default it is
// null, which stands for no file.
class FileAnswer : public CActiveUploadData {
public:
    explicit FileAnswer(size_t size, std::shared_ptr<CQuickFile> file = {}, int32_t rcvKind = 0)
        : CActiveUploadData(resolved(rcvKind), 0), m_bytes(size, 0xCC), m_file(std::move(file)) {
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }
    std::shared_ptr<CQuickFile> getOutputGroupQuickFile() override { return m_file; }
    Bytes block(uint32_t length) const { return Bytes(m_bytes.begin(), m_bytes.begin() + length); }

private:
    // Static because it runs while the base is being built, before this class's own members exist.
    static tagSResolvedUploadBlock resolved(int32_t kind) {
        tagSResolvedUploadBlock r{};
        r.rcvFileKind = kind;
        return r;
    }
    std::vector<uint8_t> m_bytes;
    std::shared_ptr<CQuickFile> m_file;
};

// The model lock is held for the whole case. The temporary root is declared after it, so it is
// removed before the lock is released.
class FileBlocks : public ::testing::Test {
protected:
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    zelvotest::TempRoot root;
};

}  // namespace

TEST_F(FileBlocks, QuickFileBlockReportsTheFileOrItsAbsence) {
    FileAnswer none(100);
    ASSERT_EQ(writeSaveFileInfo(none), 39u);
    const Bytes empty = none.block(39);
    EXPECT_EQ(slice(empty, 0, 8), (Bytes{0xAB, 0xAB, 0xAB, 0xAB, 0x8D, 0, 39, 0}));
    EXPECT_EQ(slice(empty, 8, 31), Bytes(31, 0));

    CQuickFile::Info info{};
    // Gives each info byte a value of its own, so a shifted copy would show. Byte 1 (0x11) is not
    // sent: the block has 0 at offset 9, then info bytes 2 to 15 from offset 10.
    for (size_t i = 0; i < info.size(); ++i) info[i] = uint8_t(0x10 + i);
    const std::string path = root.path() + "/complexLayout.bin";
    zelvotest::writeFile(path, std::string(300, 'q'));
    auto file = std::make_shared<CQuickFile>(path, info);
    struct Case {
        uint8_t op, state, opByte, stateByte;
    };
    // Operation and state are translated, not copied: operations 1 and 4 both go out as 1, 5 and 6
    // as 2; state 1 becomes 3, 2 becomes 1, and 7 becomes 0.
    for (const Case c : {Case{0, 0, 0, 0}, Case{1, 1, 1, 3}, Case{4, 2, 1, 1}, Case{5, 7, 2, 0}, Case{6, 2, 2, 1}}) {
        file->setCurrentOp(c.op);
        file->setFileState(c.state);
        FileAnswer answer(100, file);
        ASSERT_EQ(writeSaveFileInfo(answer), 39u);
        const Bytes b = answer.block(39);
        EXPECT_EQ(b[8], 0x10);
        EXPECT_EQ(b[9], 0);
        EXPECT_EQ(slice(b, 10, 14), slice(Bytes(info.begin(), info.end()), 2, 14));
        EXPECT_EQ(slice(b, 24, 8), Bytes(8, 0));
        EXPECT_EQ(b[32], 1);
        EXPECT_EQ(b[33], c.opByte) << int(c.op);
        EXPECT_EQ(b[34], c.stateByte) << int(c.state);
        // The size of the file written above, 300 bytes, unaligned at offset 35.
        EXPECT_EQ(u32At(b, 35), 300u);
    }
}

TEST_F(FileBlocks, ProgressBlocksCarryTheFileOperation) {
    CBasicData& basic = CDeviceSimulatorHelper::getInstance()->getProcessorParam();
    const tagSRequesterLink host;  // the device's own job: an upload of it reads it
    // The ticket returned here is what the two progress setters need, so the job must be begun
    // first. Its operation, 4, appears at byte 20 of both blocks.
    const tagSFileProgressTicket job = basic.beginFileProgress(host, 4, 255, 255);
    basic.setFileTransferProgress(job, 0, 10000);
    basic.setFileProcessProgress(job, 255, 1234);
    FileAnswer import(100), exportAnswer(100);
    ASSERT_EQ(writeImportFile(import), 33u);
    EXPECT_EQ(slice(import.block(33), 0, 12), (Bytes{0xAB, 0xAB, 0xAB, 0xAB, 0x78, 0, 33, 0, 25, 0, 0, 0}));
    // Transfer progress 10000 is 0x2710, sent as 10 27 at byte 23; process progress 1234 is
    // 0x04D2, sent as D2 04 at byte 31, after the 255 (0xFF) passed with it.
    EXPECT_EQ(slice(import.block(33), 12, 21), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0x10, 0x27, 0, 0, 0, 0, 0xFF,
                                                     0, 0xD2, 0x04}));
    // The export block ends after the transfer progress, hence 25 bytes instead of 33. In both
    // blocks the field at byte 8 is the length less 8: 17 and 25.
    ASSERT_EQ(writeExportFile(exportAnswer), 25u);
    EXPECT_EQ(slice(exportAnswer.block(25), 4, 8), (Bytes{0x79, 0, 25, 0, 17, 0, 0, 0}));
    EXPECT_EQ(slice(exportAnswer.block(25), 20, 5), (Bytes{4, 0, 0, 0x10, 0x27}));
    // This fixture does not reset the model, so the job is cleared here to keep it from later
    // cases.
    basic.clearFileProgress();
}

TEST_F(FileBlocks, BlocksThatDoNotFitAreNotWritten) {
    FileAnswer small(20);
    EXPECT_EQ(writeTypefaceList(small), 0u);
    EXPECT_EQ(writeSaveFileInfo(small), 0u);
    EXPECT_EQ(writeImportFile(small), 0u);
    EXPECT_EQ(writeDataBackup(small), 0u);
    FileAnswer counts(99, {}, 1);
    EXPECT_EQ(writeRcvFileInfo(counts), 0u);

    // Backup records that do not fit end the block; the count still says what was found.
    for (int i = 1; i <= 3; ++i)
        zelvotest::writeFile(root.at("/data/local/videoProcessor/backUpData/autoBackUp/n_idx" + std::to_string(i) +
                                     ".zip"),
                             "z");
    // Room for the 24-byte head, two records of 48 and 10 spare bytes. The third record would need
    // 168 bytes but there are 130, so the length is 120 while the count stays 3.
    FileAnswer two(24 + 2 * 48 + 10);
    ASSERT_EQ(writeDataBackup(two), 24u + 2 * 48);
    const Bytes b = two.block(24 + 2 * 48);
    EXPECT_EQ(u16At(b, 6), 24 + 2 * 48);
    EXPECT_EQ(u16At(b, 12), 3);
    // The second record carries index 2, at offset 1 within the record.
    EXPECT_EQ(u32At(b, 24 + 48 + 1), 2u);

    // Other kinds of 0x8f say nothing; kind 2 without files is its head alone.
    FileAnswer other(200, {}, 3), names(200, {}, 2);
    EXPECT_EQ(writeRcvFileInfo(other), 0u);
    ASSERT_EQ(writeRcvFileInfo(names), 32u);
    // The kind, 2, stands at byte 12, and the length field equals the 32-byte head.
    EXPECT_EQ(slice(names.block(32), 4, 11), (Bytes{0x8F, 0, 32, 0, 70, 0, 0, 0, 2, 0, 0}));
    FileAnswer json(200);
    EXPECT_EQ(writeJsonFile(json), 0u);
}
