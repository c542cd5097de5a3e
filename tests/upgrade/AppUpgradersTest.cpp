// The application upgraders (main program, preview application, image
// library, web package), made by the upgrade manager's factory from a chip
// block of a real package on a fresh data root, and the in-process archive
// checks they rely on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/ApplicationParts.h"
#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "params/files/CBaseLoadParam.h"
#include "platform/ShellRunner.h"
#include "tests/support/AppArchiveBuilder.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "upgrade/AppArchive.h"
#include "upgrade/CFwFileUnpack.h"
#include "upgrade/CRKMainFwUpgrade.h"
#include "upgrade/CRKPreviewBoardUpgrade.h"
#include "upgrade/CUpgradeManager.h"
#include "upgrade/UpgradeClock.h"

namespace {

using zelvotest::readFile;
using zelvotest::writeFile;
using zelvotest::ArchiveMember;
using zelvotest::mainProgramWithTrailer;
using zelvotest::tarGz;

// Lets the upgraders' waits return at once, so the tests do not sit through them.
struct InstantClock : IUpgradeClock {
    void sleepFor(std::chrono::microseconds) override {}
};

// Every test gets its own data root, clock and manager. runImage takes an image through the whole
// path of an import: package file, unpack, factory, upgrade.
class AppUpgraders : public ::testing::Test {
protected:
    // The clock is handed over as a plain pointer to a member, so TearDown has to take it back
    // before the fixture is destroyed. Passing nullptr brings back the real clock.
    void SetUp() override { setUpgradeClock(&m_clock); }
    void TearDown() override { setUpgradeClock(nullptr); }

    // Writes a package holding `image` as the main board's class-3 chip
    // `chipIdx` (board type `boardType`), unpacks it as an import does and
    // runs the upgrader the factory makes for it.
    std::shared_ptr<CFwUpgradeBase> runImage(const std::vector<uint8_t>& image, uint8_t chipIdx,
                                             uint8_t boardType = 0xF0) {
        // The package lies in the folder where the main program is staged too, so a test can check
        // that staging leaves it there.
        const std::string package = m_root.at("/data/local/videoProcessor/update/Quend.upgrade.fw");
        zelvo::makeDirs(zelvo::getParentPath(package));
        zelvotest::FwChipImage chip;
        chip.boardType = boardType;
        chip.chipTypeCode = 2;  // class 3
        chip.chipIdx = chipIdx;
        chip.data = image;
        if (image.empty()) chip.patternSize = 0;
        EXPECT_TRUE(zelvotest::FwPackageBuilder().chip(chip).writeTo(package));
        CFwFileUnpack unpack;
        unpack.unpackFw(package);
        const auto blocks = unpack.getChipBlockList();
        // ASSERT macros return without a value and cannot be used in a function that returns one.
        // Hence the EXPECT and the null return, which callers test before they use the upgrader.
        EXPECT_EQ(blocks.size(), 1u);
        if (blocks.empty()) return nullptr;
        // Describes the same chip as the block above: chip type code 2 in the package is class 3
        // here.
        const tagSUpgradeChip selected{.slot = 0, .boardType = boardType, .chipClass = 3, .chipIdx = chipIdx};
        auto upgrader = m_manager.createFwUpgrader({selected}, blocks.front(), {});
        EXPECT_TRUE(upgrader);
        // Run on this thread; callers read the result and percentage as soon as runImage returns.
        if (upgrader) upgrader->upgrade();
        return upgrader;
    }

    // result is the code getResult() must give, line a piece of text the log must hold, and what
    // names the case in a failure message.
    struct FailureCase {
        const char* what;
        std::vector<uint8_t> image;
        uint8_t result;
        const char* line;
    };
    // Runs each case's image as chip `chipIdx`: its result at 100 %, its
    // line and never `succeedLine`; `alsoCheck` looks at what it left.
    void expectFailures(const std::vector<FailureCase>& cases, uint8_t chipIdx, const char* succeedLine,
                        const std::function<void(const FailureCase&)>& alsoCheck = {}) {
        zelvotest::LogCapture log;
        for (const auto& c : cases) {
            // Cleared for each case, so that a line logged by an earlier one cannot satisfy this
            // one.
            log.clear();
            auto failed = runImage(c.image, chipIdx);
            // Leaves only this helper: the remaining cases are skipped, but the calling test goes
            // on.
            ASSERT_TRUE(failed) << c.what;
            EXPECT_EQ(failed->getResult(), c.result) << c.what;
            // The percentage counts in hundredths, so 10000 is 100 %. A failed upgrade has to
            // reach it as well.
            EXPECT_EQ(failed->getPercent(), 10000) << c.what;
            EXPECT_TRUE(log.contains(c.line)) << c.what;
            EXPECT_FALSE(log.contains(succeedLine)) << c.what;
            if (alsoCheck) alsoCheck(c);
        }
    }

    // Members are built in this order and destroyed in reverse, so the root is there before the
    // manager and goes after it.
    zelvotest::TempRoot m_root;
    InstantClock m_clock;
    CUpgradeManager m_manager;
};

}  // namespace

TEST_F(AppUpgraders, ArchiveKindsComeFromTheFirstBytes) {
    const std::string dir = m_root.path();
    writeFile(dir + "/g", std::string("\x1f\x8b\x08", 3));
    // The escape \x04 ends at 'r' because that is no hex digit; text starting with a to f would be
    // swallowed by it. The length 8 counts the four signature bytes and "rest".
    writeFile(dir + "/z", std::string("PK\x03\x04rest", 8));
    writeFile(dir + "/e", "");
    writeFile(dir + "/t", "text");
    EXPECT_EQ(appupgrade::archiveKindOf(dir + "/g"), appupgrade::EArchiveKind::Gzip);
    EXPECT_EQ(appupgrade::archiveKindOf(dir + "/z"), appupgrade::EArchiveKind::Zip);
    // An empty file, plain text and a missing file give the same answer, so a caller cannot tell a
    // missing file by the kind.
    EXPECT_EQ(appupgrade::archiveKindOf(dir + "/e"), appupgrade::EArchiveKind::Unknown);
    EXPECT_EQ(appupgrade::archiveKindOf(dir + "/t"), appupgrade::EArchiveKind::Unknown);
    EXPECT_EQ(appupgrade::archiveKindOf(dir + "/missing"), appupgrade::EArchiveKind::Unknown);
}

// A harmless script goes first in each archive, so a refusal has to cover members that came before
// the bad one: the target folder must not exist afterwards.
TEST_F(AppUpgraders, UnsafeTarMembersRefuseTheWholeArchive) {
    const ArchiveMember good{"update.sh", "echo\n"};
    // The members are name, contents, file type and link target. In the case with two links,
    // "s/.." looks as if it stayed inside when read as text. But s points to the folder itself, so
    // following s and then ".." ends in the folder's parent. A check on the text of the path alone
    // would let it pass.
    struct Case {
        const char* what;
        std::vector<ArchiveMember> bad;
    } cases[] = {
        {"dot-dot", {{"../../x", "evil"}}},
        {"absolute", {{"/tmp/x", "evil"}}},
        {"dot-dot inside", {{"a/../../x", "evil"}}},
        {"link out", {{"l", "", AE_IFLNK, "../../etc"}}},
        {"absolute link", {{"l", "", AE_IFLNK, "/etc/passwd"}}},
        {"link climbing through a link", {{"s", "", AE_IFLNK, "."}, {"t", "", AE_IFLNK, "s/.."}}},
        {"device node", {{"dev", "", AE_IFCHR}}},
    };
    const std::string archive = m_root.path() + "/a.tar.gz";
    // Two levels below the root, so that "../../x" taken from here lands on x in the root, which
    // is the path looked at below.
    const std::string target = m_root.path() + "/out/fresh";
    for (const auto& c : cases) {
        std::vector<ArchiveMember> members{good};
        members.insert(members.end(), c.bad.begin(), c.bad.end());
        const auto bytes = tarGz(members);
        writeFile(archive, std::string(bytes.begin(), bytes.end()));
        std::string reason;
        EXPECT_FALSE(appupgrade::unpackTarGz(archive, target, &reason)) << c.what;
        EXPECT_FALSE(reason.empty()) << c.what;
        EXPECT_FALSE(zelvo::isDirectory(target)) << c.what;
        EXPECT_FALSE(zelvo::isRegularFile(m_root.path() + "/x")) << c.what;
    }
    // A link that stays inside is kept.
    const auto bytes = tarGz({good, {"d/l", "", AE_IFLNK, "../update.sh"}});
    // From d, the link "../update.sh" leads to the script at the top of the archive. Reading
    // through it has to give the script's text, which shows that the link was kept and resolves.
    writeFile(archive, std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(appupgrade::unpackTarGz(archive, target));
    EXPECT_EQ(readFile(target + "/d/l"), "echo\n");
}

TEST_F(AppUpgraders, MainProgramIsStagedOnlyWhenScriptAndTrailerPass) {
    zelvotest::LogCapture log;
    const std::string update = m_root.at("/data/local/videoProcessor/update");
    // Chip 0 of board type 0xF0 selects the main program upgrader.
    auto upgrader = runImage(tarGz({{"update.sh", "echo ok\n"}, {"program/app.bin", mainProgramWithTrailer()}}), 0);
    ASSERT_TRUE(upgrader);
    EXPECT_EQ(upgrader->getResult(), 0);
    EXPECT_EQ(upgrader->getPercent(), 10000);
    EXPECT_EQ(readFile(update + "/program/app.bin"), mainProgramWithTrailer());
    EXPECT_TRUE(zelvo::isRegularFile(update + "/update.sh"));
    EXPECT_TRUE(zelvo::isRegularFile(update + "/Quend.upgrade.fw"));
    // Success is logged exactly once for the run.
    EXPECT_EQ(log.count("CRKMainFwUpgrade upgrade succeed"), 1);

    // The codes tell the failures apart: 1 for a program that is missing or does not pass its
    // check, 2 for a missing script or an archive of another kind, 3 for an archive that does not
    // unpack. The good run above has to come first, because each case also checks that its staged
    // program survived.
    expectFailures(
        {
            {"checksum", tarGz({{"update.sh", "x"}, {"program/app.bin", mainProgramWithTrailer(1)}}), 1,
             "checkMainBoardProgramValidity Failed checkSum"},
            {"no program", tarGz({{"update.sh", "x"}}), 1, "upgradeGzip : upgrade file not valid"},
            {"program shorter than its trailer",
             tarGz({{"update.sh", "x"}, {"program/app.bin", mainProgramWithTrailer().substr(0, 63)}}), 1,
             "upgradeGzip : upgrade file not valid"},
            {"no script", tarGz({{"program/app.bin", mainProgramWithTrailer()}}), 2,
             "upgradeGzip : upgrade script not exists"},
            {"dot-dot", tarGz({{"update.sh", "x"}, {"../../x", "evil"}}), 3, "unzip rk Upgrade file failed"},
            {"absolute", tarGz({{"update.sh", "x"}, {"/tmp/x", "evil"}}), 3, "unzip rk Upgrade file failed"},
            {"zip", {'P', 'K', 3, 4, 0, 0, 0, 0}, 2, "CRKMainFwUpgrade error : upgrade file format not supported"},
        },
        0, "CRKMainFwUpgrade upgrade succeed", [&](const FailureCase& c) {
            EXPECT_EQ(readFile(update + "/program/app.bin"), mainProgramWithTrailer())
                << c.what << ": staged program changed";
            // From the update folder, "../../x" would land in /data/local; from a folder one level
            // deeper it would land in videoProcessor. Both places are looked at.
            EXPECT_FALSE(zelvo::isRegularFile(m_root.at("/data/local/x"))) << c.what;
            EXPECT_FALSE(zelvo::isRegularFile(m_root.at("/data/local/videoProcessor/x"))) << c.what;
        });
}

TEST_F(AppUpgraders, PreviewScriptRunsInItsFolderAndFailuresAreCode3) {
    zelvotest::LogCapture log;
    // The script writes marker by a relative name, so finding the file in the Preview update
    // folder shows which directory the script ran in.
    auto ok = runImage(tarGz({{"update.sh", "echo done > marker\n"}}), 2);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->getResult(), 0);
    EXPECT_TRUE(zelvo::isRegularFile(m_root.at("/data/local/android/Preview/update/marker")));

    // Chip 0 leads to the preview upgrader here because the board type is 0xC0, not the default
    // 0xF0. The script's exit code 1 goes to the log, while the result is 3.
    auto exit1 = runImage(tarGz({{"update.sh", "exit 1\n"}}), 0, 0xC0);
    ASSERT_TRUE(exit1);
    EXPECT_EQ(exit1->getResult(), 3);
    EXPECT_EQ(exit1->getPercent(), 10000);
    EXPECT_TRUE(log.contains("upgrade RKPreviewBoard failed, exit code:1"));

    // Only the script that overruns runs under a short limit: on a busy
    // machine a shell that ends at once may still take seconds to do so.
    CRKPreviewBoardUpgrade::setScriptLimitSeconds(2);
    // Thirty seconds against a limit of two: the overrun has to count as a failure with the same
    // code as a bad exit.
    auto slow = runImage(tarGz({{"update.sh", "sleep 30\n"}}), 2);
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->getResult(), 3);
    // The limit is set on the class, not on one upgrader, so it would carry over to later tests in
    // this process.
    CRKPreviewBoardUpgrade::setScriptLimitSeconds(CRKPreviewBoardUpgrade::kDefaultScriptLimitSeconds);
}

// A preview package's script that leaves a child running in the background:
// the upgrade ends with the script, and the child with it.
TEST_F(AppUpgraders, APreviewScriptsBackgroundChildEndsWithTheScript) {
    const std::string folder = m_root.at("/data/local/android/Preview/update");
    // The subshell goes to the background and would write late after 20 seconds. The script itself
    // only notes the subshell's process id in child and ends, so the upgrade succeeds at once.
    auto run = runImage(tarGz({{"update.sh", "(sleep 20; echo late > late) &\necho $! > child\n"}}), 2);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->getResult(), 0);
    EXPECT_EQ(run->getPercent(), 10000);
    const std::string pid = readFile(folder + "/child");
    // The newline shows that echo wrote the whole number; stoi then stops at it.
    ASSERT_NE(pid.find('\n'), std::string::npos);
    const pid_t child = std::stoi(pid);
    // The state letter follows the command name, which stands in parentheses and may hold spaces
    // or ')' itself, so the search runs from the end. In "4711 (sh) S" the last ')' is at 8 and
    // the state at 10. A process that is gone has no file and counts as dead, and so does a zombie
    // (Z), which has ended but was not yet reaped.
    const auto alive = [&] {
        std::ifstream in("/proc/" + std::to_string(child) + "/stat");
        std::string text;
        return std::getline(in, text) && text.rfind(')') != std::string::npos && text[text.rfind(')') + 2] != 'Z';
    };
    // This wait is longer than the child's own 20 seconds, so it would also pass for a child that
    // simply ran out. The missing late file below is what tells that the child was ended early.
    EXPECT_TRUE(zelvotest::waitUntil([&] { return !alive(); }, std::chrono::seconds(60)))
        << "the script's child outlived the upgrade";
    EXPECT_FALSE(zelvo::isRegularFile(folder + "/late")) << "the script's child lived to its own end";
    // Cleans up after a failed check, so that the child does not outlive the test.
    if (alive()) ::kill(child, SIGKILL);
}

TEST_F(AppUpgraders, ImageLibraryRemountsAroundTheCopyOnlyForAZip) {
    // The refused archive has to run first: the loop below looks through all commands recorded so
    // far, and the good run adds its own remounts.
    auto gz = runImage(tarGz({{"a", "b"}}), 3);
    ASSERT_TRUE(gz);
    EXPECT_EQ(gz->getResult(), 2);
    for (const auto& line : platform::recordedCommands()) EXPECT_EQ(line.find("remount"), std::string::npos) << line;

    // Only the first four bytes are a zip signature and the rest is filler, so this upgrader
    // accepts the image without reading it as a complete archive.
    const std::vector<uint8_t> apk = {'P', 'K', 3, 4, 1, 2, 3, 4};
    auto good = runImage(apk, 3);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->getResult(), 0);
    // Keeps only the commands that matter for the order; others may come in between without
    // failing the test.
    std::vector<std::string> steps;
    for (const auto& line : platform::recordedCommands())
        if (line.find("mount") != std::string::npos || line.find("'cp'") != std::string::npos ||
            line.find("chmod") != std::string::npos || line.find("'mv'") != std::string::npos)
            steps.push_back(line);
    // Copied beside the installed APK and renamed over it: never half written.
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_NE(steps[0].find("rw,remount"), std::string::npos);
    EXPECT_NE(steps[1].find("'cp' '-f'"), std::string::npos);
    EXPECT_NE(steps[1].find("ImageLibrary.apk.new'"), std::string::npos);
    // The mode is set on the new file before the rename, so the installed name does not show up
    // with another mode.
    EXPECT_NE(steps[2].find("'0644'"), std::string::npos);
    EXPECT_NE(steps[3].find("'mv' '-f'"), std::string::npos);
    // The file system goes back to read-only as the last step, after the rename.
    EXPECT_NE(steps[4].find("ro,remount"), std::string::npos);
}

TEST_F(AppUpgraders, WebPackageIsCheckedAndSettingsMerged) {
    // Stands for the installed settings. The package brings only "a", so the other keys show what
    // the merge carries over for each kind of value.
    writeFile(m_root.at("/system/web/jetty/webapps/ROOT/global.config"),
              R"({"a":"old","b":5,"c":true,"d":[1,2],"n":-3,"o":{"k":1}})");
    const std::string src = m_root.path() + "/websrc";
    // The source folder is emptied first, since an extra file from an earlier call would otherwise
    // get into the next archive. The zip is returned as bytes, so web.zip can be written again for
    // the next case.
    auto webZip = [&](const std::string& deviceConfig, const std::string& extraName) {
        zelvo::removePath(src);
        writeFile(src + "/package/global.config", R"({"a":"new"})");
        writeFile(src + "/package/upgrade.config", deviceConfig);
        writeFile(src + "/package/upgrade.sh", "echo\n");
        if (!extraName.empty()) writeFile(src + "/" + extraName, "x");
        CZipHelper zip;
        EXPECT_TRUE(zip.zipFolder(src, m_root.path() + "/web.zip"));
        const std::string bytes = readFile(m_root.path() + "/web.zip");
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    // Calls webZip only for the source folder it leaves behind, takes one file out and packs
    // again. The bytes of the first archive are dropped.
    auto webZipWithout = [&](const std::string& name) {
        webZip(R"({"deviceType":131114})", "");
        zelvo::removePath(src + "/package/" + name);
        EXPECT_TRUE(CZipHelper().zipFolder(src, m_root.path() + "/web.zip"));
        const std::string bytes = readFile(m_root.path() + "/web.zip");
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    auto ok = runImage(webZip(R"({"deviceType":131114})", ""), 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->getResult(), 0);
    const std::string staged = readFile(m_root.at("/data/local/web/package/global.config"));
    // The package's "a" wins over the installed one and the missing keys are added. The boolean
    // true arrives as 1; the array, the negative number and the nested object come through
    // unchanged.
    EXPECT_EQ(staged, R"({"a":"new","b":5,"c":1,"d":[1,2],"n":-3,"o":{"k":1}})");

    // Code 2 stands for a device configuration that is refused, 3 for an archive that does not
    // unpack or lacks a file. In the oversized case the padding alone is kMaxDocumentBytes long,
    // so the text around it takes the document past the bound.
    expectFailures(
        {
            {"other device", webZip(R"({"deviceType":131115})", ""), 2, "deviceType error deviceType:131115"},
            {"text type", webZip(R"({"deviceType":"131114"})", ""), 2, "error type of deviceType"},
            {"bad json", webZip("{", ""), 2, "deviceType error"},
            {"config past the document bound",
             webZip(R"({"deviceType":131114,"pad":")" + std::string(kMaxDocumentBytes, ' ') + R"("})", ""), 2,
             "more than the"},
            {"outside package", webZip(R"({"deviceType":131114})", "other.txt"), 3, "unzip webUpgrade file failed"},
            {"not a zip", {1, 2, 3}, 3, "unzip webUpgrade file failed"},
            {"incomplete", webZipWithout("upgrade.sh"), 3, "web package is not complete"},
        },
        1, "CWebFwUpgrade upgrade succeed", [&](const FailureCase& c) {
            // A refused package never replaces the staged one.
            EXPECT_EQ(readFile(m_root.at("/data/local/web/package/global.config")), staged) << c.what;
            EXPECT_TRUE(zelvo::isRegularFile(m_root.at("/data/local/web/package/upgrade.sh"))) << c.what;
        });
}

// A kill at each step of an install (the process stopped there by its stop
// point, then SIGKILL), then what a start runs: the staged files are the old
// ones or the new ones, whole, never a mix; past the commit, the new ones.
TEST_F(AppUpgraders, AKillAtAnyStepOfAnInstallLeavesTheOldOrTheNewStageWhole) {
    // Merged into both versions of the web package, which is why the staged configuration is
    // expected to hold "a" beside "v".
    writeFile(m_root.at("/system/web/jetty/webapps/ROOT/global.config"), R"({"a":"installed"})");
    const std::string update = m_root.at("/data/local/videoProcessor/update");
    const std::string web = m_root.at("/data/local/web/package");
    // The version is written into the script and into the settings, so a stage put together from
    // two packages can be told from a whole one.
    auto webZip = [&](const std::string& version) {
        const std::string src = m_root.path() + "/websrc";
        zelvo::removePath(src);
        writeFile(src + "/package/global.config", R"({"v":")" + version + R"("})");
        writeFile(src + "/package/upgrade.config", R"({"deviceType":131114})");
        writeFile(src + "/package/upgrade.sh", "echo " + version + "\n");
        EXPECT_TRUE(CZipHelper().zipFolder(src, m_root.path() + "/web.zip"));
        const std::string bytes = readFile(m_root.path() + "/web.zip");
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    // One row for each kind of install: how to build a version of its image, the steps to be
    // killed at, and how to read back which version is staged.
    struct Install {
        const char* name;
        uint8_t chipIdx;
        std::vector<const char*> steps;
        std::function<std::vector<uint8_t>(const std::string&)> image;
        // The version the stage holds whole, or "mixed".
        std::function<std::string()> staged;
    };
    const Install installs[] = {
        {"CRKMainFwUpgrade", 0,
         {"checked", "committed", "removed program", "moved program", "removed update.sh", "moved update.sh"},
         [](const std::string& v) {
             // The program's bytes are the same in both versions, so the version goes into its
             // file name. A file left from the other version then shows up in the folder listing.
             return tarGz({{"update.sh", "echo " + v + "\n"}, {"program/app-" + v + ".bin", mainProgramWithTrailer()}});
         },
         [&] {
             std::vector<std::string> programs;
             std::error_code ec;
             // With an error code, a missing program folder gives an empty list instead of an
             // exception, and the stage is reported as "mixed".
             for (const auto& e : std::filesystem::directory_iterator(update + "/program", ec))
                 programs.push_back(e.path().filename().string());
             const std::string script = readFile(update + "/update.sh");
             // v is declared as a string because the list holds plain character pointers, which
             // could not be joined with + to the literals.
             for (const std::string v : {"old", "new"})
                 if (script == "echo " + v + "\n" && programs == std::vector<std::string>{"app-" + v + ".bin"}) return v;
             return std::string("mixed");
         }},
        {"CWEBUpgrade", 1, {"checked", "committed", "removed package", "moved package"}, webZip, [&] {
             const std::string script = readFile(web + "/upgrade.sh");
             for (const std::string v : {"old", "new"})
                 if (script == "echo " + v + "\n" && readFile(web + "/global.config") ==
                                                         R"({"a":"installed","v":")" + v + R"("})")
                     return v;
             return std::string("mixed");
         }},
    };
    zelvotest::LogCapture log;
    for (const Install& install : installs) {
        for (const char* step : install.steps) {
            const std::string point = std::string(install.name) + ": " + step;
            SCOPED_TRACE(point);
            // Each step starts from a complete old stage, whatever the step before left behind.
            auto old = runImage(install.image("old"), install.chipIdx);
            ASSERT_TRUE(old && old->getResult() == 0);
            ASSERT_EQ(install.staged(), "old");
            // Names the one point, such as "CWEBUpgrade: committed", at which the next install
            // stops itself.
            writeFile(m_root.at("/platform/stop-at"), point);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // The child shares the data root on disk but has its own copy of memory, so the parent
            // judges by the files alone. It leaves through _exit, which runs no destructors: the
            // fixture's cleanup and the rest of the tests stay with the parent.
            if (child == 0) {
                runImage(install.image("new"), install.chipIdx);
                ::_exit(0);
            }
            int status = 0;
            // WUNTRACED makes waitpid return for a stopped child as well; without it the parent
            // would wait for an end that does not come.
            ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
            const bool stopped = WIFSTOPPED(status);
            ::kill(child, SIGKILL);
            // A stopped child still has to be reaped after the kill. One that ended by itself was
            // already reaped by the first waitpid, so a second call would have nothing to wait
            // for.
            if (stopped) ::waitpid(child, &status, 0);
            ASSERT_TRUE(stopped) << "the install ran past its stop point";
            // Drops the lines of the old install, so that "cut short" can only come from the
            // completion below.
            log.clear();
            CUpgradeManager::completeInterruptedInstalls();
            const std::string staged = install.staged();
            // Both lists begin with "checked", the only step before the commit. A kill there keeps
            // the old version; at every later step the completion has to finish the new one.
            const bool committed = std::string(step) != "checked";
            EXPECT_EQ(staged, committed ? "new" : "old");
            EXPECT_TRUE(log.contains("cut short")) << "the start says what it found";
            // The work folders of both kinds are checked in each round, since a leftover could be
            // taken for an unfinished install by a later start.
            for (const char* left : {"/data/local/videoProcessor/update.new", "/data/local/videoProcessor/update.unpack",
                                     "/data/local/web/package.new", "/data/local/web/package.unpack"})
                EXPECT_FALSE(std::filesystem::exists(m_root.at(left))) << left;
        }
    }
    EXPECT_TRUE(zelvo::isRegularFile(update + "/Quend.upgrade.fw")) << "the staged package stays";
}

// Every long pass of an upgrade over a package a disk or a host brought (its
// check, its unpack, the copy of a chip's image) ends as a failure once the
// service stops; the same pass succeeds without the stop.
TEST_F(AppUpgraders, EveryPassOverAPackageEndsWhenTheServiceStops) {
    // Larger than a few thousand reads, so a pass looks at the stop on its way.
    const std::string big(8u << 20, 'z');
    const std::string tgz = m_root.at("/a.tar.gz");
    const std::string zip = m_root.at("/a.zip");
    // Asserted, because a pass over a missing archive would fail with or without a stop.
    ASSERT_TRUE(zelvotest::writeArchive(tgz, {{"app/big.bin", big}}, zelvotest::ArchiveFormat::TarGz));
    ASSERT_TRUE(zelvotest::writeArchive(zip, {{"app/big.bin", big}}, zelvotest::ArchiveFormat::Zip));
    const std::string package = m_root.at("/big.fw");
    zelvotest::FwChipImage chip;
    chip.boardType = 0xF0;
    chip.chipTypeCode = 2;
    // A pattern of 8,388,608 bytes, so the package is large enough without image data being
    // supplied.
    chip.patternSize = big.size();
    ASSERT_TRUE(zelvotest::FwPackageBuilder().chip(chip).writeTo(package));
    const std::string fresh = m_root.at("/fresh");

    // Brings passes with different ways of reporting to one answer, so that one loop can test them
    // all.
    struct Row {
        const char* pass;
        std::function<bool()> run;  // true: the pass ended well
    };
    const Row rows[] = {
        {"tar.gz unpack", [&] { return appupgrade::unpackTarGz(tgz, fresh); }},
        {"zip unpack", [&] { return appupgrade::unpackZip(zip, fresh); }},
        {"chip image copy", [&] { return appupgrade::copyFileRange(package, 0, big.size(), m_root.at("/chip.bin")); }},
        {"package check",
         [&] {
             // The check reports through its block list: an empty list means that the package was
             // not accepted.
             CFwFileUnpack unpack;
             unpack.unpackFw(package);
             return !unpack.getChipBlockList().empty();
         }},
    };
    for (const Row& row : rows) {
        // The run without a stop comes first, to show that the later failure is due to the stop
        // and not to the input.
        EXPECT_TRUE(row.run()) << row.pass << " fails without a stop";
        // A successful unpack leaves this folder. It has to go before the second run, or the check
        // that nothing was left would find the first run's files.
        zelvo::removePath(fresh);
        requestServiceStop();
        const bool ended = row.run();
        // Cleared before anything is judged, because the stop holds for the whole process and the
        // next row begins with a run that must succeed.
        clearServiceStop();
        EXPECT_FALSE(ended) << row.pass << " went on after the stop";
        EXPECT_FALSE(std::filesystem::exists(fresh)) << row.pass << " left its folder";
    }

    // The real clock: a wait between upgrade steps ends at the stop.
    setUpgradeClock(nullptr);
    // Atomic, as the waiting thread writes it while this one polls; declared before the thread, so
    // it is still there when the thread sets it.
    std::atomic<bool> woke{false};
    zelvotest::JoiningThread wait([&] {
        // Sixty seconds against the 20 allowed below, so a wait that merely ran its full time
        // cannot pass.
        upgradeClock().sleepFor(std::chrono::seconds(60));
        woke = true;
    });
    // May come before or after the thread has begun to sleep; the wait has to end in both cases.
    requestServiceStop();
    EXPECT_TRUE(zelvotest::waitUntil([&] { return woke.load(); }, std::chrono::seconds(20)))
        << "an upgrade's wait held the stop";
    // Joined while the stop still holds: clearing it first could leave a thread that had not yet
    // noticed it asleep for the full minute.
    wait.join();
    clearServiceStop();
}
