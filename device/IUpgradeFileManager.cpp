/*
 * Keeps the registered maker of the upgrade file manager and gives the base class's refusals,
 * which log a rate-limited warning and start nothing.
 */
#include "device/IUpgradeFileManager.h"

#include <spdlog/spdlog.h>

#include <atomic>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"

namespace {
// Atomic, so registering and reading need no lock; null until a maker is registered, and the
// getter then returns null.
std::atomic<UpgradeFileManagerMaker> g_maker{nullptr};
}  // namespace

bool IUpgradeFileManager::importUDiskFile(uint16_t index, bool imageList) {
    ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: no upgrade file manager, import of item {} ({}) refused", __func__,
                      index,
                      imageList ? "image" : "package");
    return true;  // not for another job: nothing to wait for
}

EChipSelection IUpgradeFileManager::startUDiskFwUpgrade(const std::vector<tagSUDiskChipEntry>& chips, uint16_t,
                                                        const tagSRequesterLink&) {
    ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: no upgrade file manager, upgrade of {} chips refused", __func__,
                      chips.size());
    return EChipSelection::Busy;
}

void setUpgradeFileManagerMaker(UpgradeFileManagerMaker maker) { g_maker = maker; }

UpgradeFileManagerMaker getUpgradeFileManagerMaker() { return g_maker.load(); }

bool isUDiskIn() {
    // Held over both the instance lookup and the read; the answer is a snapshot that may be
    // outdated once the lock is gone.
    zelvo::ModelLock lock(zelvo::modelMutex());
    return CDeviceSimulatorHelper::getInstance()->getProcessorParam().isUDiskInserted();
}
