#pragma once
// Loaders: each reads one kind of file of an unpacked parameter tree and
// applies it to the device model through its mapper. Built on the caller's
// stack for one load. They take the model mutex only around a mapper, never
// around file work; a file that does not parse or a document of the wrong
// shape is logged and counts as failed, and never ends the process.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "params/files/COpProcessorParamFile.h"

// False when the file cannot be opened or is not one JSON value.
bool readJsonFile(const std::string& path, nlohmann::json& value);
bool readTextFile(const std::string& path, std::string& text);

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

class CLoadProfile : public CBaseLoadParam {
public:
    explicit CLoadProfile(std::string dir) : CBaseLoadParam({}, std::move(dir)) {}
    bool loadParam() override;
    // The MD5 in the profile's name is that of the whole tree.
    bool checkProfileMd5();
};

class CLoadBasicParam : public CBaseLoadParam {
public:
    CLoadBasicParam(std::string dir, bool keepNetwork) : CBaseLoadParam({}, std::move(dir)), m_keepNetwork(keepNetwork) {}
    bool loadParam() override;

private:
    bool m_keepNetwork;
};

class CLoadSecurityParam : public CBaseLoadParam {
public:
    explicit CLoadSecurityParam(std::string dir) : CBaseLoadParam({}, std::move(dir)) {}
    bool loadParam() override;
};

// Board loaders: all boards of the tree, or (hot plug) the one of a slot and
// board type.
class CLoadBoardsParam : public CBaseLoadParam {
public:
    explicit CLoadBoardsParam(std::string dir) : CBaseLoadParam({}, std::move(dir)), m_allBoards(true) {}
    CLoadBoardsParam(std::string dir, uint16_t slot, uint8_t boardType)
        : CBaseLoadParam({}, std::move(dir)), m_slot(slot), m_boardType(boardType), m_allBoards(false) {}

protected:
    uint16_t m_slot = 0;
    uint8_t m_boardType = 0;
    bool m_allBoards;
};

class CLoadInputBoardParam : public CLoadBoardsParam {
public:
    using CLoadBoardsParam::CLoadBoardsParam;
    bool loadParam() override;
};

class CLoadOutputBoardParam : public CLoadBoardsParam {
public:
    using CLoadBoardsParam::CLoadBoardsParam;
    bool loadParam() override;
};

class CLoadPreviewBoardParam : public CBaseLoadParam {
public:
    explicit CLoadPreviewBoardParam(std::string dir) : CBaseLoadParam({}, std::move(dir)) {}
    bool loadParam() override;
};

// Replaces every output group by those of the tree. Every group file is read
// first: when one of them does not parse, the groups are left as they were.
class CLoadOutputGroupParam : public CBaseLoadParam {
public:
    explicit CLoadOutputGroupParam(std::string dir) : CBaseLoadParam({}, std::move(dir)) {}
    bool loadParam() override;
};

class CLoadMonitorParam : public CBaseLoadParam {
public:
    explicit CLoadMonitorParam(std::string dir) : CBaseLoadParam({}, std::move(dir)) {}
    bool loadParam() override;
};

class CLoadImageLibFileParam : public CBaseLoadParam {
public:
    explicit CLoadImageLibFileParam(std::string dir) : CBaseLoadParam({}, std::move(dir)) {}
    bool loadParam() override;
};
