#pragma once
// Loaders: each reads one kind of file of an unpacked parameter tree and
// applies it to the device model through its mapper, in two steps: stage()
// reads, parses (once) and maps every file of its kind onto values of its
// own without changing the model, and gives what applies them; loadParam()
// does both. A whole package is staged before any of it is applied, so a file
// that cannot be read, is larger than kMaxDocumentBytes, does not parse or
// has the wrong shape refuses the package with the model untouched. Built on
// the caller's stack for one load. They take the model mutex only around a
// mapper and an apply, never around file work; failures are logged and never
// end the process.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "params/files/COpProcessorParamFile.h"
#include "params/files/PackageBounds.h"
#include "params/store/CBaseStoreParam.h"

// The largest parameter document read, and the most its parse may keep
// (PackageBounds.h).
inline constexpr uint64_t kMaxDocumentBytes = packagebounds::kMaxDocumentBytes;
inline constexpr uint64_t kMaxDocumentTreeBytes = packagebounds::kMaxDocumentTreeBytes;

// False when the file cannot be opened, is larger than kMaxDocumentBytes, is
// not one JSON value or would keep more than kMaxDocumentTreeBytes parsed
// (logged). Keys no mapper reads (params/store/DocumentKeys.h) are left out
// of the tree as they are parsed. A streamed section's elements go to it as
// they are parsed (false when it throws a type error); a key met twice keeps
// its last value, in the tree and in the section.
bool readJsonFile(const std::string& path, nlohmann::json& value,
                  const CBaseStoreParam::SStreamedSection* section = nullptr);
// False when the file cannot be opened or is larger than `limit` bytes.
bool readTextFile(const std::string& path, std::string& text, uint64_t limit = kMaxDocumentBytes);

class CBaseLoadParam : public COpProcessorParamFile {
public:
    CBaseLoadParam() = default;
    CBaseLoadParam(std::string zipPath, std::string dirPath)
        : m_loadZipFilePath(std::move(zipPath)), m_loadDirPath(std::move(dirPath)) {}
    virtual bool loadParam() = 0;

protected:
    std::string m_loadZipFilePath;
    std::string m_loadDirPath;
};

// Applies what stage() read: true when applied. Takes the model lock itself.
using ApplyLoad = std::function<bool()>;

// A loader of one kind of file.
class CStagedLoadParam : public CBaseLoadParam {
public:
    using CBaseLoadParam::CBaseLoadParam;
    // Reads and maps every file of the kind; false (logged, `apply` left
    // empty) when one cannot be read, is too large, does not parse or has the
    // wrong shape. A file that is missing or names nothing on this device is
    // no error: its apply returns false, as loadParam always did.
    virtual bool stage(ApplyLoad& apply) = 0;
    // stage(), then the apply.
    bool loadParam() override;

    // What the staged documents cost in a package (storagebudget), for the
    // kinds whose cost their lists make: together, the largest one, and by
    // board (slot, type) for board documents. Empty for a kind not staged.
    uint64_t getStagedBytes() const { return m_stagedBytes; }
    uint64_t getLargestStagedBytes() const { return m_largestStaged; }
    bool hasStaged() const { return m_staged; }
    using BoardKey = std::pair<uint16_t, uint8_t>;
    const std::map<BoardKey, uint64_t>& getStagedBoards() const { return m_stagedBoards; }
    void noteStaged(uint64_t bytes) {
        m_staged = true;
        m_stagedBytes += bytes;
        m_largestStaged = std::max(m_largestStaged, bytes);
    }
    void noteStagedBoard(BoardKey board, uint64_t bytes) {
        noteStaged(bytes);
        m_stagedBoards[board] = bytes;
    }

private:
    bool m_staged = false;
    uint64_t m_stagedBytes = 0;
    uint64_t m_largestStaged = 0;
    std::map<BoardKey, uint64_t> m_stagedBoards;
};

class CLoadProfile : public CBaseLoadParam {
public:
    explicit CLoadProfile(std::string dir) : CBaseLoadParam({}, std::move(dir)) {}
    bool loadParam() override;
    // The MD5 in the profile's name is that of the whole tree.
    bool checkProfileMd5();
};

class CLoadBasicParam : public CStagedLoadParam {
public:
    CLoadBasicParam(std::string dir, bool keepNetwork)
        : CStagedLoadParam({}, std::move(dir)), m_keepNetwork(keepNetwork) {}
    bool stage(ApplyLoad& apply) override;

private:
    bool m_keepNetwork;
};

class CLoadSecurityParam : public CStagedLoadParam {
public:
    explicit CLoadSecurityParam(std::string dir) : CStagedLoadParam({}, std::move(dir)) {}
    bool stage(ApplyLoad& apply) override;
};

// Board loaders: all boards of the tree, or (hot plug) the one of a slot and
// board type.
class CLoadBoardsParam : public CStagedLoadParam {
public:
    explicit CLoadBoardsParam(std::string dir) : CStagedLoadParam({}, std::move(dir)), m_allBoards(true) {}
    CLoadBoardsParam(std::string dir, uint16_t slot, uint8_t boardType)
        : CStagedLoadParam({}, std::move(dir)), m_slot(slot), m_boardType(boardType), m_allBoards(false) {}

protected:
    uint16_t m_slot = 0;
    uint8_t m_boardType = 0;
    bool m_allBoards;
};

class CLoadInputBoardParam : public CLoadBoardsParam {
public:
    using CLoadBoardsParam::CLoadBoardsParam;
    bool stage(ApplyLoad& apply) override;
};

class CLoadOutputBoardParam : public CLoadBoardsParam {
public:
    using CLoadBoardsParam::CLoadBoardsParam;
    bool stage(ApplyLoad& apply) override;
};

class CLoadPreviewBoardParam : public CStagedLoadParam {
public:
    explicit CLoadPreviewBoardParam(std::string dir) : CStagedLoadParam({}, std::move(dir)) {}
    bool stage(ApplyLoad& apply) override;
};

// Replaces every output group by those of the tree, in the order of the
// positions their folders carry ("og<group>_pos<position>": the screens'
// order when they were saved). A group whose index is above
// CDeviceSimulatorHelper::kMaxGroupIdx is left out (logged).
class CLoadOutputGroupParam : public CStagedLoadParam {
public:
    explicit CLoadOutputGroupParam(std::string dir) : CStagedLoadParam({}, std::move(dir)) {}
    bool stage(ApplyLoad& apply) override;
};

class CLoadMonitorParam : public CStagedLoadParam {
public:
    explicit CLoadMonitorParam(std::string dir) : CStagedLoadParam({}, std::move(dir)) {}
    bool stage(ApplyLoad& apply) override;
};

class CLoadImageLibFileParam : public CBaseLoadParam {
public:
    explicit CLoadImageLibFileParam(std::string dir) : CBaseLoadParam({}, std::move(dir)) {}
    bool loadParam() override;
};
