// A chip selection (00a102) and another host's firmware import started at
// drawn offsets, inside each other's windows, on the running service with
// the emulated FPGA's flash, for every door that stages the firmware package
// (the web folder's notice 001c01 type 0, the U disk's 00a101). Whatever the
// order: the chip holds one whole package's image, the one the chip list
// described when the selection was accepted, and "success" only for that;
// the chip list afterwards describes the staged package; the importing
// host's record tells whether its package was staged; a refused selection
// is answered busy; and the next selection writes the staged package whole.
// Then what the commands cost: an unchanged package from either door is
// neither copied nor read again, and a selection reads none of the package,
// also when another was put under its name behind the service's back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/EmulatedFlashChip.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UDiskPlug.h"
#include "tests/support/UpgradeHost.h"
#include "tests/support/UploadListener.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::Bytes;
using zelvotest::FwChipImage;
using zelvotest::FwPackageBuilder;

namespace {
// Named: the folder's tests are compiled as one source.
namespace stagedpackage {

constexpr uint32_t kImageSize = 128u << 10;  // two sectors of the main board's FPGA
constexpr uint32_t kChipAddress = 0x20000;
constexpr const char* kFlashFile = "/platform/flash/240-240-1-0.bin";
constexpr const char* kUpdateDir = "/data/local/videoProcessor/update";
constexpr const char* kStaged = "/data/local/videoProcessor/update/Quend.upgrade.fw";
constexpr const char* kWebFirmware = "/data/local/web/upgrade/upgrade.fw";
// A block for a board the chassis lacks: it makes the second package's copy
// and check last while the selection comes, and moves its image elsewhere.
constexpr uint64_t kPaddingSize = 64u << 20;
const zelvotest::UpgradeChipKey kFpga{0xF0, 0xF0, 1, 0};
constexpr uint8_t kRunning = 255;
constexpr uint8_t kNotStarted = 3;  // a refused selection's chips
constexpr auto kUpgradeTime = std::chrono::minutes(10);

// The two packages: `old` staged before each round, `next` imported in it.
struct SPackage {
    uint16_t version = 0;
    Bytes image;     // the FPGA's image
    Bytes trailer;   // the package's CRC: which package a staged file is
    uint64_t size = 0;
};

FwChipImage fpgaImage(uint16_t version, uint8_t mask) {
    FwChipImage chip;
    chip.boardType = 0xF0;
    chip.chipTypeCode = 1;  // class 1
    chip.compatibility = 1;
    chip.versionMajor = version;
    chip.data.resize(kImageSize);
    for (uint32_t i = 0; i < kImageSize; ++i)
        chip.data[i] = static_cast<uint8_t>(FwPackageBuilder::patternByte(i) ^ mask);
    return chip;
}

SPackage writePackage(const FwPackageBuilder& builder, const FwChipImage& fpga, const std::string& path) {
    EXPECT_TRUE(builder.writeTo(path)) << path;
    SPackage p;
    p.version = fpga.versionMajor;
    p.image = fpga.data;
    p.size = builder.size();
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(p.size - 4));
    p.trailer.resize(4);
    in.read(reinterpret_cast<char*>(p.trailer.data()), 4);
    return p;
}

enum class EDoor { WebFolder, UDisk };

// When the selection goes: once the import's copy is seen under way beside
// the staged package, or `offset` after the import's notice (before it when
// negative).
struct SRound {
    EDoor door;
    bool atCopy;
    std::chrono::milliseconds offset{0};
};

std::string describe(const SRound& r) {
    std::ostringstream out;
    out << (r.door == EDoor::WebFolder ? "web-folder import" : "U-disk import") << ", selection ";
    if (r.atCopy) out << "while the import copies";
    else if (r.offset < std::chrono::milliseconds(0)) out << -r.offset.count() << " ms before the import's notice";
    else out << r.offset.count() << " ms after the import's notice";
    return out.str();
}

class StagedPackageService : public testing::Test {
protected:
    static void SetUpTestSuite() {
        service = std::make_unique<zelvotest::RestartableService>();
        const std::string root = service->root().path();
        // The main board's FPGA as a flash chip of the image's size.
        platform::SFlashChipConfig fpga;
        fpga.slot = kFpga.slot;
        fpga.boardType = kFpga.boardType;
        fpga.size = kImageSize;
        fpga.address = kChipAddress;
        fs::create_directories(root + "/platform");
        std::ofstream(root + "/platform/chassis.json")
            << nlohmann::json{{"flashChips", nlohmann::json::array({platform::flashChipJson(fpga)})}}.dump();
        const FwChipImage oldChip = fpgaImage(1, 0x00);
        oldPackage = writePackage(FwPackageBuilder().chip(oldChip), oldChip, root + "/old.fw");
        FwChipImage padding;
        padding.boardType = 0x99;
        padding.patternSize = kPaddingSize;
        const FwChipImage nextChip = fpgaImage(2, 0xA5);
        nextPackage = writePackage(
            FwPackageBuilder().introduce(std::string(1000, 'n')).chip(padding).chip(nextChip), nextChip,
            root + "/next.fw");
        disk = std::make_unique<zelvotest::UDiskPlug>(root);
        fs::create_hard_link(root + "/next.fw", disk->folder() + "/next.fw");
        disk->mount();
        ASSERT_TRUE(service->start());
        listener = std::make_unique<zelvotest::UploadListener>(service->tcpPort());
        ASSERT_TRUE(listener->registered());
    }
    static void TearDownTestSuite() {
        listener.reset();
        service.reset();
        disk.reset();
    }

    static Bytes readBlock(uint16_t code, uint8_t item = 0) {
        zelvotest::TcpHostClient reader = service->connect();
        return zelvotest::readDataBlock(reader, code, item);
    }
    // Block 0x78: the web import's transfer and processing results.
    static std::pair<int, int> webImportRecord() {
        const Bytes b = readBlock(0x78);
        if (b.size() < 33) return {-1, -1};
        return {b[21] | b[22] << 8, b[29] | b[30] << 8};
    }
    static bool deviceIdle() { return zelvotest::noDeviceJobBusy(readBlock(0x60)); }

    // A file put into the web folder whole, as the web server leaves it.
    static void putWebFile(const std::string& from, bool link) {
        const std::string target = service->at(kWebFirmware);
        fs::create_directories(fs::path(target).parent_path());
        const std::string temp = target + ".test";
        fs::remove(temp);
        if (link) fs::create_hard_link(from, temp);
        else fs::copy_file(from, temp);
        fs::rename(temp, target);
    }

    // The chip's range of the emulated flash.
    static Bytes flashRange() {
        std::ifstream in(service->root().path() + kFlashFile, std::ios::binary);
        Bytes range(kImageSize);
        in.seekg(kChipAddress);
        in.read(reinterpret_cast<char*>(range.data()), kImageSize);
        return in.gcount() == kImageSize ? range : Bytes();
    }
    // The chip's range erased; the flash file is made when the chip first
    // takes a command, and the chip writes into the one it finds.
    static void eraseFlashRange() {
        const std::string path = service->root().path() + kFlashFile;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::app).flush();
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(kChipAddress);
        const std::string erased(kImageSize, '\xFF');
        out.write(erased.data(), kImageSize);
        ASSERT_TRUE(out.good());
    }
    // Which package the staged file is: its size and CRC trailer.
    static const SPackage* stagedPackage() {
        const std::string path = service->at(kStaged);
        std::error_code error;
        const uint64_t size = fs::file_size(path, error);
        if (error) return nullptr;
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(size - 4));
        Bytes trailer(4);
        in.read(reinterpret_cast<char*>(trailer.data()), 4);
        for (const SPackage* p : {&oldPackage, &nextPackage})
            if (p->size == size && p->trailer == trailer) return p;
        return nullptr;
    }
    static bool importCopyUnderWay() {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(service->at(kUpdateDir), error))
            if (entry.path().extension() == ".part") return true;
        return false;
    }

    // The first report of the chip's end after `since`, and where it came. A
    // refused selection's "not started" is no end of a run: the uploads are
    // paced, so one refused in a round may come after the next mark.
    // The chip keeps the last run's result until a run of it begins (no
    // import clears it): an end counts only after the chip was reported
    // running.
    static std::pair<size_t, zelvotest::ChipProgress> chipEnd(size_t since) {
        const auto blocks = listener->blocks();
        bool running = false;
        for (size_t i = since; i < blocks.size(); ++i) {
            if (blocks[i].code != 0x6d) continue;
            const zelvotest::ChipProgress p = zelvotest::chipProgressOf(blocks[i].bytes, kFpga);
            if (p.present && p.code == kRunning) running = true;
            else if (running && p.present && p.code != kNotStarted) return {i, p};
        }
        return {blocks.size(), {}};
    }
    // Where the import's end was reported after `since` (the blocks' count when none).
    static size_t importEndReport(EDoor door, size_t since) {
        const auto blocks = listener->blocks();
        for (size_t i = since; i < blocks.size(); ++i) {
            const Bytes& b = blocks[i].bytes;
            if (door == EDoor::WebFolder && blocks[i].code == 0x78 && b.size() >= 33 && b[29] != kRunning) return i;
            if (door == EDoor::UDisk && blocks[i].code == 0x6e && b.size() > 15 && b[14] == 1) return i;
        }
        return blocks.size();
    }

    // The web folder's package imported (001c01 type 0): its host's record
    // once the import ended and the device is idle ({-1, -1} when it never ended).
    static std::pair<int, int> importFromWebFolder() {
        zelvotest::TcpHostClient host = service->connect();
        zelvotest::exchange(host, hostframes::command(0x001c01, {0, 1, 0}));
        std::pair<int, int> record;
        if (!zelvotest::waitUntil([&] {
                record = webImportRecord();
                return record.second != kRunning && deviceIdle();
            }, 120s))
            return {-1, -1};
        return record;
    }

    // The old package staged through the web folder, its chips listed.
    static void stageOldPackage() {
        putWebFile(service->root().path() + "/old.fw", false);
        const size_t since = listener->mark();
        ASSERT_EQ(importFromWebFolder(), (std::pair<int, int>{0, 0})) << "the old package's import";
        // Its report of its end has come: the uploads are paced, and one still
        // on its way would read as the end of the round's import.
        ASSERT_TRUE(zelvotest::waitUntil(
            [&] { return importEndReport(EDoor::WebFolder, since) < listener->blocks().size(); }, 60s));
        ASSERT_EQ(stagedPackage(), &oldPackage);
        ASSERT_EQ(zelvotest::offeredChipOf(readBlock(0x6e), kFpga).majorVersion, oldPackage.version);
    }

    // A selection of the FPGA on a quiet device: the staged package is written whole.
    static void selectAlone(const std::string& context) {
        eraseFlashRange();
        const SPackage* staged = stagedPackage();
        ASSERT_NE(staged, nullptr) << context;
        const size_t since = listener->mark();
        zelvotest::TcpHostClient host = service->connect();
        zelvotest::exchange(host, zelvotest::chipSelectionCommand({kFpga}));
        zelvotest::ChipProgress end;
        ASSERT_TRUE(zelvotest::waitUntil([&] { return (end = chipEnd(since).second).present; }, kUpgradeTime))
            << context << ": no end of the next selection\n" << upgradeLines();
        EXPECT_EQ(end.code, 0) << context;
        EXPECT_TRUE(flashRange() == staged->image)
            << context << ": the next selection did not write the staged package (version " << staged->version
            << ") whole\n" << upgradeLines();
    }

    static std::string upgradeLines(size_t from = 0) {
        std::string out;
        std::istringstream text(service->outputSince(from));
        for (std::string line; std::getline(text, line);)
            for (const char* key : {"pgrade", "canBeUpgraded", "import", "Import", "unpackFw", "staged", "chips"})
                if (line.find(key) != std::string::npos && line.find("[debug]") == std::string::npos) {
                    out += line.substr(0, 240) + "\n";
                    break;
                }
        return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
    }

    // Runs the round; how long the import took from its notice.
    static std::chrono::milliseconds runRound(const SRound& round) {
        const std::string context = describe(round);
        SCOPED_TRACE(context);
        std::chrono::milliseconds importTook{0};
        stageOldPackage();
        if (HasFatalFailure()) return importTook;
        eraseFlashRange();
        if (round.door == EDoor::WebFolder) putWebFile(service->root().path() + "/next.fw", true);
        else if (!zelvotest::waitUntil([] { return zelvotest::uDiskListNames(readBlock(0x6f, 0)).size() == 1; })) {
            ADD_FAILURE() << "the disk's package list";
            return importTook;
        }
        const size_t output = service->mark();
        const size_t since = listener->mark();

        zelvotest::TcpHostClient importer = service->connect();
        zelvotest::TcpHostClient selector = service->connect();
        auto sendImport = [&] {
            zelvotest::exchange(importer, round.door == EDoor::WebFolder ? hostframes::command(0x001c01, {0, 1, 0})
                                                                          : zelvotest::uDiskImportCommand(0));
        };
        const Bytes selection = zelvotest::chipSelectionCommand({kFpga}, true);
        Bytes selectionGot;
        auto sendSelection = [&] { selectionGot = zelvotest::exchange(selector, selection); };
        auto importEnded = [&] {
            if (round.door == EDoor::WebFolder) return webImportRecord().second != kRunning;
            return readBlock(0x6e)[14] != 0;
        };
        const auto notice = std::chrono::steady_clock::now();
        if (round.atCopy) {
            sendImport();
            EXPECT_TRUE(zelvotest::waitUntil([&] { return importCopyUnderWay() || importEnded(); }));
            sendSelection();
        } else if (round.offset < 0ms) {
            sendSelection();
            std::this_thread::sleep_for(-round.offset);
            sendImport();
        } else {
            sendImport();
            std::this_thread::sleep_for(round.offset);
            sendSelection();
        }
        if (zelvotest::waitUntil(importEnded, kUpgradeTime))
            importTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - notice);
        // A web import copies without holding the device busy; a U-disk
        // import holds it from its command to its end.
        if (!zelvotest::waitUntil([&] { return importEnded() && deviceIdle(); }, kUpgradeTime)) {
            ADD_FAILURE() << "the pair never ended\n" << upgradeLines(output);
            return importTook;
        }

        // The chip: one whole package, or untouched.
        const Bytes flash = flashRange();
        const bool wroteOld = flash == oldPackage.image, wroteNext = flash == nextPackage.image;
        const bool untouched = std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
        const SPackage* staged = stagedPackage();
        if (!staged) {
            ADD_FAILURE() << "the staged file is neither package";
            return importTook;
        }
        const bool nextStaged = staged == &nextPackage;
        EXPECT_TRUE(wroteOld || wroteNext || untouched)
            << "the chip holds bytes of neither package\n" << upgradeLines(output);
        // The selecting host's answer: busy when its selection was refused,
        // none of its own when it ran.
        const Bytes answer = zelvotest::immediateAnswerTo(selectionGot, selection);
        if (untouched) {
            EXPECT_EQ(answer.size() == 36 ? answer[20] : -1, 13)
                << "a refused selection is answered busy\n" << upgradeLines(output);
        } else {
            EXPECT_TRUE(answer.empty()) << "a selection that ran is answered";
        }

        // The selecting host's record: success only for a whole package.
        if (!untouched) {
            std::pair<size_t, zelvotest::ChipProgress> end;
            EXPECT_TRUE(zelvotest::waitUntil([&] { return (end = chipEnd(since)).second.present; }, 60s))
                << "the chip was written, its host never told the end\n" << upgradeLines(output);
            EXPECT_EQ(end.second.code, 0) << upgradeLines(output);
            if (wroteNext) EXPECT_TRUE(nextStaged) << "the chip got a package that is not staged";
            // The old package written while the new one was staged: the
            // import must have put it in place after the upgrade ended.
            if (wroteOld && nextStaged) {
                size_t importEnd = 0;
                EXPECT_TRUE(zelvotest::waitUntil([&] {
                    return (importEnd = importEndReport(round.door, since)) < listener->blocks().size();
                }, 60s));
                EXPECT_LT(end.first, importEnd)
                    << "the package the chips were written from was replaced while they were\n"
                    << upgradeLines(output);
            }
        } else {
            const zelvotest::ChipProgress told = chipEnd(since).second;
            EXPECT_FALSE(told.present && told.code == 0) << "success reported for a chip that was not written";
        }

        // The chip list describes the staged package, accepted.
        const Bytes fwInfo = readBlock(0x6e);
        const zelvotest::OfferedChip offered = zelvotest::offeredChipOf(fwInfo, kFpga);
        EXPECT_EQ(offered.majorVersion, staged->version)
            << "the chip list describes another package than the staged one\n" << upgradeLines(output);
        EXPECT_EQ(fwInfo.at(15), 0) << "check result of the staged package";

        // The importing host's record: staged, or refused with nothing staged.
        if (round.door == EDoor::WebFolder) {
            const auto [transfer, processing] = webImportRecord();
            if (nextStaged) {
                EXPECT_EQ(transfer, 0);
                EXPECT_EQ(processing, 0) << "the package was staged, its import reads as failed\n"
                                         << upgradeLines(output);
            } else {
                EXPECT_EQ(transfer, 14) << "the package was not staged, its import reads as done";
                EXPECT_EQ(processing, 5);
            }
        } else {
            EXPECT_EQ(fwInfo.at(14), nextStaged ? 1 : 10) << "the U-disk import's status\n" << upgradeLines(output);
        }
        EXPECT_FALSE(importCopyUnderWay()) << "a copy was left beside the staged package";
        // Which of the serial orders the round took.
        std::printf("%s: the chip %s, the import %s\n", context.c_str(),
                    untouched ? "untouched" : wroteOld ? "got the old package" : "got the new package",
                    nextStaged ? "staged its package" : "refused");

        selectAlone(context);
        return importTook;
    }

    static inline std::unique_ptr<zelvotest::RestartableService> service;
    static inline std::unique_ptr<zelvotest::UDiskPlug> disk;
    static inline std::unique_ptr<zelvotest::UploadListener> listener;
    static inline SPackage oldPackage;
    static inline SPackage nextPackage;
};

}  // namespace stagedpackage
using stagedpackage::StagedPackageService;
}  // namespace

// Every door that stages the firmware package, against a chip selection:
// once with the selection inside the import's copy, then at offsets drawn
// across both windows (ZELVO_STAGING_SEED picks another draw).
TEST_F(StagedPackageService, AnImportAndASelectionTakeTurnsOnTheStagedPackage) {
    using namespace stagedpackage;
    const char* seedText = std::getenv("ZELVO_STAGING_SEED");
    const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 1u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 draw(seed);
    for (EDoor door : {EDoor::WebFolder, EDoor::UDisk}) {
        // The import's window, from a round whose selection comes inside its copy.
        const auto window = std::max<std::chrono::milliseconds>(runRound({door, true}), 100ms);
        if (HasFatalFailure()) return;
        // From before the notice to past the import's end.
        std::uniform_int_distribution<int64_t> offsetMs(-window.count() / 2, window.count() * 3 / 2);
        for (int i = 0; i < (door == EDoor::WebFolder ? 2 : 1); ++i) {
            runRound({door, false, std::chrono::milliseconds(offsetMs(draw))});
            if (HasFatalFailure()) return;
        }
    }
}

namespace {
namespace stagedpackage {

// The staged file's identity as a host of the device's storage sees it.
struct SStamp {
    ino_t inode = 0;
    int64_t modifiedNs = 0;
    bool operator==(const SStamp&) const = default;
};

SStamp stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The bytes the service has read through its calls so far.
uint64_t serviceRead(const zelvotest::RestartableService& service) {
    return zelvotest::processIoCount(service.pid(), "rchar:").value_or(0);
}

// The bytes the service has written through its calls so far.
uint64_t serviceWritten(const zelvotest::RestartableService& service) {
    return zelvotest::processIoCount(service.pid(), "wchar:").value_or(0);
}

}  // namespace stagedpackage
}  // namespace

// A host repeating the U-disk import of an unchanged package, and the same
// contents brought through the web folder in between, leave the staged file
// as it was (its inode and times), write none of the package and read next
// to none of it (the web folder's file, new to the service, is read once to
// its digest; the staged file is not read to compare); a package changed on
// the disk is copied and checked.
TEST_F(StagedPackageService, AnUnchangedPackageFromEitherDoorIsNeitherCopiedNorCheckedAgain) {
    using namespace stagedpackage;
    stageOldPackage();
    if (HasFatalFailure()) return;
    const std::string onDisk = disk->folder() + "/next.fw";
    ASSERT_TRUE(zelvotest::waitUntil([] { return zelvotest::uDiskListNames(readBlock(0x6f, 0)).size() == 1; }));
    auto uDiskImport = [&] {
        zelvotest::TcpHostClient host = service->connect();
        zelvotest::exchange(host, zelvotest::uDiskImportCommand(0));
        EXPECT_TRUE(zelvotest::waitUntil([] { return readBlock(0x6e)[14] != 0 && deviceIdle(); }, 120s));
    };
    auto webImport = [] { EXPECT_EQ(importFromWebFolder(), (std::pair<int, int>{0, 0})); };
    // The staged package as the chip list describes it, accepted.
    auto expectListed = [](const SPackage& package, const char* context) {
        const Bytes fwInfo = readBlock(0x6e);
        EXPECT_EQ(fwInfo.at(14), 1) << context << ": the U-disk import's status";
        EXPECT_EQ(fwInfo.at(15), 0) << context << ": the check result";
        EXPECT_EQ(zelvotest::offeredChipOf(fwInfo, kFpga).majorVersion, package.version) << context;
    };

    uDiskImport();
    ASSERT_EQ(stagedPackage(), &nextPackage) << "the disk's package replaces the old one";
    const SStamp stamp = stampOf(service->at(stagedpackage::kStaged));

    // Again from the disk, the same contents from the web folder (a copy of
    // its own: a link would touch the disk file's times), then both again.
    putWebFile(service->root().path() + "/next.fw", false);
    const struct {
        const char* context;
        bool web;
    } repeats[] = {{"the U-disk import repeated", false},
                   {"the same contents through the web folder", true},
                   {"the U-disk import after the web folder's", false},
                   {"the web import repeated", true}};
    for (const auto& repeat : repeats) {
        SCOPED_TRACE(repeat.context);
        const size_t output = service->mark();
        const uint64_t read = serviceRead(*service);
        const uint64_t written = serviceWritten(*service);
        repeat.web ? webImport() : uDiskImport();
        const uint64_t readNow = serviceRead(*service);
        EXPECT_LT(serviceWritten(*service) - written, nextPackage.size / 8)
            << "bytes the service wrote: a copy\n" << upgradeLines(output);
        EXPECT_EQ(stampOf(service->at(stagedpackage::kStaged)), stamp)
            << "the staged file was replaced\n" << upgradeLines(output);
        EXPECT_EQ(stagedPackage(), &nextPackage);
        if (!repeat.web) expectListed(nextPackage, repeat.context);
        // The web folder's first import of the file reads it once; a repeat
        // reads nothing of it.
        EXPECT_LT(readNow - read, (&repeat == &repeats[1] ? nextPackage.size : 0) + nextPackage.size / 8)
            << "bytes the service read\n" << upgradeLines(output);
        // Said once a second at most: looked for after the import that copied.
        if (&repeat == &repeats[0])
            EXPECT_NE(service->outputSince(output).find("Quend.upgrade.fw unchanged since it was staged"),
                      std::string::npos)
                << upgradeLines(output);
    }

    // A changed package on the disk: copied, checked and listed.
    fs::remove(onDisk);
    fs::copy_file(service->root().path() + "/old.fw", onDisk);
    uDiskImport();
    EXPECT_NE(stampOf(service->at(stagedpackage::kStaged)), stamp);
    EXPECT_EQ(stagedPackage(), &oldPackage) << "the changed package was not staged";
    expectListed(oldPackage, "a changed package");
    fs::remove(onDisk);
    fs::create_hard_link(service->root().path() + "/next.fw", onDisk);
}

// A selection is matched against the package parsed last, which the service
// holds open: a package renamed over it behind the service's back is not read
// on the host's command, neither by a refused selection nor by an accepted
// one, and the chip gets the package that was parsed and listed.
TEST_F(StagedPackageService, ASelectionWritesThePackageItParsedWhateverIsPutUnderItsName) {
    using namespace stagedpackage;
    stageOldPackage();
    if (HasFatalFailure()) return;
    const std::string staged = service->at(stagedpackage::kStaged);
    fs::copy_file(service->root().path() + "/next.fw", staged + ".behind");
    fs::rename(staged + ".behind", staged);
    ASSERT_EQ(stagedPackage(), &nextPackage);
    eraseFlashRange();
    const size_t output = service->mark();
    zelvotest::TcpHostClient host = service->connect();

    // A chip the package lacks: refused.
    const zelvotest::UpgradeChipKey missing{kFpga.slot, kFpga.boardType, 2, 0};
    uint64_t read = serviceRead(*service);
    zelvotest::exchange(host, zelvotest::chipSelectionCommand({missing}));
    EXPECT_LT(serviceRead(*service) - read, nextPackage.size / 8) << "a refused selection\n" << upgradeLines(output);

    const size_t since = listener->mark();
    read = serviceRead(*service);
    zelvotest::exchange(host, zelvotest::chipSelectionCommand({kFpga}));
    EXPECT_LT(serviceRead(*service) - read, nextPackage.size / 8) << "an accepted selection\n" << upgradeLines(output);
    zelvotest::ChipProgress end;
    ASSERT_TRUE(zelvotest::waitUntil([&] { return (end = chipEnd(since).second).present; },
                                     stagedpackage::kUpgradeTime))
        << upgradeLines(output);
    EXPECT_EQ(end.code, 0);
    EXPECT_TRUE(flashRange() == oldPackage.image)
        << "the chip did not get the package parsed\n" << upgradeLines(output);
    ASSERT_TRUE(zelvotest::waitUntil(deviceIdle, 60s));

    // The run's result stays readable in block 0x6d while other hosts import
    // a firmware package (one that is staged anew) and a logo: neither is a
    // job of the run's host.
    putWebFile(service->root().path() + "/old.fw", false);
    EXPECT_EQ(importFromWebFolder(), (std::pair<int, int>{0, 0}));
    {
        zelvotest::TcpHostClient other = service->connect();
        zelvotest::exchange(other, hostframes::command(0x001c01, {2, 1, 0}));
        ASSERT_TRUE(zelvotest::waitUntil([&] {
            const Bytes b = zelvotest::readDataBlock(other, 0x78);
            return b.size() >= 33 && b[20] == 2 && b[21] != kRunning;
        }, 60s)) << upgradeLines(output);
    }
    ASSERT_TRUE(zelvotest::waitUntil(deviceIdle, 60s));
    const zelvotest::ChipProgress kept = zelvotest::chipProgressOf(zelvotest::readDataBlock(host, 0x6d), kFpga);
    EXPECT_TRUE(kept.present) << "another host's imports cleared the run's record";
    EXPECT_EQ(kept.code, 0);
}

// A refused chip selection is answered and starts nothing: one naming a chip
// the staged package lacks, alone or beside a good one, with 10; one sent
// while chips upgrade with 13. Its chips read "not started" in block 0x6d,
// sent to its own host on its own serial (a running chip keeps the run's
// record). A front-panel upgrade refused during the chip run is answered
// busy and leaves the run its host: the run's end goes to the run's serial.
TEST_F(StagedPackageService, RefusedSelectionsAndUpgradesAreToldAndStartNothing) {
    using namespace stagedpackage;
    stageOldPackage();
    if (HasFatalFailure()) return;
    eraseFlashRange();
    const zelvotest::UpgradeChipKey missing{kFpga.slot, kFpga.boardType, kFpga.chipClass, 7};
    // The answer to the selection and the chips' records its host was sent.
    struct SRefusal {
        int answer = -1;
        std::vector<zelvotest::ChipProgress> chips;
    };
    auto refuse = [&](const Bytes& request, uint16_t serial, const std::vector<zelvotest::UpgradeChipKey>& chips) {
        // A host registered for the reports, as a host that selects chips is; read
        // from its first byte on.
        zelvotest::TcpHostClient host = service->connect();
        EXPECT_TRUE(host.send(zelvotest::kRegisterForUploads));
        EXPECT_TRUE(host.send(request));
        SRefusal out;
        auto read = [&](const zelvotest::HostReport& report) {
            out = {};
            for (const Bytes& f : report.frames)
                if (f.size() == 36 && f[0] == 0xEF && (f[8] | f[9] << 8) == serial) out.answer = f[20] | f[21] << 8;
            for (const zelvotest::HostReport::Block& b : report.blocks)
                if (b.code == 0x6d)
                    for (const zelvotest::UpgradeChipKey& chip : chips)
                        out.chips.push_back(zelvotest::chipProgressOf(b.data, chip));
            return out.answer >= 0 && !out.chips.empty();
        };
        // A refused request's report is never closed: read until both came.
        read(zelvotest::readHostReport(host, serial, 60s, read));
        return out;
    };
    auto untouched = [] {
        const Bytes flash = flashRange();
        return std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
    };

    uint16_t serial = 0x6D00;
    for (const auto& chips : {std::vector<zelvotest::UpgradeChipKey>{missing}, {kFpga, missing}}) {
        SCOPED_TRACE(chips.size());
        ++serial;
        const SRefusal r = refuse(zelvotest::chipSelectionCommand(chips, true, serial), serial, chips);
        EXPECT_EQ(r.answer, 10) << upgradeLines();
        ASSERT_EQ(r.chips.size(), chips.size()) << "no block 0x6d on the refused serial";
        for (const zelvotest::ChipProgress& p : r.chips) {
            EXPECT_TRUE(p.present);
            EXPECT_EQ(p.code, kNotStarted);
        }
        EXPECT_TRUE(zelvotest::waitUntil(deviceIdle, 60s));
        EXPECT_TRUE(untouched()) << "a refused selection wrote the chip";
    }

    // A run, a logo upgrade right behind its selection (one write: the run
    // has begun when it is read), and a selection while the run goes on.
    const uint16_t runSerial = 0x6E01, logoSerial = 0x6E02;
    zelvotest::TcpHostClient runner = service->connect();
    ASSERT_TRUE(runner.send(zelvotest::kRegisterForUploads));
    Bytes runAndLogo = zelvotest::chipSelectionCommand({kFpga}, false, runSerial);
    const Bytes logo = hostframes::asking(0x00a104, {1, 0, 0}, logoSerial);
    runAndLogo.insert(runAndLogo.end(), logo.begin(), logo.end());
    ASSERT_TRUE(runner.send(runAndLogo));
    ASSERT_TRUE(zelvotest::waitUntil([] { return !deviceIdle(); }, 60s)) << upgradeLines();
    ++serial;
    const SRefusal busy = refuse(zelvotest::chipSelectionCommand({kFpga, missing}, true, serial), serial,
                                 {kFpga, missing});
    EXPECT_EQ(busy.answer, 13);
    ASSERT_EQ(busy.chips.size(), 2u) << "no block 0x6d on the refused serial";
    EXPECT_EQ(busy.chips[1].code, kNotStarted);
    if (busy.chips[0].present) EXPECT_NE(busy.chips[0].code, kNotStarted) << "the running chip keeps its record";

    // The run's end reaches the run's host on its serial; the logo upgrade
    // was answered busy.
    zelvotest::ChipProgress end;
    int logoAnswer = -1;
    EXPECT_TRUE(zelvotest::waitUntil([&] {
        const zelvotest::HostReport report = zelvotest::readHostReport(runner, runSerial, 1s);
        for (const Bytes& f : report.frames)
            if (f.size() == 36 && f[0] == 0xEF && (f[8] | f[9] << 8) == logoSerial) logoAnswer = f[20] | f[21] << 8;
        for (const zelvotest::HostReport::Block& b : report.blocks)
            if (b.code == 0x6d && (end = zelvotest::chipProgressOf(b.data, kFpga)).present && end.code != kRunning)
                return true;
        return false;
    }, stagedpackage::kUpgradeTime)) << "the run's host was not told its end\n" << upgradeLines();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(logoAnswer, 13) << "a logo upgrade during the chip run";
    EXPECT_TRUE(zelvotest::waitUntil(deviceIdle, 60s));
    EXPECT_TRUE(flashRange() == oldPackage.image) << "the run wrote its package whole";
}
