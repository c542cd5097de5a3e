#pragma once
// The fixed directories and files of the device. Nothing here is
// configurable; every path is mapped under the data root (platform::devicePath)
// so a PC run and the tests work under a folder of their own. Most getters
// create their directory (with its parents) before returning it, so a caller
// can write into the result at once; a directory that cannot be made is not
// reported (the caller's own file operation fails later). Build one on the
// stack where a path is needed. Thread-safe.
#include <cstdint>
#include <string>

class CConfigure {
public:
    CConfigure() = default;

    std::string getLogDir() const;
    std::string getUpdateDir() const;
    // The list of the programs the service runs (platform/ChildProcesses.h).
    std::string getChildRecordPath() const;
    // Under "/tmp" when it exists, else under "/data/local/tmp".
    std::string getTempSaveParamDir() const;
    std::string getSaveParamDir() const;
    // "/tmp" when it exists, else "/data/local/tmp"; not created.
    std::string getTmpDir() const;
    std::string getBackUpDataDir() const;
    std::string getTempBackUpDataDir() const;
    std::string getImageLibraryBackUpDir() const;
    std::string getExportDir() const;
    std::string getManualBackUpDir() const;
    std::string getAutoBackUpDir() const;
    std::string getMasterControlImportDir() const;
    std::string getWebImportDir() const;
    std::string getMasterControlExportDir() const;
    // The only directory handed out with a closing "/".
    std::string getWebUpgradeDir() const;
    std::string getWebFrontBoardUpgradeDir() const;
    std::string getThumbnailDir() const;
    std::string getOsdDir() const;
    // <osd dir>/outputGroup<group>/id<itemId>
    std::string getOsdItemDir(uint8_t outputGroup, uint16_t itemId) const;
    // <tmp>/videoProcessor/osd/draw/outputGroup<group>
    std::string getOsdDrawDir(uint8_t outputGroup) const;
    std::string getSystemFontDir() const;
    std::string getWebFontDir() const;
    std::string getSystemDynamicPartitionFile() const;
    std::string getSystemExtDynamicPartitionFile() const;
    std::string getWebBackupImportDir() const;
    std::string getWebBackupExportDir() const;

    // True when the path exists (as anything) or was made with its parents.
    static bool createDirIfMissing(const std::string& path);

private:
    static bool tmpExists();
    static std::string created(const std::string& path);

    std::string m_name = "CConfigure";
};
