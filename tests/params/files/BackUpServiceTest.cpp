// Backups on the running service as a host drives them: a manual backup is
// packed in export mode, a restore brings its settings back and they are
// saved, a rename keeps the idx, an export hands the package to the web
// server's folder, and an altered package imported is refused with the
// settings of before it kept, unsaved ones too, as is one of more entries
// than a package may hold, whichever way its writer recorded their count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "device/JobTurn.h"
#include "params/files/CParamBackUp.h"
#include "params/store/CBaseStoreParam.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/BackupPackages.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/JobPairs.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/RunningService.h"
#include "tests/support/SampleInputs.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::Bytes;
using zelvotest::collect;
using zelvotest::documentsOf;
using zelvotest::fileKey;
using zelvotest::groupNameIn;
using zelvotest::storedName;
using zelvotest::withName;

namespace {

using Json = nlohmann::json;

Bytes hostCommand(uint16_t mainType, uint8_t subCmd, const Bytes& payload, bool answer = false,
                  uint16_t serial = 0x2345) {
    hostframes::Header header;
    header.mainType = mainType;
    header.subCmd = subCmd;
    header.flags = answer ? 0x04 : 0;
    header.serial = serial;
    return hostframes::frame(header, payload);
}

// Deletes of automatic backups with ids `first` on, which an earlier run
// left (placed under `root` for them: a delete naming no backup is refused
// at its command and queues nothing), to fill a host's share of the backup
// thread's queue.
Bytes autoBackupDeletes(const zelvotest::TempRoot& root, uint32_t first, uint32_t count) {
    Bytes burst;
    for (uint32_t id = first; id < first + count; ++id) {
        zelvotest::writeFile(
            root.at("/data/local/videoProcessor/backUpData/autoBackUp/backup_idx" + std::to_string(id) + ".zip"), "x");
        const Bytes remove = hostCommand(0x0020, 0x05, fileKey(0, id));
        burst.insert(burst.end(), remove.begin(), remove.end());
    }
    return burst;
}

bool anyFileNamed(const std::string& package, const std::string& scratch, const std::string& part) {
    zelvo::removeDir(scratch);
    if (!CZipHelper().unzipToFolder(package, scratch)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(scratch))
        if (entry.path().string().find(part) != std::string::npos) return true;
    return false;
}

Bytes groupName(const std::string& name) { return withName({0}, name, 64); }

std::string newestPackage(const std::string& dir) {
    std::string newest;
    uint32_t best = 0;
    for (const auto& name : zelvo::listRegularFiles(dir)) {
        const size_t at = name.rfind("_idx");
        if (at == std::string::npos || name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) continue;
        const uint32_t idx = static_cast<uint32_t>(std::stoul(name.substr(at + 4)));
        if (newest.empty() || idx >= best) {
            best = idx;
            newest = name;
        }
    }
    return newest.empty() ? newest : dir + "/" + newest;
}

// Appends `count` empty entries to the package with python's zipfile, which
// writes the zip64 end records once past 65,535 entries.
bool appendWithPython(const std::string& package, int count) {
    const std::string script = "import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'a', zipfile.ZIP_STORED) as z:\n"
                               "    for i in range(int(sys.argv[2])):\n"
                               "        z.writestr('extra/%d' % i, b'')\n";
    const std::string scriptPath = package + ".py";
    zelvotest::writeFile(scriptPath, script);
    const bool ok = std::system(("python3 '" + scriptPath + "' '" + package + "' " + std::to_string(count)).c_str()) == 0;
    fs::remove(scriptPath);
    return ok;
}

// Appends them with minizip, as the service's own zip library would: past
// 65,535 entries its end record says 0xFFFF and no zip64 record follows.
bool appendWithMinizip(const std::string& package, int count) {
    zipFile zf = zipOpen64(package.c_str(), APPEND_STATUS_ADDINZIP);
    if (!zf) return false;
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        zip_fileinfo info{};
        const std::string name = "extra/" + std::to_string(i);
        ok = zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0) == ZIP_OK &&
             zipCloseFileInZip(zf) == ZIP_OK;
    }
    return zipClose(zf, nullptr) == ZIP_OK && ok;
}

}  // namespace

TEST(BackUpService, BackupRestoreRenameExportAndARefusedImport) {
    zelvotest::RunningService service;
    ASSERT_TRUE(service.ready());
    zelvotest::TcpHostClient host = service.registeredHost();
    const std::string scratch = service.rootPath() + "/scratch";
    const std::string manualDir = service.root.at("/data/local/videoProcessor/backUpData/manualBackUp");
    const std::string saveDir = service.root.at("/data/local/videoProcessor/saveParam");

    zelvotest::exchange(host, hostCommand(0x1070, 0x00, groupName("Alpha")));
    const Bytes request = hostCommand(0x0020, 0x02, withName({}, "bk1", 32), true);
    const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(host, request), request);
    ASSERT_EQ(answer.size(), 36u);
    EXPECT_EQ(answer[20] | answer[21] << 8, 0) << "the manual backup is accepted";
    const std::string backup = manualDir + "/bk1_idx0.zip";
    ASSERT_TRUE(zelvotest::waitUntil([&] { return service.zelvo.output().find("request kind 1 end") != std::string::npos; },
                                     60s))
        << service.zelvo.output();
    ASSERT_TRUE(zelvo::isRegularFile(backup));
    EXPECT_EQ(std::system(("unzip -tqq '" + backup + "' >/dev/null 2>&1").c_str()), 0);
    EXPECT_FALSE(anyFileNamed(backup, scratch, "secureParam")) << "export mode leaves the security record out";
    for (const Json& basic : documentsOf(backup, scratch, "basicParam")) {
        std::vector<Json> network;
        collect(basic, "network", network);
        EXPECT_TRUE(network.empty()) << "export mode leaves the network settings out";
    }
    EXPECT_EQ(groupNameIn(backup, scratch), "Alpha");

    // A restore brings the backed-up name back, and it is saved.
    zelvotest::exchange(host, hostCommand(0x1070, 0x00, groupName("Beta")));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return groupNameIn(newestPackage(saveDir), scratch) == "Beta"; }, 60s));
    zelvotest::exchange(host, hostCommand(0x0020, 0x04, fileKey(1, 0)));
    ASSERT_TRUE(service.zelvo.waitForOutput("backUpLoadParam end", 60s)) << service.zelvo.output();
    EXPECT_TRUE(zelvotest::waitUntil([&] { return groupNameIn(newestPackage(saveDir), scratch) == "Alpha"; }, 60s))
        << "the restored settings are saved";

    // A rename keeps the idx; the export hands the package over without it.
    zelvotest::exchange(host, hostCommand(0x0020, 0x03, withName(fileKey(1, 0), "bk2", 32)));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return zelvo::isRegularFile(manualDir + "/bk2_idx0.zip"); }, 30s));
    EXPECT_FALSE(zelvo::isRegularFile(backup));
    zelvotest::exchange(host, hostCommand(0x001c, 0x03, fileKey(1, 0)));
    const std::string exported = service.root.at("/data/local/masterControl/backupData/export/bk2.zip");
    ASSERT_TRUE(zelvotest::waitUntil([&] { return zelvo::isRegularFile(exported); }, 60s)) << service.zelvo.output();
    EXPECT_EQ(std::system(("unzip -tqq '" + exported + "' >/dev/null 2>&1").c_str()), 0);

    // The same backup with a document altered, imported: refused, the last
    // good settings come back.
    const std::string tree = service.rootPath() + "/altered";
    ASSERT_TRUE(CZipHelper().unzipToFolder(manualDir + "/bk2_idx0.zip", tree));
    bool altered = false;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        if (!entry.is_regular_file() || entry.path().filename().string().find("ogParam") == std::string::npos) continue;
        std::string text = zelvotest::readFile(entry.path().string());
        text.insert(text.size() - 1, ",\"x\":1");
        zelvotest::writeFile(entry.path().string(), text);
        altered = true;
    }
    ASSERT_TRUE(altered);
    const std::string webImport = service.root.at("/data/local/web/backupData/import");
    zelvo::makeDirs(webImport);
    ASSERT_TRUE(CZipHelper().zipFolder(tree, webImport + "/backup.zip"));
    zelvotest::exchange(host, hostCommand(0x1070, 0x00, groupName("Gamma")));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return groupNameIn(newestPackage(saveDir), scratch) == "Gamma"; }, 60s));
    const std::string beforeImport = newestPackage(saveDir);
    // A change not saved yet when the import starts.
    zelvotest::exchange(host, hostCommand(0x1070, 0x00, groupName("Delta")));
    zelvotest::exchange(host, hostCommand(0x001c, 0x01, {4, 0, 0}));
    ASSERT_TRUE(service.zelvo.waitForOutput("importBackupFile failed!", 90s)) << service.zelvo.output();
    EXPECT_TRUE(service.zelvo.waitForOutput("backUpLoadParam failed", 60s));
    // Read on a connection of its own: the registered one gets the uploads.
    zelvotest::TcpHostClient reader(service.tcpPort());
    const Bytes progress = zelvotest::readDataBlock(reader, 0x78);
    ASSERT_GE(progress.size(), 33u);
    EXPECT_EQ(progress[20], 4) << "a backup package";
    EXPECT_EQ(progress[29] | progress[30] << 8, 14);
    EXPECT_EQ(progress[31] | progress[32] << 8, 10000);
    // The import held "Alpha": refused, it changed nothing, and the change
    // made just before it is kept and saved.
    ASSERT_TRUE(zelvotest::waitUntil([&] { return newestPackage(saveDir) != beforeImport; }, 60s));
    EXPECT_TRUE(zelvotest::waitUntil([&] { return groupNameIn(newestPackage(saveDir), scratch) == "Delta"; }, 60s))
        << "the settings of before the import are kept\n" << newestPackage(saveDir) << "\n" << service.zelvo.output();
}

TEST(BackUpService, ABurstOfManualBackupsKeepsToTheLimitAndAnswersTheRefused) {
    zelvotest::RunningService service;
    ASSERT_TRUE(service.ready());
    zelvotest::TcpHostClient host(service.tcpPort());
    const std::string manualDir = service.root.at("/data/local/videoProcessor/backUpData/manualBackUp");

    // Twelve requests in one write: none is stored before the last is answered.
    std::vector<Bytes> requests;
    Bytes burst;
    for (uint16_t i = 0; i < 12; ++i) {
        requests.push_back(hostCommand(0x0020, 0x02, withName({}, "b" + std::to_string(i), 32), true,
                                       static_cast<uint16_t>(0x3000 + i)));
        burst.insert(burst.end(), requests.back().begin(), requests.back().end());
    }
    const Bytes got = zelvotest::exchange(host, burst);
    std::vector<int> results;
    for (const Bytes& request : requests) {
        const Bytes answer = zelvotest::immediateAnswerTo(got, request);
        ASSERT_EQ(answer.size(), 36u) << "every request is answered";
        results.push_back(answer[20] | answer[21] << 8);
    }
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 12, 12, 12, 12, 12, 12, 12}));

    ASSERT_TRUE(zelvotest::waitUntil(
        [&] {
            const std::string out = service.zelvo.output();
            size_t ends = 0;
            for (size_t at = out.find("request kind 1 end"); at != std::string::npos;
                 at = out.find("request kind 1 end", at + 1))
                ++ends;
            return ends == 5;
        },
        300s))
        << service.zelvo.output();
    EXPECT_EQ(zelvo::listRegularFiles(manualDir).size(), 5u);

    // The limit counts the stored files from now on (asked on a second connection).
    zelvotest::TcpHostClient later(service.tcpPort());
    const Bytes sixth = hostCommand(0x0020, 0x02, withName({}, "late", 32), true, 0x3100);
    const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(later, sixth), sixth);
    ASSERT_EQ(answer.size(), 36u);
    EXPECT_EQ(answer[20] | answer[21] << 8, 12);
}

// One host's requests take at most its share of the requests waiting for
// the backup thread: while a flood of them waits, another host's backup is
// still taken, and stored.
TEST(BackUpService, AHostsFloodOfRequestsLeavesAnotherHostRoomToBackUp) {
    zelvotest::RunningService service;
    ASSERT_TRUE(service.ready());
    zelvotest::TcpHostClient flooder(service.tcpPort());
    const std::string manualDir = service.root.at("/data/local/videoProcessor/backUpData/manualBackUp");

    // The manual backup holds the backup thread a while (it waits for the
    // image library); the deletes wait behind it.
    const Bytes first = hostCommand(0x0020, 0x02, withName({}, "first", 32), true, 0x4000);
    Bytes burst = first;
    const Bytes deletes = autoBackupDeletes(service.root, 40, 12);
    burst.insert(burst.end(), deletes.begin(), deletes.end());
    const Bytes firstAnswer = zelvotest::immediateAnswerTo(zelvotest::exchange(flooder, burst), first);
    ASSERT_EQ(firstAnswer.size(), 36u);
    EXPECT_EQ(firstAnswer[20] | firstAnswer[21] << 8, 0);

    zelvotest::TcpHostClient other;
    ASSERT_TRUE(other.connect(service.tcpPort(), "", "127.0.0.77"));
    const Bytes second = hostCommand(0x0020, 0x02, withName({}, "second", 32), true, 0x4001);
    const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(other, second), second);
    ASSERT_EQ(answer.size(), 36u);
    EXPECT_EQ(answer[20] | answer[21] << 8, 0) << "the other host's backup was refused\n" << service.zelvo.output();
    EXPECT_NE(service.zelvo.output().find("requests wait already from"), std::string::npos)
        << "the flood was not refused past its share";

    EXPECT_TRUE(zelvotest::waitUntil(
        [&] {
            const auto files = zelvo::listRegularFiles(manualDir);
            return std::any_of(files.begin(), files.end(),
                               [](const std::string& f) { return fs::path(f).filename().string().starts_with("second_idx"); });
        },
        300s))
        << service.zelvo.output();
}

// A package of more entries than any the service makes is refused from its
// directory, before anything is unpacked, however its writer counted them.
// Each writer's package goes to a service of its own: the refusal's line is
// paced per cause, so a second refusal within its pace would be held back.
TEST(BackUpService, AnImportOfMoreEntriesThanAPackageHoldsIsRefusedBeforeUnpacking) {
    constexpr int kExtraEntries = 70'000;  // more than 65,536 with the backup's own
    struct Writer {
        const char* name;
        bool (*append)(const std::string&, int);
    };
    for (const Writer& writer : {Writer{"python's zipfile: zip64 end records", appendWithPython},
                                 Writer{"minizip: 0xFFFF in the end record", appendWithMinizip}}) {
        SCOPED_TRACE(writer.name);
        zelvotest::RunningService service;
        ASSERT_TRUE(service.ready());
        zelvotest::TcpHostClient host = service.registeredHost();
        const std::string manualDir = service.root.at("/data/local/videoProcessor/backUpData/manualBackUp");
        const Bytes request = hostCommand(0x0020, 0x02, withName({}, "bk1", 32), true);
        zelvotest::exchange(host, request);
        ASSERT_TRUE(service.zelvo.waitForOutput("request kind 1 end", 60s)) << service.zelvo.output();
        const std::string backup = manualDir + "/bk1_idx0.zip";
        ASSERT_TRUE(zelvo::isRegularFile(backup));

        const std::string webImport = service.root.at("/data/local/web/backupData/import");
        zelvo::makeDirs(webImport);
        const std::string package = webImport + "/backup.zip";
        fs::copy_file(backup, package, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(writer.append(package, kExtraEntries));
        const std::size_t mark = service.zelvo.output().size();
        zelvotest::exchange(host, hostCommand(0x001c, 0x01, {4, 0, 0}));
        ASSERT_TRUE(zelvotest::waitUntil(
            [&] { return service.zelvo.output().find("importBackupFile ", mark) != std::string::npos; }, 120s))
            << service.zelvo.output().substr(mark);
        const std::string grown = service.zelvo.output().substr(mark);
        EXPECT_NE(grown.find("importBackupFile failed!"), std::string::npos) << grown;
        EXPECT_NE(grown.find("the archive holds more than 65536 entries, refused"), std::string::npos) << grown;
        EXPECT_NE(grown.find("backUpLoadParam failed"), std::string::npos) << grown;
        // Nothing of it was unpacked: the folder of the extra entries is nowhere.
        for (const auto& entry : fs::recursive_directory_iterator(service.rootPath()))
            EXPECT_NE(entry.path().filename(), "extra") << entry.path();
    }
}

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Bit 15 of the busy flags in block 0x60 (as readDataBlock gives it): a
// restore runs or waits.
bool restoreBusy(const Bytes& basic) { return basic.size() >= 252 && (basic[249] & 0x80) != 0; }

}  // namespace

TEST(BackUpService, ABackupHoldsItsCommandsSettingsAndQueuedRestoresShowBusyUntilTheLastHasRun) {
    zelvotest::RunningService service;
    ASSERT_TRUE(service.ready());
    zelvotest::TcpHostClient host = service.registeredHost();
    zelvotest::TcpHostClient reader(service.tcpPort());
    const std::string scratch = service.rootPath() + "/scratch";
    const std::string manualDir = service.root.at("/data/local/videoProcessor/backUpData/manualBackUp");

    // A change made while the backup waits for the image library is not in it.
    zelvotest::exchange(host, hostCommand(0x1070, 0x00, groupName("Alpha")));
    zelvotest::exchange(host, hostCommand(0x0020, 0x02, withName({}, "bk1", 32)));
    const char* waiting = "waitImbLibPackZipFlish backUpTime";
    ASSERT_TRUE(service.zelvo.waitForOutput(waiting, 60s)) << service.zelvo.output();
    zelvotest::exchange(host, hostCommand(0x1070, 0x00, groupName("Beta")));

    // Two restores queued behind the backup still running: busy from the
    // first command on, and between the two.
    zelvotest::exchange(host, hostCommand(0x0020, 0x04, fileKey(1, 0)));
    EXPECT_TRUE(restoreBusy(zelvotest::readDataBlock(reader, 0x60))) << "a restore waiting behind the backup";
    zelvotest::exchange(host, hostCommand(0x0020, 0x04, fileKey(1, 0)));
    const char* loaded = "backUpLoadParam end";
    bool seenIdle = false;
    ASSERT_TRUE(zelvotest::waitUntil(
        [&] {
            const Bytes basic = zelvotest::readDataBlock(reader, 0x60);
            if (restoreBusy(basic)) return false;
            // Idle only once the second restore has loaded.
            EXPECT_EQ(occurrences(service.zelvo.output(), loaded), 2u) << "idle while a restore waits";
            seenIdle = basic.size() >= 252;
            return true;
        },
        120s))
        << service.zelvo.output();
    EXPECT_TRUE(seenIdle);

    ASSERT_TRUE(zelvo::isRegularFile(manualDir + "/bk1_idx0.zip"));
    EXPECT_EQ(groupNameIn(manualDir + "/bk1_idx0.zip", scratch), "Alpha");
}

// ---- Jobs that take turns: an import against backups, exports and another import ----

namespace {

// A host's own file-progress record as it reads it (block 0x78 or 0x79).
struct SFileRecord {
    int type = -1;
    int transfer = -1;
    int transferProgress = -1;
    int processing = -1;  // block 0x78 only
    int processingProgress = -1;
    bool operator==(const SFileRecord&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SFileRecord& r) {
    return out << "(" << r.type << ", " << r.transfer << ", " << r.transferProgress << ", " << r.processing << ", "
               << r.processingProgress << ")";
}

SFileRecord fileRecordOf(zelvotest::TcpHostClient& host, uint16_t code) {
    const Bytes block = zelvotest::readDataBlock(host, code);
    SFileRecord r;
    if (block.size() < 25) return r;
    r.type = block[20];
    r.transfer = block[21] | block[22] << 8;
    r.transferProgress = block[23] | block[24] << 8;
    if (code == 0x78 && block.size() >= 33) {
        r.processing = block[29] | block[30] << 8;
        r.processingProgress = block[31] | block[32] << 8;
    }
    return r;
}

const SFileRecord kImportDone{4, 0, 10000, 0, 10000};
const SFileRecord kExportDone{4, 0, 10000};
const SFileRecord kExportFailed{4, 14, 10000};

// Busy flag `id` of block 0x60 (as readDataBlock gives it).
bool busyFlag(const Bytes& basic, int id) { return basic.size() >= 252 && (basic[248 + id / 8] >> (id % 8)) & 1; }

int answerResult(const Bytes& got, const Bytes& request) {
    const Bytes answer = zelvotest::immediateAnswerTo(got, request);
    return answer.size() == 36 ? answer[20] | answer[21] << 8 : -1;
}

// The two hosts and the folders of a running service whose cases pit an
// import of a backup package against other hosts' jobs.
struct STurnBench {
    zelvotest::RunningService service;
    std::string scratch = service.rootPath() + "/scratch";
    std::string manualDir = service.root.at("/data/local/videoProcessor/backUpData/manualBackUp");
    std::string webImport = service.root.at("/data/local/web/backupData/import");
    uint16_t serial = 0x6000;
    size_t screensMade = 0;  // besides group 0

    bool sinceContains(size_t mark, const std::string& text) const {
        return service.zelvo.output().find(text, mark) != std::string::npos;
    }
    // A manual backup `name` made by `host`, answered 0 and stored whole:
    // its path.
    std::string backUp(zelvotest::TcpHostClient& host, const std::string& name) {
        const Bytes request = hostCommand(0x0020, 0x02, withName({}, name, 32), true, ++serial);
        EXPECT_EQ(answerResult(zelvotest::exchange(host, request), request), 0) << name;
        return waitStored(host, name);
    }
    // The backup `name` once stored: in its folder, and its backup over (busy
    // flag 10 clear after its files are written).
    std::string waitStored(zelvotest::TcpHostClient& host, const std::string& name) {
        std::string stored;
        EXPECT_TRUE(zelvotest::waitUntil(
            [&] {
                for (const std::string& file : zelvo::listRegularFiles(manualDir))
                    if (file.starts_with(name + "_idx")) stored = manualDir + "/" + file;
                return !stored.empty() && !busyFlag(zelvotest::readDataBlock(host, 0x60), 10);
            },
            120s))
            << name << "\n" << service.zelvo.output();
        return stored;
    }
    // Deletes a stored manual backup as a host does (a device keeps five).
    void remove(zelvotest::TcpHostClient& host, const std::string& path) {
        const size_t at = path.rfind("_idx");
        const uint32_t idx = static_cast<uint32_t>(std::stoul(path.substr(at + 4)));
        zelvotest::exchange(host, hostCommand(0x0020, 0x05, fileKey(1, idx)));
        EXPECT_TRUE(zelvotest::waitUntil([&] { return !zelvo::isRegularFile(path); }, 60s)) << path;
    }
    // Places `package` where the web server leaves an imported one.
    void place(const std::string& package) {
        zelvo::makeDirs(webImport);
        fs::copy_file(package, webImport + "/backup.zip", fs::copy_options::overwrite_existing);
    }
    Bytes importCommand() { return hostCommand(0x001c, 0x01, {4, 0, 0}, true, ++serial); }
    // The host's import has its result.
    bool waitImported(zelvotest::TcpHostClient& host) {
        return zelvotest::waitUntil(
            [&] {
                const SFileRecord r = fileRecordOf(host, 0x78);
                return r.type == 4 && r.processing != 255 && r.processing != -1;
            },
            180s);
    }
    // Every job of the device is over.
    bool waitIdle(zelvotest::TcpHostClient& host) {
        return zelvotest::waitUntil([&] { return zelvotest::noDeviceJobBusy(zelvotest::readDataBlock(host, 0x60)); },
                                    120s);
    }
};

// Each of `hosts` sends its request of `requests` (with the answer bit) and
// the network-state request behind it, all at once; then the result of each
// one's immediate answer, -1 where none came, once all were handled.
std::vector<int> udpBurst(std::vector<std::unique_ptr<zelvotest::UdpHostClient>>& hosts, int port,
                          const std::vector<Bytes>& requests) {
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_TRUE(hosts[i]->sendTo(port, requests[i]));
        EXPECT_TRUE(hosts[i]->sendTo(port, zelvotest::kNetworkStateRequest));
    }
    std::vector<int> results;
    for (size_t i = 0; i < requests.size(); ++i) {
        Bytes got;
        for (;;) {
            const Bytes datagram = hosts[i]->receive(60s);
            if (datagram.empty()) {
                ADD_FAILURE() << "no network-state answer over UDP for host " << i;
                break;
            }
            if (datagram.size() == zelvotest::kNetworkStateAnswerSize && zelvotest::networkStateAt(datagram) == 0)
                break;
            got.insert(got.end(), datagram.begin(), datagram.end());
        }
        const Bytes answer = zelvotest::immediateAnswerTo(got, requests[i]);
        results.push_back(answer.size() == 36 ? answer[20] | answer[21] << 8 : -1);
    }
    return results;
}

// Block `code` (0x78 or 0x79) as a UDP host reads it.
SFileRecord udpFileRecordOf(zelvotest::UdpHostClient& host, int port, uint16_t code) {
    const Bytes got = zelvotest::exchange(host, port, zelvotest::blockReadRequest(code));
    for (size_t i = 0; i + 8 <= got.size(); ++i) {
        const size_t length = got[i + 3] | got[i + 4] << 8;
        if (got[i] != 0xF1 || length < 8 + 25 || i + length > got.size()) continue;
        const Bytes block(got.begin() + i + 8, got.begin() + i + length);
        if ((block[4] | block[5] << 8) != code) continue;
        SFileRecord r;
        r.type = block[20];
        r.transfer = block[21] | block[22] << 8;
        r.transferProgress = block[23] | block[24] << 8;
        if (code == 0x78 && block.size() >= 33) {
            r.processing = block[29] | block[30] << 8;
            r.processingProgress = block[31] | block[32] << 8;
        }
        return r;
    }
    return {};
}

}  // namespace

// A manual backup made while another host's import of a backup package
// applies holds the model of before that import or of after it, never a mix
// (the factory defaults the import starts from, one package's screens with
// the other's device settings). The two jobs start at drawn offsets, inside
// each other's windows; each host reads its own job's truth.
TEST(JobTurns, ABackupMadeWhileAnImportAppliesHoldsOneOfTheTwoStates) {
    constexpr int kRounds = 6;
    constexpr size_t kScreens = 21;  // of the large state; the small one has one
    STurnBench bench;
    ASSERT_TRUE(bench.service.ready());
    zelvotest::TcpHostClient importer(bench.service.tcpPort());
    zelvotest::TcpHostClient backer(bench.service.tcpPort());

    // The two states, each a package the service makes of its own model: a
    // small one (one screen), then a large one whose backup writes its
    // screens a while (and whose import checks them a while). Group 0's name
    // and the device's name tell them apart, in two documents.
    struct SState {
        std::string groupName, deviceName;
        size_t screens;
        std::string package;
    };
    SState states[2] = {{"Turn small", "Device small", 1, {}}, {"Turn large", "Device large", kScreens, {}}};
    auto heldIn = [&](const std::string& package) {
        std::string device = "<no device name>";
        for (const Json& basic : documentsOf(package, bench.scratch, "basicParam")) {
            std::vector<Json> names;
            collect(basic, "basic_deviceName", names);
            for (const Json& name : names)
                if (name.is_string()) device = storedName(name);
        }
        return SState{groupNameIn(package, bench.scratch), device,
                      documentsOf(package, bench.scratch, "ogParam").size(), {}};
    };
    for (SState& state : states) {
        for (size_t i = bench.screensMade + 1; i < state.screens; ++i, ++bench.screensMade) {
            Bytes screen(84, 0);
            const std::string name = "Screen " + std::to_string(i);
            std::memcpy(screen.data() + 4, name.data(), name.size());
            screen[72] = 0x80, screen[73] = 0x07;  // 1920
            screen[76] = 0x38, screen[77] = 0x04;  // 1080
            screen[82] = screen[83] = 1;
            const Bytes request = hostCommand(0x100c, 0x01, screen, true, ++bench.serial);
            ASSERT_EQ(answerResult(zelvotest::exchange(importer, request), request), 0) << name;
        }
        zelvotest::exchange(importer, hostCommand(0x1070, 0x00, groupName(state.groupName)));
        zelvotest::exchange(importer, hostCommand(0x0011, 0x00, withName({}, state.deviceName, 64)));
        const std::string stored = bench.backUp(backer, "source");
        ASSERT_FALSE(stored.empty());
        state.package = bench.service.rootPath() + "/" + state.groupName + ".zip";
        fs::copy_file(stored, state.package);
        const SState held = heldIn(state.package);
        ASSERT_EQ(held.groupName, state.groupName);
        ASSERT_EQ(held.deviceName, state.deviceName);
        ASSERT_EQ(held.screens, state.screens);
        bench.remove(backer, stored);
    }

    std::mt19937 draw(20250110);
    for (int round = 0; round < kRounds; ++round) {
        // The model holds the large state and the small one is imported, or
        // the other way round. Into the large state: the backup goes first
        // and the import up to 0.3 s into the backup's writing. Into the
        // small one: the import goes first and the backup up to 0.6 s into
        // the import's load (which checks the package, resets the model and
        // applies the package).
        const bool intoLarge = round % 2 == 0;
        const SState& imported = states[intoLarge ? 0 : 1];
        const int offsetMs = std::uniform_int_distribution<int>(0, intoLarge ? 300 : 600)(draw);
        SCOPED_TRACE("round " + std::to_string(round) + ", the " + (intoLarge ? "import" : "backup") + " at " +
                     std::to_string(offsetMs) + " ms");
        bench.place(imported.package);
        const std::string name = "round" + std::to_string(round);
        const Bytes backup = hostCommand(0x0020, 0x02, withName({}, name, 32), true, ++bench.serial);
        const Bytes import = bench.importCommand();
        Bytes backupGot;
        if (intoLarge) {
            backupGot = zelvotest::exchange(backer, backup);
            std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
            zelvotest::exchange(importer, import);
        } else {
            const size_t mark = bench.service.zelvo.output().size();
            zelvotest::exchange(importer, import);
            ASSERT_TRUE(zelvotest::waitUntil([&] { return bench.sinceContains(mark, "backUpLoadParam start"); }, 60s));
            std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
            backupGot = zelvotest::exchange(backer, backup);
        }
        EXPECT_EQ(answerResult(backupGot, backup), 0);

        ASSERT_TRUE(bench.waitImported(importer)) << bench.service.zelvo.output();
        EXPECT_EQ(fileRecordOf(importer, 0x78), kImportDone);
        const std::string stored = bench.waitStored(backer, name);
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(std::system(("unzip -tqq '" + stored + "' >/dev/null 2>&1").c_str()), 0);
        const SState held = heldIn(stored);
        const bool one = std::any_of(std::begin(states), std::end(states), [&](const SState& state) {
            return held.groupName == state.groupName && held.deviceName == state.deviceName &&
                   held.screens == state.screens;
        });
        EXPECT_TRUE(one) << "the backup holds group 0 \"" << held.groupName << "\", device \"" << held.deviceName
                         << "\" and " << held.screens << " screens: of neither state";
        bench.remove(backer, stored);
        ASSERT_TRUE(bench.waitIdle(importer));
    }
}

// One import or export at a time, and each host's file-progress record its
// own: an export another host sends while a backup package is imported waits
// for its turn and runs once the import ended; one the backup thread refuses
// meanwhile (answered busy) writes nothing over the import's record; the
// importing host reads its own result. An export handed over stays read as
// done by its host while a third host's exports are refused, and until that
// host's next job begins. Past the 64 places of the records, a job under way
// keeps its record, and an export whose host left ends failed.
TEST(JobTurns, AnImportOrExportsRecordIsItsHostsOwnWhatOtherHostsRefusedJobsDo) {
    STurnBench bench;
    ASSERT_TRUE(bench.service.ready());
    // Hosts of their own addresses: each has its own share of the backup
    // thread's queue.
    zelvotest::TcpHostClient importer(bench.service.tcpPort()), exporter, flooder, backer;
    ASSERT_TRUE(exporter.connect(bench.service.tcpPort(), "", "127.0.0.3"));
    ASSERT_TRUE(flooder.connect(bench.service.tcpPort(), "", "127.0.0.4"));
    ASSERT_TRUE(backer.connect(bench.service.tcpPort(), "", "127.0.0.5"));

    zelvotest::exchange(importer, hostCommand(0x1070, 0x00, groupName("Imported")));
    const std::string source = bench.backUp(backer, "source");
    ASSERT_FALSE(source.empty());
    const std::string package = bench.service.rootPath() + "/package.zip";
    fs::copy_file(source, package);
    zelvotest::exchange(importer, hostCommand(0x1070, 0x00, groupName("Before")));

    // The flooder fills its share of the backup thread's queue with deletes,
    // then asks an export: its answer.
    auto floodThenExport = [&](uint16_t serial) {
        Bytes burst = autoBackupDeletes(bench.service.root, 40, 5);
        const Bytes request = hostCommand(0x001c, 0x03, fileKey(1, 0), true, serial);
        burst.insert(burst.end(), request.begin(), request.end());
        return answerResult(zelvotest::exchange(flooder, burst), request);
    };

    // While the import runs, behind a backup that holds the backup thread:
    // another host's export waits for its turn, read running; the
    // flooder's, past its share of the queue, is refused, answered busy.
    bench.place(package);
    const size_t mark = bench.service.zelvo.output().size();
    zelvotest::exchange(importer, bench.importCommand());
    ASSERT_TRUE(zelvotest::waitUntil([&] { return bench.sinceContains(mark, "backUpLoadParam start"); }, 60s));
    const Bytes backup = hostCommand(0x0020, 0x02, withName({}, "during", 32), true, ++bench.serial);
    EXPECT_EQ(answerResult(zelvotest::exchange(backer, backup), backup), 0);
    const Bytes export1 = hostCommand(0x001c, 0x03, fileKey(1, 0), true, ++bench.serial);
    EXPECT_EQ(answerResult(zelvotest::exchange(exporter, export1), export1), -1) << "queued behind the import";
    EXPECT_EQ(fileRecordOf(exporter, 0x79).transfer, 255) << "waiting for its turn";
    EXPECT_EQ(floodThenExport(0x7000), 13);
    EXPECT_EQ(fileRecordOf(flooder, 0x79), kExportFailed) << "a refused host reads its own failure";
    ASSERT_TRUE(bench.waitImported(importer)) << bench.service.zelvo.output();
    EXPECT_EQ(fileRecordOf(importer, 0x78), kImportDone) << "the importing host reads its own result";
    ASSERT_TRUE(zelvotest::waitUntil([&] { return fileRecordOf(exporter, 0x79).transfer != 255; }, 120s));
    EXPECT_EQ(fileRecordOf(exporter, 0x79), kExportDone) << "its turn came after the import";
    EXPECT_EQ(fileRecordOf(importer, 0x78), kImportDone);
    bench.remove(backer, bench.waitStored(backer, "during"));
    ASSERT_TRUE(bench.waitIdle(importer));

    // An export handed over: its host reads it done, also once a third
    // host's export was refused (its share of the queue full) behind a
    // backup, and once other hosts' exports ran since.
    zelvotest::exchange(exporter, hostCommand(0x001c, 0x03, fileKey(1, 0)));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return fileRecordOf(exporter, 0x79).transfer != 255; }, 120s));
    ASSERT_EQ(fileRecordOf(exporter, 0x79), kExportDone) << bench.service.zelvo.output();
    EXPECT_TRUE(zelvo::isRegularFile(bench.service.root.at("/data/local/masterControl/backupData/export/source.zip")));
    const Bytes hold = hostCommand(0x0020, 0x02, withName({}, "hold", 32), true, ++bench.serial);
    EXPECT_EQ(answerResult(zelvotest::exchange(backer, hold), hold), 0);
    EXPECT_EQ(floodThenExport(0x7100), 13) << "its host's share of the queue is full";
    EXPECT_EQ(fileRecordOf(flooder, 0x79), kExportFailed);
    EXPECT_EQ(fileRecordOf(exporter, 0x79), kExportDone) << "another host's export refused";
    bench.remove(backer, bench.waitStored(backer, "hold"));
    ASSERT_TRUE(bench.waitIdle(importer));
    zelvotest::exchange(backer, hostCommand(0x001c, 0x03, fileKey(1, 0)));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return fileRecordOf(backer, 0x79).transfer != 255; }, 120s));
    EXPECT_EQ(fileRecordOf(backer, 0x79), kExportDone);
    EXPECT_EQ(fileRecordOf(exporter, 0x79), kExportDone) << "another host's export done since";
    // Its own next job begins: its record tells of that one.
    bench.place(package);
    zelvotest::exchange(exporter, bench.importCommand());
    ASSERT_TRUE(bench.waitImported(exporter));
    EXPECT_EQ(fileRecordOf(exporter, 0x78), kImportDone);
    ASSERT_TRUE(bench.waitIdle(importer));

    // Past the 64 places of the records: a record whose job runs or waits
    // never gives way, and refusals take no place of another host's. The
    // exporter's finished import stays read as done while 64 UDP hosts send
    // exports during the importer's import: those the backup thread's queue
    // takes wait for their turn, the others are refused; that import's
    // record stays its own while 70 UDP hosts' imports queue behind it
    // (those past the places are answered busy and write nothing; a host
    // whose export waits reads its import from then on); each host reads
    // its own job's end.
    constexpr size_t kPlaces = 64;
    constexpr size_t kUdpHosts = kPlaces + 6;
    const int udpPort = zelvotest::udpPortOf(bench.service.zelvo);
    ASSERT_GT(udpPort, 0);
    std::vector<std::unique_ptr<zelvotest::UdpHostClient>> udp;
    for (size_t i = 0; i < kUdpHosts; ++i) udp.push_back(std::make_unique<zelvotest::UdpHostClient>());
    std::vector<Bytes> exports, imports;
    for (size_t i = 0; i < kUdpHosts; ++i) {
        exports.push_back(hostCommand(0x001c, 0x03, fileKey(1, 0), true, static_cast<uint16_t>(0x7200 + i)));
        imports.push_back(hostCommand(0x001c, 0x01, {4, 0, 0}, true, static_cast<uint16_t>(0x7300 + i)));
    }
    exports.resize(kPlaces);
    // The bursts go while the import copies and loads.
    bench.place(package);
    zelvotest::exchange(importer, bench.importCommand());
    const std::vector<int> exported = udpBurst(udp, udpPort, exports);
    const long refusedExports = std::count(exported.begin(), exported.end(), 13);
    EXPECT_EQ(refusedExports + std::count(exported.begin(), exported.end(), -1), static_cast<long>(kPlaces))
        << "queued (no answer) or refused";
    EXPECT_GE(refusedExports, static_cast<long>(kPlaces - CParamBackUp::kMaxQueuedRequests))
        << "past the backup thread's queue";
    EXPECT_EQ(fileRecordOf(exporter, 0x78), kImportDone) << "other hosts' refusals took its finished record's place";
    const std::vector<int> imported = udpBurst(udp, udpPort, imports);
    const SFileRecord meanwhile = fileRecordOf(importer, 0x78);
    // Handled within the import's copy and load: its record and those of the
    // imports waiting behind it fill the places.
    ASSERT_EQ(meanwhile.processing, 255) << "the import ended before the bursts were handled: " << meanwhile;
    EXPECT_EQ(std::count(imported.begin(), imported.end(), 13), static_cast<long>(kUdpHosts - (kPlaces - 1)))
        << "every place holds a job under way";
    ASSERT_TRUE(bench.waitImported(importer)) << bench.service.zelvo.output();
    EXPECT_EQ(fileRecordOf(importer, 0x78), kImportDone) << "the importing host reads its own result";
    ASSERT_TRUE(bench.waitIdle(importer));
    // The imports that waited found no package (the importer's took it):
    // each of their hosts reads that, not another host's.
    const SFileRecord noPackage{4, 14, 10000, 14, 10000};
    for (size_t i : {size_t{0}, kPlaces / 2, kPlaces - 2})
        if (imported[i] != 13) EXPECT_EQ(udpFileRecordOf(*udp[i], udpPort, 0x78), noPackage) << "UDP host " << i;

    // An export queued behind a backup whose host left before its turn ends
    // failed: no record reads running for good, and a host that never asked
    // (it reads the job begun last) reads that.
    {
        zelvotest::TcpHostClient leaving(bench.service.tcpPort());
        const Bytes held = hostCommand(0x0020, 0x02, withName({}, "held", 32), true, ++bench.serial);
        const Bytes request = hostCommand(0x001c, 0x03, fileKey(1, 0), true, ++bench.serial);
        Bytes burst = held;
        burst.insert(burst.end(), request.begin(), request.end());
        const Bytes got = zelvotest::exchange(leaving, burst);
        EXPECT_EQ(answerResult(got, held), 0);
        EXPECT_EQ(answerResult(got, request), -1) << "queued";
    }
    ASSERT_TRUE(zelvotest::waitUntil([&] { return bench.sinceContains(0, "requesters are gone"); }, 120s))
        << bench.service.zelvo.output();
    zelvotest::TcpHostClient observer(bench.service.tcpPort());
    EXPECT_EQ(fileRecordOf(observer, 0x79), kExportFailed);
    bench.remove(backer, bench.waitStored(backer, "held"));
}

// Two hosts import one package at once: one applies it, the other waits its
// turn and then finds no package (the first took it), each reading its own
// truth; the device holds the package's settings. A host flooding imports
// keeps one of a kind waiting at a time (its repeats meanwhile answered
// busy), so another host's export waits for the import running and the one
// waiting only, and is done while the flood goes on.
TEST(JobTurns, TwoImportsOfOnePackageAtOnceApplyOneAfterTheOtherAndAFloodKeepsNoExportOut) {
    STurnBench bench;
    ASSERT_TRUE(bench.service.ready());
    zelvotest::TcpHostClient hosts[2] = {zelvotest::TcpHostClient(bench.service.tcpPort()),
                                         zelvotest::TcpHostClient(bench.service.tcpPort())};
    zelvotest::TcpHostClient backer(bench.service.tcpPort());
    zelvotest::exchange(backer, hostCommand(0x1070, 0x00, groupName("Imported")));
    const std::string source = bench.backUp(backer, "source");
    ASSERT_FALSE(source.empty());
    const std::string package = bench.service.rootPath() + "/package.zip";
    fs::copy_file(source, package);
    bench.remove(backer, source);

    std::mt19937 draw(7);
    for (int round = 0; round < 3; ++round) {
        const int offsetMs = round == 0 ? 0 : std::uniform_int_distribution<int>(0, 400)(draw);
        SCOPED_TRACE("round " + std::to_string(round) + ", second import at " + std::to_string(offsetMs) + " ms");
        zelvotest::exchange(backer, hostCommand(0x1070, 0x00, groupName("Before " + std::to_string(round))));
        bench.place(package);
        const Bytes first = bench.importCommand(), second = bench.importCommand();
        if (offsetMs == 0) {
            ASSERT_TRUE(hosts[0].send(first));
            ASSERT_TRUE(hosts[1].send(second));
        } else {
            zelvotest::exchange(hosts[0], first);
            std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
            zelvotest::exchange(hosts[1], second);
        }
        SFileRecord records[2];
        for (int h = 0; h < 2; ++h) {
            ASSERT_TRUE(bench.waitImported(hosts[h])) << bench.service.zelvo.output();
            records[h] = fileRecordOf(hosts[h], 0x78);
        }
        const int applied = (records[0] == kImportDone) + (records[1] == kImportDone);
        EXPECT_EQ(applied, 1) << records[0] << " " << records[1];
        for (const SFileRecord& r : records)
            if (!(r == kImportDone)) EXPECT_EQ(r.transfer, 14) << "no package left: " << r;
        ASSERT_TRUE(bench.waitIdle(backer));
        const std::string after = bench.backUp(backer, "after" + std::to_string(round));
        EXPECT_EQ(groupNameIn(after, bench.scratch), "Imported");
        bench.remove(backer, after);
    }

    // One UDP host sends import notices of a backup package as fast as it
    // likes (none is placed: each that runs fails at once); once its imports
    // run, another host exports a stored backup.
    const std::string stored = bench.backUp(backer, "flood");
    ASSERT_FALSE(stored.empty());
    const uint32_t idx = static_cast<uint32_t>(std::stoul(stored.substr(stored.rfind("_idx") + 4)));
    const int udpPort = zelvotest::udpPortOf(bench.service.zelvo);
    ASSERT_GT(udpPort, 0);
    zelvotest::UdpHostClient flooder;
    std::atomic<bool> flooding{true};
    std::atomic<uint32_t> sent{0};
    const size_t mark = bench.service.zelvo.output().size();
    {
        zelvotest::JoiningThread flood([&] {
            while (flooding) {
                for (int i = 0; i < 16; ++i)
                    flooder.sendTo(udpPort, hostCommand(0x001c, 0x01, {4, 0, 0}, true, static_cast<uint16_t>(sent++)));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ASSERT_TRUE(zelvotest::waitUntil(
            [&] { return bench.sinceContains(mark, "importBackupFile failed!") && sent > 1000; }, 60s))
            << bench.service.zelvo.output().substr(mark);
        const Bytes request = hostCommand(0x001c, 0x03, fileKey(1, idx), true, ++bench.serial);
        EXPECT_EQ(answerResult(zelvotest::exchange(hosts[1], request), request), -1)
            << "queued behind the flood's imports, not refused";
        const bool ended = zelvotest::waitUntil([&] { return fileRecordOf(hosts[1], 0x79).transfer != 255; }, 120s);
        const bool stillFlooding = flooding;
        flooding = false;
        ASSERT_TRUE(ended) << bench.service.zelvo.output().substr(mark);
        EXPECT_TRUE(stillFlooding);
    }
    EXPECT_EQ(fileRecordOf(hosts[1], 0x79), kExportDone) << "done while the flood went on";
    ASSERT_TRUE(bench.waitIdle(backer));
    // The flooder's repeats while one of its imports waited were answered
    // busy at once: its line stays one long.
    size_t busy = 0;
    for (Bytes got = flooder.receive(500ms); !got.empty(); got = flooder.receive(500ms))
        for (size_t at = 0; at + 36 <= got.size(); ++at)
            if (got[at] == 0xEF && got[at + 3] == 36 && got[at + 10] == 0x1c && got[at + 11] == 0x00 &&
                got[at + 12] == 0x01 && got[at + 20] == 13)
                ++busy;
    EXPECT_GT(busy, 0u) << sent << " sent";
    // The flooder reads its own last import's end: no package.
    EXPECT_EQ(udpFileRecordOf(flooder, udpPort, 0x78), (SFileRecord{4, 14, 10000, 14, 10000}));
    bench.remove(backer, stored);
}


namespace {

bool underWay(const SFileRecord& r) { return r.transfer == 255 || r.processing == 255; }

// Group 0's name in the package the current run of `service` loaded at its
// start.
std::string loadedGroupName(const zelvotest::RestartableService& service, const std::string& scratch) {
    const std::string output = service.output();
    const std::string line = "load param file success: ";
    const size_t at = output.rfind(line);
    if (at == std::string::npos) return "<nothing loaded>";
    const size_t from = at + line.size();
    return groupNameIn(output.substr(from, output.find('\n', from) - from), scratch);
}

// One way a job that writes its host's record can go: what lies in the web
// folder when its host sends its command, and how it ends.
struct SRecordCase {
    enum class EEnd {
        Done,      // its record reads done
        Failed,    // its record reads a failure
        Refused,   // answered 10 at its command: it writes no record
        HostLeft,  // its host goes after its command; a fresh host reads the record begun last
    };
    std::string name;
    std::function<void()> place;
    std::function<Bytes(uint16_t& serial)> write;  // the host's write; its first frame the command
    EEnd end;
};

// The type a job's record carries.
int recordTypeOf(EJobKind kind) {
    switch (kind) {
        case EJobKind::FirmwareImport: return 0;
        case EJobKind::LogoImport: return 2;
        case EJobKind::PictureUpload: return 12;
        default: return 4;  // a backup import or an export
    }
}

Bytes firstFrame(const Bytes& write) { return Bytes(write.begin(), write.begin() + long(write[3] | write[4] << 8)); }

}  // namespace

// Every job that writes its host's own file-progress record (the kinds of
// the job registry whose host reads block 0x78 or 0x79) ends both halves of
// it, whether its file is there, damaged or missing, it is refused, or its
// host leaves: a record left running would hold its place for good, and
// once every place does, every new host's import, export and upload is
// refused. Nor does any leave the device's one import or export or the
// image library's upload held: afterwards a new host's job of each kind
// runs and ends done.
TEST(JobTurns, EveryJobThatWritesItsHostsRecordEndsBothHalvesOfIt) {
    STurnBench bench;
    ASSERT_TRUE(bench.service.ready());
    zelvotest::TcpHostClient host(bench.service.tcpPort());
    const std::string source = bench.backUp(host, "source");
    ASSERT_FALSE(source.empty());
    const uint32_t sourceIdx = static_cast<uint32_t>(std::stoul(source.substr(source.rfind("_idx") + 4)));
    const std::string web = bench.service.root.at("/data/local/web");
    const std::string webLogo = web + "/frontBoardUpgrade/logo.bmp", webFirmware = web + "/upgrade/upgrade.fw";
    zelvo::makeDirs(web + "/frontBoardUpgrade");
    zelvo::makeDirs(web + "/upgrade");
    const std::string root = bench.service.rootPath();

    zelvotest::FwChipImage chip;
    chip.patternSize = 4096;
    ASSERT_TRUE(zelvotest::FwPackageBuilder().chip(chip).writeTo(root + "/package.fw"));
    zelvotest::BmpSpec logo;
    logo.width = 160;
    logo.height = 120;
    logo.pixels.assign(160 * 3 * 120, 0x5A);
    const Bytes logoFile = zelvotest::bmpBytes(logo);
    ASSERT_TRUE(zelvotest::writePngSample(root + "/picture.png", 48, 32, [](uint32_t x, uint32_t y) {
        return std::array<uint8_t, 3>{uint8_t(x * 4), uint8_t(y * 8), 64};
    }));
    const std::string pictureText = zelvotest::readFile(root + "/picture.png");
    const Bytes picture(pictureText.begin(), pictureText.end());

    using EEnd = SRecordCase::EEnd;
    auto noFiles = [&] {
        fs::remove(bench.webImport + "/backup.zip");
        fs::remove(webLogo);
        fs::remove(webFirmware);
    };
    auto command = [](const SJobKind& k, const Bytes& payload) {
        return [code = k.command, payload](uint16_t& serial) {
            return hostCommand(static_cast<uint16_t>(code >> 8), static_cast<uint8_t>(code), payload, true, ++serial);
        };
    };
    auto upload = [](const Bytes& file, std::optional<uint32_t> crc) {
        return [file, crc](uint16_t& serial) {
            return jobpairs::pictureUploadWrite("record.png", file, serial, crc);
        };
    };
    // The ways each kind's job can go, its first one done.
    auto casesOf = [&](const SJobKind& k) -> std::vector<SRecordCase> {
        switch (k.kind) {
            case EJobKind::BackupImport: {
                const auto start = command(k, {4, 0, 0});
                return {{"its package", [&] { bench.place(source); }, start, EEnd::Done},
                        {"no package", noFiles, start, EEnd::Failed},
                        {"a damaged package",
                         [&] {
                             bench.place(source);
                             fs::resize_file(bench.webImport + "/backup.zip", fs::file_size(source) / 2);
                         },
                         start, EEnd::Failed}};
            }
            case EJobKind::FirmwareImport: {
                const auto start = command(k, {0, 0, 0});
                return {{"a package", [&] { fs::copy_file(root + "/package.fw", webFirmware, fs::copy_options::overwrite_existing); },
                         start, EEnd::Done},
                        {"no package", noFiles, start, EEnd::Failed},
                        {"not a package", [&] { zelvotest::writeFile(webFirmware, std::string(4096, 'F')); }, start,
                         EEnd::Failed}};
            }
            case EJobKind::LogoImport: {
                const auto start = command(k, {2, 0, 0});
                return {{"a logo", [&] { zelvotest::writeFile(webLogo, std::string(logoFile.begin(), logoFile.end())); },
                         start, EEnd::Done},
                        {"no logo", noFiles, start, EEnd::Failed}};
            }
            case EJobKind::Export:
                return {{"a stored backup", [] {}, command(k, fileKey(1, sourceIdx)), EEnd::Done},
                        {"a backup not stored", [] {}, command(k, fileKey(1, sourceIdx + 100)), EEnd::Failed}};
            case EJobKind::PictureUpload:
                return {{"a picture", [] {}, upload(picture, {}), EEnd::Done},
                        {"a picture whose CRC is wrong", [] {}, upload(picture, zelvotest::zlibCrc(picture) ^ 1),
                         EEnd::Failed},
                        {"a notice whose host leaves", [] {},
                         [&](uint16_t& serial) { return firstFrame(upload(picture, {})(serial)); }, EEnd::HostLeft},
                        {"a notice of no bytes", [] {}, upload({}, {}), EEnd::Refused}};
            default: return {};
        }
    };

    // Runs `c` of `k` from a host of its own (each sender has its own
    // record) and checks how it ended.
    auto run = [&](const SJobKind& k, const SRecordCase& c, const std::string& when) {
        SCOPED_TRACE(std::string(k.name) + ", " + c.name + when);
        c.place();
        const uint16_t block = jobpairs::senderRecordBlock(k.kind);
        const int type = recordTypeOf(k.kind);
        auto jobHost = std::make_unique<zelvotest::TcpHostClient>(bench.service.tcpPort());
        const Bytes write = c.write(bench.serial);
        const int answer = answerResult(zelvotest::exchange(*jobHost, write), firstFrame(write));
        if (c.end == EEnd::Refused) {
            EXPECT_EQ(answer, 10);
        } else {
            EXPECT_NE(answer, 13) << "a new host's job refused busy";
            if (k.kind == EJobKind::PictureUpload) EXPECT_EQ(answer, 0);
        }
        if (c.end == EEnd::HostLeft) jobHost = std::make_unique<zelvotest::TcpHostClient>(bench.service.tcpPort());
        SFileRecord record;
        EXPECT_TRUE(zelvotest::waitUntil(
            [&] {
                record = fileRecordOf(*jobHost, 0x78);
                return (c.end == EEnd::Refused || record.type == type) && !underWay(record);
            },
            90s))
            << record << "\n" << bench.service.zelvo.output();
        if (block != 0x78) {
            const SFileRecord own = fileRecordOf(*jobHost, block);
            EXPECT_EQ((SFileRecord{own.type, own.transfer, own.transferProgress, record.processing, record.processingProgress}),
                      record)
                << "block " << block;
        }
        // An export's record has no processing of its own (block 0x79 shows
        // none): it begins done.
        if (c.end == EEnd::Done) {
            EXPECT_EQ(record, (SFileRecord{type, 0, 10000, 0, block == 0x78 ? 10000 : 0}));
        } else if (c.end != EEnd::Refused) {
            EXPECT_TRUE(record.transfer != 0 || record.processing != 0) << "a failure read as done: " << record;
            if (block == 0x78) EXPECT_EQ(record.processingProgress, 10000) << record;
        }
        ASSERT_TRUE(bench.waitIdle(host));
    };

    std::vector<const SJobKind*> writers;
    for (const SJobKind& k : kJobKinds) {
        if (jobpairs::senderRecordBlock(k.kind) == 0) continue;
        writers.push_back(&k);
        const std::vector<SRecordCase> cases = casesOf(k);
        ASSERT_FALSE(cases.empty()) << k.name << ": a kind that writes its host's record this test does not start";
        for (const SRecordCase& c : cases) ASSERT_NO_FATAL_FAILURE(run(k, c, ""));
    }
    EXPECT_EQ(writers.size(), 5u) << "the three imports of a notice, the export and the picture upload at least";
    // Nothing any of them left behind keeps a new host's job of each kind out.
    for (const SJobKind* k : writers) ASSERT_NO_FATAL_FAILURE(run(*k, casesOf(*k).front(), ", afterwards"));
}

// A restore or an import its host reads as done is on disk: the service
// killed right after (as by a power cut) loads the settings they brought.
TEST(BackUpKill, ARestoreOrImportReadDoneOutlivesAKillAtOnce) {
    zelvotest::RestartableService service;
    ASSERT_TRUE(service.start()) << service.output();
    const std::string scratch = service.root().path() + "/scratch";
    const std::string saveDir = service.at("/data/local/videoProcessor/saveParam");
    const std::string manualDir = service.at("/data/local/videoProcessor/backUpData/manualBackUp");
    const std::string webImport = service.at("/data/local/web/backupData/import");
    std::string backup;
    {
        zelvotest::TcpHostClient host = service.connect();
        zelvotest::exchange(host, hostCommand(0x1070, 0x00, groupName("Kept")));
        const Bytes request = hostCommand(0x0020, 0x02, withName({}, "kept", 32), true);
        EXPECT_EQ(answerResult(zelvotest::exchange(host, request), request), 0);
        backup = manualDir + "/kept_idx0.zip";
        ASSERT_TRUE(zelvotest::waitUntil(
            [&] { return zelvo::isRegularFile(backup) && !busyFlag(zelvotest::readDataBlock(host, 0x60), 10); }, 60s))
            << service.output();
        ASSERT_EQ(groupNameIn(backup, scratch), "Kept");
        // A later name, saved: a restore lost to the kill would leave it.
        zelvotest::exchange(host, hostCommand(0x1070, 0x00, groupName("Later")));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return groupNameIn(newestPackage(saveDir), scratch) == "Later"; }, 60s));
        const size_t mark = service.mark();
        zelvotest::exchange(host, hostCommand(0x0020, 0x04, fileKey(1, 0)));
        ASSERT_TRUE(zelvotest::waitUntil(
            [&] {
                return service.outputSince(mark).find("backUpLoadParam end") != std::string::npos &&
                       !busyFlag(zelvotest::readDataBlock(host, 0x60), 15);
            },
            60s))
            << service.output();
        service.kill();
    }
    ASSERT_TRUE(service.start()) << service.output();
    EXPECT_EQ(loadedGroupName(service, scratch), "Kept") << "the restore read done is kept";
    {
        zelvotest::TcpHostClient host = service.connect();
        zelvotest::exchange(host, hostCommand(0x1070, 0x00, groupName("Later")));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return groupNameIn(newestPackage(saveDir), scratch) == "Later"; }, 60s));
        zelvo::makeDirs(webImport);
        fs::copy_file(backup, webImport + "/backup.zip", fs::copy_options::overwrite_existing);
        zelvotest::exchange(host, hostCommand(0x001c, 0x01, {4, 0, 0}));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return fileRecordOf(host, 0x78) == kImportDone; }, 90s))
            << service.output();
        service.kill();
    }
    ASSERT_TRUE(service.start()) << service.output();
    EXPECT_EQ(loadedGroupName(service, scratch), "Kept") << "the import read done is kept";
}
