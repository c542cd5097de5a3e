/*
 * Replaces the staged main program with one taken from a package and ends each run with one result
 * code. upgrade() copies the image out as an archive, accepts only gzip and hands it to
 * upgradeGzip(), which unpacks it into a separate folder and checks script and program files
 * there. Only content that passes is committed through upgradestage, and completeStage() finishes
 * an interrupted commit from the same install description. Results are 0 for success, 1 for a
 * program folder that fails its checks, 2 for an unsupported format or absent script, and 3 for a
 * failed unpack or commit.
 */
#include "upgrade/CRKMainFwUpgrade.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/FileUtils.h"
#include "platform/DeviceRoot.h"
#include "upgrade/AppArchive.h"
#include "upgrade/StagedInstall.h"

namespace {

constexpr const char* kUpdateDir = "/data/local/videoProcessor/update";
constexpr const char* kArchive = "/data/local/videoProcessor/update.tar.gz";
// Unpacked and checked here before anything reaches the update folder.
constexpr const char* kUnpackDir = "/data/local/videoProcessor/update.unpack";
constexpr size_t kTrailerSize = 64;

constexpr uint8_t kVideoProcessorType = 42;
constexpr uint8_t kPcbCompatibleSetNum = 1;
constexpr uint8_t kProgramType = 2;
constexpr uint8_t kChipIdx = 0;
constexpr uint8_t kProductType = 0;

// A main program is its script and its program folder; nothing else of a
// package reaches the update folder, where the staged package, font and logo
// live.
constexpr const char* kScriptName = "update.sh";
constexpr const char* kProgramDirName = "program";

// The checked program, committed here before it replaces the staged one.
constexpr const char* kNewDir = "/data/local/videoProcessor/update.new";

// Both the commit and the completion at start build their description here, so a restart looks in
// the same folders and for the same members as the run that was cut short.
upgradestage::SStagedInstall mainProgramInstall() {
    return {"CRKMainFwUpgrade", platform::devicePath(kNewDir), platform::devicePath(kUpdateDir),
            {kProgramDirName, kScriptName}, platform::devicePath(kUnpackDir)};
}

// Logs the top-level members that are no part of a main program: they are not installed.
void logExtraMembers(const std::string& from) {
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception; this listing only feeds the log.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(from, ec)) {
        const std::string name = entry.path().filename().string();
        if (name != kScriptName && name != kProgramDirName)
            spdlog::warn("CRKMainFwUpgrade: {} is no part of a main program, not installed", name);
    }
}

}  // namespace

CRKMainFwUpgrade::CRKMainFwUpgrade(std::vector<tagSUpgradeChip> chips, std::shared_ptr<const tagSFwChipBlock> block,
                                   uint16_t hostSerial, const tagSRequesterLink& requester, CEventCreator* creator)
    : CFwUpgradeBase(std::move(chips), std::move(block), hostSerial, requester, creator) {
    spdlog::debug("CRKMainFwUpgrade constructed");
}

void CRKMainFwUpgrade::completeStage() { upgradestage::completeStagedInstall(mainProgramInstall()); }

// Only logs the request; no state changes here.
void CRKMainFwUpgrade::lockIO(bool lock) { spdlog::info("CRKMainFwUpgrade lockIO: {}", lock); }

void CRKMainFwUpgrade::upgrade() {
    // An empty path means the copy failed. It takes the same exit as a wrong format, so both
    // report result 2.
    const std::string path = extractUpgradeFile();
    if (!path.empty() && appupgrade::archiveKindOf(path) == appupgrade::EArchiveKind::Gzip) {
        upgradeGzip(path);
        return;
    }
    spdlog::error("CRKMainFwUpgrade error : upgrade file format not supported");
    // A failed copy may have left part of a file, and a complete one of the wrong kind is of no
    // use, so the archive goes before the result is reported.
    zelvo::removeRegularFile(platform::devicePath(kArchive));
    finishWithResult(2);
}

std::string CRKMainFwUpgrade::extractUpgradeFile() {
    // The archive lies beside the update folder, so creating that folder also creates the parent
    // directory the copy is written into.
    zelvo::makeDirs(platform::devicePath(kUpdateDir));
    const std::string archive = platform::devicePath(kArchive);
    if (!copyImageTo(archive)) {
        spdlog::error("Failed to open files");
        return {};
    }
    return archive;
}

// Carries the whole run from unpacking to the report. The outcome travels through
// finishWithResult(); the return value is true even when the upgrade failed.
bool CRKMainFwUpgrade::upgradeGzip(const std::string& archivePath) {
    spdlog::info("upgradeGzip : {}", archivePath);
    const std::string unpackDir = platform::devicePath(kUnpackDir);
    bool unpacked = false;
    std::string reason;
    // The lambda writes to locals by reference, and they are read right after this call, so the
    // work must be finished when it returns.
    runWithSimulatedProgress([&] { unpacked = appupgrade::unpackTarGz(archivePath, unpackDir, &reason); });

    uint8_t result;
    if (!unpacked) {
        // A refused or broken archive is final: nothing of it was staged.
        spdlog::error("unzip rk Upgrade file failed: {}", reason);
        zelvo::removeRegularFile(archivePath);
        result = 3;
    } else {
        spdlog::info("unzip rk Upgrade file success");
        // The script is looked for first because it is the cheaper check; its absence gives 2,
        // while a bad program folder gives 1.
        if (!zelvo::isRegularFile(zelvo::joinPath(unpackDir, kScriptName))) {
            spdlog::error("upgradeGzip : upgrade script not exists");
            zelvo::removeRegularFile(archivePath);
            result = 2;
        } else if (!isBinValid(unpackDir)) {
            spdlog::error("upgradeGzip : upgrade file not valid");
            zelvo::removeRegularFile(archivePath);
            result = 1;
        } else {
            logExtraMembers(unpackDir);
            result = upgradestage::commitStagedInstall(unpackDir, mainProgramInstall()) ? 0 : 3;
        }
    }
    // Reached from every branch, so neither a refused package nor extra members stay behind in the
    // unpack folder once the result is out.
    zelvo::removePath(unpackDir);
    finishWithResult(result);
    if (result == 0)
        spdlog::info("CRKMainFwUpgrade upgrade succeed");
    else
        spdlog::error("CRKMainFwUpgrade upgrade failed, result {}", result);
    return true;
}

bool CRKMainFwUpgrade::isBinValid(const std::string& unpackedDir) {
    namespace fs = std::filesystem;
    const std::string dir = zelvo::joinPath(unpackedDir, kProgramDirName);
    spdlog::info("file dir {}", dir);
    std::error_code ec;
    // The error code turns a missing or unreadable program folder into a refusal instead of an
    // exception.
    fs::directory_iterator it(dir, ec);
    if (ec) {
        spdlog::error("CRKMainFwUpgrade::isBinValid no program folder {}", dir);
        return false;
    }
    // Every program file is checked, in name order, so that the result does
    // not depend on the order the directory yields its entries.
    std::vector<std::string> programs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The match is anywhere in the name, not just at its end: "a.bin.old" is checked as well
        // as "a.bin", and one bad trailer among them refuses the package.
        if (name.find(".bin") != std::string::npos) programs.push_back(name);
    }
    std::sort(programs.begin(), programs.end());
    if (programs.empty()) {
        spdlog::error("CRKMainFwUpgrade::isBinValid no program file in {}", dir);
        return false;
    }
    for (const std::string& name : programs) {
        const std::string path = dir + "/" + name;
        spdlog::info("first file name:{}", path);
        // Something that is not a regular file, such as a folder named "x.bin", counts as size 0
        // and is refused below like an empty file.
        const int64_t size = zelvo::isRegularFile(path) ? zelvo::getFileSize(path) : 0;
        if (size <= 0) {
            spdlog::error("CRKMainFwUpgrade::isBinValid file {} fileLen = {}", path, size);
            return false;
        }
        // Only the trailer is read: the program itself may be far larger
        // than the memory it would take to read it whole.
        uint8_t trailer[kTrailerSize] = {};
        std::ifstream in(path, std::ios::binary);
        // The size test must stay first, as it keeps the seek offset from going negative. A
        // 1000-byte file seeks to 936 and reads bytes 936 to 999; a 64-byte file is all trailer; a
        // 63-byte file is refused before any seek.
        if (static_cast<uint64_t>(size) < kTrailerSize ||
            !in.seekg(static_cast<std::streamoff>(size - static_cast<int64_t>(kTrailerSize))) ||
            !in.read(reinterpret_cast<char*>(trailer), kTrailerSize) ||
            !checkMainBoardProgramValidity(trailer, kTrailerSize))
            return false;
    }
    spdlog::info("MainBoardProgram valid");
    return true;
}

// Accepts a trailer only if marker, checksum and all five identity bytes (5 to 9) match. The order
// of the tests decides only which mismatch is logged, since each one refuses the file.
bool CRKMainFwUpgrade::checkMainBoardProgramValidity(const uint8_t* trailer, size_t length) {
    if (!trailer || (length & 0xFF) < kTrailerSize) return false;
    if (trailer[0] != 'A' || trailer[1] != 'R' || trailer[2] != 'M' || trailer[3] != ':') {
        spdlog::error("checkMainBoardProgramValidity Failed pVerInfo->ArmHead error");
        return false;
    }
    // The sum of bytes 0 to 62, kept to 8 bits, must equal byte 63. For example, "ARM:" adds up to
    // 282 and the expected bytes 42, 1, 2, 0, 0 bring it to 327; with the remaining bytes zero,
    // byte 63 must be 327 - 256 = 71.
    uint8_t sum = 0;
    for (size_t i = 0; i < kTrailerSize - 1; ++i) sum = static_cast<uint8_t>(sum + trailer[i]);
    if (sum != trailer[63]) {
        spdlog::error("checkMainBoardProgramValidity Failed checkSum = {},pVerInfo->checkSum = {}", sum, trailer[63]);
        return false;
    }
    if (trailer[5] != kVideoProcessorType) {
        spdlog::error("checkMainBoardProgramValidity Failed VIDEO_PROCESSOR_TYPE = {},pVerInfo->senderType = {}",
                      kVideoProcessorType, trailer[5]);
        return false;
    }
    if (trailer[9] != kProductType) {
        spdlog::error("checkMainBoardProgramValidity Failed PRODUCT_TYPE = {},pVerInfo->deviceType= {}", kProductType,
                      trailer[9]);
        return false;
    }
    if (trailer[8] != kChipIdx) {
        spdlog::error("checkMainBoardProgramValidity Failed CHIP_IDX = {},pVerInfo->chipSerialNumber= {}", kChipIdx,
                      trailer[8]);
        return false;
    }
    if (trailer[7] != kProgramType) {
        spdlog::error("checkMainBoardProgramValidity Failed PROGRAM_TYPE = {},pVerInfo->armProgramType= {}",
                      kProgramType, trailer[7]);
        return false;
    }
    if (trailer[6] != kPcbCompatibleSetNum) {
        spdlog::error(
            "checkMainBoardProgramValidity Failed PCB_COMPATIBLE_SET_NUM = {},pVerInfo->pcbCompatibleSetNum = {}",
            kPcbCompatibleSetNum, trailer[6]);
        return false;
    }
    return true;
}
