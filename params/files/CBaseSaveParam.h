#pragma once
// Savers: each writes one part of the device model as JSON files into a
// parameter tree, and the package step packs a tree into a numbered ZIP
// package. A saver is built for one save and destroyed; it takes the model
// mutex only around its mapper, never around file work. Every file is written
// whole under its final CRC name before the older files of its part go, so a
// failed write leaves the previous file; a saver that could not write a file
// says so (failed()) and the batch then makes no package. Only packages are
// flushed to storage: each start makes the tree anew from the package it loads.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "params/files/COpProcessorParamFile.h"
#include "params/files/PackageBounds.h"
#include "params/files/SSaveParamRequest.h"
#include "params/store/CBaseStoreParam.h"

class CrcFileOutput;

class CBaseSaveParam : public COpProcessorParamFile {
public:
    using Json = nlohmann::json;

    static constexpr uint64_t kMaxPackageSize = packagebounds::kMaxPackageBytes;
    static constexpr uint64_t kMaxExportFileSize = 1610612736ull;    // 1.5 GiB
    // Packages kept in the package directory: the new one and the one before.
    static constexpr size_t kKeptPackages = 2;
    // The image-library archive the service and the library application
    // exchange for backups and exports.
    static constexpr const char* kImageLibraryArchive = "/data/local/imageLibrary/imageLibrary.zip";

    // An empty directory means the temp save directory.
    CBaseSaveParam(const SSaveParamRequest& request, const std::string& dir);
    void setExportMode(bool exportMode) { m_exportMode = exportMode; }
    const std::string& getSaveDirPath() const { return m_saveDirPath; }

    // Writes this saver's files; with `archive` (and something written, and
    // no failure) packs the tree with the save count.
    virtual std::string saveParam(bool archive, uint32_t saveCount) = 0;

    bool failed() const { return m_failed; }
    // Whether the tree changed: a part written with the bytes its file holds
    // already is no change.
    bool wroteSomething() const { return m_wrote; }

    // Compact, raw UTF-8 (invalid bytes replaced); durable.
    static bool writeJsonFile(const Json& value, const std::string& path);
    static bool writeTextFile(const std::string& text, const std::string& path, unsigned mode = 0644);
    // The document text as written: compact, raw UTF-8, invalid bytes replaced.
    static std::string dumpDocument(const Json& value);
    // Moves the file to its CRC name (with the tree MD5 before it when asked)
    // and returns the new path; empty when it could not.
    std::string renameWithCrc(const std::string& path, bool withMd5);

    // Writes the document as the part whose bare path is given: whole under
    // "<bare>_crc<CRC>.json" (left as it is when that file holds the same
    // bytes), then the part's older files are removed. Returns
    // the final path, or empty (failed() set) when it could not be written.
    std::string writePart(const std::string& text, const std::string& barePath, unsigned mode = 0644);
    std::string writePart(const Json& document, const std::string& barePath, unsigned mode = 0644);
    std::string writePart(const CBaseStoreParam::SDocumentText& document, const std::string& barePath,
                          unsigned mode = 0644);

    // Packages.
    std::string archiveSaveDir(uint32_t saveCount, bool exportMode);
    // Whether a package of the tree would load (packagebounds), logged when not.
    bool loadableTree(bool withImageLibrary) const;
    bool saveProfile();
    bool saveImageLibraryZip();
    // Packs the tree into `dir` under its final name "<time>_idx<N>.zip";
    // (name, dir), both empty when the package was refused or not written.
    std::pair<std::string, std::string> zipAndRename(uint32_t saveCount, const std::string& dir);
    // The packages of the directory (getIdxFromFileName) by their number;
    // other files are no packages.
    static std::multimap<uint32_t, std::string> savedPackagesByIdx(const std::string& dir);
    // Keeps `newest` and the highest-idx other package; the other packages
    // are removed, and files that are no packages are left alone.
    static void pruneSavedPackages(const std::string& dir, const std::string& newest);
    // Numbers the packages of the directory anew from 0 in their order,
    // keeping their time; gives the next number. For a count that would pass
    // kMaxPackageIdx.
    static uint32_t renumberSavedPackages(const std::string& dir);
    // "%Y-%m-%d %H-%M-%S_idx<N>.zip" of the current local time.
    static std::string packageFileName(uint32_t saveCount);
    bool generateExportBackupZipFile(const std::string& fileName, const std::string& dir);
    std::string generateExportBackupFile(const std::string& sourcePackage, const std::string& fileName);

protected:
    void noteWritten() { m_wrote = true; }
    void noteFailed() { m_failed = true; }
    void takeOutcome(const CBaseSaveParam& other) {
        m_wrote = m_wrote || other.m_wrote;
        m_failed = m_failed || other.m_failed;
    }
    // Packs the tree when asked and nothing failed.
    std::string archiveIfAsked(bool archive, uint32_t saveCount);

    std::string m_saveDirPath;
    SSaveParamRequest m_request;
    bool m_exportMode = false;

private:
    std::string writePart(const std::string& barePath, unsigned mode,
                          const std::function<bool(CrcFileOutput&)>& produce);

    bool m_failed = false;
    bool m_wrote = false;
};

class CSaveBasicParam : public CBaseSaveParam {
public:
    using CBaseSaveParam::CBaseSaveParam;
    std::string saveParam(bool archive, uint32_t saveCount) override;
};

class CSaveSecurityParam : public CBaseSaveParam {
public:
    using CBaseSaveParam::CBaseSaveParam;
    std::string saveParam(bool archive, uint32_t saveCount) override;
};

class CSaveInputBoardParam : public CBaseSaveParam {
public:
    using CBaseSaveParam::CBaseSaveParam;
    std::string saveParam(bool archive, uint32_t saveCount) override;
};

class CSaveOutputBoardParam : public CBaseSaveParam {
public:
    using CBaseSaveParam::CBaseSaveParam;
    std::string saveParam(bool archive, uint32_t saveCount) override;
};

class CSaveOutputGroupParam : public CBaseSaveParam {
public:
    using CBaseSaveParam::CBaseSaveParam;
    std::string saveParam(bool archive, uint32_t saveCount) override;

protected:
    void saveGroups();
};

class CSaveOutputGroupParams : public CSaveOutputGroupParam {
public:
    using CSaveOutputGroupParam::CSaveOutputGroupParam;
    std::string saveParam(bool archive, uint32_t saveCount) override;
};

class CSavePreviewBoardParam : public CBaseSaveParam {
public:
    using CBaseSaveParam::CBaseSaveParam;
    std::string saveParam(bool archive, uint32_t saveCount) override;
};

class CSaveMonitorBaseParam : public CBaseSaveParam {
public:
    using CBaseSaveParam::CBaseSaveParam;
    std::string saveParam(bool archive, uint32_t saveCount) override;
};

// The whole tree anew. The documents of boards the model holds none of (out
// since the start) stay as the working tree holds them: plugged back, or
// present at a start, such a board loads its own. A document goes when the
// model gives its slot a board of another type: that board replaced it.
class CSaveAllParam : public CBaseSaveParam {
public:
    using CBaseSaveParam::CBaseSaveParam;
    // Reads the board documents to keep from `tree` now; by default they come
    // from this saver's own tree when it saves.
    void takeStoredBoardDocuments(const std::string& tree);
    std::string saveParam(bool archive, uint32_t saveCount) override;

private:
    struct SStoredBoardDocument {
        bool input;
        uint16_t slot;
        uint8_t boardType;
        std::string text;
    };
    void writeStoredBoardDocuments();

    std::vector<SStoredBoardDocument> m_storedBoards;
    bool m_storedTaken = false;
};

// Packs the tree as it stands (the save thread's last step of a batch).
class CSaveArchiveOnly : public CBaseSaveParam {
public:
    using CBaseSaveParam::CBaseSaveParam;
    std::string saveParam(bool archive, uint32_t saveCount) override { return archiveIfAsked(archive, saveCount); }
};
