// Files that the next start, the image-library application or a host reads,
// cut short by a kill while they are written. Every writer kind of the
// durable-write registry, and the backup writers themselves, are killed at
// drawn bytes of their copy (in a child, by the file-size limit: SIGXFSZ
// ends it as the write past the limit begins, as a kill would); then the
// real service starts on that root. Nothing cut is kept or counted as a
// backup, every whole file is. KilledService kills the real service itself
// with SIGKILL, at drawn writes of its own copies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <poll.h>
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
#include "tests/support/BackupPackages.h"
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
    // A document of a backup's work tree, in a subfolder, as a save writes
    // it: cut, it stays under its temporary name there.
    const std::string nestedDoc = zelvo::joinPath(CConfigure().getTempBackUpDataDir(), "bk/screen/screenParam_0");
    fs::create_directories(zelvo::getParentPath(nestedDoc));
    const std::string document(kNoiseBytes, 'd');
    for (uint64_t point : drawnPoints(random, document.size(), 2))
        EXPECT_TRUE(cutAt(point, [&] { zelvo::writeFileDurably(nestedDoc, document); })) << "work tree at " << point;
    fs::remove_all(sources);

    ASSERT_TRUE(service.start()) << service.output();
    for (const auto& entry : fs::recursive_directory_iterator(CConfigure().getTempBackUpDataDir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".wr-"))
            << "a killed write's file stays: " << entry.path();
    for (const zelvo::SDurableWriterKind& writer : zelvo::durableWriterKinds()) {
        const std::string folder = zelvo::durableWriterFolder(writer.kind);
        for (const std::string& name : filesOf(folder)) {
            EXPECT_FALSE(name.starts_with(".wr-")) << writer.name << ": a killed write's file stays: " << name;
            if (name.ends_with(".zip") || name == "whole.bin")
                EXPECT_TRUE(wholeZip(zelvo::joinPath(folder, name))) << writer.name << ": " << name << " is cut";
        }
        // A work tree (a kind swept with its subfolders) is the service's
        // own to empty and build again at a save; only the folders of kept
        // files must keep a whole one.
        if (!writer.withSubfolders)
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

namespace {
// Named: the folder's tests are compiled as one source.
namespace killedservice {

// Kills `service` with SIGKILL at the `writes`-th write into a temporary
// file of `folder` (0: as soon as one is made) once `begin` started its
// copy, as a power cut would land there. False when no temporary file came
// within the wait, or its copy ended before that write (the kill then lands
// after it: what the start finds is whole).
bool killAtWrite(zelvotest::RestartableService& service, const std::string& folder, int writes,
                 const std::function<void()>& begin) {
    fs::create_directories(folder);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    constexpr uint32_t kCopyEvents = IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO;
    // A writer that makes its folder afresh (the export hand-over) is met in
    // the new one: the parent tells when it comes.
    const std::string leaf = fs::path(folder).filename().string();
    const int parent = watch < 0 ? -1 : ::inotify_add_watch(watch, fs::path(folder).parent_path().c_str(), IN_CREATE);
    if (parent < 0 || ::inotify_add_watch(watch, folder.c_str(), kCopyEvents) < 0) {
        if (watch >= 0) ::close(watch);
        return false;
    }
    begin();
    bool cut = false, done = false;
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    alignas(inotify_event) char buffer[4096];
    while (!cut && !done && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t length = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; length > 0 && at < length && !cut && !done;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->wd == parent) {
                if (event->len && leaf == event->name) ::inotify_add_watch(watch, folder.c_str(), kCopyEvents);
                continue;
            }
            if (event->len == 0) continue;
            if (std::string(event->name).rfind(".wr-", 0) != 0) {
                done = done || (event->mask & IN_MOVED_TO);  // a whole file took its name
                continue;
            }
            if (event->mask & IN_MOVED_FROM) done = true;  // renamed whole
            else if ((event->mask & IN_CREATE) ? writes == 0 : (event->mask & IN_MODIFY) && ++seen >= writes) cut = true;
        }
    }
    service.kill();
    ::close(watch);
    return cut;
}

// What a start must find after a kill in `folders`: no temporary file left,
// every package whole.
void expectOnlyWholeFiles(const std::vector<std::string>& folders, const std::string& when) {
    for (const std::string& folder : folders)
        for (const std::string& name : filesOf(folder)) {
            EXPECT_FALSE(name.starts_with(".wr-")) << when << ": a killed write's file stays: " << folder << "/" << name;
            if (name.ends_with(".zip"))
                EXPECT_TRUE(wholeZip(zelvo::joinPath(folder, name))) << when << ": " << name << " is cut";
        }
}

Bytes backupNamed(const std::string& name) {
    Bytes field(32, 0);
    name.copy(reinterpret_cast<char*>(field.data()), field.size() - 1);
    return field;
}

}  // namespace killedservice
}  // namespace

// The real service killed with SIGKILL at drawn writes of its own copies (a
// manual backup, a saved package, an export handed to the web folder), then
// started on the same root: what a kill cut is neither kept nor listed, and
// every whole file is. One drawn write per writer here; ZELVO_KILLED_POINTS
// draws more.
TEST(KilledService, KilledAtDrawnWritesOfItsCopiesItStartsWithOnlyWholeFiles) {
    using namespace killedservice;
    zelvotest::RestartableService service;
    ASSERT_TRUE(service.start()) << service.output();
    const std::string manual = service.at("/data/local/videoProcessor/backUpData/manualBackUp");
    const std::string saved = service.at("/data/local/videoProcessor/saveParam");
    const std::string handedOver = service.at("/data/local/masterControl/backupData/export");
    // A backup's package is packed in the temporary folder first.
    const std::string packing = service.at("/data/local/tmp");
    const std::vector<std::string> folders = {manual, saved, handedOver, packing};
    const char* more = std::getenv("ZELVO_KILLED_POINTS");
    const int points = more && *more ? std::max(1, std::atoi(more)) : 1;
    std::mt19937 random(0x111d);
    uint16_t serial = 0x6100;
    auto send = [&](uint32_t code, const Bytes& payload) {
        zelvotest::TcpHostClient host = service.connect();
        const Bytes frame = hostframes::asking(code, payload, ++serial);
        return zelvotest::immediateAnswerTo(zelvotest::exchange(host, frame), frame);
    };
    // One whole backup first: the export hands it over.
    size_t mark = service.mark();
    ASSERT_EQ(send(0x002002, backupNamed("whole")).size(), 36u);
    ASSERT_TRUE(service.waitForOutputSince(mark, "request kind 1 end", 120s)) << service.output();
    std::vector<std::string> backups = filesOf(manual);
    ASSERT_EQ(backups.size(), 1u);
    const uint32_t wholeIdx = static_cast<uint32_t>(std::stoul(backups[0].substr(backups[0].rfind("_idx") + 4)));

    struct SWriter {
        const char* name;
        std::string folder;
        std::function<void(int)> begin;
    };
    const SWriter writers[] = {
        {"manual backup", manual, [&](int n) { send(0x002002, backupNamed("cut" + std::to_string(n))); }},
        {"manual backup's pack", packing,
         [&](int n) { send(0x002002, backupNamed("packcut" + std::to_string(n))); }},
        {"saved package", saved,
         [&](int n) { send(0x100c03, zelvotest::withName({0}, "killed" + std::to_string(n), 64)); }},
        {"export hand-over", handedOver, [&](int) { send(0x001c03, zelvotest::fileKey(1, wholeIdx)); }},
    };
    int cuts = 0;
    for (int n = 0; n < points; ++n) {
        for (const SWriter& writer : writers) {
            const int writes = std::uniform_int_distribution<int>(0, 3)(random);
            const std::string when = std::string(writer.name) + " killed at write " + std::to_string(writes);
            cuts += killAtWrite(service, writer.folder, writes, [&] { writer.begin(n); });
            ASSERT_TRUE(service.start()) << when << "\n" << service.output();
            EXPECT_EQ(service.output().find("load param faild"), std::string::npos) << when;
            expectOnlyWholeFiles(folders, when);
            // The backups a host is told of are the whole ones.
            size_t whole = 0;
            for (const std::string& name : filesOf(manual)) whole += name.ends_with(".zip") && wholeZip(manual + "/" + name);
            zelvotest::TcpHostClient reader = service.connect();
            const Bytes listed = zelvotest::readDataBlock(reader, 0x84);
            ASSERT_GE(listed.size(), 14u) << when;
            EXPECT_EQ(size_t(listed[12] | listed[13] << 8), whole) << when;
        }
    }
    std::printf("KilledService: %d of %d kills cut a copy\n", cuts, points * static_cast<int>(std::size(writers)));
    EXPECT_EQ(service.output().find("is in no folder a start sweeps"), std::string::npos) << service.output();
}
