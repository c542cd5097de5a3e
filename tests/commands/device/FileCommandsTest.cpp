// Backups, file notices, quick files, upgrade files, flash and pass-through
// commands as a host sends them over TCP, and the file blocks a host reads
// back with the block read.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "commands/device/DeviceCommands.h"
#include "service/CApplication.h"
#include "core/Backlog.h"
#include "core/CLibevent.h"
#include "core/CThreadManager.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/FileBlocks.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CHardwareMonitor.h"
#include "device/CImageLibInfo.h"
#include "device/CRcvFileManager.h"
#include "media/CQuickFile.h"
#include "media/CQuickFileOpHandle.h"
#include "params/files/CParamBackUp.h"
#include "upgrade/CUpgradeFileManager.h"
#include "upgrade/CUpgradeManager.h"
#include "monitor/MonitorDataCaptureManager.h"
#include "monitor/MonitorManager.h"
#include "platform/EmulatedFpga.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/support/HostClient.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/LogCapture.h"

using namespace devicetest;
using namespace std::chrono_literals;
using zelvotest::hexBytes;

// Services are given by naming only the ones a test replaces.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

uint16_t fileU16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
uint32_t fileU32(const Bytes& b, size_t at) { return fileU16(b, at) | uint32_t(fileU16(b, at + 2)) << 16; }
Bytes fileBytes(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes text(const std::string& s, size_t width) {
    Bytes b(s.begin(), s.end());
    b.resize(width, 0);
    return b;
}

// A command whose header asks for the immediate answer.
Bytes answered(uint32_t code, const Bytes& payload, uint16_t serial = 0x1234) {
    hostframes::Header h;
    h.mainType = static_cast<uint16_t>(code >> 8);
    h.subCmd = static_cast<uint8_t>(code);
    h.flags = 0x04;
    h.serial = serial;
    return hostframes::frame(h, payload);
}

// The immediate answer of `code` with result `result`, as the host receives it.
Bytes expectedAnswer(uint32_t code, uint16_t serial, uint16_t result) {
    Bytes a(36, 0);
    a[0] = 0xEF;
    a[3] = 0x24;
    a[8] = uint8_t(serial);
    a[9] = uint8_t(serial >> 8);
    a[10] = uint8_t(code >> 8);
    a[11] = uint8_t(code >> 16);
    a[12] = uint8_t(code);
    a[20] = uint8_t(result);
    a[21] = uint8_t(result >> 8);
    uint8_t sum = 0;
    for (uint8_t v : a) sum = uint8_t(sum + v);
    a[7] = sum | 0x80;
    return a;
}

template <class F>
auto withModel(F&& f) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return f(*CDeviceSimulatorHelper::getInstance());
}

// An active-upload answer over a buffer of its own, asking for one receiving-card kind.
class UploadAnswer : public CActiveUploadData {
public:
    explicit UploadAnswer(int32_t rcvKind) : CActiveUploadData(resolved(rcvKind), 0), m_bytes(2000, 0xCC) {
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }
    Bytes block(uint32_t length) const { return Bytes(m_bytes.begin(), m_bytes.begin() + length); }

private:
    static tagSResolvedUploadBlock resolved(int32_t kind) {
        tagSResolvedUploadBlock r{};
        r.rcvFileKind = kind;
        return r;
    }
    std::vector<uint8_t> m_bytes;
};

class FileCommands : public DeviceLoop {
protected:
    // The result of the immediate answer to a request that asks for one; -1
    // when none came.
    int askedResult(const Bytes& request) {
        const Bytes answer = zelvotest::immediateAnswerTo(exchange(request), request);
        return answer.size() == 36 ? answer[20] | answer[21] << 8 : -1;
    }
    static void SetUpTestSuite() {
        DeviceLoop::SetUpTestSuite();
        s_serialLines = true;
    }
    static void TearDownTestSuite() {
        s_serialLines = false;
        DeviceLoop::TearDownTestSuite();
    }
    void SetUp() override {
        DeviceLoop::SetUp();
        // A fresh model: no backup room measured by an earlier case.
        CDeviceSimulator::resetInstanceForTesting();
        withModel([](CDeviceSimulatorHelper& h) { h.setDeviceParamReady(true); });
        backup = getThreadManager()->getParamBackUp();
        ASSERT_NE(backup, nullptr);
    }
    void TearDown() override {
        // The backup requests of a case run to their end before the next case.
        EXPECT_TRUE(zelvotest::waitUntil([this] { return !backup->isBusy(); }, 60s));
        withModel([](CDeviceSimulatorHelper& h) {
            h.setDeviceParamReady(false);
            h.setWorkBusy(DeviceWork_FirmwareUpgrade, false);
        });
        // A case's jobs (an upgrade reports through the model once done) end
        // before the model they hold goes.
        zelvotest::endBackgroundJobs();
        CDeviceSimulator::resetInstanceForTesting();
        DeviceLoop::TearDown();
    }

    // The block of `code` as a block read answers it (F1 frame, 8-byte header).
    Bytes readBlock(uint16_t code, uint8_t kind = 0) {
        Bytes request = hexBytes("01 00 00 24 00 00 00 00 00 00 00 00 07 00 00 00");
        request.resize(36, 0);
        request[22] = uint8_t(code);
        request[23] = uint8_t(code >> 8);
        request[34] = kind;
        EXPECT_TRUE(tcp.send(request));
        Bytes head = tcp.receive(8, 60s);
        if (head.size() != 8) return {};
        const size_t length = fileU16(head, 3);
        const Bytes rest = tcp.receive(length - 8, 60s);
        lastFrame = cat(head, rest);
        return rest;
    }

    void putFile(const std::string& fixedPath) { zelvotest::writeFile(root.at(fixedPath), "x"); }

    // A manual backup made as a host makes one, stored before this returns.
    void makeManualBackup(const std::string& name, uint32_t idx) {
        // The backup folder measured empty, as the hardware monitor first finds it.
        withModel([](CDeviceSimulatorHelper& h) { h.getHardwareMonitor().setBackupStorageBytes(0); });
        EXPECT_EQ(exchange(answered(0x002002, text(name, 32), 0x0B0B)), expectedAnswer(0x002002, 0x0B0B, 0));
        ASSERT_TRUE(zelvotest::waitUntil([this] { return !backup->isBusy(); }, 60s));
        ASSERT_TRUE(zelvo::isRegularFile(root.at("/data/local/videoProcessor/backUpData/manualBackUp/" + name +
                                                 "_idx" + std::to_string(idx) + ".zip")));
    }
    // The backup thread runs a job of the test's until the returned promise is set.
    std::promise<void> holdBackupThread(zelvotest::LogCapture& log) {
        std::promise<void> release;
        backup->queueJob("held", [released = release.get_future().share()] { released.wait(); });
        EXPECT_TRUE(log.waitFor("held start", 1, 60s));
        return release;
    }
    static Bytes exportOf(uint32_t id, uint16_t serial = 0x0E0E) {
        hostframes::Header h;
        h.mainType = 0x001c;
        h.subCmd = 0x03;
        h.serial = serial;
        return hostframes::frame(h, cat(hexBytes("01 00 00 00"), le32(id)));
    }

    CParamBackUp* backup = nullptr;
    Bytes lastFrame;
};

}  // namespace

TEST_F(FileCommands, TypefaceBlockIsOneFixedFrame) {
    const Bytes block = readBlock(0x8e);
    ASSERT_EQ(lastFrame.size(), 1340u);
    EXPECT_EQ(lastFrame[0], 0xF1);
    ASSERT_EQ(block.size(), 1332u);
    EXPECT_EQ(fileBytes(block, 0, 6), hexBytes("AB AB AB AB 8E 00"));
    EXPECT_EQ(fileBytes(block, 6, 8), hexBytes("34 05 64 00 00 00 0D 00"));
    EXPECT_EQ(fileBytes(block, 14, 18), Bytes(18, 0));
    EXPECT_EQ(fileBytes(block, 32, 5), hexBytes("BA DA CC E5 00"));
    EXPECT_EQ(fileBytes(block, 64, 27), text("SourceHanSansCN-Normal.otf", 27));
    EXPECT_EQ(fileBytes(block, 32 + 5 * 100, 5), hexBytes("CB CE CC E5 00"));
    EXPECT_EQ(fileBytes(block, 32 + 1 * 100, 10), cat(hexBytes("BA DA CC E5"), text("Light", 6)));
    // The last two names begin in plain ASCII whatever becomes of their no-break spaces.
    EXPECT_EQ(fileBytes(block, 32 + 12 * 100, 6), text("Source", 6));
    EXPECT_EQ(fileBytes(block, 32 + 12 * 100 + 32, 28), text("SourceHanSansCN-Regular.otf", 28));
    for (size_t r = 0; r < 13; ++r) EXPECT_EQ(fileBytes(block, 32 + r * 100 + 96, 4), Bytes(4, 0)) << r;
}

// Only the files right inside the two backup folders count: nothing below
// them, nor the image library's folders beside them, is walked.
TEST_F(FileCommands, BackupListingTakesTheTwoFoldersOwnFilesAndIndexesOf32Bits) {
    putFile("/data/local/videoProcessor/backUpData/autoBackUp/a_idx3.zip");
    putFile("/data/local/videoProcessor/backUpData/autoBackUp/b_idx1.zip");
    putFile("/data/local/videoProcessor/backUpData/manualBackUp/c_idx2.zip");
    putFile("/data/local/videoProcessor/backUpData/manualBackUp/x_idx99999999999999999999.zip");
    putFile("/data/local/videoProcessor/backUpData/manualBackUp/noindex.zip");
    putFile("/data/local/videoProcessor/backUpData/y_idx4.zip");
    putFile("/data/local/videoProcessor/backUpData/imageLibrary/manualBackUp/z_idx5.zip");
    putFile("/data/local/videoProcessor/backUpData/manualBackUp/old/manualBackUp/w_idx6.zip");
    putFile("/data/local/videoProcessor/backUpData/autoBackUp/old/autoBackUp/v_idx8.zip");
    putFile("/data/local/videoProcessor/backUpData/manualBackUp/"
            "a_name_of_more_than_thirty_two_bytes_idx7.zip");
    const Bytes block = readBlock(0x84);
    ASSERT_EQ(block.size(), 24u + 4 * 48);
    EXPECT_EQ(fileU16(block, 6), 24 + 4 * 48);
    EXPECT_EQ(fileU32(block, 8), 48u);
    EXPECT_EQ(fileU16(block, 12), 4);
    struct Want {
        uint8_t type;
        uint32_t index;
        std::string name;
    };
    const Want want[] = {{0, 1, "b"}, {0, 3, "a"}, {1, 2, "c"}, {1, 7, "a_name_of_more_than_thirty_two_b"}};
    for (size_t i = 0; i < 4; ++i) {
        const Bytes r = fileBytes(block, 24 + i * 48, 48);
        EXPECT_EQ(r[0], want[i].type) << i;
        EXPECT_EQ(fileU32(r, 1), want[i].index) << i;
        EXPECT_EQ(fileBytes(r, 9, 32), text(want[i].name, 32)) << i;
        EXPECT_GE(fileU16(r, 41), 2020) << "the file's access year";
        EXPECT_GE(r[43], 1);
        EXPECT_LE(r[43], 12);
    }
}

TEST_F(FileCommands, ScheduleIsStoredAndReportedOnlyWhenItChanges) {
    const Bytes schedule = command(0x002001, hexBytes("01 00 00 00 01 02 1E 00"));
    exchange(schedule);
    EXPECT_EQ(codesOf(uploadsSoFar()), std::vector<uint16_t>{0x84});
    EXPECT_GT(backup->getNextAutoBackUpTime(), 0);
    EXPECT_EQ(fileBytes(readBlock(0x84), 16, 5), hexBytes("01 01 02 1E 00"));
    exchange(schedule);
    EXPECT_TRUE(uploadsSoFar().empty());
    // Power off stores the schedule without a next time of its own.
    exchange(command(0x002001, hexBytes("00 00 00 00 01 02 1E 00")));
    EXPECT_EQ(codesOf(uploadsSoFar()), std::vector<uint16_t>{0x84});
    EXPECT_EQ(withModel([](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getDataBackupPower(); }), 0);
}

TEST_F(FileCommands, ManualBackupNeedsAFreeSlotRoomAndASafeName) {
    const Bytes name = text("bk1", 32);
    // No room measured yet.
    EXPECT_EQ(exchange(answered(0x002002, name)), expectedAnswer(0x002002, 0x1234, 12));
    withModel([](CDeviceSimulatorHelper& h) { h.getHardwareMonitor().setBackupStorageBytes(0); });
    withModel([](CDeviceSimulatorHelper& h) { h.getProcessorParam().getImageLibInfo().setImageLibExportResult(7); });
    EXPECT_EQ(exchange(answered(0x002002, name, 0x16EA)), expectedAnswer(0x002002, 0x16EA, 0));
    const SBackUpRequest pending = backup->getLastRequest();
    EXPECT_EQ(pending.kind, EParamBackUpType_Manual);
    EXPECT_EQ(pending.name, "bk1");
    EXPECT_EQ(backup->getReplyInfo().hostSerial, 0x16EA);
    EXPECT_EQ(withModel([](CDeviceSimulatorHelper& h) {
                  return h.getProcessorParam().getImageLibInfo().getImageLibExportResult();
              }),
              0u);

    // Names that would leave the folder or never be listed.
    for (const std::string bad : {"", "../bk", "a/b", "a\\b", "a\x01"})
        EXPECT_EQ(exchange(answered(0x002002, text(bad, 32))), expectedAnswer(0x002002, 0x1234, 10)) << bad;

    for (int i = 1; i <= 5; ++i) putFile("/data/local/videoProcessor/backUpData/manualBackUp/m_idx" + std::to_string(i) + ".zip");
    zelvotest::LogCapture log;
    EXPECT_EQ(exchange(answered(0x002002, name)), expectedAnswer(0x002002, 0x1234, 12));
    EXPECT_TRUE(log.contains("The data backup capacity has reached its max 5 files"));
}

TEST_F(FileCommands, RenameRestoreDeleteAndTheDualDeviceSwitchReachTheBackupThread) {
    const std::string manual = "/data/local/videoProcessor/backUpData/manualBackUp/";
    putFile(manual + "old_idx5.zip");
    putFile(manual + "old_idx2.zip");
    exchange(command(0x002003, cat(hexBytes("01 00 00 00 05 00 00 00"), text("new", 32))));
    SBackUpRequest pending = backup->getLastRequest();
    EXPECT_EQ(pending.kind, EParamBackUpType_Rename);
    EXPECT_EQ(pending.fileKey, makeBackUpFileKey(1, 5));
    EXPECT_EQ(pending.name, "new");

    // A rename to a path is dropped.
    exchange(command(0x002003, cat(hexBytes("01 00 00 00 06 00 00 00"), text("../x", 32))));
    EXPECT_EQ(backup->getLastRequest().fileKey, makeBackUpFileKey(1, 5));

    backup->setSkipImageLibLoad(1);
    exchange(command(0x002004, hexBytes("00 00 00 00 09 00 00 00"), 0x0777));
    pending = backup->getLastRequest();
    EXPECT_EQ(pending.kind, EParamBackUpType_Restore);
    EXPECT_EQ(pending.fileKey, makeBackUpFileKey(0, 9));
    EXPECT_EQ(backup->getSkipImageLibLoad(), 0);
    EXPECT_EQ(backup->getReplyInfo().hostSerial, 0x0777);

    exchange(command(0x002005, hexBytes("01 00 00 00 02 00 00 00")));
    pending = backup->getLastRequest();
    EXPECT_EQ(pending.kind, EParamBackUpType_Delete);
    EXPECT_EQ(pending.fileKey, makeBackUpFileKey(1, 2));

    // The requests ran on the backup thread and reported there.
    ASSERT_TRUE(zelvotest::waitUntil([this] { return !backup->isBusy(); }, 60s));
    EXPECT_TRUE(zelvo::isRegularFile(root.at(manual + "new_idx5.zip")));
    EXPECT_FALSE(zelvo::isRegularFile(root.at(manual + "old_idx2.zip")));
    uploadsSoFar();

    // A rename or delete naming no backup (of a type, an id or a name gone
    // by now) is refused where it asks, reaches no thread and reports nothing.
    const Bytes missing[] = {answered(0x002003, cat(hexBytes("01 00 00 00 02 00 00 00"), text("new2", 32)), 0x0E31),
                             answered(0x002003, cat(hexBytes("07 00 00 00 05 00 00 00"), text("new2", 32)), 0x0E32),
                             answered(0x002005, hexBytes("01 00 00 00 02 00 00 00"), 0x0E33),
                             answered(0x002005, hexBytes("00 00 00 00 05 00 00 00"), 0x0E34)};
    for (const Bytes& request : missing) EXPECT_EQ(askedResult(request), 10) << request[12] + 0;
    EXPECT_EQ(backup->getLastRequest().kind, EParamBackUpType_Delete);
    EXPECT_EQ(backup->getLastRequest().fileKey, makeBackUpFileKey(1, 2)) << "a refused request was queued";
    EXPECT_TRUE(zelvo::isRegularFile(root.at(manual + "new_idx5.zip")));
    exchange(command(0x002101, hexBytes("03 00 00 00 00")));
    EXPECT_EQ(codesOf(uploadsSoFar()), std::vector<uint16_t>{0x60});
    EXPECT_EQ(withModel([](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getDualDeviceBackup() & 1; }), 1);
    // Only bit 0 counts, and the block goes up only on a change.
    exchange(command(0x002101, hexBytes("02 00 00 00 00")));
    exchange(command(0x002101, hexBytes("02 00 00 00 00")));
    EXPECT_EQ(codesOf(uploadsSoFar()), (std::vector<uint16_t>{0x60}));
    EXPECT_EQ(withModel([](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getDualDeviceBackup() & 1; }), 0);
}

TEST_F(FileCommands, ImportNoticesSetTheProgressAndPostTheirJob) {
    zelvotest::LogCapture log;
    withModel([](CDeviceSimulatorHelper& h) { h.getProcessorParam().clearFileProgress(); });
    // Unknown type: answer 10, nothing changes.
    EXPECT_EQ(exchange(answered(0x001c01, hexBytes("01 00 00"), 0x17CC)), expectedAnswer(0x001c01, 0x17CC, 10));
    const Bytes untouched = readBlock(0x78);
    ASSERT_EQ(untouched.size(), 33u);
    EXPECT_EQ(fileBytes(untouched, 20, 13), Bytes(13, 0));

    // Every record place holds another host's running job: a backup import is
    // refused busy and leaves the loader's image-library flag as it was.
    backup->setSkipImageLibLoad(1);
    withModel([](CDeviceSimulatorHelper& h) {
        for (size_t i = 0; i < CBasicData::kFileProgressHosts; ++i) {
            tagSRequesterLink other;
            other.descriptor = 1000 + static_cast<int64_t>(i);
            h.getProcessorParam().beginFileProgress(other, 3, 255, 255);
        }
    });
    EXPECT_EQ(exchange(answered(0x001c01, hexBytes("04 00 00"), 0x17CD)), expectedAnswer(0x001c01, 0x17CD, 13));
    EXPECT_EQ(backup->getSkipImageLibLoad(), 1) << "a refused import changed the loader's image-library flag";
    withModel([](CDeviceSimulatorHelper& h) { h.getProcessorParam().clearFileProgress(); });

    // A backup package with the dual-device bit, and no package placed: the
    // job ends failed, in both halves, and the switch (block 0x60 byte 201
    // bit 1) comes only with an accepted package: it stays as it was.
    withModel([](CDeviceSimulatorHelper& h) { h.getProcessorParam().setDualDeviceBackup(0); });
    CSaveProcessorParamThread* save = getThreadManager()->getSaveParamThread();
    ASSERT_NE(save, nullptr);
    save->takeSaveRequests();
    EXPECT_TRUE(exchange(answered(0x001c01, hexBytes("04 01 00"))).empty());
    EXPECT_TRUE(log.waitFor("importBackupFile failed!", 1, 30s));
    EXPECT_TRUE(log.contains("DCopyFile failed!"));
    EXPECT_TRUE(save->takeSaveRequests().empty()) << "a refused import asked for a save";
    EXPECT_EQ(withModel([](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getDualDeviceBackup() & 1; }), 0);
    EXPECT_EQ(readBlock(0x60).at(201) & 2, 0);
    const Bytes progress = readBlock(0x78);
    EXPECT_EQ(fileU32(progress, 8), 25u);
    EXPECT_EQ(fileBytes(progress, 20, 13), hexBytes("04 0E 00 10 27 00 00 00 00 0E 00 10 27"));
    const Bytes exported = readBlock(0x79);
    ASSERT_EQ(exported.size(), 25u);
    EXPECT_EQ(fileU32(exported, 8), 17u);
    EXPECT_EQ(fileBytes(exported, 20, 5), hexBytes("04 0E 00 10 27"));

    // Nor does a refused import without the bit clear a switch that is on.
    exchange(command(0x002101, hexBytes("01 00 00 00 00")));
    EXPECT_TRUE(exchange(answered(0x001c01, hexBytes("04 00 00"))).empty());
    // Its end, read from its record (its log line may fall within the limit
    // of the first one's).
    EXPECT_TRUE(zelvotest::waitUntil(
        [&] { return fileBytes(readBlock(0x78), 20, 13) == hexBytes("04 0E 00 10 27 00 00 00 00 0E 00 10 27"); }, 30s));
    EXPECT_EQ(withModel([](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getDualDeviceBackup() & 1; }), 1);
    EXPECT_EQ(readBlock(0x60).at(201) & 2, 2);

    // The dual-device bit counts for backup packages only.
    withModel([](CDeviceSimulatorHelper& h) { h.getProcessorParam().setDualDeviceBackup(0); });
    exchange(command(0x001c01, hexBytes("00 01 00")));
    EXPECT_TRUE(log.waitFor("parseUpgradeFile failed!", 1, 30s));
    exchange(command(0x001c01, hexBytes("02 01 00")));
    EXPECT_TRUE(log.waitFor("importLogoFileInfo", 1, 60s));
    EXPECT_EQ(withModel([](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getDualDeviceBackup() & 1; }), 0);
    EXPECT_EQ(readBlock(0x78)[20], 2);

    // Export: the backup thread gets the export and hands the package over.
    exchange(command(0x001c03, hexBytes("01 00 00 00 03 00 00 00")));
    EXPECT_TRUE(log.contains("export backup file type:1, id is 3"));
    EXPECT_EQ(backup->getLastRequest().kind, EParamBackUpType_Export);
    EXPECT_EQ(backup->getLastRequest().fileKey, makeBackUpFileKey(1, 3));
    // No such backup: the export ends at once, failed, not after its time-out.
    EXPECT_TRUE(log.waitFor("no exported backup with id 3", 1, 30s));
    EXPECT_TRUE(zelvotest::waitUntil(
        [&] {
            const Bytes block = readBlock(0x79);
            return block.size() > 21 && block[21] == 14;
        },
        10s));
    ASSERT_TRUE(zelvotest::waitUntil([this] { return !backup->isBusy(); }, 60s));
    // The export's claim is given back at its end. An export sent while an
    // import holds the claim (a U-disk import claims the flag itself) is
    // refused at once, answered busy, and its host reads its own failure;
    // the claim stays its holder's.
    EXPECT_FALSE(withModel([](CDeviceSimulatorHelper& h) { return h.isWorkBusy(DeviceWork_UDiskImport); }));
    withModel([](CDeviceSimulatorHelper& h) {
        h.setWorkBusy(DeviceWork_UDiskImport, true);
        h.getProcessorParam().clearFileProgress();
    });
    EXPECT_EQ(exchange(answered(0x001c03, hexBytes("00 00 00 00 04 00 00 00"), 0x1C03)),
              expectedAnswer(0x001c03, 0x1C03, 13));
    EXPECT_TRUE(log.waitFor("The device is undergoing import or export operations", 1, 60s));
    EXPECT_EQ(backup->getLastRequest().fileKey, makeBackUpFileKey(1, 3)) << "nothing queued";
    EXPECT_EQ(fileBytes(readBlock(0x79), 20, 5), hexBytes("04 0E 00 10 27"));
    EXPECT_TRUE(withModel([](CDeviceSimulatorHelper& h) { return h.isWorkBusy(DeviceWork_UDiskImport); }));
    withModel([](CDeviceSimulatorHelper& h) { h.setWorkBusy(DeviceWork_UDiskImport, false); });
    uploadsSoFar();  // what the jobs and the backup thread reported

    // Background and OSD logo notices only log.
    Bytes osd(200, 0);
    osd[0] = 2;
    osd[172] = 1;
    osd[187] = 10;
    osd[193] = 0x20;
    exchange(command(0x001c05, osd));
    EXPECT_TRUE(log.contains("import osd logo groupID:2, switch:1, show area x:10, y:0, w:0, h:32"));
    exchange(command(0x001c04, padded(hexBytes("03 00 00 00 00 01"), 172)));
    EXPECT_TRUE(log.contains("import backGround file groupID:3, id mode:1"));
    EXPECT_TRUE(uploadsSoFar().empty());
}

TEST_F(FileCommands, AnExportTheBackupThreadRefusesFailsAtOnceAndHoldsNothing) {
    zelvotest::LogCapture log;
    // The backup thread is busy and the host fills its share of the queue
    // with deletes.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    backup->queueJob("held", [released] { released.wait(); });
    ASSERT_TRUE(log.waitFor("held start", 1, 60s));
    for (uint32_t id = 0; id < CParamBackUp::kMaxQueuedRequestsPerSender; ++id) {
        putFile("/data/local/videoProcessor/backUpData/manualBackUp/d_idx" + std::to_string(40 + id) + ".zip");
        exchange(command(0x002005, cat(hexBytes("01 00 00 00"), le32(40 + id))));
    }
    exchange(command(0x001c03, hexBytes("01 00 00 00 03 00 00 00")));
    EXPECT_TRUE(log.waitFor("kind 6 refused", 1, 60s));
    // The host reads the export's failure while its share is still full,
    // and the next import or export may start.
    const Bytes block = readBlock(0x79);
    ASSERT_EQ(block.size(), 25u);
    EXPECT_EQ(fileBytes(block, 20, 5), hexBytes("04 0E 00 10 27"));
    EXPECT_FALSE(withModel([](CDeviceSimulatorHelper& h) { return h.isWorkBusy(DeviceWork_UDiskImport); }));
    EXPECT_FALSE(log.contains("waitBackupFileFinish"));
    // Past its share a delete, a rename and a restore of a backup that is
    // there are answered 12, and nothing is queued: the backup stays.
    const std::string kept = "/data/local/videoProcessor/backUpData/manualBackUp/d_idx45.zip";
    putFile(kept);
    const Bytes backup45 = cat(hexBytes("01 00 00 00"), le32(45));
    EXPECT_EQ(exchange(answered(0x002005, backup45, 0x2005)), expectedAnswer(0x002005, 0x2005, 12));
    EXPECT_EQ(exchange(answered(0x002003, cat(backup45, text("new", 32)), 0x2003)),
              expectedAnswer(0x002003, 0x2003, 12));
    EXPECT_EQ(exchange(answered(0x002004, backup45, 0x2004)), expectedAnswer(0x002004, 0x2004, 12));
    release.set_value();
    ASSERT_TRUE(zelvotest::waitUntil([this] { return !backup->isBusy(); }, 60s));
    EXPECT_TRUE(std::filesystem::exists(root.at(kept)));
    EXPECT_FALSE(std::filesystem::exists(root.at("/data/local/videoProcessor/backUpData/manualBackUp/new_idx45.zip")));
}

// An import or export running writes its own host's file progress: an
// export refused meanwhile, at its command, when its turn comes or by the
// backup thread, ends failed in its own host's record and leaves that one
// as it was. While it waits for its turn its host reads it running.
TEST_F(FileCommands, ARefusedExportLeavesTheProgressOfTheOneRunning) {
    zelvotest::LogCapture log;
    // Another host's import holds the claim (a U-disk import claims the
    // flag itself), half way through.
    tagSRequesterLink importer;
    importer.peer[0] = 0x77;
    withModel([&importer](CDeviceSimulatorHelper& h) {
        h.setWorkBusy(DeviceWork_UDiskImport, true);
        h.getProcessorParam().clearFileProgress();
        const tagSFileProgressTicket job = h.getProcessorParam().beginFileProgress(importer, 3, 255, 255);
        h.getProcessorParam().setFileTransferProgress(job, 255, 5000);
    });
    auto importerReads = [&importer] {
        const tagSFileProgressInfo p = withModel(
            [&importer](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getFileProgressInfo(importer); });
        return Bytes(reinterpret_cast<const uint8_t*>(&p), reinterpret_cast<const uint8_t*>(&p) + sizeof p);
    };
    const Bytes running = importerReads();
    ASSERT_EQ(running, hexBytes("03 FF 88 13 FF 00 00"));

    exchange(exportOf(3));
    ASSERT_TRUE(log.waitFor("The device is undergoing import or export operations", 1, 60s));
    EXPECT_EQ(fileBytes(readBlock(0x79), 20, 5), hexBytes("04 0E 00 10 27")) << "refused at its command";
    EXPECT_EQ(importerReads(), running);

    // Queued while the claim was free; the import claims it before the
    // export's turn comes.
    withModel([](CDeviceSimulatorHelper& h) { h.setWorkBusy(DeviceWork_UDiskImport, false); });
    std::promise<void> release = holdBackupThread(log);
    exchange(exportOf(3, 0x0E0F));
    EXPECT_EQ(fileBytes(readBlock(0x79), 20, 5), hexBytes("04 FF 00 00 00")) << "waiting for its turn";
    withModel([](CDeviceSimulatorHelper& h) { h.setWorkBusy(DeviceWork_UDiskImport, true); });
    release.set_value();
    ASSERT_TRUE(log.waitFor("The device is undergoing import or export operations", 2, 60s));
    ASSERT_TRUE(zelvotest::waitUntil([this] { return !backup->isBusy(); }, 60s));
    EXPECT_EQ(fileBytes(readBlock(0x79), 20, 5), hexBytes("04 0E 00 10 27")) << "refused as its turn came";
    EXPECT_EQ(importerReads(), running);

    // The backup thread busy (its start lines may be held back by the log's
    // rate limit: the job says itself when it runs).
    std::promise<void> started, held;
    backup->queueJob("held", [&started, released = held.get_future().share()] {
        started.set_value();
        released.wait();
    });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    withModel([](CDeviceSimulatorHelper& h) { h.setWorkBusy(DeviceWork_UDiskImport, false); });
    for (uint32_t id = 0; id < CParamBackUp::kMaxQueuedRequestsPerSender; ++id) {
        putFile("/data/local/videoProcessor/backUpData/manualBackUp/d_idx" + std::to_string(40 + id) + ".zip");
        exchange(command(0x002005, cat(hexBytes("01 00 00 00"), le32(40 + id))));
    }
    EXPECT_EQ(exchange(answered(0x001c03, cat(hexBytes("01 00 00 00"), le32(3)), 0x1C1C)),
              expectedAnswer(0x001c03, 0x1C1C, 13));
    EXPECT_TRUE(log.waitFor("export of type 1 id 3 refused", 1, 60s));
    EXPECT_EQ(fileBytes(readBlock(0x79), 20, 5), hexBytes("04 0E 00 10 27")) << "refused by the backup thread";
    EXPECT_EQ(importerReads(), running);
    held.set_value();
    ASSERT_TRUE(zelvotest::waitUntil([this] { return !backup->isBusy(); }, 60s));
}

// Exports wait their turn on the backup thread, and the device's one import
// or export at a time is claimed as one begins: a host looping exports does
// not have another host's export refused, and its own next export is read
// only once its last is done, so the other's runs between them.
TEST_F(FileCommands, AnotherHostsExportRunsBetweenTheExportsOfAHostLoopingThem) {
    makeManualBackup("a", 0);
    makeManualBackup("b", 1);
    zelvotest::LogCapture log;
    std::promise<void> release = holdBackupThread(log);
    Bytes flood;
    for (uint16_t i = 0; i < 6; ++i) flood = cat(flood, exportOf(0, uint16_t(0x0A00 + i)));
    ASSERT_TRUE(tcp.send(flood));
    EXPECT_TRUE(log.waitFor("export backup file type:1, id is 0", 1, 60s));
    zelvotest::TcpHostClient other;
    ASSERT_TRUE(other.connect(loop.tcpPort(), "", "127.0.0.3"));
    zelvotest::exchange(other, exportOf(1));
    release.set_value();
    // The looping host's exports are all read and done, one after the other.
    exchange({});
    ASSERT_TRUE(log.waitFor("a_idx0.zip sucess", 6, 120s)) << log.text();
    ASSERT_TRUE(zelvotest::waitUntil([this] { return !backup->isBusy(); }, 60s));
    EXPECT_EQ(log.count("b_idx1.zip sucess"), 1u) << log.text();
    EXPECT_FALSE(log.contains("The device is undergoing import or export operations"));
    EXPECT_FALSE(log.contains("refused"));
    const std::string text = log.text();
    const size_t firstA = text.find("a_idx0.zip sucess");
    EXPECT_LT(text.find("b_idx1.zip sucess"), text.find("a_idx0.zip sucess", firstA + 1))
        << "the other host's export waits for one of the loop's, not for all";
    EXPECT_FALSE(withModel([](CDeviceSimulatorHelper& h) { return h.isWorkBusy(DeviceWork_UDiskImport); }));
    EXPECT_EQ(zelvo::backlogBytes(zelvo::EBacklog::Backups), 0u);
}

// Exports of one backup waiting together make its package once; every host
// that asked gets the export's closing reports. One whose hosts all left
// makes nothing.
TEST_F(FileCommands, IdenticalWaitingExportsMakeOnePassAndAnExportOfGoneHostsNone) {
    makeManualBackup("a", 0);
    zelvotest::LogCapture log;
    std::promise<void> release = holdBackupThread(log);
    std::vector<zelvotest::TcpHostClient> hosts(5);
    for (size_t i = 0; i < hosts.size(); ++i) {
        ASSERT_TRUE(hosts[i].connect(loop.tcpPort(), "", "127.0.0." + std::to_string(i + 2)));
        zelvotest::exchange(hosts[i], exportOf(0, uint16_t(0x5100 + i)));
    }
    uploadsSoFar();
    release.set_value();
    ASSERT_TRUE(log.waitFor("a_idx0.zip sucess", 1, 60s)) << log.text();
    ASSERT_TRUE(zelvotest::waitUntil([this] { return !backup->isBusy(); }, 60s));
    EXPECT_EQ(log.count("export back file:"), 1u);
    EXPECT_TRUE(zelvo::isRegularFile(root.at("/data/local/masterControl/backupData/export/a.zip")));
    std::set<uint16_t> answered;
    for (const tagSUploadBlock& r : uploadsSoFar())
        if (r.isProtocolBlock && r.aProtocolBlock == 0x84) answered.insert(r.hostSerial);
    EXPECT_EQ(answered, (std::set<uint16_t>{0x5100, 0x5101, 0x5102, 0x5103, 0x5104}));
    EXPECT_EQ(fileBytes(readBlock(0x79), 20, 5), hexBytes("04 00 00 10 27"));

    // The hosts of a waiting export leave: it is dropped before it copies.
    release = holdBackupThread(log);
    const size_t connections = CLibevent::getInstance().tcpClientCount();
    zelvotest::exchange(hosts[0], exportOf(0, 0x5200));
    zelvotest::exchange(hosts[1], exportOf(0, 0x5201));
    hosts[0].reset();
    hosts[1].reset();
    ASSERT_TRUE(zelvotest::waitUntil(
        [&] { return CLibevent::getInstance().tcpClientCount() <= connections - 2; }, 30s));
    release.set_value();
    EXPECT_TRUE(log.waitFor("dropped: its 2 requesters are gone", 1, 60s)) << log.text();
    ASSERT_TRUE(zelvotest::waitUntil([this] { return !backup->isBusy(); }, 60s));
    EXPECT_EQ(log.count("export back file:"), 1u);
    EXPECT_FALSE(withModel([](CDeviceSimulatorHelper& h) { return h.isWorkBusy(DeviceWork_UDiskImport); }));
    EXPECT_EQ(zelvo::backlogBytes(zelvo::EBacklog::Backups), 0u);
}

// An export or a restore counts against its host by the package it reads
// until it ends.
TEST_F(FileCommands, ExportsAndRestoresAreChargedByTheirPackageUntilTheyEnd) {
    makeManualBackup("a", 0);
    const int64_t package = zelvo::getFileSize(root.at("/data/local/videoProcessor/backUpData/manualBackUp/a_idx0.zip"));
    ASSERT_GT(package, 0);
    zelvotest::LogCapture log;
    std::promise<void> release = holdBackupThread(log);
    exchange(exportOf(0));
    const size_t exporting = zelvo::backlogBytes(zelvo::EBacklog::Backups);
    EXPECT_GE(exporting, size_t(package));
    zelvotest::TcpHostClient other;
    ASSERT_TRUE(other.connect(loop.tcpPort(), "", "127.0.0.3"));
    // A restore of a backup the device lacks: nothing to read, still counted.
    zelvotest::exchange(other, command(0x002004, cat(hexBytes("00 00 00 00"), le32(9))));
    EXPECT_GT(zelvo::backlogBytes(zelvo::EBacklog::Backups), exporting);
    release.set_value();
    ASSERT_TRUE(log.waitFor("a_idx0.zip sucess", 1, 60s)) << log.text();
    ASSERT_TRUE(zelvotest::waitUntil([this] { return !backup->isBusy(); }, 60s));
    EXPECT_EQ(zelvo::backlogBytes(zelvo::EBacklog::Backups), 0u);
}

TEST_F(FileCommands, QuickFileRequestsAreCheckedBeforeAnythingIsCopied) {
    zelvotest::LogCapture log;
    auto head = [](uint8_t kind, uint32_t start, uint32_t length, uint32_t third) {
        Bytes h(24, 0);
        h[0] = kind;
        return cat(cat(cat(h, le32(start)), le32(length)), le32(third));
    };
    // Another kind does nothing.
    exchange(command(0x000804, fileBytes(head(1, 0, 10, 0), 0, 32)));
    // A write announcing more than it carries, more than a frame holds, or past 32 bits.
    const std::pair<Bytes, const char*> refused[] = {
        {command(0x000802, cat(head(0, 0, 100, 100), Bytes(50, 7))),
         "CHostToArmFrame000802: 86 payload bytes, its fields need 136: refused"},
        {command(0x000802, cat(head(0, 0, 20000, 20000), Bytes(100, 7))),
         "CHostToArmFrame000802: 136 payload bytes, its fields need 20036: refused"},
        {command(0x000802, cat(head(0, 0xFFFFFF00, 0x200, 0xFFFFFFFF), Bytes(0x200, 7))), "range refused"},
        {command(0x000804, fileBytes(head(0, 0xFFFFFF00, 0x200, 0), 0, 32)), "range refused"},
    };
    for (const auto& [frame, line] : refused) {
        zelvotest::LogCapture each;
        exchange(frame);
        EXPECT_EQ(each.count(line), 1u) << line;
    }

    // Requests that pass reach the job: the group's file is written, then deleted.
    withModel([](CDeviceSimulatorHelper& h) { h.addOutputGroup(0, 1, 0); });
    exchange(command(0x000802, cat(head(0, 0, 100, 100), Bytes(100, 7))));
    EXPECT_TRUE(zelvotest::waitUntil([] { return zelvo::getFileSize(getQuickFilePath(0)) == 100; }, 60s));
    exchange(command(0x000803, head(0, 0, 100, 0x1234)));
    exchange(command(0x000804, fileBytes(head(0, 0, 100, 0), 0, 32)));
    exchange(command(0x000801, fileBytes(head(0, 0, 0, 0), 0, 24)));
    // The record goes first, then its file, on the job's thread.
    EXPECT_TRUE(zelvotest::waitUntil(
        [] { return getQuickFile(0) == nullptr && !zelvo::isRegularFile(getQuickFilePath(0)); }, 60s));
    for (const char* start : {"CHostToArmFrame000801 start...", "CHostToArmFrame000802 start...",
                              "CHostToArmFrame000803 start...", "CHostToArmFrame000804 start..."})
        EXPECT_TRUE(log.contains(start)) << start;
    withModel([](CDeviceSimulatorHelper& h) { h.deleteOutputGroup(0); });
}

TEST_F(FileCommands, QuickFileWritesFasterThanTheDiskHoldTheHostAndAllLandInOrder) {
    zelvotest::LogCapture log;
    withModel([](CDeviceSimulatorHelper& h) { h.addOutputGroup(0, 1, 0); });
    constexpr uint32_t kPiece = 16000;  // one host frame holds it
    constexpr uint32_t kPieces = 200;
    auto piece = [](uint8_t group, uint32_t index) {
        Bytes h(24, 0);
        h[1] = group;
        Bytes p = cat(cat(cat(h, le32(index * kPiece)), le32(kPiece)), le32(kPieces * kPiece));
        return cat(p, Bytes(kPiece, uint8_t(index + 1)));
    };
    {
        // A disk that does not keep up: the jobs wait behind the one running.
        Bytes rest;
        for (uint32_t i = 1; i < kPieces; ++i) {
            const Bytes frame = command(0x000802, piece(0, i));
            rest.insert(rest.end(), frame.begin(), frame.end());
        }
        auto disk = lockQuickFileJobs();
        exchange(command(0x000802, piece(0, 0)));
        ASSERT_TRUE(zelvotest::waitUntil([] { return CQuickFileOpHandle::queuedBytes() == 0; }, 60s));
        // The host sends everything at once; its TCP waits while the queue is
        // backlogged. The frames are made before the first piece, so the
        // connection never idles while they are built. A failed case lets the
        // disk go and ends the connection before it waits for the sender.
        zelvotest::JoiningThread sender([&] { EXPECT_TRUE(tcp.send(rest)); },
                                        [&] {
                                            if (disk.owns_lock()) disk.unlock();
                                            tcp.shutdown();
                                        });
        const std::size_t hold = zelvo::kBacklogMarks[static_cast<int>(zelvo::EBacklog::QuickFiles)].hold;
        // The backlog fills at the pace the machine allows: only a stall fails.
        ASSERT_TRUE(zelvotest::waitUntilBeatingWhileProgressing(
            [&] { return CQuickFileOpHandle::queuedBytes() >= hold; },
            [&] { return static_cast<uint64_t>(CQuickFileOpHandle::queuedBytes()); }, {}, 60s));
        // Once held, the connection's frames wait unrun.
        ASSERT_TRUE(log.waitFor("waits for the device's backlog", 1, 60s));
        const std::size_t queued = CQuickFileOpHandle::queuedBytes(0);
        EXPECT_LT(queued, hold + 2 * (kPiece + 36 + sizeof(CQuickFileOpHandle)))
            << "the host was read on past the backlog";
        EXPECT_FALSE(log.contains("quick-file jobs of group 0 wait with")) << "a held host has nothing refused";

        // A job past the bounds that no connection can be held for (a
        // datagram's) is refused and logged; group 1 has no screen, so the
        // jobs taken do nothing.
        bool refused = false;
        for (int i = 0; i < 1000 && !refused; ++i)
            refused = !CQuickFileOpHandle::post(std::make_shared<CQuickFileOpHandle>(5, piece(1, 0)));
        EXPECT_TRUE(refused);
        EXPECT_LE(CQuickFileOpHandle::queuedBytes(1), CQuickFileOpHandle::kMaxQueuedGroupBytes);
        EXPECT_TRUE(log.contains("quick-file jobs of group 1 wait with")) << "a refusal is logged";
        disk = {};
        sender.join();
    }
    // Every piece the host sent lands, in the order sent; the host waits as
    // a real one does, its heartbeats answered while its pieces wait to run.
    ASSERT_TRUE(zelvotest::waitUntilBeatingWhileProgressing(
        [] { return zelvo::getFileSize(getQuickFilePath(0)) == kPieces * kPiece; },
        [] { return uint64_t(zelvo::getFileSize(getQuickFilePath(0))); }, {&tcp}));
    const std::string file = zelvotest::readFile(getQuickFilePath(0));
    ASSERT_EQ(file.size(), size_t(kPieces) * kPiece);
    for (uint32_t i = 0; i < kPieces; ++i)
        EXPECT_EQ(uint8_t(file[size_t(i) * kPiece]), uint8_t(i + 1)) << "piece " << i;
    EXPECT_FALSE(log.contains("quick-file jobs of group 0 wait with"));
    exchange(command(0x000801, Bytes(24, 0)));
    EXPECT_TRUE(zelvotest::waitUntil([] { return getQuickFile(0) == nullptr; }, 60s));
    withModel([](CDeviceSimulatorHelper& h) { h.deleteOutputGroup(0); });
}

TEST_F(FileCommands, UpgradeTypesByLinkAndTheSystemImageNeedsACheckedImage) {
    zelvotest::LogCapture log;
    const size_t shellBefore = platform::recordedCommands().size();
    // Type 3 from a host is type 4: nothing.
    exchange(command(0x00a104, hexBytes("03 00 00")));
    EXPECT_TRUE(log.contains("CHostToArmFrame00a104 : upgradeType 3"));
    EXPECT_FALSE(log.contains("CUpgradeManager upgrade"));
    // Type 1 from a host is the logo.
    exchange(command(0x00a104, hexBytes("01 00 00"), 0x0456));
    EXPECT_TRUE(log.contains("CUpgradeManager upgradeLogo /data/local/videoProcessor/update/logo.bmp"));
    EXPECT_EQ(getUpgradeManager()->getUploadSerial(), 0x0456);
    exchange(command(0x00a104, hexBytes("02 00 00")));
    EXPECT_TRUE(log.contains("CUpgradeManager upgradeFont"));

    // Type 0 from a host is the system image: refused without a checked
    // image, also when a file was put there by other means. (An image the
    // U-disk import checked is started: tests/upgrade.)
    exchange(command(0x00a104, hexBytes("00 00 00")));
    EXPECT_TRUE(log.waitFor("no checked system image staged"));
    putFile(CUpgradeFileManager::kImageTarget);
    zelvotest::LogCapture staged;
    exchange(command(0x00a104, hexBytes("00 00 00")));
    EXPECT_TRUE(staged.waitFor("no checked system image staged")) << "staged but never checked";
    EXPECT_EQ(platform::recordedCommands().size(), shellBefore);
}

TEST_F(FileCommands, ChipUpgradeIsRefusedWhileAnotherRuns) {
    zelvotest::LogCapture log;
    withModel([](CDeviceSimulatorHelper& h) { h.setWorkBusy(DeviceWork_FirmwareUpgrade, true); });
    exchange(command(0x00a102, hexBytes("00 01 00 10 00 18 00 01 00")));
    EXPECT_TRUE(log.contains("some chips is upgrading!!!"));
    withModel([](CDeviceSimulatorHelper& h) { h.setWorkBusy(DeviceWork_FirmwareUpgrade, false); });
    // Three announced, one sent: refused.
    exchange(command(0x00a102, hexBytes("00 03 00 10 00 18 00 02 01")));
    EXPECT_TRUE(log.contains("CHostToArmFrame00a102: 9 payload bytes, its fields need 21: refused"));
    EXPECT_FALSE(log.contains("boardSlot16, boardType24, chipType2, chipIndex1"));
    // The one chip is looked for in the staged package: with none staged the
    // selection is refused whole, its host told 10, and no upgrade begins.
    EXPECT_EQ(askedResult(answered(0x00a102, hexBytes("00 01 00 10 00 18 00 02 01"), 0x0A12)), 10);
    EXPECT_TRUE(log.contains("the staged package holds no chip boardSlot16 boardType24 chipType2 chipIndex1"));
    EXPECT_FALSE(log.contains("canBeUpgradedChipInfo"));
}

TEST_F(FileCommands, FlashOperationsCarryTheirCodeAndOnlyTheBytesSent) {
    platform::EmulatedFpga& fpga = platform::EmulatedFpga::instance();
    auto flashFrames = [&] {
        std::vector<Bytes> out;
        for (const auto& f : fpga.frames())
            if (f.link == platform::EmulatedFpga::Link::Lan && f.bytes.size() > 32 + 18 && f.bytes[32 + 16] == 0x9E)
                out.push_back(Bytes(f.bytes.begin() + 32, f.bytes.end()));
        return out;
    };
    fpga.clearRecord();
    auto request = [](uint8_t boardType, uint16_t length, size_t dataSent) {
        Bytes p(54, 0);
        p[0] = 0xFF;
        p[1] = 0xFF;
        p[2] = boardType;
        p[12] = 2;
        p[16] = 0x11;
        p[52] = uint8_t(length);
        p[53] = uint8_t(length >> 8);
        return cat(p, Bytes(dataSent, 0x5A));
    };
    exchange(command(0x009e03, request(0, 4, 4)));     // board type 0
    exchange(command(0x009e05, request(0x84, 8, 4)));  // more announced than sent
    exchange(command(0x009e05, request(0x84, 1100, 1100)));
    exchange(command(0x009e05, request(0x84, 4, 4)));
    exchange(command(0x009e07, request(0x84, 0, 0)));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return flashFrames().size() >= 2; }, 60s));
    std::this_thread::sleep_for(100ms);
    const auto frames = flashFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][17], 6) << "operation 5";
    EXPECT_EQ(frames[0][18], 2) << "chip index";
    EXPECT_EQ(fileU16(frames[0], 58), 4);
    ASSERT_GE(frames[0].size(), 64u);
    EXPECT_EQ(fileBytes(frames[0], 60, 4), Bytes(4, 0x5A));
    EXPECT_EQ(frames[1][17], 9) << "operation 7";

    // Each that sends nothing is a refusal, told where the host asks: board
    // type 0, more data than one request carries, a slot without that board.
    Bytes noBoard = request(0x84, 4, 4);
    noBoard[0] = noBoard[1] = 0xEE;  // a slot the chassis lacks
    const Bytes refused[] = {request(0, 4, 4), request(0x84, 1100, 1100), noBoard};
    uint16_t serial = 0x0E00;
    for (const Bytes& payload : refused) {
        ++serial;
        EXPECT_EQ(askedResult(answered(0x009e05, payload, serial)), 10) << serial;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(flashFrames().size(), 2u);
}

TEST_F(FileCommands, ReceivingCardDataStaysWithinTheRequest) {
    zelvotest::LogCapture log;
    platform::EmulatedFpga& fpga = platform::EmulatedFpga::instance();
    fpga.clearRecord();
    exchange(command(0x00cb00, Bytes(16, 1)));  // nothing after the 16 skipped bytes
    // Port 12 is no port; a length beyond the bytes sent is refused.
    exchange(command(0x00cd00, cat(hexBytes("0C 00 01 00 04 00"), Bytes(4, 9))));
    exchange(command(0x00cd00, cat(hexBytes("FF FF 01 00 40 00"), Bytes(4, 9))));
    EXPECT_TRUE(log.contains("CHostToArmFrame00cd00: 10 payload bytes, its fields need 70: refused"));
    std::this_thread::sleep_for(200ms);
    for (const auto& f : fpga.frames())
        EXPECT_FALSE(f.link == platform::EmulatedFpga::Link::Lan && f.bytes.size() > 48 && f.bytes[32 + 16] == 0xCC)
            << "a receiving-card frame went out";
    // The requester of the receiving cards is the last 00cd00's.
    const tagSLastRequester requester = withModel([](CDeviceSimulatorHelper& h) { return h.getLastRequester(); });
    EXPECT_EQ(requester.channelType, FrameChannelType_HTA_LAN);
    EXPECT_NE(requester.connectionId, 0u);

    // A host's data pauses receiving-card capture; the monitoring peer's does not.
    auto* monitor = dynamic_cast<MonitorManager*>(getMonitorManager());
    ASSERT_NE(monitor, nullptr);
    MonitorDataCaptureManager* capture = monitor->getCaptureManager();
    const std::string recv = MonitorDataCaptureManager::kRecvCaptureThread;
    monitor->monitorSwitchFun(MonitorMessage::monitorSwitchOn());
    ASSERT_TRUE(capture->isCaptureRunning(recv));
    exchange(command(0x00cd00, cat(hexBytes("0C 00 01 00 04 00"), Bytes(4, 9))));
    EXPECT_FALSE(capture->hasCaptureThread(recv));
    monitor->monitorSwitchFun(MonitorMessage::monitorSwitchOn());
    ASSERT_TRUE(capture->isCaptureRunning(recv));
    exchange(hexBytes("82 00 00 15 00 00 00 00 00 00 00 00 01 00 00 00 10 00 00 00 00"));
    exchange(command(0x00cd00, cat(hexBytes("0C 00 01 00 04 00"), Bytes(4, 9))));
    EXPECT_TRUE(capture->isCaptureRunning(recv));
    monitor->monitorSwitchFun(MonitorMessage::monitorSwitchOff());
}

TEST_F(FileCommands, FrontPanelPassThroughCarriesItsAnnouncedRecords) {
    zelvotest::LogCapture log;
    ASSERT_TRUE(frontLine && frontLine->ok());
    // One record announced (8 + 4 data bytes) and sent.
    exchange(command(0x00a903, cat(hexBytes("00 01 02 03"), Bytes(12, 0x44))));
    Bytes want = cat(hexBytes("A9 00 03 18 00 00 00 00 00 01 02 03"), Bytes(12, 0x44));
    uint8_t sum = 0;
    for (uint8_t b : want) sum = uint8_t(sum + b);
    want[7] = sum | 0x80;
    EXPECT_EQ(frontLine->read(24), want);
    // Two announced, one sent: refused.
    exchange(command(0x00a903, cat(hexBytes("00 02 02 03"), Bytes(12, 0x44))));
    EXPECT_TRUE(log.contains("CHostToArmFrame00a903: 16 payload bytes, its fields need 24: refused"));
    // No peer 10: the peer frame is dropped with a line, and its host told.
    EXPECT_EQ(askedResult(answered(0x00a901, Bytes(11, 1), 0x0A14)), 10);
    EXPECT_TRUE(log.contains("no peer 10 connected"));
}

TEST_F(FileCommands, ReceivingCardCountsKeepTheFinishedSaveForEveryReader) {
    CRcvFileManager& files = *withModel([](CDeviceSimulatorHelper& h) { return &h.getRcvFileManager(); });
    CRcvFileManager::SServices services;
    services.sendToRcv = [](uint16_t, int, int, const uint8_t*, uint16_t, int) {};
    services.delayStart = [](int) {};
    services.uploadRcvFileBlocks = [](int32_t, const std::vector<uint16_t>&) {};
    files.setServices(std::move(services));
    zelvotest::writeFile(root.at(std::string(CRcvFileManager::rcvcmdDir()) + "r1.rcvcmd"), "send 01 02\nsave 03 04\n");
    ASSERT_TRUE(files.addRcvFileInDevice("r1.rcvcmd"));
    const uint16_t id = files.getRcvFileIdList().back();
    // A send and save ends at 100 percent.
    exchange(command(0x008603, {uint8_t(id), uint8_t(id >> 8)}));
    files.waitForJobs();
    ASSERT_EQ(files.getSendProgress(), 100u);

    // A host's reads and the uploads all read the finished save.
    for (int i = 0; i < 2; ++i) {
        const Bytes counts = readBlock(0x8f, 1);
        ASSERT_EQ(counts.size(), 100u);
        EXPECT_EQ(fileU32(counts, 8), 68u);
        EXPECT_EQ(counts[12], 1);
        EXPECT_EQ(counts[31], 100);
        EXPECT_EQ(fileU16(counts, 34), files.getRcvFileCountInDevice());
    }
    const Bytes names = readBlock(0x8f, 2);
    ASSERT_EQ(names.size(), 32u + 70 * files.getRcvFileCountInDevice());
    EXPECT_EQ(names[12], 2);
    EXPECT_EQ(fileU32(names, 8), 70u);

    UploadAnswer first(1), second(1);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        ASSERT_EQ(writeRcvFileInfo(first), 100u);
        ASSERT_EQ(writeRcvFileInfo(second), 100u);
    }
    EXPECT_EQ(first.block(100)[31], 100);
    EXPECT_EQ(second.block(100)[31], 100);

    exchange(command(0x008604, {uint8_t(id), uint8_t(id >> 8)}));
    std::string name;
    EXPECT_FALSE(files.getRcvFileNameById(id, name));
}

TEST_F(FileCommands, OnTheCascadeLineUpgradeTypesAreTakenAsSent) {
    ASSERT_TRUE(cascadeLine && cascadeLine->ok());
    zelvotest::LogCapture log;
    // The line is read whenever the loop gets to it: the log line of each
    // command is waited for.
    auto fromCascade = [&](const Bytes& frame) { ASSERT_TRUE(cascadeLine->write(frame)); };
    fromCascade(command(0x00a104, hexBytes("02 00 00")));
    EXPECT_TRUE(log.waitFor("CUpgradeManager upgradeLogo"));
    fromCascade(command(0x00a104, hexBytes("01 00 00")));
    EXPECT_TRUE(log.waitFor("no checked system image staged"));
    EXPECT_FALSE(log.contains("upgradeFont"));
}
