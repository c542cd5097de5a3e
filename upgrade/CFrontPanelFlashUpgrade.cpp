/*
 * Puts a font or logo image into the front panel's flash and keeps the hosts informed meanwhile.
 * upgrade() locks the panel, tests the file and hands the image to flashImage(), which erases,
 * writes page by page and asks for a CRC check. Commands go out without an answer being awaited,
 * so the erase and the check poll the device model for finished steps, while the write is paced by
 * sleeps alone. The phases add to one progress count in the base and set the state that
 * uploadState() reports. A refused file ends in refuse() before anything is erased.
 */
#include "upgrade/CFrontPanelFlashUpgrade.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "core/LogRateLimit.h"
#include "core/CThreadManager.h"
#include "core/Crc32.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "params/files/DurableFile.h"
#include "platform/DeviceRoot.h"
#include "upgrade/BmpReader.h"
#include "upgrade/CArmToFrontFrame0040.h"
#include "upgrade/CFlashOperation.h"
#include "upgrade/UpgradeClock.h"

namespace {

// The same slot, type and chip type address the commands and look up the step marks in the model.
// They must change together, or the polling would watch another chip than the one commanded.
constexpr uint16_t kPanelSlot = 0xF8;
constexpr uint8_t kPanelType = 0xF8;
constexpr uint8_t kPanelChipType = 2;
constexpr uint32_t kPanelSectorBytes = 65536;
// Tied to FlashSub_Write256: another page size needs another sub-command.
constexpr size_t kPanelPage = 256;
constexpr std::chrono::milliseconds kPanelEraseTick{100};
constexpr std::chrono::milliseconds kPanelCheckTick{300};
constexpr const char* kSystemFont = "/system/bin/utf8_fangzheng.bin";
constexpr const char* kStagedFont = "/data/local/videoProcessor/update/utf8_fangzheng.bin";

}  // namespace

CFrontPanelFlashUpgrade::CFrontPanelFlashUpgrade(std::string path, uint16_t hostSerial,
                                                 const tagSRequesterLink& requester, CEventCreator* creator)
    : CFwUpgradeBase({}, nullptr, hostSerial, requester, creator), m_path(std::move(path)) {}

void CFrontPanelFlashUpgrade::lockIO(bool lock) { CArmToFrontFrame0040::lockFrontPanel(lock); }

// The sub-board pointer is only compared with null and does not outlive the model lock.
bool CFrontPanelFlashUpgrade::panelUsable() const {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return CDeviceSimulator::getInstance()->getSubBoard(kPanelSlot, kPanelType, true) != nullptr;
}

// Step 0 is the erase, 1 the end of the CRC check, 2 a matching CRC.
bool CFrontPanelFlashUpgrade::panelStepDone(uint8_t step) const {
    return withLockedHelper([step](CDeviceSimulatorHelper& h) {
        return h.isChipUpgradeStepDone(kPanelSlot, kPanelType, kPanelChipType, 0, step);
    });
}

// The upper 16 bits of a state carry the progress, the lower 16 the outcome: 255 running, 0 done,
// 1 erase failed, 2 failed. Progress 2500 while running gives 0x09C400FF; the final states carry
// 10000 (0x2710).
void CFrontPanelFlashUpgrade::setState(int32_t workStatus, uint32_t state) {
    withLockedHelper([&](CDeviceSimulatorHelper& h) { h.getProcessorParam().setProcessState(workStatus, state); });
}

// Without a running thread manager or upload thread the report is dropped; the state set before
// stays in the model.
void CFrontPanelFlashUpgrade::uploadState(int32_t workStatus) {
    CThreadManager* threads = runningThreads();
    CActiveUploadDataThread* upload = threads ? threads->getActiveUploadThread() : nullptr;
    if (upload)
        upload->uploadProcessInfoProtocolBlocks(0, {DB_DeviceOtherProcessInfo}, m_hostSerial,
                                                makeRequesterFrame(m_requester), workStatus);
}

void CFrontPanelFlashUpgrade::sendFlashCommand(uint8_t subCommand, uint32_t address, uint32_t length,
                                               const uint8_t* data, uint32_t crc) {
    tagSFlashCommand command{};
    command.slot = kPanelSlot;
    command.boardType = kPanelType;
    command.chipTypeField = kPanelChipType;
    command.subCommand = subCommand;
    command.address = address;
    command.length = length;
    // Only the used part of the command is sent: 23 bytes for an erase, 279 for a full page, 27
    // for a check. The rest of the zeroed struct stays behind.
    size_t size = kFlashCommandHead;
    if (subCommand == FlashSub_Write256) {
        const size_t n = std::min<size_t>(length, kPanelPage);
        if (data) std::memcpy(command.data, data, n);
        size += n;
    } else if (subCommand == FlashSub_CrcCheck) {
        std::memcpy(command.data, &crc, sizeof crc);
        size += sizeof crc;
    }
    CFlashOperation::OpFrontPanelFlash(size, reinterpret_cast<const uint8_t*>(&command));
}

// Works on whole sectors. A timeout, an absent panel or a stop all end as a failed erase with
// result 1, which the later check overwrites.
void CFrontPanelFlashUpgrade::logoOrFontLibFlashClean(uint32_t address, int32_t workStatus) {
    spdlog::debug("FrontPanelLogoOrFontLibFlashClean start\n");
    const uint32_t sectors = getSectorCount();
    sendFlashCommand(FlashSub_Erase, address, sectors * kPanelSectorBytes, nullptr, 0);
    const bool usable = panelUsable();
    // Allows 4 seconds a sector: 2 sectors give 80 ticks of 100 ms. At least one tick runs even
    // for a sector count of 0.
    const uint32_t ticks = std::max<uint32_t>(1, sectors * 40);
    const uint32_t budget = sectors * 300;
    uint32_t added = 0;
    uint32_t percent = 0;
    bool done = false;
    for (uint32_t tick = 0; tick < ticks && !done && !stopAsked(); ++tick) {
        upgradeClock().sleepFor(kPanelEraseTick);
        // The erase's share of the progress is 300 a sector, added over the first 3 ticks of each;
        // 2 sectors reach their 600 at the sixth tick.
        if (added < budget) {
            added += 100;
            percent = addProgress(100);
            setPercent(percent);
            setState(workStatus, percent << 16 | kStateRunning);
        }
        // The step mark is read only once the whole share is added, so a quick erase still
        // contributes its full progress. An absent panel ends the wait here instead of using up
        // all ticks.
        if (added >= budget) {
            if (!usable) break;
            done = panelStepDone(0);
        }
        if (!done && tick % 10 == 0) setState(workStatus, percent << 16 | kStateRunning);
    }
    if (!done) {
        spdlog::debug("FrontPanelLogoOrFontLibFlashClean failed");
        setState(workStatus, kStateEraseFailed);
        setResult(1);
    }
    uploadState(workStatus);
    spdlog::debug("FrontPanelLogoOrFontLibFlashClean end\n");
}

void CFrontPanelFlashUpgrade::logoOrFontLibFlashWrite(uint32_t address, const uint8_t* data, size_t length,
                                                      int32_t workStatus) {
    spdlog::debug("FrontPanelLogoOrFontLibFlashWrite start\n");
    const uint32_t weight = std::max<uint32_t>(1, getPageWeight());
    // Pages between two reports, about 1000 progress units apart: a weight of 4 reports every 250
    // pages, beginning with the first. The lower bounds keep the division and the modulo below
    // from meeting a zero.
    const uint32_t cycle = std::max<uint32_t>(1, 1000 / weight);
    if (panelUsable() && length > 0 && data) {
        for (size_t i = 0, at = 0; at < length && !stopAsked(); ++i, at += kPanelPage) {
            // The last page is filled up with zeros: 600 bytes make three pages, the third with 88
            // image bytes and 168 zeros.
            uint8_t page[kPanelPage] = {};
            std::memcpy(page, data + at, std::min(kPanelPage, length - at));
            sendFlashCommand(FlashSub_Write256, static_cast<uint32_t>(address + i * kPanelPage), kPanelPage, page, 0);
            // No answer paces the writes, so this pause is what spaces the pages: 4.5 ms at a
            // weight of 4.
            upgradeClock().sleepFor(std::chrono::microseconds(weight * 1000 + 500));
            const uint32_t percent = addProgress(static_cast<int32_t>(weight));
            setPercent(percent);
            setState(workStatus, percent << 16 | kStateRunning);
            if (i % cycle == 0) {
                spdlog::info("logoOrFontLibFlashWrite percent {} sendStatusCycle", percent);
                uploadState(workStatus);
            }
        }
    }
    spdlog::debug("FrontPanelLogoOrFontLibFlashWrite end\n");
}

// Polls for up to 100 ticks of 300 ms, about 30 seconds. Whatever ends the loop early, only a
// finished and matching check gives result 0; a stop or a lost panel counts as failed.
void CFrontPanelFlashUpgrade::logoOrFontLibFlashCrcCheck(uint32_t address, uint32_t length, uint32_t crc,
                                                         int32_t workStatus) {
    sendFlashCommand(FlashSub_CrcCheck, address, length, nullptr, crc);
    uint32_t added = 0;
    int additions = 0;
    bool finished = false;
    bool passed = false;
    for (int tick = 0; tick < 100 && !stopAsked(); ++tick) {
        if (!panelUsable()) break;
        upgradeClock().sleepFor(kPanelCheckTick);
        // Adds 300 for at most 17 ticks, 5100 in all; after that the wait goes on with the
        // progress standing still.
        if (added <= 5000 && additions < 17) {
            added += 300;
            ++additions;
            const uint32_t percent = addProgress(300);
            setPercent(percent);
            setState(workStatus, percent << 16 | kStateRunning);
        }
        // The end mark is read before the match mark. The other way round, an answer arriving
        // between the two reads could pair a fresh end with an old mismatch and fail a good image.
        finished = panelStepDone(1);
        passed = panelStepDone(2);
        if (finished) break;
        if (tick % 3 == 0) uploadState(workStatus);
    }
    spdlog::debug("logoOrFontLibFlashCrcCheck: finish {} crc {}", finished, passed);
    setPercent(kPercentDone);
    if (finished && passed) {
        setResult(0);
        setState(workStatus, kStateDone);
    } else {
        setState(workStatus, kStateFailed);
        setResult(2);
    }
    uploadState(workStatus);
}

// On false the run is already ended and the panel unlocked, so callers just return.
bool CFrontPanelFlashUpgrade::fileExists(int32_t workStatus) {
    if (!m_path.empty() && zelvo::isRegularFile(platform::devicePath(m_path))) return true;
    ZELVO_LOG_LIMITED(spdlog::level::err, "Upgrade file not exists: {}", m_path);
    refuse(workStatus);
    return false;
}

void CFrontPanelFlashUpgrade::refuse(int32_t workStatus) {
    // Refused before the erase: the panel keeps what it has, and the hosts
    // still get this run's final report, not the last run's. The panel is
    // unlocked first, so whoever sees the report finds it free.
    lockIO(false);
    setResult(2);
    setPercent(kPercentDone);
    setState(workStatus, kStateFailed);
    uploadState(workStatus);
}

void CFrontPanelFlashUpgrade::flashImage(uint32_t address, const std::vector<uint8_t>& image, int32_t workStatus) {
    uint32_t state = 0;
    // Taken over the exact image without the zeros of the last page, matching the length the check
    // command gives.
    const uint32_t crc = zelvo::crc32Calc(state, image.data(), image.size(), true);
    initFlashParam(static_cast<uint32_t>(image.size()));
    // The write and the check run whatever the erase gave: the check decides.
    logoOrFontLibFlashClean(address, workStatus);
    logoOrFontLibFlashWrite(address, image.data(), image.size(), workStatus);
    logoOrFontLibFlashCrcCheck(address, static_cast<uint32_t>(image.size()), crc, workStatus);
}

CFrontPanelFontUpgrade::CFrontPanelFontUpgrade(std::string path, uint16_t hostSerial,
                                               const tagSRequesterLink& requester, CEventCreator* creator)
    : CFrontPanelFlashUpgrade(std::move(path), hostSerial, requester, creator) {
    // The return value is ignored here; upgrade() tests the file at m_path itself.
    copyDefaultFontFile();
}

// A file that cannot be opened leaves the buffer empty and so fails just like an empty one.
bool CFrontPanelFontUpgrade::readUpgradeFile(std::vector<uint8_t>& buffer, size_t& length) const {
    std::ifstream file(platform::devicePath(m_path), std::ios::binary);
    buffer.assign(std::istreambuf_iterator<char>(file), {});
    length = buffer.size();
    return length != 0;
}

void CFrontPanelFontUpgrade::upgrade() {
    lockIO(true);
    if (!fileExists(kWorkStatus)) return;
    std::vector<uint8_t> font;
    size_t length = 0;
    if (!readUpgradeFile(font, length)) {
        spdlog::error("Upgrade file read failed: {}", m_path);
        refuse(kWorkStatus);
        return;
    }
    flashImage(kAddress, font, kWorkStatus);
    lockIO(false);
}

// A negative size is refused, a size exactly at the limit passes. An empty file passes too and is
// left to the BMP reader.
bool CFrontPanelLogoUpgrade::checkLogoFile() const {
    const int64_t size = zelvo::getFileSize(platform::devicePath(m_path));
    return size >= 0 && static_cast<uint64_t>(size) <= kMaxLogoFileBytes;
}

// The size is tested before the picture is read, so an oversized file is never loaded.
void CFrontPanelLogoUpgrade::upgrade() {
    lockIO(true);
    if (!fileExists(kWorkStatus)) return;
    if (!checkLogoFile()) {
        spdlog::error("CFrontPanelLogoUpgrade: upgrade file too large");
        refuse(kWorkStatus);
        return;
    }
    // A file that is no BMP this panel can show is refused before the erase,
    // so the panel keeps the logo it has.
    tagSBmpImage picture;
    // Stays empty when the file cannot be read as a BMP or yields no logo image, so one test
    // covers both. The converted image is flashed, not the file itself.
    std::vector<uint8_t> image;
    if (readBmpFile(picture, platform::devicePath(m_path))) image = makeLogoImage(picture);
    if (image.empty()) {
        spdlog::error("CFrontPanelLogoUpgrade: not a usable BMP picture: {}", m_path);
        refuse(kWorkStatus);
        return;
    }
    flashImage(kAddress, image, kWorkStatus);
    lockIO(false);
}

// The result tells whether the system partition has the font, not how the copy went.
bool copyDefaultFontFile() {
    ZELVO_LOG_LIMITED(spdlog::level::info, "initFrontPanelFont start!!!");
    const std::string source = platform::devicePath(kSystemFont);
    if (!zelvo::isRegularFile(source)) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "system/bin/utf8_fangzheng no exit!");
        return false;
    }
    // Only the font is replaced, through a temporary name: a package or
    // logo staged beside it stays, and a failed copy leaves the old font.
    zelvo::copyOwnFileDurably(zelvo::EDurableWriter::UpgradePackage, source, platform::devicePath(kStagedFont),
                              "copyDefaultFontFile");
    return true;
}
