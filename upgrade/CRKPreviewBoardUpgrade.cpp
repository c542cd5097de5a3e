/*
 * Installs two peer applications, each by its own class but along the same path: clear the work
 * folder, copy the image into it, check the archive kind, install under simulated progress and
 * report one result. The preview board's package is unpacked and its own script does the
 * installing, while the image library's APK is copied into the system partition directly. Both
 * report 0 for success, 2 when the image cannot be copied out or has the wrong format, and 3 when
 * the installation step fails.
 */
#include "upgrade/CRKPreviewBoardUpgrade.h"

#include <spdlog/spdlog.h>

#include <atomic>

#include "core/FileUtils.h"
#include "platform/DeviceRoot.h"
#include "platform/ShellRunner.h"
#include "upgrade/AppArchive.h"

namespace {

constexpr const char* kPreviewDir = "/data/local/android/Preview";
constexpr const char* kPreviewArchiveName = "update.tar.gz";
constexpr const char* kPreviewUnpackName = "update";
constexpr const char* kAndroidDir = "/data/local/android";

constexpr const char* kImageLibDir = "/data/local/android/ImageLib";
constexpr const char* kImageLibApkName = "ImageLibrary.apk";
constexpr const char* kInstalledApk = "/system_ext/priv-app/ImageLibrary/ImageLibrary.apk";

// Shared by all runs and atomic, because the limit can be set on one thread while an upgrade reads
// it on another.
std::atomic<int> g_scriptLimitSeconds{CRKPreviewBoardUpgrade::kDefaultScriptLimitSeconds};

}  // namespace

CRKPreviewBoardUpgrade::CRKPreviewBoardUpgrade(std::vector<tagSUpgradeChip> chips,
                                               std::shared_ptr<const tagSFwChipBlock> block, uint16_t hostSerial,
                                               const tagSRequesterLink& requester, CEventCreator* creator)
    : CFwUpgradeBase(std::move(chips), std::move(block), hostSerial, requester, creator) {
    spdlog::debug("CRKPreviewBoardUpgrade constructed");
}

void CRKPreviewBoardUpgrade::lockIO(bool lock) { spdlog::info("CRKPreviewBoardUpgrade lockIO: {}", lock); }

// Zero and negative values become 1, so the script always gets a positive limit. A new value
// applies to scripts started afterwards.
void CRKPreviewBoardUpgrade::setScriptLimitSeconds(int seconds) { g_scriptLimitSeconds = seconds > 0 ? seconds : 1; }

void CRKPreviewBoardUpgrade::upgrade() {
    const std::string work = platform::devicePath(kPreviewDir);
    // Leftovers of an earlier run go first, so that a file missing from the new package cannot be
    // supplied by an old one. A finished run leaves its folder in place until this point of the
    // next.
    zelvo::removeDir(work);
    const std::string path = extractUpgradeFile();
    if (!path.empty() && appupgrade::archiveKindOf(path) == appupgrade::EArchiveKind::Gzip) {
        upgradeGzip(path);
        return;
    }
    spdlog::error("CRKPreviewBoardUpgrade error : upgrade file format not supported");
    zelvo::removeDir(work);
    finishWithResult(2);
}

std::string CRKPreviewBoardUpgrade::extractUpgradeFile() {
    const std::string work = platform::devicePath(kPreviewDir);
    zelvo::makeDirs(work);
    const std::string target = zelvo::joinPath(work, kPreviewArchiveName);
    if (!copyImageTo(target)) {
        spdlog::error("Failed to open files");
        return {};
    }
    return target;
}

bool CRKPreviewBoardUpgrade::upgradeGzip(const std::string& archivePath) {
    spdlog::info("upgradeGzip : {}", archivePath);
    const std::string unpackDir = zelvo::joinPath(platform::devicePath(kPreviewDir), kPreviewUnpackName);
    // Stays -1 when the archive is refused or the script is missing, so only a script that ran and
    // ended with 0 counts as success.
    int status = -1;
    runWithSimulatedProgress([&] {
        std::string reason;
        // Returning from the lambda ends just the installation step; the code after it still runs
        // and reports result 3.
        if (!appupgrade::unpackTarGz(archivePath, unpackDir, &reason)) {
            spdlog::error("CRKPreviewBoardUpgrade archive refused: {}", reason);
            return;
        }
        if (!zelvo::isRegularFile(zelvo::joinPath(unpackDir, "update.sh"))) {
            spdlog::error("CRKPreviewBoardUpgrade update.sh missing");
            return;
        }
        // The script is named relative to the unpack folder, so it must run from there. Being
        // sourced, it needs no execute permission, and an exit inside it ends this shell with that
        // status.
        status = platform::runPackageProgram({"/bin/sh", "-c", ". ./update.sh"}, unpackDir, g_scriptLimitSeconds);
        if (status == platform::kTimedOut)
            spdlog::error("CRKPreviewBoardUpgrade update.sh ran longer than {} s and was ended", g_scriptLimitSeconds.load());
    });
    uint8_t result;
    if (status == 0) {
        spdlog::info("upgrade RKPreviewBoard success");
        zelvo::chmodGoReadOnly(platform::devicePath(kAndroidDir));
        result = 0;
    } else {
        spdlog::error("upgrade RKPreviewBoard failed, exit code:{}", status);
        result = 3;
    }
    finishWithResult(result);
    if (result == 0)
        spdlog::info("CRFrontBoardFwUpgrade upgrade succeed");
    else
        spdlog::error("CRKPreviewBoardUpgrade upgrade failed, result {}", result);
    return true;
}

CRKImageLibUpgrade::CRKImageLibUpgrade(std::vector<tagSUpgradeChip> chips, std::shared_ptr<const tagSFwChipBlock> block,
                                       uint16_t hostSerial, const tagSRequesterLink& requester,
                                       CEventCreator* creator)
    : CFwUpgradeBase(std::move(chips), std::move(block), hostSerial, requester, creator) {
    spdlog::debug("CRKImageLibUpgrade constructed");
}

void CRKImageLibUpgrade::lockIO(bool lock) { spdlog::info("CRKImageLibUpgrade lockIO: {}", lock); }

void CRKImageLibUpgrade::upgrade() {
    // The same clean start as for the preview board: an APK left by an earlier run cannot be taken
    // for this one.
    zelvo::removeDir(platform::devicePath(kImageLibDir));
    const std::string path = extractUpgradeFile();
    if (!path.empty() && appupgrade::archiveKindOf(path) == appupgrade::EArchiveKind::Zip) {
        upgradeApk(path);
        return;
    }
    spdlog::error("CRKImageLibUpgrade error : upgrade file format not supported");
    finishWithResult(2);
}

std::string CRKImageLibUpgrade::extractUpgradeFile() {
    const std::string work = platform::devicePath(kImageLibDir);
    zelvo::makeDirs(work);
    const std::string target = zelvo::joinPath(work, kImageLibApkName);
    if (!copyImageTo(target)) {
        spdlog::error("Failed to open files");
        return {};
    }
    return target;
}

// Installs the APK and reports 0 or 3. As with upgradeGzip(), the return value is true in either
// case, so the outcome is found only in the report.
bool CRKImageLibUpgrade::upgradeApk(const std::string& apkPath) {
    spdlog::info("upgradeGzip : {}", apkPath);
    const std::string installed = platform::devicePath(kInstalledApk);
    int status = -1;
    runWithSimulatedProgress([&] {
        // The partition has to be writable before the copy, which is made inside it.
        runStep({"mount", "-o", "rw,remount", "/system_ext"});
        runStep({"sync"});
        // Copied beside the installed APK, then renamed over it: a kill
        // leaves the old APK or the new one, whole.
        const std::string copy = installed + ".new";
        // Both cp and mv write to status, so it ends with the outcome of the last of them to run.
        // The other steps are not looked at: a failed chmod or sync does not change the result.
        if (runShellCommand({"cp", "-f", apkPath, copy}, true, &status)) {
            // Readable by the package manager, writable by root only.
            runStep({"chmod", "0644", copy});
            // The copy's contents should reach the disk before the rename makes them the installed
            // APK; otherwise a power cut could leave the new name on incomplete data.
            runStep({"sync"});
            if (runShellCommand({"mv", "-f", copy, installed}, true, &status)) {
                spdlog::info("upgrade RKImageLib success");
                runStep({"sync"});
            } else {
                spdlog::error("upgrade RKImageLib failed, exit code:{}", status);
                // The installed APK is still the old one here, so only the unused copy has to go,
                // while the partition is still writable.
                runStep({"rm", "-f", copy});
            }
        } else {
            spdlog::error("upgrade RKImageLib failed, exit code:{}", status);
        }
        // Read-only again whatever the copy did.
        runStep({"mount", "-o", "ro,remount", "/system_ext"});
    });
    // If cp ends with 1, mv is never run, status stays 1 and the result is 3; 0 needs both to
    // succeed.
    const uint8_t result = status == 0 ? 0 : 3;
    finishWithResult(result);
    if (result == 0)
        spdlog::info("CRKImageLibUpgrade upgrade succeed");
    else
        spdlog::error("CRKImageLibUpgrade upgrade failed, result {}", result);
    return true;
}
