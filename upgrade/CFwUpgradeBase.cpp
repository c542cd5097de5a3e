/*
 * Turns the work of an upgrade into progress, a result and status reports, and runs its
 * installation steps as child programs. Percent and result sit under one mutex, so a helper thread
 * can report while another thread works. `initFlashParam` sets the total that `addProgress`
 * divides by, so it has to run first; what `addProgress` returns reaches the hosts only once it is
 * stored or sent. `finishWithResult` closes the sequence with the last report.
 */
#include "upgrade/CFwUpgradeBase.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "platform/ShellRunner.h"
#include "upgrade/AppArchive.h"
#include "upgrade/CUpgradeFileManager.h"
#include "upgrade/UpgradeClock.h"

CFwUpgradeBase::CFwUpgradeBase(std::vector<tagSUpgradeChip> chips, std::shared_ptr<const tagSFwChipBlock> block,
                               uint16_t hostSerial, const tagSRequesterLink& requester, CEventCreator* creator,
                               int32_t eventType)
    : m_chips(std::move(chips)), m_block(std::move(block)), m_hostSerial(hostSerial), m_requester(requester) {
    init(eventType, creator);
}

bool CFwUpgradeBase::setPercent(uint32_t percent) {
    std::lock_guard<std::mutex> lock(m_statusMutex);
    m_percent = static_cast<uint16_t>(percent);
    return true;
}

bool CFwUpgradeBase::setResult(uint32_t result) {
    std::lock_guard<std::mutex> lock(m_statusMutex);
    m_result = static_cast<uint8_t>(result);
    return true;
}

uint16_t CFwUpgradeBase::getPercent() const {
    std::lock_guard<std::mutex> lock(m_statusMutex);
    return m_percent;
}

uint8_t CFwUpgradeBase::getResult() const {
    std::lock_guard<std::mutex> lock(m_statusMutex);
    return m_result;
}

// Result 0 means success only at 100 percent: 90 with 0 gives 255, 100 with 0 gives 0. Codes 1 to
// 3 pass through at any percent, and 4 or more becomes 3.
uint8_t CFwUpgradeBase::tranUpgradeResult(uint8_t percent, uint8_t result) {
    if (percent <= 99 && result == 0) return kStatusRunning;
    if (result < 4) return result;
    spdlog::error("tranUpgradeResult upgrade fail, result={}", result);
    return 3;
}

void CFwUpgradeBase::sendStatus(const tagSUpgradeChip& chip, uint32_t percent, uint32_t result) {
    // Rounds down, so 9999 is still 99 and running; only 10000 can show success.
    const auto whole = static_cast<uint8_t>(percent / 100);
    const uint8_t code = tranUpgradeResult(whole, static_cast<uint8_t>(result));
    if (CUpgradeFileManager* files = CUpgradeFileManager::fromModel()) {
        files->setUploadTarget(m_hostSerial, m_requester);
        // Percent goes in the low bits and the status code from bit 16: 90 percent running is
        // 0x00FF005A.
        files->updateChipProgress(chip, static_cast<uint32_t>(whole) | (static_cast<uint32_t>(code) << 16), true);
    }
    spdlog::info("slot_number:0x{:02x},board_type:{},program_index:{}, sendStatusColorAdept percent:{}, result:{}",
                 chip.slot, chip.boardType, chip.chipIdx, whole, code);
}

void CFwUpgradeBase::sendCurrentStatus() {
    const tagSUpgradeChip chip = m_chips.empty() ? tagSUpgradeChip{} : m_chips.front();
    sendStatus(chip, getPercent(), getResult());
}

void CFwUpgradeBase::initFlashParam(uint32_t length) {
    // Widened to 64 bits because adding 0xFFFF to a length near 4 GiB would wrap. 100000 bytes
    // give 2 sectors of 64 KiB and 391 pages of 256 bytes.
    const uint64_t bytes = length;
    m_sectorCount = static_cast<uint32_t>((bytes + 0xFFFF) >> 16);
    m_pageCount = static_cast<uint32_t>((bytes + 0xFF) >> 8);
    m_workDone = 0;
    const int32_t blockClass = m_block ? chipTypeParse(m_block->head.chipTypeCode) : 0;
    // Class 1 counts whole sectors only: 100000 bytes give 1 sector and 256 pages.
    if (blockClass == 1) {
        m_sectorCount = length >> 16;
        m_pageCount = m_sectorCount * 256;
    }
    const bool firstIsClass2 = !m_chips.empty() && m_chips.front().chipClass == 2;
    const int32_t firstClass = m_chips.empty() ? 0 : m_chips.front().chipClass;
    m_pageWeight = 10;
    switch (m_block ? m_block->head.boardType : -1) {
        case 0x20:
        case 0x21:
        case 0x22:
        case 0x24:
            m_pageWeight = firstIsClass2 ? 6 : 10;
            break;
        case 0x23:
        case 0x25:
        case 0x26:
        case 0xB0:
            m_pageWeight = firstIsClass2 ? 7 : 10;
            break;
        case 0xF9:
            m_pageWeight = 15;
            break;
        case 0xF0:
            m_pageWeight = (!firstIsClass2 && firstClass == 1) ? 1 : 10;
            break;
        default:
            break;
    }
    // With 391 pages of weight 10 and 2 sectors the total is 3910 + 600 + 6000 = 10510, so 300
    // units done make 285, or 2.85 percent.
    m_totalWork = static_cast<int32_t>(m_pageCount * m_pageWeight + m_sectorCount * 300 + 6000);
}

uint32_t CFwUpgradeBase::addProgress(int32_t units) {
    m_workDone += units;
    if (m_totalWork <= 0) return 0;
    return static_cast<uint32_t>(static_cast<float>(m_workDone) / static_cast<float>(m_totalWork) * 10000.0f);
}

int CFwUpgradeBase::runStep(const std::vector<std::string>& argv, int limitSeconds) {
    return platform::runProgram(argv, nullptr, limitSeconds);
}

// A successful step that is not final leaves the result alone, so the upgrade keeps showing as
// running.
bool CFwUpgradeBase::runShellCommand(const std::vector<std::string>& argv, bool finalStep, int* exitStatus,
                                     int limitSeconds) {
    const int status = runStep(argv, limitSeconds);
    if (exitStatus) *exitStatus = status;
    if (status != 0) {
        std::string line;
        for (const auto& word : argv) line += (line.empty() ? "" : " ") + word;
        if (status == platform::kTimedOut)
            spdlog::error("runShellCommand {} ended after {} s", line, limitSeconds);
        else
            spdlog::error("runShellCommand {} failed, status {}", line, status);
        setResult(finalStep ? 2 : 3);
        return false;
    }
    if (finalStep) setResult(0);
    return true;
}

bool CFwUpgradeBase::stopAsked() const {
    if (serviceStopRequests() == m_stopsSeen) return false;
    // The exchange lets one caller log even when the worker and the progress thread ask together.
    if (!m_stopLogged.exchange(true)) spdlog::warn("CFwUpgradeBase: the service stops, the upgrade ends here");
    return true;
}

void CFwUpgradeBase::simulateProgress() {
    // Stops at 90 percent, so this thread can't report success before the step's outcome is known.
    for (uint32_t percent : {3000u, 6000u, 9000u}) {
        if (stopAsked()) return;
        setPercent(percent);
        sendCurrentStatus();
        upgradeClock().sleepFor(std::chrono::seconds(1));
    }
}

// `step` must not throw: leaving before the join would destroy a running thread and terminate the
// process. A quick step still waits out the simulation, about three seconds.
void CFwUpgradeBase::runWithSimulatedProgress(const std::function<void()>& step) {
    std::thread progress([this] { simulateProgress(); });
    step();
    progress.join();
}

void CFwUpgradeBase::finishWithResult(uint8_t result) {
    // The result is stored before the percent, since 10000 beside a result still 0 would read as
    // success. Hosts hear of the end only after "sync" has returned.
    setResult(result);
    runStep({"sync"});
    setPercent(kPercentDone);
    sendCurrentStatus();
}

bool CFwUpgradeBase::copyImageTo(const std::string& target) const {
    // The order test keeps the unsigned subtraction below from wrapping.
    if (!m_block || !m_block->package || m_block->imageEnd < m_block->imageStart) return false;
    // From the package the block was parsed from, not from whatever has its name now.
    CFwPackageStream package(m_block->package);
    return appupgrade::copyFileRange(package, m_block->imageStart, m_block->imageEnd - m_block->imageStart, target);
}
