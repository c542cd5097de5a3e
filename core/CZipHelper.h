#pragma once
// Packs a folder tree into one ZIP file and unpacks a ZIP file into a folder
// (parameter packages, backups, imports). Unpacking never writes outside the
// target folder: absolute entry names, ".." components and link entries make
// the whole archive refused before anything is written, and links already in
// the target are never followed. Limits on the unpacked sizes, when set, are
// counted on the bytes really inflated, not on what the archive declares, so
// a small archive cannot fill the disk (a zip bomb). Failures are reported by
// a false result (and a log line for a limit).
// Create one object per operation; not for use by two threads at once.
#include <cstdint>
#include <string>

class CZipHelper {
public:
    CZipHelper() = default;
    ~CZipHelper();
    CZipHelper(const CZipHelper&) = delete;
    CZipHelper& operator=(const CZipHelper&) = delete;

    // Entries are named relative to the source folder ("a.json", "sub/",
    // "sub/b.json"); only folders and regular files are stored.
    bool zipFolder(const std::string& sourceDir, const std::string& zipPath);
    // Creates the target folder when missing and extracts every entry below it.
    bool unzipToFolder(const std::string& zipPath, const std::string& targetDir);

    // Unpacking limits (0: none): the unpacked bytes of all entries together,
    // and of one entry whose name ends with `suffix` (".json", say).
    struct UnpackLimits {
        uint64_t total = 0;
        uint64_t perEntry = 0;
        std::string suffix;
    };
    void setUnpackLimits(UnpackLimits limits) { m_limits = std::move(limits); }
    // Opens, is larger than 99 bytes and begins with a local file header.
    static bool isZipFile(const std::string& path);

private:
    // The archive layer's record of the entry being handled.
    struct EntryRecord {
        uint64_t index = 0;
        std::string name;
        uint32_t versionMadeBy = 0;
        uint32_t externalAttributes = 0;
        uint32_t dosDate = 0;
        uint64_t compressedSize = 0;
        uint64_t uncompressedSize = 0;
    };

    bool addFolderEntries(const std::string& dir, const std::string& storedPrefix, const std::string& zipPath);
    bool addEntry(const std::string& fullPath, const std::string& storedName, bool isFolder);
    bool readEntryRecord(uint64_t index);
    bool checkEntries(uint64_t count);
    // The limit of the entry held (0: none), and whether `entryBytes` of it
    // and `totalBytes` of the archive stay within the limits (logged when not).
    uint64_t entryLimit() const;
    bool withinLimits(uint64_t entryBytes, uint64_t totalBytes) const;
    bool extractEntry(int baseFd);
    void closeArchive();

    void* m_archive = nullptr;  // zipFile while packing, unzFile while unpacking
    bool m_packing = false;
    int m_result = 0;
    EntryRecord m_entry;
    std::string m_rootDir;
    UnpackLimits m_limits;
    uint64_t m_unpacked = 0;  // bytes inflated so far by this unpacking
};
