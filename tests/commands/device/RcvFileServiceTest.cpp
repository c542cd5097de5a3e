// Receiving-card files on the running service, as a host and a U disk meet
// them: one import at a time, names the device cannot hold left on the disk,
// links, FIFOs and oversized files refused, the id commands (008602-008604)
// refused without an id, and every job reading as running from its
// acceptance and as ended until the next one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device/CRcvFileManager.h"
#include "device/JobTurn.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UDiskPlug.h"
#include "tests/support/UploadListener.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hostframes::command;
using zelvotest::Bytes;

namespace {

constexpr size_t kBigFile = 16u << 20;

// Names of the device files block 0x8f (kind 2) lists.
std::vector<std::string> listedNames(zelvotest::TcpHostClient& host) {
    const Bytes block = zelvotest::readDataBlock(host, 0x8f, 2);
    std::vector<std::string> names;
    if (block.size() < 32) return names;
    const size_t count = block[13] | block[14] << 8;
    for (size_t i = 0; i < count && 32 + 70 * (i + 1) <= block.size(); ++i) {
        const char* field = reinterpret_cast<const char*>(block.data() + 32 + 70 * i + 6);
        names.emplace_back(field, strnlen(field, 64));
    }
    return names;
}

// The id of the device file `name` in block 0x8f (kind 2); -1 when not listed.
int idOf(zelvotest::TcpHostClient& host, const std::string& name) {
    const Bytes block = zelvotest::readDataBlock(host, 0x8f, 2);
    for (size_t i = 0; 32 + 70 * (i + 1) <= block.size(); ++i)
        if (std::string(reinterpret_cast<const char*>(block.data() + 32 + 70 * i + 6)) == name)
            return block[32 + 70 * i] | block[33 + 70 * i] << 8;
    return -1;
}

// The receiving-card files' jobs of the device's job registry: those its
// commands of main type 0x0086 start.
bool isRcvJob(const SJobKind& kind) { return kind.command >> 8 == 0x0086; }

// What block 0x8f kind 1 tells of a job of a kind: one runs, or the last
// one ended (and, for a delete, that its file is gone).
struct SJobView {
    bool running = false;
    bool ended = false;
};

SJobView viewOf(EJobKind job, const Bytes& counts, uint16_t fileId) {
    if (counts.size() != 100) return {};
    switch (job) {
        case EJobKind::RcvImport:
            return {counts[29] == CRcvFileManager::kImportRunning,
                    counts[29] == CRcvFileManager::kImportDone && counts[30] == 100};
        case EJobKind::RcvSend:
        case EJobKind::RcvSave:
            return {counts[31] < 100, counts[31] == 100};
        case EJobKind::RcvDelete: {
            bool listed = false;
            for (size_t i = 0; i < size_t(counts[34] | counts[35] << 8) && 37 + 2 * i < counts.size(); ++i)
                listed = listed || (counts[36 + 2 * i] | counts[37 + 2 * i] << 8) == fileId;
            return {false, !listed};  // done before the host's next frame is read
        }
        default:
            return {};
    }
}

// Whether `host` reads the last import as ended.
bool importEnded(zelvotest::TcpHostClient& host) {
    return viewOf(EJobKind::RcvImport, zelvotest::readDataBlock(host, 0x8f, 1), 0).ended;
}

// `request` and a read of block 0x8f kind 1 in one write: what the host reads
// right behind its request.
Bytes readBehind(zelvotest::TcpHostClient& host, const Bytes& request) {
    Bytes both = request;
    const Bytes read = zelvotest::blockReadRequest(0x8f, 1);
    both.insert(both.end(), read.begin(), read.end());
    return zelvotest::readDataBlock(host, both);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class RcvFileService : public testing::Test {
protected:
    void SetUp() override {
        // A file the device listed before with nothing before its extension.
        zelvotest::writeFile(service.at("/data/local/rcvcmd/.rcvcmd"), "send 01\n");
        ASSERT_TRUE(service.start()) << service.output();
        disk = std::make_unique<zelvotest::UDiskPlug>(service.root().path());
    }

    // Puts the files on the disk, plugs it and waits until the service listed them.
    void plugWith(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [name, content] : files) zelvotest::writeFile(disk->folder() + "/rcvcmd/" + name, content);
        const size_t mark = service.mark();
        ASSERT_TRUE(disk->plug());
        ASSERT_TRUE(service.waitForOutputSince(mark, "m_rcvFileNameInUdisk size = ")) << service.outputSince(mark);
    }

    zelvotest::RestartableService service;
    std::unique_ptr<zelvotest::UDiskPlug> disk;
};

}  // namespace

TEST_F(RcvFileService, OneImportRunsAtATimeAndNamesTheDeviceCannotHoldStayOnTheDisk) {
    const std::string longest = std::string(64 - 7, 'n') + ".rcvcmd";
    const std::string tooLong = std::string(65 - 7, 'n') + ".rcvcmd";
    const size_t listedMark = service.mark();
    plugWith({{"big.rcvcmd", std::string(kBigFile, 'x')},
              {longest, "send 02\n"},
              {tooLong, "send 03\n"},
              {".rcvcmd", "send 04\n"},
              {"line\nfeed.rcvcmd", "send 05\n"}});
    const std::string listing = service.outputSince(listedMark);
    EXPECT_NE(listing.find("rcvfile " + tooLong + " skipped: name longer than 64 bytes"), std::string::npos) << listing;
    EXPECT_NE(listing.find("rcvfile .rcvcmd skipped: no name before the extension"), std::string::npos);
    EXPECT_NE(listing.find("rcvfile line\\x0afeed.rcvcmd skipped: control characters in the name"), std::string::npos);
    EXPECT_NE(listing.find("m_rcvFileNameInUdisk size = 2"), std::string::npos);
    // The device's own nameless file was left out at start.
    EXPECT_NE(service.output().find("loadRcvFileInDevice rcvfile .rcvcmd skipped: no name before the extension"),
              std::string::npos);

    zelvotest::TcpHostClient host = service.connect();
    // A burst of imports: the first copies the disk, the others are refused
    // while it runs instead of each copying it again.
    const size_t mark = service.mark();
    Bytes burst;
    for (int i = 0; i < 5; ++i) {
        const Bytes import = command(0x008601);
        burst.insert(burst.end(), import.begin(), import.end());
    }
    zelvotest::exchange(host, burst);
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        std::error_code ec;
        return fs::exists(service.at("/data/local/rcvcmd/" + longest)) &&
               fs::file_size(service.at("/data/local/rcvcmd/big.rcvcmd"), ec) == kBigFile;
    }));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return listedNames(host).size() == 2; }));
    const std::string log = service.outputSince(mark);
    EXPECT_EQ(occurrences(log, "importRecieveCardParamFileFun rcvfile rcvcmdFilesCnt=2"), 1u) << log;
    EXPECT_GE(occurrences(log, "startImportRecieveCardParamFile rcvfile importing"), 1u);
    std::vector<std::string> names = listedNames(host);
    std::sort(names.begin(), names.end());  // in the disk's directory order
    EXPECT_EQ(names, (std::vector<std::string>{"big.rcvcmd", longest}));
    EXPECT_FALSE(fs::exists(service.at("/data/local/rcvcmd/" + tooLong)));

    // Once it is reported done (state 0 in block 0x8f kind 1), the next
    // import runs.
    ASSERT_TRUE(zelvotest::waitUntil([&] { return importEnded(host); }));
    const size_t again = service.mark();
    zelvotest::exchange(host, command(0x008601));
    EXPECT_TRUE(service.waitForOutputSince(again, "rcvcmdFilesCnt=2")) << service.outputSince(again);
}

// Every job a host asks of the receiving-card files (their kinds in the
// device's job registry), asked again as soon as the last one read as ended: the read sent
// in the same write as the request says it runs (a delete: it is done),
// never the last one's end; the end stays readable, also to a host that
// reads it after the upload that reported it; and no request is refused.
TEST_F(RcvFileService, EveryJobRunsFromItsAcceptanceAndItsEndStaysReadableUntilTheNext) {
    constexpr int kRounds = 3;
    std::string commands;
    for (int i = 0; i < 20; ++i) commands += "send 01 02\n";
    commands += "save 0 03\nsave 0 04\n";
    std::vector<std::pair<std::string, std::string>> files = {{"job.rcvcmd", commands}};
    for (int i = 0; i < kRounds; ++i) files.push_back({"gone" + std::to_string(i) + ".rcvcmd", "send 05\n"});
    plugWith(files);
    zelvotest::TcpHostClient host = service.connect();
    zelvotest::UploadListener listener(service.tcpPort());
    ASSERT_TRUE(listener.registered());
    zelvotest::exchange(host, command(0x008601));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return listedNames(host).size() == files.size(); }));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return importEnded(host); }));
    const int jobFile = idOf(host, "job.rcvcmd");
    ASSERT_GE(jobFile, 0);

    const size_t mark = service.mark();
    std::vector<EJobKind> asked;
    for (const SJobKind& kind : kJobKinds) {
        if (!isRcvJob(kind)) continue;
        asked.push_back(kind.kind);
        SCOPED_TRACE(kind.name);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            const int fileId = kind.kind == EJobKind::RcvDelete ? idOf(host, "gone" + std::to_string(round) + ".rcvcmd")
                                                       : jobFile;
            ASSERT_GE(fileId, 0);
            const Bytes id = {uint8_t(fileId), uint8_t(fileId >> 8)};
            const size_t uploads = listener.mark();
            const SJobView behind = viewOf(kind.kind, readBehind(host, command(kind.command, kind.namesFile ? id : Bytes{})),
                                           uint16_t(fileId));
            if (kind.kind == EJobKind::RcvDelete)
                EXPECT_TRUE(behind.ended);
            else
                EXPECT_TRUE(behind.running && !behind.ended) << "the last job's end was read while this one runs";
            // Its end, as the host reads it, as the hosts are told, and as
            // the host reads it after that.
            const auto endedNow = [&] {
                return viewOf(kind.kind, zelvotest::readDataBlock(host, 0x8f, 1), uint16_t(fileId)).ended;
            };
            ASSERT_TRUE(zelvotest::waitUntil(endedNow));
            const zelvotest::UploadedBlock told = listener.waitFor(0x8f, uploads, [&](const Bytes& block) {
                return block.size() == 100 && viewOf(kind.kind, block, uint16_t(fileId)).ended;
            });
            ASSERT_EQ(told.code, 0x8f) << "no upload said it ended";
            EXPECT_TRUE(endedNow());
        }
    }
    EXPECT_NE(std::find(asked.begin(), asked.end(), EJobKind::RcvImport), asked.end()) << "no job was asked";
    const std::string log = service.outputSince(mark);
    for (const char* refused : {"rcvfile importing", "rcvfile sending", "rcvfile saving"})
        EXPECT_EQ(log.find(refused), std::string::npos) << refused;
    EXPECT_EQ(occurrences(log, "importRecieveCardParamFileFun rcvfile rcvcmdFilesCnt="), size_t(kRounds));
}

// A disk in the mount table when the service starts is listed by the
// start-up wait; the hot-plug messages of that plug, coming after it, list
// it no second time, so an import that ended in between still reads as
// ended (a second listing read as a fresh disk, state 1, for good).
TEST_F(RcvFileService, APlugListedAtStartIsNotListedAgainByItsLateHotPlugMessages) {
    zelvotest::writeFile(disk->folder() + "/rcvcmd/a.rcvcmd", "send 01\n");
    disk->mount();
    const size_t start = service.mark();
    ASSERT_TRUE(service.restart()) << service.output();
    ASSERT_TRUE(service.waitForOutputSince(start, "m_rcvFileNameInUdisk size = 1")) << service.outputSince(start);

    zelvotest::TcpHostClient host = service.connect();
    zelvotest::exchange(host, command(0x008601));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return importEnded(host); }));

    const size_t late = service.mark();
    ASSERT_TRUE(disk->sendUevent(std::string("add@") + zelvotest::UDiskPlug::kDiskPath));
    ASSERT_TRUE(disk->sendUevent(std::string("add@") + zelvotest::UDiskPlug::kDiskPath + "/sda1"));
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        const std::string log = service.outputSince(late);
        return log.find("listed already") != std::string::npos || log.find("m_rcvFileNameInUdisk size") != std::string::npos;
    })) << service.outputSince(late);
    EXPECT_EQ(service.outputSince(late).find("m_rcvFileNameInUdisk size"), std::string::npos) << "listed twice";
    EXPECT_TRUE(importEnded(host));
}

TEST_F(RcvFileService, IdCommandsWithoutAnIdAreRefusedAndUnknownIdsLogged) {
    plugWith({{"a.rcvcmd", "send 01\n"}});
    zelvotest::TcpHostClient host = service.connect();
    zelvotest::exchange(host, command(0x008601));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return listedNames(host) == std::vector<std::string>{"a.rcvcmd"}; }));
    const Bytes ids = zelvotest::readDataBlock(host, 0x8f, 1);
    ASSERT_EQ(ids.size(), 100u);
    ASSERT_EQ(ids[36] | ids[37] << 8, 0) << "the imported file is file 0";

    const size_t mark = service.mark();
    // The header alone, as 86 00 04 10 00 00 00 00 00 00 00 9b 01 00 00 00.
    const Bytes headerOnly = zelvotest::hexBytes("86 00 04 10 00 00 00 00 00 00 00 9b 01 00 00 00");
    zelvotest::exchange(host, headerOnly);
    zelvotest::exchange(host, command(0x008602));
    zelvotest::exchange(host, command(0x008603, {0x00}));
    const std::string log = service.outputSince(mark);
    // One refusal line: those after it within a second are held back, counted.
    EXPECT_GE(occurrences(log, "payload bytes, its fields need 2: refused"), 1u) << log;
    EXPECT_EQ(log.find("rcvfile ID=0"), std::string::npos) << "nothing was sent or saved";
    EXPECT_TRUE(fs::exists(service.at("/data/local/rcvcmd/a.rcvcmd")));
    EXPECT_EQ(listedNames(host), std::vector<std::string>{"a.rcvcmd"});

    for (uint32_t code : {0x008602u, 0x008603u, 0x008604u}) zelvotest::exchange(host, command(code, {0x07, 0x00}));
    const std::string unknown = service.outputSince(mark);
    for (const char* line : {"sendRecieveCardParamFile: rcvfile 7 not exist", "saveRecieveCardParamFile: rcvfile 7 not exist",
                             "deleteRecieveCardParamFile: rcvfile 7 not exist"})
        EXPECT_NE(unknown.find(line), std::string::npos) << line;

    // With its id the file goes.
    zelvotest::exchange(host, command(0x008604, {0x00, 0x00}));
    EXPECT_TRUE(zelvotest::waitUntil([&] { return listedNames(host).empty(); }));
    EXPECT_FALSE(fs::exists(service.at("/data/local/rcvcmd/a.rcvcmd")));
}

TEST_F(RcvFileService, ListedFilesSwappedForALinkOrAFifoOrPastTheBoundAreRefusedAndTheImportEnds) {
    plugWith({{"good.rcvcmd", "send 01\n"},
              {"zero.rcvcmd", "send 02\n"},
              {"fifo.rcvcmd", "send 03\n"},
              {"huge.rcvcmd", ""}});
    // After the listing, as a disk's owner may: a link to /dev/zero, a FIFO
    // that no one writes, a sparse file of 3 GiB.
    const std::string folder = disk->folder() + "/rcvcmd/";
    fs::remove(folder + "zero.rcvcmd");
    fs::create_symlink("/dev/zero", folder + "zero.rcvcmd");
    fs::remove(folder + "fifo.rcvcmd");
    ASSERT_EQ(::mkfifo((folder + "fifo.rcvcmd").c_str(), 0644), 0);
    ASSERT_EQ(::truncate((folder + "huge.rcvcmd").c_str(), 3ll << 30), 0);

    zelvotest::TcpHostClient host = service.connect();
    const size_t mark = service.mark();
    zelvotest::exchange(host, command(0x008601));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return listedNames(host) == std::vector<std::string>{"good.rcvcmd"}; }))
        << service.outputSince(mark);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return occurrences(service.outputSince(mark), " not imported") == 3; }))
        << service.outputSince(mark);
    const std::string log = service.outputSince(mark);
    for (const std::string& line : {folder + "zero.rcvcmd refused: it is a link",
                                   folder + "fifo.rcvcmd refused: it is no regular file",
                                   folder + "huge.rcvcmd refused: 3221225472 bytes, beyond the limit of 33554432"})
        EXPECT_NE(log.find("CopyFile: " + line), std::string::npos) << line << "\n" << log;
    for (const char* name : {"zero.rcvcmd", "fifo.rcvcmd", "huge.rcvcmd"})
        EXPECT_FALSE(fs::exists(service.at(std::string("/data/local/rcvcmd/") + name))) << name;

    // Once the import is reported ended (its last file's line comes before
    // that), the next one runs, and the service stops at once.
    ASSERT_TRUE(zelvotest::waitUntil([&] { return importEnded(host); }));
    const size_t again = service.mark();
    zelvotest::exchange(host, command(0x008601));
    EXPECT_TRUE(service.waitForOutputSince(again, "rcvcmdFilesCnt=4")) << service.outputSince(again);
    EXPECT_EQ(service.outputSince(again).find("rcvfile importing"), std::string::npos);
    EXPECT_EQ(service.stop(), 0);
}

// A stop while a send or a save runs ends the job at its next step or pause
// before the frame path it sends on goes: the service exits cleanly without
// running the job to its end, even in a save's pause of up to 10 s.
TEST_F(RcvFileService, AStopDuringASendOrASaveEndsTheJobAndTheServiceExitsCleanly) {
    std::string sends;
    for (int i = 0; i < 4000; ++i) sends += "send 01 02\n";
    std::string saves;
    for (int i = 0; i < 4; ++i) saves += "save 10000 03 04\n";
    struct SCase {
        const char* name;
        std::string content;
        uint32_t code;
        const char* running;
    };
    const SCase cases[] = {
        {"send.rcvcmd", sends, 0x008602, "start send rcv param"},
        {"save.rcvcmd", saves, 0x008603, "save rcv param"},
    };
    plugWith({{cases[0].name, cases[0].content}, {cases[1].name, cases[1].content}});
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) ASSERT_TRUE(service.start()) << service.output();
        zelvotest::TcpHostClient host = service.connect();
        if (&c == &cases[0]) {
            zelvotest::exchange(host, command(0x008601));
            ASSERT_TRUE(zelvotest::waitUntil([&] { return listedNames(host).size() == 2; }));
        }
        const Bytes block = zelvotest::readDataBlock(host, 0x8f, 2);
        int id = -1;
        for (size_t i = 0; 32 + 70 * (i + 1) <= block.size(); ++i)
            if (std::string(reinterpret_cast<const char*>(block.data() + 32 + 70 * i + 6)) == c.name)
                id = block[32 + 70 * i] | block[33 + 70 * i] << 8;
        ASSERT_GE(id, 0);
        const size_t mark = service.mark();
        zelvotest::exchange(host, command(c.code, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)}));
        ASSERT_TRUE(service.waitForOutputSince(mark, c.running)) << service.outputSince(mark);
        // The job says it was cut short: one that ran to its end held the stop for tens of seconds.
        EXPECT_EQ(service.stop(), 0);
        const std::string out = zelvotest::readFile(service.root().path() + "/zelvo.out");
        EXPECT_NE(out.find(std::string(c.name) + " ended at the stop after"), std::string::npos)
            << out.substr(std::min(out.find(c.running), out.size()));
    }
}
