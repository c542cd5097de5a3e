#include "upgrade/CUpgradeFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <tuple>

#include "core/ApplicationParts.h"
#include "core/CConfigure.h"
#include "core/CFileUtils.h"
#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "core/FileUtils.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CImageLibInfo.h"
#include "device/CRcvFileManager.h"
#include "device/JobTurn.h"
#include "media/CProcessInfoHandle.h"
#include "params/files/DurableFile.h"
#include "platform/DeviceRoot.h"
#include "platform/ShellRunner.h"
#include "upgrade/CFlashBoardFwUpgrade.h"
#include "upgrade/CUpgradeManager.h"
#include "upgrade/StagedArrival.h"

namespace {

constexpr uint16_t kProcessorBasicInfo = 0x60;
constexpr uint16_t kUpgradeStatus = 0x6d;
constexpr uint16_t kUpgradeFwInfo = 0x6e;
constexpr uint16_t kUDiskFileName = 0x6f;
constexpr uint8_t kPackageList = 0;
constexpr uint8_t kImageList = 1;
// The device type an image id must name (its seventh and eighth characters).
constexpr unsigned long kImageDeviceType = 0x2A;
constexpr size_t kCompareChunk = 4096;

const std::regex& imageListPattern() {
    static const std::regex pattern("^update_kelt_.*md5([0-9a-f]{32})_imgid([0-9a-zA-Z]{18})\\.zip$");
    return pattern;
}

const std::regex& imageCheckPattern() {
    static const std::regex pattern("md5(\\w{32})_imgid\\d{6}(\\w{2})");
    return pattern;
}

CDeviceSimulatorHelper* modelHelper() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return CDeviceSimulatorHelper::getInstance();
}

bool isBusy(int32_t kind) { return modelHelper()->isWorkBusy(kind); }
void setBusy(int32_t kind, bool busy) { modelHelper()->setWorkBusy(kind, busy); }

constexpr const char* kImportRunningLine = "The device is undergoing import file operations";
constexpr const char* kChipsUpgradingLine = "some chips is upgrading!!!";

// A chip upgrade holds the staged files in the turn (device/JobTurn.h).
bool chipUpgradeHasStagedFiles() {
    const std::vector<EJobKind> holders = JobTurn::instance().holders(JobState_StagedFiles);
    return std::find(holders.begin(), holders.end(), EJobKind::ChipUpgrade) != holders.end();
}

// Claims busy kind `own` with a test-and-set and gives it back when
// `conflict` then names a line. The conflict is looked at after the claim,
// so of two claims made at once at least one sees the other. False (the
// line logged) when refused.
bool claimBusy(int32_t own, const char* ownLine, const std::function<const char*()>& conflict) {
    if (!modelHelper()->tryWorkBusy(own)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}", ownLine);
        return false;
    }
    if (const char* line = conflict()) {
        setBusy(own, false);
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}", line);
        return false;
    }
    return true;
}

std::string extensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool hasControlCharacter(const std::string& name) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

struct SDiskLists {
    std::vector<std::string> packages;
    std::vector<std::string> images;
};

// The regular files at the top of the disk whose names fit a list, in the
// order the listing gives them. Links, folders and devices are passed over.
SDiskLists listDisk(const std::string& path) {
    SDiskLists lists;
    DIR* dir = path.empty() ? nullptr : ::opendir(path.c_str());
    if (!dir) {
        spdlog::error("{}: cannot list {}: {}", "scanUDiskFiles", path, std::strerror(errno));
        return lists;
    }
    size_t left = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || hasControlCharacter(name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string extension = extensionOf(name);
        std::vector<std::string>* list = nullptr;
        if (extension == ".fw")
            list = &lists.packages;
        else if (extension == ".zip" && std::regex_match(name, imageListPattern()))
            list = &lists.images;
        if (!list) continue;
        if (list->size() < IUpgradeFileManager::kMaxListedFiles)
            list->push_back(name);
        else
            ++left;
    }
    ::closedir(dir);
    if (left)
        spdlog::error("{}: {} files of {} not listed: at most {} of a kind are", "scanUDiskFiles", left, path,
                      IUpgradeFileManager::kMaxListedFiles);
    return lists;
}

// The copy's failure as the import status and its log line.
uint8_t importStatusOf(int error) {
    switch (error) {
        case EFBIG:
            spdlog::error("file too large");
            return CUpgradeFileManager::Import_TooLarge;
        case ETIMEDOUT:
            spdlog::error("copy time out....");
            return CUpgradeFileManager::Import_TimedOut;
        case ENOSPC:
            spdlog::error("Insufficient storage space");
            return CUpgradeFileManager::Import_NoSpace;
        default:
            spdlog::error("copy file failed: {}", std::strerror(error));
            return CUpgradeFileManager::Import_Failed;
    }
}

}  // namespace

CUpgradeFileManager::CUpgradeFileManager()
    : m_unpacker(std::make_unique<CFwFileUnpack>([this](uint8_t result) { setFwCheckResult(result); })) {}

CUpgradeFileManager::~CUpgradeFileManager() = default;

std::shared_ptr<IUpgradeFileManager> CUpgradeFileManager::make() { return std::make_shared<CUpgradeFileManager>(); }

CUpgradeFileManager* CUpgradeFileManager::fromModel() {
    return dynamic_cast<CUpgradeFileManager*>(&modelHelper()->getUpgradeFileManager());
}

uint8_t CUpgradeFileManager::getFwCheckResult() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_checkResult;
}

void CUpgradeFileManager::setFwCheckResult(uint8_t result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_checkResult = result;
}

std::map<tagSUpgradeChip, uint32_t> CUpgradeFileManager::getChipProgressMap() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_chipProgress;
}

int32_t CUpgradeFileManager::getCopyState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_copyState;
}

uint8_t CUpgradeFileManager::getImportStatus() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_importStatus;
}

std::vector<std::string> CUpgradeFileManager::getFwFileNames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fwFileNames;
}

std::vector<std::string> CUpgradeFileManager::getImageFileNames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_imageFileNames;
}

std::string CUpgradeFileManager::getUDiskPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uDiskPath;
}

std::vector<tagSUpgradeChip> CUpgradeFileManager::getChipSelection() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_chipSelection;
}

void CUpgradeFileManager::setUploadTarget(uint16_t hostSerial, const tagSRequesterLink& requester) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hostSerial = hostSerial;
    m_requester = requester;
}

void CUpgradeFileManager::uploadBlocks(const std::vector<uint16_t>& codes) const {
    uint16_t serial;
    tagSRequesterLink requester;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        serial = m_hostSerial;
        requester = m_requester;
    }
    uploadBlocksTo(codes, serial, requester);
}

void CUpgradeFileManager::uploadBlocksTo(const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                         const tagSRequesterLink& requester) const {
    if (CActiveUploadDataThread* upload = uploadThread())
        upload->uploadProtocolBlocks(codes, hostSerial, makeRequesterFrame(requester));
}

void CUpgradeFileManager::resetImportState() {
    // The state belongs to the import or the upgrade under way.
    if (isBusy(DeviceWork_UDiskImport)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: an import is running, its state is kept", __func__);
        return;
    }
    resetImportStateOfHeldImport();
}

bool CUpgradeFileManager::resetImportStateOfHeldImport() {
    if (isChipUpgradeUnderWay()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}, the import state is kept", kChipsUpgradingLine);
        return false;
    }
    // The chips' records (block 0x6d) stay: each tells a chip run's result
    // to that run's host, whoever imports a package or a logo afterwards; a
    // later run or refused selection naming the chip writes it anew.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_importStatus = Import_Started;
    m_checkResult = kNoCheckResult;
    m_chipSelection.clear();
    m_imageVerified = false;
    m_imageMd5.clear();
    return true;
}

uint8_t CUpgradeFileManager::parseHeldPackage(const std::string& path) {
    setFwCheckResult(kNoCheckResult);
    return m_unpacker->unpackFw(path).value_or(kNoCheckResult);
}

void CUpgradeFileManager::onUDiskInserted(const std::string& mountPoint) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().setUDiskInserted(1);
    }
    uploadBlocks({kProcessorBasicInfo});
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_uDiskPath = mountPoint;
    }
    scanUDiskFiles();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_copyState = m_fwFileNames.empty() ? 0 : 1;
}

void CUpgradeFileManager::onUDiskRemoved() {
    spdlog::info("Udisk exit");
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().setUDiskInserted(0);
    }
    uploadBlocks({kProcessorBasicInfo});
    scanUDiskFiles();
}

void CUpgradeFileManager::scanUDiskFiles() {
    if (!isUDiskIn()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fwFileNames.clear();
        m_imageFileNames.clear();
        return;
    }
    setBusy(DeviceWork_UDiskScan, true);
    uploadBlocks({kProcessorBasicInfo});
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fwFileNames.clear();
        m_imageFileNames.clear();
        path = m_uDiskPath;
    }
    SDiskLists lists = listDisk(path);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fwFileNames = std::move(lists.packages);
        m_imageFileNames = std::move(lists.images);
    }
    setBusy(DeviceWork_UDiskScan, false);
    if (CActiveUploadDataThread* upload = uploadThread()) {
        upload->uploadUDiskFileNames(kPackageList, {kProcessorBasicInfo, kUDiskFileName}, 0, nullptr);
        upload->uploadUDiskFileNames(kImageList, {kUDiskFileName}, 0, nullptr);
    }
}

bool CUpgradeFileManager::importUDiskFile(uint16_t index, bool imageList) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::vector<std::string>& list = imageList ? m_imageFileNames : m_fwFileNames;
        if (index < list.size()) name = list[index];
    }
    if (name.empty()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "select error item!");
        return true;
    }
    // Its turn (device/JobTurn.h: the staged files and the one import or
    // export, busy kind 3), now or never. Taken before the upgrades are
    // looked at, as a selection takes its turn before it claims kind 2: of
    // the two at once, one always sees the other.
    JobTurn::Claim turn = JobTurn::instance().tryTake(EJobKind::UDiskImport);
    bool upgrading = false;
    if (!turn) {
        upgrading = chipUpgradeHasStagedFiles();
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}", upgrading ? kChipsUpgradingLine : kImportRunningLine);
    } else if (isChipUpgradeUnderWay()) {
        upgrading = true;
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}", kChipsUpgradingLine);
        turn.release();
    }
    if (!turn) {
        // The host learns that its import did not run; the state of an
        // import still running is that one's.
        if (upgrading) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_importStatus = Import_Failed;
            }
            uploadBlocks({kUpgradeFwInfo});
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_importStatus = Import_Started;
        m_importTurn = std::move(turn);
    }
    uploadBlocks({kUpgradeFwInfo});

    // A long copy must not hold the host's thread (the main loop).
    auto self = shared_from_this();
    CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
    if (!workers) {
        runImport(name, imageList);
        return true;
    }
    auto job = std::make_shared<CProcessInfoHandle>();
    job->setCallback([self, name, imageList] { self->runImport(name, imageList); }, tagSProcessParam{});
    if (!workers->run(job)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no worker for the import of {}", __func__, name);
        finishImport();
    }
    return true;
}

void CUpgradeFileManager::removeInterruptedCopies() {
    zelvo::removeInterruptedWrites();
    for (const char* folder : {CRcvFileManager::rcvcmdDir(), CRcvFileManager::rcvbpDir()})
        CFileUtils::removeInterruptedCopies(platform::devicePath(folder));
    CImageLibInfo::removeInterruptedImport(CImageLibInfo::kDefaultImportDir);
}

void CUpgradeFileManager::finishImport() {
    uploadBlocks({kUpgradeFwInfo});
    JobTurn::Claim turn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        turn = std::move(m_importTurn);
    }
    // Given back here: busy kind 3 is cleared and a job waiting may start.
    turn.release();
}

void CUpgradeFileManager::runImport(const std::string& name, bool imageList) {
    // No link on the disk is followed.
    const zelvo::SOutsidePath disk{getUDiskPath(), name};
    const std::string source = disk.text();
    spdlog::info("upgradeFilePathInUDisk:{}", source);

    std::string expectedMd5;
    if (imageList) {
        {
            // Whatever happens below, the image staged before is not started.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_imageVerified = false;
        }
        // Only an image whose name gives its device type and checksum is taken.
        std::smatch match;
        const bool named = std::regex_search(name, match, imageCheckPattern());
        const unsigned long type = named ? std::strtoul(match[2].str().c_str(), nullptr, 16) : 0;
        if (type != kImageDeviceType) {
            spdlog::error("Mirror file type does not match device");
            setFwCheckResult(3);
            zelvo::removeRegularFile(platform::devicePath(kImageTarget));
            finishImport();
            return;
        }
        expectedMd5 = match[1].str();
    }
    const char* target = imageList ? kImageTarget : kPackageTarget;
    spdlog::info("U disk update file path is:{}, device path is:{}", source, target);

    // A package goes through the staging every door shares: the disk's file,
    // unchanged since it gave the staged package its contents, is neither
    // copied nor compared again, and one with the same contents leaves the
    // staged file (and the check kept for it) as it was.
    int error = 0;
    bool copied = true;
    if (imageList) {
        error = zelvo::copyFileDurably(disk, platform::devicePath(target), kMaxImportFileBytes, "runImport");
    } else {
        CStagedArrival arrival(disk, platform::devicePath(target), "runImport");
        error = arrival.putInPlace(*this, kMaxImportFileBytes);
        copied = !arrival.keptAsItWas();
    }
    if (error != 0) {
        const uint8_t status = importStatusOf(error);
        spdlog::error("copy file to devices failed!");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_importStatus = status;
        }
        finishImport();
        return;
    }
    if (imageList) {
        // The digest of the bytes that were staged, not of the disk's file.
        const std::string staged = zelvo::getFileMd5(platform::devicePath(kImageTarget));
        if (staged != expectedMd5) {
            spdlog::error("md5 check failed!, file md5:{}, calculate md5:{}", expectedMd5, staged);
            setFwCheckResult(2);
            zelvo::removeRegularFile(platform::devicePath(kImageTarget));
            finishImport();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_importStatus = Import_Copied;
        if (imageList) {
            m_imageVerified = true;
            m_imageMd5 = expectedMd5;
        }
    }
    spdlog::info("copy file to devices success!");
    if (copied) platform::runCommand("sync");
    uploadBlocks({kUpgradeFwInfo});
    if (!imageList) {
        setFwCheckResult(kNoCheckResult);
        m_unpacker->unpackFw(platform::devicePath(kPackageTarget));
    }
    // The host learns the check result of the package it imported.
    finishImport();
}

bool CUpgradeFileManager::isChipUpgradeUnderWay() const {
    // Claimed by the host's start, or running.
    return isBusy(DeviceWork_FirmwareUpgrade) || isUpgradeRunning();
}

std::optional<uint8_t> CUpgradeFileManager::parseUpgradeFile(const std::string& path) {
    if (isChipUpgradeUnderWay()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: chips are upgrading, {} is not parsed", __func__, path);
        return std::nullopt;
    }
    setFwCheckResult(kNoCheckResult);
    return m_unpacker->unpackFw(path).value_or(kNoCheckResult);
}

std::vector<std::shared_ptr<const tagSFwChipBlock>> CUpgradeFileManager::getChipBlocks(const std::string& path) {
    // Callers name the package by its device path. The package parsed last
    // under it answers without a byte read: a selection on the host's
    // thread costs nothing, accepted or refused.
    return m_unpacker->chipBlocksOf(platform::storedDevicePath(path));
}

std::vector<tagSUpgradeChipInfo> CUpgradeFileManager::getUpgradeChipList() const {
    using Key = std::tuple<uint16_t, uint8_t, uint8_t>;  // slot, class, index
    std::map<Key, tagSUpgradeChipInfo> records;
    for (const auto& block : m_unpacker->getChipBlockList()) {
        const tagSFwChipBlockHead& h = block->head;
        if (h.dataLength == 0 || block->slotStates.empty()) continue;
        const uint8_t chipClass = chipTypeParse(h.chipTypeCode);
        for (const auto& [slot, state] : block->slotStates) {
            tagSUpgradeChipInfo record;
            record.boardType = h.boardType;
            record.chipType = chipClass;
            record.chipIdx = h.chipIdx;
            record.majorVersion = static_cast<uint8_t>(h.versionMajor);
            record.minorVersion = static_cast<uint8_t>(h.versionMinor);
            record.svn = h.svn;
            record.slot = slot;
            record.slotState = state;
            auto [it, inserted] = records.try_emplace(Key{slot, chipClass, h.chipIdx}, record);
            if (inserted) continue;
            const uint16_t kept = it->second.slotState;
            // An upgradeable record wins, then "not compatible" over "size mismatch".
            const bool keep = state == kept || kept == kSlotUpgradeable ||
                              (kept == kSlotNotCompatible && state == kSlotSizeMismatch);
            if (!keep) it->second = record;
        }
    }
    std::vector<tagSUpgradeChipInfo> list;
    for (const auto& [key, record] : records) {
        for (uint32_t index :
             CDeviceSimulatorHelper::getLinkedChipIndexes(record.boardType, record.chipType, record.chipIdx)) {
            tagSUpgradeChipInfo linked = record;
            linked.chipIdx = static_cast<uint8_t>(index);
            list.push_back(linked);
        }
    }
    return list;
}

void CUpgradeFileManager::updateChipProgress(const tagSUpgradeChip& chip, uint32_t progress, bool upload) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chipProgress[chip] = progress;
    }
    if (upload) uploadBlocks({kProcessorBasicInfo, kUpgradeStatus});
}

void CUpgradeFileManager::recordNotStarted(const std::vector<tagSUpgradeChip>& chips, uint16_t hostSerial,
                                           const tagSRequesterLink& requester) {
    // A running upgrade's chips keep the records it writes.
    const bool running = isUpgradeRunning();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const tagSUpgradeChip& chip : chips) {
            auto [record, added] = m_chipProgress.try_emplace(chip, 0);
            if (added || !running) record->second = uint32_t{CFlashBoardFwUpgrade::Slot_NotStarted} << 16;
        }
    }
    uploadBlocksTo({kUpgradeStatus}, hostSerial, requester);
}

EChipSelection CUpgradeFileManager::startUDiskFwUpgrade(const std::vector<tagSUDiskChipEntry>& chips,
                                                        uint16_t hostSerial, const tagSRequesterLink& requester) {
    std::vector<tagSUpgradeChip> selection;
    for (const tagSUDiskChipEntry& entry : chips) {
        tagSUpgradeChip chip;
        chip.slot = entry.boardSlot;
        chip.boardType = entry.boardType;
        chip.third = entry.third;
        chip.chipClass = entry.chipType;
        chip.chipIdx = entry.chipIndex;
        selection.push_back(chip);
    }
    auto refusedBusy = [&](const char* line) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}", line);
        recordNotStarted(selection, hostSerial, requester);
        return EChipSelection::Busy;
    };
    // Its turn (device/JobTurn.h: the staged files), now or never: an import
    // that holds them or waits for them refuses it, as it refuses them while
    // it runs. The busy kinds are looked at after it, for claims made
    // outside the turn.
    JobTurn::Claim turn = JobTurn::instance().tryTake(EJobKind::ChipUpgrade);
    if (!turn) return refusedBusy(chipUpgradeHasStagedFiles() ? kChipsUpgradingLine : kImportRunningLine);
    if (isBusy(DeviceWork_UDiskImport)) return refusedBusy(kImportRunningLine);
    if (isBusy(DeviceWork_FirmwareUpgrade) || isUpgradeRunning()) return refusedBusy(kChipsUpgradingLine);
    // Every chip must be one the staged package upgrades in its slot: a
    // selection partly run would leave its host guessing which chips were.
    const std::vector<std::shared_ptr<const tagSFwChipBlock>> blocks = getChipBlocks(kPackageTarget);
    for (const tagSUpgradeChip& chip : selection) {
        if (CUpgradeManager::blockFor(blocks, chip)) continue;
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "{}: the staged package holds no chip boardSlot{} boardType{} chipType{} chipIndex{} to "
                          "upgrade: refused",
                          __func__, chip.slot, chip.boardType, chip.chipClass, chip.chipIdx);
        recordNotStarted(selection, hostSerial, requester);
        return EChipSelection::NoSuchChip;
    }
    if (!claimBusy(DeviceWork_FirmwareUpgrade, kChipsUpgradingLine, [] {
            return isBusy(DeviceWork_UDiskImport) ? kImportRunningLine
                   : isUpgradeRunning()            ? kChipsUpgradingLine
                                                   : nullptr;
        })) {
        recordNotStarted(selection, hostSerial, requester);
        return EChipSelection::Busy;
    }
    for (const tagSUpgradeChip& chip : selection) {
        // Up to 255 a request, and a host may repeat requests that fail.
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}: boardSlot{}, boardType{}, chipType{}, chipIndex{}", __func__,
                          chip.slot, chip.boardType, chip.chipClass, chip.chipIdx);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chipSelection = selection;
    }
    CUpgradeManager* upgrades = isApplicationCreated() ? getUpgradeManager() : nullptr;
    if (!upgrades) {
        setBusy(DeviceWork_FirmwareUpgrade, false);
        return EChipSelection::Busy;
    }
    {
        // This host's next run begins: its chips read running from its
        // acceptance on, not the last run's result (other chips' records stay).
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const tagSUpgradeChip& chip : selection)
            m_chipProgress[chip] = uint32_t{CFwUpgradeBase::kStatusRunning} << 16;
    }
    upgrades->setUpgradeType(0);
    upgrades->setUploadTarget(hostSerial, requester);
    // Held until the run ends, also when it ends at once.
    upgrades->holdTurn(std::move(turn));
    upgrades->upgrade(kPackageTarget, selection, nullptr);
    return EChipSelection::Started;
}

bool CUpgradeFileManager::isSystemImageReady() const {
    std::string md5;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_imageVerified) return false;
        md5 = m_imageMd5;
    }
    const std::string path = platform::devicePath(kImageTarget);
    return zelvo::isRegularFile(path) && zelvo::getFileMd5(path) == md5;
}

bool CUpgradeFileManager::compareFiles(const std::string& first, const std::string& second) const {
    spdlog::debug("compare file is same!!");
    std::ifstream a(first, std::ios::binary);
    if (!a.is_open()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "file1 is empty!");
        return false;
    }
    std::ifstream b(second, std::ios::binary);
    if (!b.is_open()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "file2 is empty!");
        return false;
    }
    if (zelvo::getFileSize(first) != zelvo::getFileSize(second)) {
        spdlog::warn("len not equal!");
        return false;
    }
    char bufferA[kCompareChunk];
    char bufferB[kCompareChunk];
    while (a && b) {
        a.read(bufferA, sizeof bufferA);
        b.read(bufferB, sizeof bufferB);
        if (a.gcount() != b.gcount()) {
            spdlog::error("readLen not equal!");
            return false;
        }
        if (std::memcmp(bufferA, bufferB, static_cast<size_t>(a.gcount())) != 0) {
            spdlog::error("file content not equal!");
            return false;
        }
    }
    return true;
}

bool isUpgradeRunning() {
    CUpgradeManager* upgrades = isApplicationCreated() ? getUpgradeManager() : nullptr;
    return upgrades && upgrades->isUpgrading();
}

void startRkImageUpdate() {
    zelvo::chmodGoRx(platform::devicePath(CUpgradeFileManager::kImageFolder));
    platform::runCommand("pm enable android.rockchip.update.service");
    platform::runCommand(std::string("am start  -n  android.rockchip.update.service/.UpdateAndRebootActivity --es "
                                     "android.rockchip.update.extra.IMAGE_PATH ") +
                         CUpgradeFileManager::kImageTarget);
}
