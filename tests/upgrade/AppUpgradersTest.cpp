// The application upgraders (main program, preview application, image
// library, web package), made by the upgrade manager's factory from a chip
// block of a real package on a fresh data root, and the in-process archive
// checks they rely on.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "platform/ShellRunner.h"
#include "tests/support/FwPackageBuilder.h"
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

struct InstantClock : IUpgradeClock {
    void sleepFor(std::chrono::microseconds) override {}
};

struct TarMember {
    std::string name;
    std::string data;
    unsigned type = AE_IFREG;
    std::string linkTo;  // symlink target
};

// A gzip-compressed tar written the way a packaging tool does.
std::vector<uint8_t> tarGz(const std::vector<TarMember>& members) {
    std::vector<uint8_t> out(1 << 20);
    size_t used = 0;
    archive* w = archive_write_new();
    archive_write_add_filter_gzip(w);
    archive_write_set_format_pax_restricted(w);
    archive_write_open_memory(w, out.data(), out.size(), &used);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.linkTo.c_str());
        if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
        archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.data.size()) : 0);
        archive_write_header(w, e);
        if (m.type == AE_IFREG) archive_write_data(w, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    archive_write_close(w);
    archive_write_free(w);
    out.resize(used);
    return out;
}

// A program file ending with a valid version trailer (byte 63 shifted by `fault`).
std::string programWithTrailer(int fault = 0) {
    std::string trailer(64, '\0');
    trailer[0] = 'A', trailer[1] = 'R', trailer[2] = 'M', trailer[3] = ':';
    trailer[4] = 7, trailer[5] = 42, trailer[6] = 1, trailer[7] = 2;
    uint8_t sum = 0;
    for (int i = 0; i < 63; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(trailer[i]));
    trailer[63] = static_cast<char>(sum + fault);
    return std::string(1000, 'p') + trailer;
}

class AppUpgraders : public ::testing::Test {
protected:
    void SetUp() override { setUpgradeClock(&m_clock); }
    void TearDown() override { setUpgradeClock(nullptr); }

    // Writes a package holding `image` as the main board's class-3 chip
    // `chipIdx` (board type `boardType`), unpacks it as an import does and
    // runs the upgrader the factory makes for it.
    std::shared_ptr<CFwUpgradeBase> runImage(const std::vector<uint8_t>& image, uint8_t chipIdx,
                                             uint8_t boardType = 0xF0) {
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
        EXPECT_EQ(blocks.size(), 1u);
        if (blocks.empty()) return nullptr;
        const tagSUpgradeChip selected{.slot = 0, .boardType = boardType, .chipClass = 3, .chipIdx = chipIdx};
        auto upgrader = m_manager.createFwUpgrader({selected}, blocks.front(), {});
        EXPECT_TRUE(upgrader);
        if (upgrader) upgrader->upgrade();
        return upgrader;
    }

    zelvotest::TempRoot m_root;
    InstantClock m_clock;
    CUpgradeManager m_manager;
};

}  // namespace

TEST_F(AppUpgraders, ArchiveKindsComeFromTheFirstBytes) {
    const std::string dir = m_root.path();
    writeFile(dir + "/g", std::string("\x1f\x8b\x08", 3));
    writeFile(dir + "/z", std::string("PK\x03\x04rest", 8));
    writeFile(dir + "/e", "");
    writeFile(dir + "/t", "text");
    EXPECT_EQ(appupgrade::archiveKindOf(dir + "/g"), appupgrade::EArchiveKind::Gzip);
    EXPECT_EQ(appupgrade::archiveKindOf(dir + "/z"), appupgrade::EArchiveKind::Zip);
    EXPECT_EQ(appupgrade::archiveKindOf(dir + "/e"), appupgrade::EArchiveKind::Unknown);
    EXPECT_EQ(appupgrade::archiveKindOf(dir + "/t"), appupgrade::EArchiveKind::Unknown);
    EXPECT_EQ(appupgrade::archiveKindOf(dir + "/missing"), appupgrade::EArchiveKind::Unknown);
}

TEST_F(AppUpgraders, UnsafeTarMembersRefuseTheWholeArchive) {
    const TarMember good{"update.sh", "echo\n"};
    struct Case {
        const char* what;
        TarMember bad;
    } cases[] = {
        {"dot-dot", {"../../x", "evil"}},
        {"absolute", {"/tmp/x", "evil"}},
        {"dot-dot inside", {"a/../../x", "evil"}},
        {"link out", {"l", "", AE_IFLNK, "../../etc"}},
        {"absolute link", {"l", "", AE_IFLNK, "/etc/passwd"}},
        {"device node", {"dev", "", AE_IFCHR}},
    };
    const std::string archive = m_root.path() + "/a.tar.gz";
    const std::string target = m_root.path() + "/out/fresh";
    for (const auto& c : cases) {
        const auto bytes = tarGz({good, c.bad});
        writeFile(archive, std::string(bytes.begin(), bytes.end()));
        std::string reason;
        EXPECT_FALSE(appupgrade::unpackTarGz(archive, target, &reason)) << c.what;
        EXPECT_FALSE(reason.empty()) << c.what;
        EXPECT_FALSE(zelvo::isDirectory(target)) << c.what;
        EXPECT_FALSE(zelvo::isRegularFile(m_root.path() + "/x")) << c.what;
    }
    // A link that stays inside is kept.
    const auto bytes = tarGz({good, {"d/l", "", AE_IFLNK, "../update.sh"}});
    writeFile(archive, std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(appupgrade::unpackTarGz(archive, target));
    EXPECT_EQ(readFile(target + "/d/l"), "echo\n");
}

TEST_F(AppUpgraders, MainProgramIsStagedOnlyWhenScriptAndTrailerPass) {
    zelvotest::LogCapture log;
    const std::string update = m_root.at("/data/local/videoProcessor/update");
    auto upgrader = runImage(tarGz({{"update.sh", "echo ok\n"}, {"program/app.bin", programWithTrailer()}}), 0);
    ASSERT_TRUE(upgrader);
    EXPECT_EQ(upgrader->getResult(), 0);
    EXPECT_EQ(upgrader->getPercent(), 10000);
    EXPECT_EQ(readFile(update + "/program/app.bin"), programWithTrailer());
    EXPECT_TRUE(zelvo::isRegularFile(update + "/update.sh"));
    EXPECT_TRUE(zelvo::isRegularFile(update + "/Quend.upgrade.fw"));
    EXPECT_EQ(log.count("CRKMainFwUpgrade upgrade succeed"), 1);

    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        uint8_t result;
        const char* line;
    } cases[] = {
        {"checksum", tarGz({{"update.sh", "x"}, {"program/app.bin", programWithTrailer(1)}}), 1,
         "checkMainBoardProgramValidity Failed checkSum"},
        {"no program", tarGz({{"update.sh", "x"}}), 1, "upgradeGzip : upgrade file not valid"},
        {"no script", tarGz({{"program/app.bin", programWithTrailer()}}), 2,
         "upgradeGzip : upgrade script not exists"},
        {"dot-dot", tarGz({{"update.sh", "x"}, {"../../x", "evil"}}), 3, "unzip rk Upgrade file failed"},
        {"absolute", tarGz({{"update.sh", "x"}, {"/tmp/x", "evil"}}), 3, "unzip rk Upgrade file failed"},
        {"zip", {'P', 'K', 3, 4, 0, 0, 0, 0}, 2, "CRKMainFwUpgrade error : upgrade file format not supported"},
    };
    for (const auto& c : cases) {
        log.clear();
        auto failed = runImage(c.image, 0);
        ASSERT_TRUE(failed) << c.what;
        EXPECT_EQ(failed->getResult(), c.result) << c.what;
        EXPECT_EQ(failed->getPercent(), 10000) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what;
        EXPECT_FALSE(log.contains("CRKMainFwUpgrade upgrade succeed")) << c.what;
        EXPECT_EQ(readFile(update + "/program/app.bin"), programWithTrailer()) << c.what << ": staged program changed";
        EXPECT_FALSE(zelvo::isRegularFile(m_root.at("/data/local/x"))) << c.what;
        EXPECT_FALSE(zelvo::isRegularFile(m_root.at("/data/local/videoProcessor/x"))) << c.what;
    }
}

TEST_F(AppUpgraders, PreviewScriptRunsInItsFolderAndFailuresAreCode3) {
    zelvotest::LogCapture log;
    CRKPreviewBoardUpgrade::setScriptLimitSeconds(2);
    auto ok = runImage(tarGz({{"update.sh", "echo done > marker\n"}}), 2);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->getResult(), 0);
    EXPECT_TRUE(zelvo::isRegularFile(m_root.at("/data/local/android/Preview/update/marker")));

    auto exit1 = runImage(tarGz({{"update.sh", "exit 1\n"}}), 0, 0xC0);
    ASSERT_TRUE(exit1);
    EXPECT_EQ(exit1->getResult(), 3);
    EXPECT_EQ(exit1->getPercent(), 10000);
    EXPECT_TRUE(log.contains("upgrade RKPreviewBoard failed, exit code:1"));

    auto slow = runImage(tarGz({{"update.sh", "sleep 30\n"}}), 2);
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->getResult(), 3);
    CRKPreviewBoardUpgrade::setScriptLimitSeconds(CRKPreviewBoardUpgrade::kDefaultScriptLimitSeconds);
}

TEST_F(AppUpgraders, ImageLibraryRemountsAroundTheCopyOnlyForAZip) {
    auto gz = runImage(tarGz({{"a", "b"}}), 3);
    ASSERT_TRUE(gz);
    EXPECT_EQ(gz->getResult(), 2);
    for (const auto& line : platform::recordedCommands()) EXPECT_EQ(line.find("remount"), std::string::npos) << line;

    const std::vector<uint8_t> apk = {'P', 'K', 3, 4, 1, 2, 3, 4};
    auto good = runImage(apk, 3);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->getResult(), 0);
    std::vector<std::string> steps;
    for (const auto& line : platform::recordedCommands())
        if (line.find("mount") != std::string::npos || line.find("cp") != std::string::npos ||
            line.find("chmod") != std::string::npos)
            steps.push_back(line);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_NE(steps[0].find("rw,remount"), std::string::npos);
    EXPECT_NE(steps[1].find("'cp' '-f'"), std::string::npos);
    EXPECT_NE(steps[2].find("'0644'"), std::string::npos);
    EXPECT_NE(steps[3].find("ro,remount"), std::string::npos);
}

TEST_F(AppUpgraders, WebPackageIsCheckedAndSettingsMerged) {
    zelvotest::LogCapture log;
    writeFile(m_root.at("/system/web/jetty/webapps/ROOT/global.config"),
              R"({"a":"old","b":5,"c":true,"d":[1,2],"n":-3,"o":{"k":1}})");
    const std::string src = m_root.path() + "/websrc";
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
    auto ok = runImage(webZip(R"({"deviceType":131114})", ""), 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->getResult(), 0);
    EXPECT_EQ(readFile(m_root.at("/data/local/web/package/global.config")),
              R"({"a":"new","b":5,"c":1,"d":[1,2],"n":-3,"o":{"k":1}})");

    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        uint8_t result;
        const char* line;
    } cases[] = {
        {"other device", webZip(R"({"deviceType":131115})", ""), 2, "deviceType error deviceType:131115"},
        {"text type", webZip(R"({"deviceType":"131114"})", ""), 2, "error type of deviceType"},
        {"bad json", webZip("{", ""), 2, "deviceType error"},
        {"outside package", webZip(R"({"deviceType":131114})", "other.txt"), 3, "unzip webUpgrade file failed"},
        {"not a zip", {1, 2, 3}, 3, "unzip webUpgrade file failed"},
    };
    for (const auto& c : cases) {
        log.clear();
        auto failed = runImage(c.image, 1);
        ASSERT_TRUE(failed) << c.what;
        EXPECT_EQ(failed->getResult(), c.result) << c.what;
        EXPECT_EQ(failed->getPercent(), 10000) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what;
        EXPECT_FALSE(log.contains("CWebFwUpgrade upgrade succeed")) << c.what;
    }
}
