/*
 * Answers each board load with a log line and false, without opening a file or taking the model
 * lock.
 */
#include "params/files/CLoadBoardParam.h"

#include <spdlog/spdlog.h>

bool CLoadInputBoardParam::loadParam() {
    spdlog::info("{}: no input board param in file, slot={}, boardType={}", "CLoadInputBoardParam", m_slot,
                 m_boardType);
    return false;
}

bool CLoadOutputBoardParam::loadParam() {
    spdlog::info("{}: no output board param in file, slot={}, boardType={}", "CLoadOutputBoardParam", m_slot,
                 m_boardType);
    return false;
}

bool CLoadPreviewBoardParam::loadParam() {
    // Logged at debug, so spdlog's default info level hides it, unlike the input and output
    // messages.
    spdlog::debug("{}: no preview board param in {}", "CLoadPreviewBoardParam", m_dir);
    return false;
}
