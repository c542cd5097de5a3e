// Receiving-card parameter files under a temporary data root: import from a
// USB-disk folder, listing, deleting, and sending or saving through the
// receiving-card library stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "device/CRcvFileManager.h"
#include "platform/VekDevice.h"
#include "service/ModelServicesImpl.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

// Services are given by naming only the ones a test replaces.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace zelvotest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Owns a copy of the bytes, so a test can compare them after the call that passed the pointer has
// returned.
struct SentCommand {
    uint16_t port;
    std::vector<uint8_t> bytes;
};

// A manager over a fresh data root, with its services recorded.
class RcvFileFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_udisk = m_root.path() + "/udisk";
        m_manager = std::make_unique<CRcvFileManager>();
        CRcvFileManager::SServices services;
        services.sendToRcv = [this](uint16_t port, int, int, const uint8_t* data, uint16_t length, int) {
            // The send is recorded and announced before the hold is checked, so a test can wait
            // for the first command and know that the job is now stopped inside it. The wait
            // releases m_mutex, which lets sent() and the test go on meanwhile.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_sent.push_back({port, std::vector<uint8_t>(data, data + length)});
            m_cv.notify_all();
            if (m_holdSends) m_cv.wait(lock, [this] { return !m_holdSends; });
        };
        services.delayStart = [this](int ms) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_delays.push_back(ms);
        };
        services.getUDiskPath = [this] { return m_udisk; };
        services.uploadRcvFileBlocks = [this](int32_t kind, const std::vector<uint16_t>& codes) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_uploads.push_back({kind, codes});
            // Each report arrives as kind 1 and then kind 2, so sampling at kind 1 takes one
            // progress value per report. The getters run inside the callback: the manager must not
            // hold a lock that they need while it uploads.
            if (kind == 1) {
                m_importProgress.push_back(m_manager->getImportProgress());
                m_sendProgress.push_back(m_manager->getSendProgress());
            }
        };
        m_manager->setServices(std::move(services));
    }
    void TearDown() override {
        // A failed case may leave a send held: let it end before the manager
        // waits for its jobs.
        {
            // The flag changes under the mutex so that a held send cannot check it, miss the
            // notification and sleep on.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_holdSends = false;
        }
        m_cv.notify_all();
        // The manager has to go here and not with the fixture's members: those are destroyed in
        // reverse order, so the mutex, the condition variable and the lists used by its callbacks
        // would be gone before it.
        m_manager.reset();
    }

    // A library-format file with the given lines.
    static std::string rcvFile(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
    void putOnDisk(const std::string& sub, const std::string& name, const std::string& content = "send 01\n") {
        writeFile(m_udisk + "/" + sub + "/" + name, content);
    }
    void putInDevice(const std::string& dir, const std::string& name, const std::string& content) {
        // The name is appended directly, so dir must end with a slash.
        writeFile(m_root.at(dir) + name, content);
    }
    size_t filesIn(const std::string& fixedDir) const {
        size_t n = 0;
        std::error_code ec;
        // With the error code overload a missing folder gives an empty range, so the count is 0
        // and nothing is thrown. Each regular file adds true, that is 1; subfolders add 0.
        for (const auto& entry : fs::directory_iterator(m_root.at(fixedDir), ec)) n += entry.is_regular_file();
        return n;
    }
    void importNow() {
        // The import runs as a job, so its files, ids and progress are settled only after
        // waitForJobs(). The start result is ignored; a test that needs it calls the start itself.
        m_manager->startImportRecieveCardParamFile();
        m_manager->waitForJobs();
    }
    std::vector<SentCommand> sent() {
        // Returns a copy made under the lock, because a job may still be adding commands.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

    TempRoot m_root;
    std::string m_udisk;
    std::unique_ptr<CRcvFileManager> m_manager;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Guarded by m_mutex and paired with m_cv: while it is true, each send stops after it has been
    // recorded.
    bool m_holdSends = false;
    std::vector<SentCommand> m_sent;
    std::vector<int> m_delays;
    std::vector<std::pair<int32_t, std::vector<uint16_t>>> m_uploads;
    // This list and the next both grow at every kind 1 upload, whichever job caused it. Tests that
    // compare a whole sequence therefore clear the list after their setup.
    std::vector<uint32_t> m_importProgress;
    std::vector<uint32_t> m_sendProgress;
};

}  // namespace

TEST_F(RcvFileFixture, ImportStopsAt32FilesInTheDevice) {
    // 20 + 20 = 40 files against a limit of 32. The ".rcvcmd" files are taken first, so all 20 fit
    // and 32 - 20 = 12 places remain for ".rcvbp".
    for (int i = 0; i < 20; ++i) {
        putOnDisk("rcvcmd", "c" + std::to_string(i) + ".rcvcmd");
        putOnDisk("rcvbp", "b" + std::to_string(i) + ".rcvbp");
    }
    m_manager->updateUdiskRcvFileList(m_udisk);
    EXPECT_EQ(m_manager->getUdiskRcvFileCount(), 40u);

    LogCapture log;
    importNow();
    EXPECT_EQ(filesIn("/data/local/rcvcmd/"), 20u);
    EXPECT_EQ(filesIn("/data/local/rcvbp/"), 12u);
    EXPECT_EQ(m_manager->getRcvFileCountInDevice(), 32);
    EXPECT_TRUE(log.contains("importRecieveCardParamFileFun rcvfile RcvFileCntInDevice(rcvbp) is Full"));
    EXPECT_FALSE(log.contains("RcvFileCntInDevice(rcvcmd) is Full"));
    // The last number is the count before the first copy, not the 32 reached at the end.
    EXPECT_TRUE(log.contains("importRecieveCardParamFileFun rcvfile rcvcmdFilesCnt=20 rcvbpFilesCnt=20 rcvfileInDevice=0"));
    // An import cut off by the limit still ends as done at 100, so neither value tells whether
    // every file was copied.
    EXPECT_EQ(m_manager->getImportProgress(), 100u);
    EXPECT_EQ(m_manager->getImportState(), CRcvFileManager::kImportDone);

    // The 33rd file is refused, whatever its name.
    EXPECT_FALSE(m_manager->addRcvFileInDevice("extra.rcvcmd"));
    EXPECT_EQ(m_manager->getRcvFileCountInDevice(), 32);
}

TEST_F(RcvFileFixture, ImportProgressStepsWithEachCopy) {
    putOnDisk("rcvcmd", "a.rcvcmd");
    putOnDisk("rcvcmd", "b.rcvcmd");
    putOnDisk("rcvbp", "c.rcvbp");
    putOnDisk("rcvbp", "d.rcvbp");
    // Neither listed nor counted: four usable files give steps of 100 / 4 = 25, while a fifth
    // would make them 20.
    putOnDisk("rcvbp", "notes.txt");
    m_manager->updateUdiskRcvFileList(m_udisk);
    EXPECT_EQ(m_manager->getImportState(), CRcvFileManager::kImportIdle);
    // Drops what the listing may have reported, so that the sequences below hold the import alone.
    m_importProgress.clear();
    m_uploads.clear();

    importNow();
    // Reported when it is accepted, then after each copy and at its end.
    EXPECT_EQ(m_importProgress, (std::vector<uint32_t>{0, 0, 25, 50, 75, 100}));
    for (const auto& [kind, codes] : m_uploads) EXPECT_EQ(codes, std::vector<uint16_t>{0x8f});
    // Six progress reports with two uploads each.
    ASSERT_EQ(m_uploads.size(), 12u);  // kind 1 then kind 2 each time
    EXPECT_EQ(m_uploads[0].first, 1);
    EXPECT_EQ(m_uploads[1].first, 2);
    EXPECT_EQ(m_manager->getRcvFileCountInDevice(), 4);
    EXPECT_EQ(readFile(m_root.at("/data/local/rcvbp/d.rcvbp")), "send 01\n");
}

// The disk listed again (or pulled) while an import runs: the import still
// reads as running and keeps its turn until it ends.
TEST_F(RcvFileFixture, ADiskListedAgainDuringAnImportLeavesItRunning) {
    putOnDisk("rcvcmd", "a.rcvcmd");
    putOnDisk("rcvcmd", "b.rcvcmd");
    m_manager->updateUdiskRcvFileList(m_udisk);
    std::vector<uint8_t> states;
    bool relisted = false;
    // Replaces the upload alone; the fixture's other services stay in place. The callback refers
    // to locals of this test and runs within the job.
    m_manager->setServices({.uploadRcvFileBlocks = [&](int32_t kind, const std::vector<uint16_t>&) {
        if (kind != 1) return;
        states.push_back(m_manager->getImportState());
        // Waits for the first copy: with two files the progress is then 50. The flag keeps the
        // later reports from listing the disk again.
        if (relisted || m_manager->getImportProgress() == 0) return;
        // Set before the calls below, so that a report caused by them returns early and does not
        // repeat them.
        relisted = true;  // halfway
        m_manager->updateUdiskRcvFileList(m_udisk);
        m_manager->clearUdiskRcvFileList();
        EXPECT_FALSE(m_manager->startImportRecieveCardParamFile()) << "the import lost its turn";
    }});
    ASSERT_TRUE(m_manager->startImportRecieveCardParamFile());
    // The job must have ended before the locals that its callback writes to are read or go out of
    // scope.
    m_manager->waitForJobs();
    ASSERT_TRUE(relisted);
    ASSERT_FALSE(states.empty());
    // Only the final report may read as done. It is taken off, and all the states before it must
    // read as running.
    EXPECT_EQ(states.back(), CRcvFileManager::kImportDone);
    states.pop_back();
    for (uint8_t state : states) EXPECT_EQ(state, CRcvFileManager::kImportRunning);
    EXPECT_EQ(m_manager->getRcvFileCountInDevice(), 2);
}

TEST_F(RcvFileFixture, ImportListDeleteRoundTrip) {
    putOnDisk("rcvcmd", "screen.rcvcmd", "send 0A0B\n");
    putOnDisk("rcvbp", "screen.rcvbp", "send 0C\n");
    m_manager->updateUdiskRcvFileList(m_udisk);
    importNow();
    // Ids follow the import order: the ".rcvcmd" file gets 0 and the ".rcvbp" file 1.
    ASSERT_EQ(m_manager->getRcvFileIdList(), (std::vector<uint16_t>{0, 1}));
    std::string name;
    ASSERT_TRUE(m_manager->getRcvFileNameById(0, name));
    EXPECT_EQ(name, "screen.rcvcmd");

    // Importing the same names again overwrites the files and keeps their ids.
    putOnDisk("rcvcmd", "screen.rcvcmd", "send 0D\n");
    // The disk is not listed again: the names are still known, and the content is read when the
    // file is copied, so the new "send 0D" arrives.
    importNow();
    EXPECT_EQ(m_manager->getRcvFileIdList(), (std::vector<uint16_t>{0, 1}));
    EXPECT_EQ(readFile(m_root.at("/data/local/rcvcmd/screen.rcvcmd")), "send 0D\n");

    LogCapture log;
    // Both files share the name before the dot, so this also shows that the delete goes by id and
    // kind and leaves the ".rcvbp" file alone.
    m_manager->deleteRecieveCardParamFile(0);
    EXPECT_FALSE(fs::exists(m_root.at("/data/local/rcvcmd/screen.rcvcmd")));
    EXPECT_TRUE(fs::exists(m_root.at("/data/local/rcvbp/screen.rcvbp")));
    // The literal is split because a \x escape takes in every hex digit that follows, and the "De"
    // of "Delete" would be read as part of it.
    EXPECT_TRUE(log.contains("deleteRecieveCardParamFile\xEF\xBC\x9A" "Delete " +
                             m_root.at("/data/local/rcvcmd/screen.rcvcmd")));
    EXPECT_EQ(m_manager->getRcvFileIdList(), (std::vector<uint16_t>{1}));

    // The freed name comes back with a new id; ids are never reused.
    importNow();
    EXPECT_EQ(m_manager->getRcvFileIdList(), (std::vector<uint16_t>{1, 2}));
    ASSERT_TRUE(m_manager->getRcvFileNameById(2, name));
    EXPECT_EQ(name, "screen.rcvcmd");

    // A fresh start lists what the device folders hold.
    CRcvFileManager restarted;
    restarted.setServices({.uploadRcvFileBlocks = [](int32_t, const std::vector<uint16_t>&) {}});
    EXPECT_TRUE(restarted.loadRcvFileInDevice());
    EXPECT_EQ(restarted.getRcvFileCountInDevice(), 2);
    EXPECT_TRUE(log.contains("loadRcvFileInDevice rcvfile name = screen.rcvbp"));

    // Removing the USB disk empties its list.
    m_manager->clearUdiskRcvFileList();
    EXPECT_EQ(m_manager->getUdiskRcvFileCount(), 0u);
    EXPECT_EQ(m_manager->getImportState(), CRcvFileManager::kImportIdle);
}

TEST_F(RcvFileFixture, AUsbDiskWithoutRcvbpFolderGivesOnlyItsRcvcmdNames) {
    putOnDisk("rcvcmd", "a.rcvcmd");
    putOnDisk("rcvcmd", "b.rcvbp");  // another kind in the wrong folder is not listed
    LogCapture log;
    m_manager->updateUdiskRcvFileList(m_udisk);
    EXPECT_EQ(m_manager->getUdiskRcvcmdFileNames(), std::vector<std::string>{"a.rcvcmd"});
    EXPECT_TRUE(m_manager->getUdiskRcvbpFileNames().empty());
    EXPECT_TRUE(log.contains("createRcvFileNameVectorInDisk rcvfile CreateRcvbpFileNameVectorInDisk no rcvbp file"));
    EXPECT_TRUE(log.contains("m_rcvFileNameInUdisk size = 1"));

    // The same disk seen again is listed once.
    m_manager->updateUdiskRcvFileList(m_udisk);
    // A new listing replaces the old one; adding to it would give 2.
    EXPECT_EQ(m_manager->getUdiskRcvFileCount(), 1u);
}

TEST_F(RcvFileFixture, AFileThatCannotBeCopiedIsNotListedAndTheImportGoesOn) {
    putOnDisk("rcvcmd", "gone.rcvcmd");
    putOnDisk("rcvcmd", "kept.rcvcmd");
    putOnDisk("rcvbp", "kept.rcvbp");
    m_manager->updateUdiskRcvFileList(m_udisk);
    fs::remove(m_udisk + "/rcvcmd/gone.rcvcmd");  // the disk changed after it was listed

    LogCapture log;
    importNow();
    EXPECT_TRUE(log.contains("importRecieveCardParamFileFun rcvfile gone.rcvcmd not imported"));
    EXPECT_FALSE(fs::exists(m_root.at("/data/local/rcvcmd/gone.rcvcmd")));
    EXPECT_EQ(m_manager->getRcvFileCountInDevice(), 2);
    std::string name;
    // The failed copy used up no id: the next file gets 0. It does count as handled, so the
    // progress still reaches 100.
    ASSERT_TRUE(m_manager->getRcvFileNameById(0, name));
    EXPECT_EQ(name, "kept.rcvcmd");
    EXPECT_EQ(m_manager->getImportProgress(), 100u);
    EXPECT_EQ(m_manager->getImportState(), CRcvFileManager::kImportDone);
}

TEST_F(RcvFileFixture, StartUpListingKeepsAtMost32Files) {
    // Files copied into the device folders by hand beyond what an import allows.
    for (int i = 0; i < 30; ++i) putInDevice("/data/local/rcvcmd/", "c" + std::to_string(i) + ".rcvcmd", "send 01\n");
    for (int i = 0; i < 10; ++i) putInDevice("/data/local/rcvbp/", "b" + std::to_string(i) + ".rcvbp", "send 02\n");
    LogCapture log;
    // 30 + 10 = 40 files, of which all ".rcvcmd" and two ".rcvbp" files are kept. Leaving files
    // out does not make the load fail, and the files themselves stay on the device.
    EXPECT_TRUE(m_manager->loadRcvFileInDevice());
    EXPECT_EQ(m_manager->getRcvFileCountInDevice(), CRcvFileManager::kMaxDeviceFiles);
    EXPECT_EQ(m_manager->getRcvFileIdList().size(), CRcvFileManager::kMaxDeviceFiles);
    EXPECT_TRUE(log.contains(".rcvbp left out, the device holds 32 files"));
}

TEST_F(RcvFileFixture, NamesTheDeviceCannotHoldAreLeftOutAndUnknownIdsLogged) {
    // Nothing before the dot: never sendable, savable or deletable, so never listed.
    putInDevice("/data/local/rcvcmd/", ".rcvcmd", "send 01\n");
    putInDevice("/data/local/rcvbp/", "ok.rcvbp", "send 01\n");
    LogCapture log;
    // A false result does not mean an empty list: the ".rcvbp" file is still listed and gets id 0.
    ASSERT_FALSE(m_manager->loadRcvFileInDevice());  // no usable ".rcvcmd" file
    EXPECT_TRUE(log.contains("loadRcvFileInDevice rcvfile .rcvcmd skipped: no name before the extension"));
    ASSERT_EQ(m_manager->getRcvFileIdList(), std::vector<uint16_t>{0});
    std::string name;
    ASSERT_TRUE(m_manager->getRcvFileNameById(0, name));
    EXPECT_EQ(name, "ok.rcvbp");

    struct Case {
        std::string name;
        const char* reason;
    };
    // The long name has 58 + 7 = 65 bytes, one over the limit; the name with 57 letters below has
    // exactly 64 and is accepted. The extension counts towards the length.
    const Case cases[] = {
        {".rcvbp", "no name before the extension"},
        {"tab\there.rcvcmd", "control characters in the name"},
        {std::string(58, 'a') + ".rcvcmd", "name longer than 64 bytes"},
    };
    for (const Case& c : cases) putOnDisk(c.name.find(".rcvbp") != std::string::npos ? "rcvbp" : "rcvcmd", c.name);
    putOnDisk("rcvcmd", std::string(57, 'a') + ".rcvcmd");  // 64 bytes: what block 0x8f holds
    m_manager->updateUdiskRcvFileList(m_udisk);
    EXPECT_EQ(m_manager->getUdiskRcvcmdFileNames(), std::vector<std::string>{std::string(57, 'a') + ".rcvcmd"});
    EXPECT_TRUE(m_manager->getUdiskRcvbpFileNames().empty());
    for (const Case& c : cases) EXPECT_TRUE(log.contains(c.reason)) << c.reason;
    // The log shows the tab as the four characters \x09, so a control character in a file name
    // does not reach the log as it is.
    EXPECT_TRUE(log.contains("rcvfile tab\\x09here.rcvcmd skipped"));

    // Unknown ids change nothing and say so.
    m_manager->sendRecieveCardParamFile(7);
    m_manager->saveRecieveCardParamFile(7);
    m_manager->deleteRecieveCardParamFile(7);
    m_manager->waitForJobs();
    EXPECT_TRUE(log.contains("sendRecieveCardParamFile: rcvfile 7 not exist"));
    EXPECT_TRUE(log.contains("saveRecieveCardParamFile: rcvfile 7 not exist"));
    EXPECT_TRUE(log.contains("deleteRecieveCardParamFile: rcvfile 7 not exist"));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(m_manager->getRcvFileCountInDevice(), 1);
}

TEST_F(RcvFileFixture, SendGivesEveryCommandToAllPortsAndReportsItsStartAndEnd) {
    putInDevice("/data/local/rcvcmd/", "s.rcvcmd",
                rcvFile({"# three commands", "send 01 02 03", "send AABB", "save 0 FF", "send 10"}));
    m_manager->loadRcvFileInDevice();
    LogCapture log;
    m_sendProgress.clear();
    m_manager->sendRecieveCardParamFile(0);
    m_manager->waitForJobs();

    const auto commands = sent();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(commands[1].bytes, (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(commands[2].bytes, (std::vector<uint8_t>{0x10}));
    for (const auto& c : commands) EXPECT_EQ(c.port, 0xFFFF);
    // Monitoring is held off once for each command sent, so three commands give three delays.
    EXPECT_EQ(m_delays, (std::vector<int>{6000, 6000, 6000}));
    // A send reports no steps in between, unlike a save.
    EXPECT_EQ(m_sendProgress, (std::vector<uint32_t>{0, 100}));  // accepted, ended
    EXPECT_EQ(m_manager->getSendBusy(), 0);
    EXPECT_TRUE(log.contains("sendRecieveCardParamFile: rcvfile ID=0 name=s.rcvcmd send"));
    EXPECT_TRUE(log.contains("rcvfile " + m_root.at("/data/local/rcvcmd/s.rcvcmd") + " end send rcv param"));
}

TEST_F(RcvFileFixture, SaveSendsFirstThenSavesToTheLibrarysPortWithProgress) {
    putInDevice("/data/local/rcvbp/", "p.rcvbp",
                rcvFile({"port 3", "send 01", "save 0 A1", "save 5 A2 A3", "save -40 A4", "save 0 A5"}));
    m_manager->loadRcvFileInDevice();
    m_sendProgress.clear();
    m_manager->saveRecieveCardParamFile(0);
    m_manager->waitForJobs();

    const auto commands = sent();
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[0].port, 0xFFFF);
    EXPECT_EQ(commands[0].bytes, std::vector<uint8_t>{0x01});
    const std::vector<std::vector<uint8_t>> saved = {{0xA1}, {0xA2, 0xA3}, {0xA4}, {0xA5}};
    for (size_t i = 0; i < saved.size(); ++i) {
        // Shifted by one because commands[0] is the send that goes ahead of the saves.
        EXPECT_EQ(commands[i + 1].port, 3);
        EXPECT_EQ(commands[i + 1].bytes, saved[i]);
    }
    // Accepted, then before each save command, then ended.
    EXPECT_EQ(m_sendProgress, (std::vector<uint32_t>{0, 0, 25, 50, 75, 100}));
    EXPECT_EQ(m_manager->getSendProgress(), 100u);
    EXPECT_EQ(m_manager->getSendBusy(), 0);
    // The end stays until the next send or save is accepted.
    m_manager->saveRecieveCardParamFile(0);
    EXPECT_EQ(m_manager->getSendProgress(), 0u);
    m_manager->waitForJobs();
    EXPECT_EQ(m_manager->getSendProgress(), 100u);
}

TEST_F(RcvFileFixture, ASaveWithoutCommandsEndsAt100AtOnce) {
    // With no save commands there is no count to divide 100 by, yet the start and the end must
    // still be reported.
    putInDevice("/data/local/rcvcmd/", "e.rcvcmd", rcvFile({"# nothing"}));
    m_manager->loadRcvFileInDevice();
    m_sendProgress.clear();
    m_manager->saveRecieveCardParamFile(0);
    m_manager->waitForJobs();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(m_sendProgress, (std::vector<uint32_t>{0, 100}));
}

TEST_F(RcvFileFixture, LibraryFailuresEndTheRequestAndFreeTheLine) {
    struct Case {
        const char* content;  // null: the file is missing
        const char* log;
    };
    // A missing file gives -1. Content that cannot be parsed gives -2, whether a digit is not hex
    // ("0G") or the command word is unknown ("blink").
    const Case cases[] = {
        {nullptr, "sendRcvFileToRcvFun rcvfile VekReceiverRcvParamInitFromFile error, hr = -1"},
        {"send 0G\n", "sendRcvFileToRcvFun rcvfile VekReceiverRcvParamInitFromFile error, hr = -2"},
        {"blink 1\n", "sendRcvFileToRcvFun rcvfile VekReceiverRcvParamInitFromFile error, hr = -2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        const std::string path = m_root.at("/data/local/rcvcmd/f.rcvcmd");
        std::error_code ec;
        // The error code overload is used because the file does not exist in the first round.
        fs::remove(path, ec);
        if (c.content) writeFile(path, c.content);
        LogCapture log;
        // Called directly, so it runs on this thread and its log and busy state can be checked
        // without waiting for jobs.
        m_manager->sendRcvFileToRcvFun(path);
        EXPECT_TRUE(log.contains(c.log));
        // A busy flag left set would make the next request be refused, so every failure has to
        // clear it.
        EXPECT_EQ(m_manager->getSendBusy(), 0);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(RcvFileFixture, LibraryLengthsAreBoundedByTheBuffers) {
    const std::string longSend = std::string(2100 * 2, 'E');   // 2100 bytes
    const std::string longSave = std::string(1600 * 2, 'D');   // 1600 bytes
    putInDevice("/data/local/rcvcmd/", "l.rcvcmd", rcvFile({"send " + longSend, "save 0 " + longSave}));
    m_manager->loadRcvFileInDevice();
    m_manager->saveRecieveCardParamFile(0);
    m_manager->waitForJobs();
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 2u);
    // Commands that are too long are cut to the buffer size and still sent, not refused. Two hex
    // digits E make one byte 0xEE.
    EXPECT_EQ(commands[0].bytes, std::vector<uint8_t>(CRcvFileManager::kSendBufferSize, 0xEE));
    EXPECT_EQ(commands[1].bytes, std::vector<uint8_t>(CRcvFileManager::kSaveDataSize, 0xDD));
}

TEST_F(RcvFileFixture, ASecondSendWhileOneRunsIsRefused) {
    putInDevice("/data/local/rcvcmd/", "s.rcvcmd", rcvFile({"send 01", "send 02"}));
    m_manager->loadRcvFileInDevice();
    // The first send stops in its first command on a thread of its own.
    m_manager->setServices({.runDetached = [](std::function<void()> job) { std::thread(std::move(job)).detach(); }});
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdSends = true;
    }
    m_manager->sendRecieveCardParamFile(0);
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A recorded command means the job is now held inside its first send. The 60 s are only an
        // upper bound; if they run out, TearDown still releases the hold.
        ASSERT_TRUE(m_cv.wait_for(lock, 60s, [this] { return !m_sent.empty(); }));
    }
    EXPECT_EQ(m_manager->getSendBusy(), 1);

    LogCapture log;
    // Both calls run on this thread while sends are held. A send that was not refused would stop
    // here too and the test would hang.
    m_manager->sendRcvFileToRcvFun(m_root.at("/data/local/rcvcmd/s.rcvcmd"));
    m_manager->saveRcvFileToRcvFun(m_root.at("/data/local/rcvcmd/s.rcvcmd"));
    EXPECT_TRUE(log.contains(" sendRcvFileToRcvFun rcvfile sending"));
    EXPECT_TRUE(log.contains(" saveRcvFileToRcvFun rcvfile saving"));

    {
        // The hold must end before waitForJobs(), which would otherwise wait for a send that
        // cannot finish.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdSends = false;
    }
    m_cv.notify_all();
    m_manager->waitForJobs();
    // Two commands are those of the first request alone; the refused calls added none.
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(m_manager->getSendBusy(), 0);
}

TEST(RcvFileManager, AManagerGoingAwayStopsItsRunningSave) {
    TempRoot root;
    writeFile(root.at("/data/local/rcvcmd/slow.rcvcmd"), "save 10000 01\nsave 10000 02\n");
    // Declared outside the manager's scope because the job counts in it until the manager is gone,
    // and atomic because the job runs on another thread.
    std::atomic<int> sends{0};
    {
        CRcvFileManager manager;
        manager.setServices({.sendToRcv = [&](uint16_t, int, int, const uint8_t*, uint16_t, int) { ++sends; },
                             .delayStart = [](int) {},
                             .uploadRcvFileBlocks = [](int32_t, const std::vector<uint16_t>&) {}});
        manager.loadRcvFileInDevice();
        manager.saveRecieveCardParamFile(0);  // on a thread of its own
        // Destroying the manager earlier could stop the save before its first command, and the
        // count would then be 0 instead of 1.
        ASSERT_TRUE(waitUntil([&] { return sends.load() >= 1; }));
        ASSERT_EQ(sends.load(), 1);
    }
    // The manager waits for its save to end: had the first command's 10 s
    // delay not been cut short, the second would have gone first.
    EXPECT_EQ(sends.load(), 1);
}

namespace {

// The service's model services, with the receiving-card calls recorded.
class RcvRecordingServices : public ModelServicesImpl {
public:
    void sendToRcv(uint16_t port, uint8_t, int, const uint8_t* data, uint16_t length, int) override {
        // The calls come from the manager's job thread, so each one records under the mutex. The
        // test reads the lists without it, after the manager has gone.
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({port, std::vector<uint8_t>(data, data + length)});
    }
    void delayMonitorStart(int ms) override {
        std::lock_guard<std::mutex> lock(mutex);
        delays.push_back(ms);
    }
    void uploadRcvFileBlocks(int32_t kind, const std::vector<uint16_t>& codes) override {
        std::lock_guard<std::mutex> lock(mutex);
        uploads.push_back({kind, codes});
    }

    std::mutex mutex;
    std::vector<SentCommand> sent;
    std::vector<int> delays;
    std::vector<std::pair<int32_t, std::vector<uint16_t>>> uploads;
};

}  // namespace

TEST(RcvFileManager, WithNoServicesGivenTheJobsGoThroughTheModelServices) {
    TempRoot root;
    writeFile(root.at("/data/local/rcvcmd/p.rcvcmd"), "send 01 02\nsave 0 0A\n");
    RcvRecordingServices services;
    // The setting is global and points to a local object, so the previous one must be put back
    // before this test returns. The inner scope ends the manager first, so that none of its jobs
    // is left using either object.
    IModelServices* previous = setModelServices(&services);
    {
        CRcvFileManager manager;
        manager.loadRcvFileInDevice();
        manager.saveRecieveCardParamFile(0);  // sends, then saves
        manager.waitForJobs();
    }
    setModelServices(previous);
    ASSERT_EQ(services.sent.size(), 2u);
    EXPECT_EQ(services.sent[0].port, 0xFFFF);
    EXPECT_EQ(services.sent[0].bytes, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(services.sent[1].bytes, (std::vector<uint8_t>{0x0A}));
    EXPECT_EQ(services.delays, (std::vector<int>{6000, 6000})) << "monitoring held for each command";
    // Checked first because the loop below would pass on an empty list.
    ASSERT_FALSE(services.uploads.empty());
    for (const auto& [kind, codes] : services.uploads) EXPECT_EQ(codes, std::vector<uint16_t>{0x8f}) << kind;
}
