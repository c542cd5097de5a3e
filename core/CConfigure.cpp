/*
 * Turns fixed device paths into paths under the data root and, for the directories the service
 * writes to, makes sure they exist. A getter maps its path first and then passes it through
 * created(), so the directory is made at the mapped place and not at the literal one. Three
 * getters first ask tmpExists() which of two bases to use. No result is kept, so each call looks
 * at the file system again.
 */
#include "core/CConfigure.h"

#include <filesystem>
#include <system_error>

#include "platform/DeviceRoot.h"

namespace fs = std::filesystem;

namespace {

std::string mapped(const char* fixedPath) { return platform::devicePath(fixedPath); }

}  // namespace

// The first test does not follow links: a link whose target is missing counts as present and is
// left alone. Success is judged by the error code and a second look, not by the return value of
// create_directories, which is also false when another thread made the directory first.
bool CConfigure::createDirIfMissing(const std::string& path) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return true;
    fs::create_directories(path, ec);
    return !ec && fs::exists(path, ec);
}

// Asked anew on each call, so two getters can pick different bases if "/tmp" appears between the
// calls.
bool CConfigure::tmpExists() {
    std::error_code ec;
    return fs::exists(fs::symlink_status(platform::devicePath("/tmp"), ec));
}

// Returns the path whether or not the directory could be made.
std::string CConfigure::created(const std::string& path) {
    createDirIfMissing(path);
    return path;
}

std::string CConfigure::getLogDir() const { return created(mapped("/data/local/videoProcessor/logs")); }
// Only the parent directory is created; "children" is appended afterwards because it names a file,
// and making it a directory would block the write.
std::string CConfigure::getChildRecordPath() const {
    return created(mapped("/data/local/videoProcessor")) + "/children";
}
std::string CConfigure::getUpdateDir() const { return created(mapped("/data/local/videoProcessor/update")); }

std::string CConfigure::getTempSaveParamDir() const {
    return created(tmpExists() ? mapped("/tmp/videoProcessor/saveParam")
                               : mapped("/data/local/tmp/videoProcessor/saveParam"));
}

std::string CConfigure::getSaveParamDir() const { return created(mapped("/data/local/videoProcessor/saveParam")); }
std::string CConfigure::getTmpDir() const { return tmpExists() ? mapped("/tmp") : mapped("/data/local/tmp"); }
std::string CConfigure::getBackUpDataDir() const { return created(mapped("/data/local/videoProcessor/backUpData")); }

std::string CConfigure::getTempBackUpDataDir() const {
    return created(mapped("/data/local/tmp/videoProcessor/backUpData"));
}

// Lies inside the directory of getBackUpDataDir, as the manual and automatic backup folders do, so
// creating one of them creates that parent too.
std::string CConfigure::getImageLibraryBackUpDir() const {
    return created(mapped("/data/local/videoProcessor/backUpData/imageLibrary"));
}

std::string CConfigure::getExportDir() const { return created(mapped("/data/local/tmp/videoProcessor/export")); }

std::string CConfigure::getManualBackUpDir() const {
    return created(mapped("/data/local/videoProcessor/backUpData/manualBackUp"));
}

std::string CConfigure::getAutoBackUpDir() const {
    return created(mapped("/data/local/videoProcessor/backUpData/autoBackUp"));
}

std::string CConfigure::getMasterControlImportDir() const {
    return created(mapped("/data/local/masterControl/backupData/import"));
}

std::string CConfigure::getWebImportDir() const { return created(mapped("/data/local/web/backupData/import")); }

std::string CConfigure::getMasterControlExportDir() const {
    return created(mapped("/data/local/masterControl/backupData/export"));
}

std::string CConfigure::getWebUpgradeDir() const { return created(mapped("/data/local/web/upgrade/")); }

std::string CConfigure::getWebFrontBoardUpgradeDir() const {
    return created(mapped("/data/local/web/frontBoardUpgrade"));
}

std::string CConfigure::getThumbnailDir() const { return created(mapped("/data/local/masterControl/thumbnail")); }
std::string CConfigure::getOsdDir() const { return created(mapped("/data/local/masterControl/osd")); }

// Group 2 and item 15 give "<osd dir>/outputGroup2/id15". std::to_string promotes the uint8_t to
// int, so the group appears as digits and not as a character.
std::string CConfigure::getOsdItemDir(uint8_t outputGroup, uint16_t itemId) const {
    std::string dir = getOsdDir() + "/outputGroup" + std::to_string(outputGroup) + "/id" + std::to_string(itemId);
    return created(dir);
}

std::string CConfigure::getOsdDrawDir(uint8_t outputGroup) const {
    std::string base = tmpExists() ? mapped("/tmp/videoProcessor/osd/draw") : mapped("/data/local/tmp/videoProcessor/osd/draw");
    return created(base + "/outputGroup" + std::to_string(outputGroup));
}

// The font directories and partition files from here on are only mapped, not created; a caller
// must expect them to be absent.
std::string CConfigure::getSystemFontDir() const { return mapped("/system/web/jetty/webapps/ROOT/assets/fonts"); }
std::string CConfigure::getWebFontDir() const { return mapped("/data/local/web/fonts"); }
std::string CConfigure::getSystemDynamicPartitionFile() const { return mapped("/system/bin/dynamicPartition.bin"); }

std::string CConfigure::getSystemExtDynamicPartitionFile() const {
    return mapped("/system_ext/priv-app/dynamicPartition.bin");
}

std::string CConfigure::getWebBackupImportDir() const {
    return created(mapped("/data/local/masterControl/webBackup/import"));
}

std::string CConfigure::getWebBackupExportDir() const { return created(mapped("/data/local/web/webBackup/export")); }
