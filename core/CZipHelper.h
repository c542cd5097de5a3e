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

    // Unpacking limits (0: none). Entries whose name ends with `suffix`
    // (".json", say) are the ones a reader parses: bounded each and together;
    // the others are only copied: bounded each, and all entries together by
    // `total` and by the free space of the target's file system.
    struct UnpackLimits {
        uint64_t total = 0;
        uint64_t perEntry = 0;  // one entry named with `suffix`
        std::string suffix;
        uint64_t suffixTotal = 0;    // the entries named with `suffix` together
        uint64_t perOtherEntry = 0;  // one entry not named with `suffix`
        uint64_t entries = 0;        // entries (files and folders), counted before any is read
        bool endAtStop = false;      // the unpack fails once the service stops (upgrades)
    };
    void setUnpackLimits(UnpackLimits limits) { m_limits = std::move(limits); }
    // Whether the regular files under `dir` would unpack within `limits`, as
    // a package of that tree would be checked (the first excess logged).
    static bool treeWithinLimits(const std::string& dir, const UnpackLimits& limits);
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
    // Walks the directory: `count` gets its entries; false when one is
    // refused, there are more than the limit allows, or the directory cannot
    // be read to its end.
    bool checkEntries(const std::string& zipPath, const std::string& targetDir, uint64_t& count);
    // Where the archive's end record says its central directory ends; 0
    // when the record cannot be read.
    static uint64_t centralDirectoryEnd(const std::string& zipPath);
    // The limit of the entry held (0: none), and whether `entryBytes` of it
    // and `totalBytes` of the archive stay within the limits (logged when not).
    static bool named(const std::string& name, const std::string& suffix);
    static bool withinLimits(const UnpackLimits& limits, const std::string& name, uint64_t entryBytes,
                             uint64_t totalBytes, uint64_t suffixBytes);
    bool withinLimits(uint64_t entryBytes) const {
        return withinLimits(m_limits, m_entry.name, entryBytes, m_unpacked, m_unpackedSuffix);
    }
    bool extractEntry(int baseFd);
    void closeArchive();

    void* m_archive = nullptr;  // zipFile while packing, unzFile while unpacking
    bool m_packing = false;
    int m_result = 0;
    EntryRecord m_entry;
    std::string m_rootDir;
    UnpackLimits m_limits;
    uint64_t m_unpacked = 0;        // bytes inflated so far by this unpacking
    uint64_t m_unpackedSuffix = 0;  // of them, in entries named with the suffix
};
