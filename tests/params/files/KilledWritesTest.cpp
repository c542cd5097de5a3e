// Files that the next start, the image-library application or a host reads,
// cut short by a kill while they are written. Every writer kind of the
// durable-write registry, and the backup writers themselves, are killed at
// drawn bytes of their copy (in a child, by the file-size limit: SIGXFSZ
// ends it as the write past the limit begins, as a kill would); then the
// real service starts on that root. Nothing cut is kept or counted as a
// backup, every whole file is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/CConfigure.h"
#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "media/CProcessInfoHandle.h"
#include "params/files/CBackUpFileOpHandle.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/DurableFile.h"
#include "platform/DeviceRoot.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/RunningService.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

bool wholeZip(const std::string& path) {
    return std::system(("unzip -tqq '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

// A zip of `bytes` of noise, as the service packs a tree.
void makeZip(const std::string& path, size_t bytes, uint32_t seed) {
    const std::string tree = path + ".tree";
    fs::create_directories(tree);
    std::mt19937 random(seed);
    std::string noise(bytes, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    zelvotest::writeFile(tree + "/noise.bin", noise);
    ASSERT_TRUE(CZipHelper().zipFolder(tree, path));
    fs::remove_all(tree);
}

// Runs `write` in a child whose files may not grow past `limit` bytes; true
// when the child was ended by the limit (the write cut there).
bool cutAt(uint64_t limit, const std::function<void()>& write) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit cap{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &cap);
        write();
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

std::vector<uint64_t> drawnPoints(std::mt19937& random, uint64_t size, int count) {
    std::vector<uint64_t> points;
    for (int i = 0; i < count; ++i) points.push_back(std::uniform_int_distribution<uint64_t>(1, size - 1)(random));
    return points;
}

std::vector<std::string> filesOf(const std::string& dir) { return zelvo::listRegularFiles(dir); }

Bytes manualBackupRequest(const std::string& name, uint16_t serial) {
    hostframes::Header header;
    header.mainType = 0x0020;
    header.subCmd = 0x02;
    header.flags = 0x04;
    header.serial = serial;
    Bytes field(32, 0);
    name.copy(reinterpret_cast<char*>(field.data()), field.size() - 1);
    return hostframes::frame(header, field);
}

constexpr size_t kNoiseBytes = 96 * 1024;

}  // namespace

TEST(KilledWrites, EveryWriterCutAtDrawnBytesThenAStartKeepsOnlyWholeFiles) {
    zelvotest::RestartableService service;  // its root is the process's device root until it goes
    std::mt19937 random(0x111c);
    const std::string sources = service.at("/test-sources");
    fs::create_directories(sources);
    uint32_t made = 0;
    auto freshSource = [&] {
        const std::string path = sources + "/source" + std::to_string(made) + ".zip";
        makeZip(path, kNoiseBytes, ++made);
        return path;
    };
    const std::string source = freshSource();
    const uint64_t size = fs::file_size(source);

    // The backup writers as a backup runs them: four whole manual backups and
    // an automatic one, then a fifth manual one, its library archive and a
    // second automatic one, each cut.
    // A backup package is the service's own only (it holds the mail password).
    auto privatePackage = [&] {
        const std::string path = freshSource();
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path;
    };
    CBackUpFileOpHandle handle({}, {});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(handle.manualGenerate(privatePackage(), "whole" + std::to_string(i), 0));
    ASSERT_TRUE(handle.autoGenerate(freshSource()));
    const std::string library = platform::devicePath(CBaseSaveParam::kImageLibraryArchive);
    fs::create_directories(zelvo::getParentPath(library));
    for (uint64_t point : drawnPoints(random, size, 2)) {
        const std::string package = privatePackage();
        const std::string archive = freshSource();
        const std::string automatic = freshSource();
        EXPECT_TRUE(cutAt(point, [&] { handle.manualGenerate(package, "cut", 0); })) << "manual backup at " << point;
        ASSERT_TRUE(zelvo::copyRegularFile(archive, library));
        EXPECT_TRUE(cutAt(point, [&] { handle.manualGenerate(library, "cut", 1); })) << "backup library at " << point;
        EXPECT_TRUE(cutAt(point, [&] { handle.autoGenerate(automatic); })) << "automatic backup at " << point;
    }
    zelvo::removeRegularFile(library);

    // An export handed to the web server's folder, from the export pack.
    const std::string packed = zelvo::joinPath(zelvo::durableWriterFolder(zelvo::EDurableWriter::ExportPack), "bk_idx3.zip");
    ASSERT_TRUE(zelvo::copyOwnFileDurably(zelvo::EDurableWriter::ExportPack, source, packed, "KilledWrites"));
    tagSProcessParam exportParam;
    exportParam.backupType = 1;
    exportParam.backupId = 3;
    for (uint64_t point : drawnPoints(random, size, 2))
        EXPECT_TRUE(cutAt(point, [&] { CProcessInfoHandle::importExportBackup(exportParam, {}); }))
            << "export hand-over at " << point;
    zelvo::removeRegularFile(packed);

    // Each kind of the registry through the door: a whole copy under a name
    // no finder of the folder takes for its own file, then cut ones.
    for (const zelvo::SDurableWriterKind& writer : zelvo::durableWriterKinds()) {
        const std::string folder = zelvo::durableWriterFolder(writer.kind);
        ASSERT_TRUE(zelvo::copyOwnFileDurably(writer.kind, source, zelvo::joinPath(folder, "whole.bin"), "KilledWrites"))
            << writer.name;
        const std::string target = zelvo::joinPath(folder, "cut_idx7.zip");
        for (uint64_t point : drawnPoints(random, size, 2))
            ASSERT_TRUE(cutAt(point, [&] { zelvo::copyOwnFileDurably(writer.kind, source, target, "KilledWrites"); }))
                << writer.name << " at byte " << point;
        EXPECT_FALSE(fs::exists(target)) << writer.name << ": a cut copy took the target's name";
        const auto files = filesOf(folder);
        EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string& f) { return f.starts_with(".wr-"); }))
            << writer.name << ": the cut copies left nothing for the start to remove";
    }
    fs::remove_all(sources);

    ASSERT_TRUE(service.start()) << service.output();
    for (const zelvo::SDurableWriterKind& writer : zelvo::durableWriterKinds()) {
        const std::string folder = zelvo::durableWriterFolder(writer.kind);
        for (const std::string& name : filesOf(folder)) {
            EXPECT_FALSE(name.starts_with(".wr-")) << writer.name << ": a killed write's file stays: " << name;
            if (name.ends_with(".zip") || name == "whole.bin")
                EXPECT_TRUE(wholeZip(zelvo::joinPath(folder, name))) << writer.name << ": " << name << " is cut";
        }
        EXPECT_TRUE(wholeZip(zelvo::joinPath(folder, "whole.bin"))) << writer.name << ": the whole copy is gone";
        zelvo::removeRegularFile(zelvo::joinPath(folder, "whole.bin"));
    }
    const CConfigure config;
    EXPECT_EQ(filesOf(config.getManualBackUpDir()).size(), 4u);
    for (const std::string& name : filesOf(config.getManualBackUpDir()))
        EXPECT_EQ(fs::status(zelvo::joinPath(config.getManualBackUpDir(), name)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name << " is readable beyond the service, as its package was not";
    EXPECT_EQ(filesOf(config.getAutoBackUpDir()).size(), 1u);

    // The four whole backups leave the fifth place free.
    zelvotest::TcpHostClient host = service.connect();
    const Bytes request = manualBackupRequest("fifth", 0x5111);
    const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(host, request), request);
    ASSERT_EQ(answer.size(), 36u);
    EXPECT_EQ(answer[20] | answer[21] << 8, 0) << "a cut backup took a place";
}
