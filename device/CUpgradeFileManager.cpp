/*
 * Checks U-disk import and firmware upgrade requests against the device's busy state, and hands a
 * staged system image to the Android update service. A busy import is tested before a busy
 * upgrade, and either one ends the request with a logged error. The image check flag and the
 * staged file together decide isSystemImageReady; startRkImageUpdate does not ask it, so that is
 * up to its caller.
 */
#include "device/CUpgradeFileManager.h"

#include <spdlog/spdlog.h>

#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "platform/DeviceRoot.h"
#include "platform/ShellRunner.h"

namespace {

bool isBusy(int32_t kind) {
    // The model lock covers this one query and is released on return, so the callers log without
    // holding it here.
    zelvo::ModelLock lock(zelvo::modelMutex());
    return CDeviceSimulatorHelper::getInstance()->isWorkBusy(kind);
}

}  // namespace

void CUpgradeFileManager::resetImportState() {
    // Nothing is imported yet, so there is no state to forget but the image check.
    m_systemImageChecked = false;
}

void CUpgradeFileManager::importUDiskFile(uint16_t item, bool imageList) {
    if (isBusy(DeviceWork_UDiskImport)) {
        spdlog::error("The device is undergoing import file operations");
        return;
    }
    if (isBusy(DeviceWork_FirmwareUpgrade)) {
        spdlog::error("some chips is upgrading!!!");
        return;
    }
    spdlog::warn("CUpgradeFileManager/{}: U-disk import of item {} ({}) is not available yet", __func__, item,
                 imageList ? "system image" : "firmware package");
}

void CUpgradeFileManager::startUDiskFwUpgrade(const std::vector<tagSUDiskChipEntry>& chips, uint16_t hostSerial,
                                              const tagSRequesterLink&) {
    if (isBusy(DeviceWork_UDiskImport)) {
        spdlog::error("The device is undergoing import file operations");
        return;
    }
    if (isBusy(DeviceWork_FirmwareUpgrade)) {
        spdlog::error("some chips is upgrading!!!");
        return;
    }
    for (const tagSUDiskChipEntry& chip : chips)
        spdlog::info("{}: boardSlot{}, boardType{}, chipType{}, chipIndex{}", __func__, chip.boardSlot,
                     chip.boardType, chip.chipType, chip.chipIndex);
    // The busy flag is claimed only by an upgrade that runs and so clears it.
    spdlog::warn("CUpgradeFileManager/{}: firmware upgrade of {} chips (serial {}) is not available yet", __func__,
                 chips.size(), hostSerial);
}

bool CUpgradeFileManager::isSystemImageReady() const {
    // The file is looked up at each call once the flag is set, so an image removed after its check
    // no longer counts as ready.
    return m_systemImageChecked.load() && zelvo::isRegularFile(platform::devicePath(kRkImagePath));
}

void startRkImageUpdate() {
    zelvo::chmodGoRx(platform::devicePath("/data/local/frontBoardImageUpgrade"));
    // Android does not start an activity of a disabled package, so enabling comes before the start
    // command.
    platform::runCommand("pm enable android.rockchip.update.service");
    // The service gets the plain path as a string extra, not the devicePath result used for this
    // process's own file access.
    platform::runCommand(std::string("am start  -n  android.rockchip.update.service/.UpdateAndRebootActivity --es "
                                     "android.rockchip.update.extra.IMAGE_PATH ") +
                         kRkImagePath);
}
