#pragma once
// Loaders of one board's saved parameters from a parameter directory, used
// when a board is plugged while the service runs. They fill the model only;
// nothing is pushed or saved.
//
// The parameter-file formats are not in the service yet: until they are, a
// load finds nothing, leaves the board with its constructor's defaults and
// returns false.
#include <cstdint>
#include <string>

class CLoadInputBoardParam {
public:
    CLoadInputBoardParam(std::string dir, uint16_t slot, uint8_t boardType)
        : m_dir(std::move(dir)), m_slot(slot), m_boardType(boardType) {}
    bool loadParam();

private:
    std::string m_dir;
    uint16_t m_slot;
    uint8_t m_boardType;
};

class CLoadOutputBoardParam {
public:
    CLoadOutputBoardParam(std::string dir, uint16_t slot, uint8_t boardType)
        : m_dir(std::move(dir)), m_slot(slot), m_boardType(boardType) {}
    bool loadParam();

private:
    std::string m_dir;
    uint16_t m_slot;
    uint8_t m_boardType;
};

class CLoadPreviewBoardParam {
public:
    explicit CLoadPreviewBoardParam(std::string dir) : m_dir(std::move(dir)) {}
    bool loadParam();

private:
    std::string m_dir;
};
