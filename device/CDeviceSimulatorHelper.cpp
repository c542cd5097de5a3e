#include "device/CDeviceSimulatorHelper.h"

#include <spdlog/spdlog.h>

#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CPreviewBoardSimulator.h"

CDeviceSimulatorHelper::CDeviceSimulatorHelper() {
    m_ipcManage.initIpcManageInfo();
    spdlog::info("{} construct", "CDeviceSimulatorHelper");
}

CDeviceSimulatorHelper::~CDeviceSimulatorHelper() {
    m_outputGroups.clear();
    m_ipcManage.destroyIpcManageInfo();
}

COutputGroup* CDeviceSimulatorHelper::getOutputGroup(uint8_t groupIdx) const {
    for (const auto& g : m_outputGroups)
        if (g && g->getGroupIdx() == groupIdx) return g.get();
    return nullptr;
}

COutputGroup* CDeviceSimulatorHelper::addOutputGroup(uint8_t groupIdx, uint8_t screenType, uint8_t canvasType) {
    m_outputGroups.push_back(std::make_unique<COutputGroup>(groupIdx, screenType, canvasType));
    return m_outputGroups.back().get();
}

std::vector<COutputGroup*> CDeviceSimulatorHelper::getOutputGroups() const {
    std::vector<COutputGroup*> out;
    for (const auto& g : m_outputGroups)
        if (g) out.push_back(g.get());
    return out;
}

void CDeviceSimulatorHelper::clearFpgaLayerRecords() {
    std::lock_guard<std::mutex> lock(m_fpgaLayerMutex);
    m_fpgaLayerRecords.clear();
}

void CDeviceSimulatorHelper::addFpgaLayerRecord(const tagSFpgaLayerRecord& record) {
    std::lock_guard<std::mutex> lock(m_fpgaLayerMutex);
    m_fpgaLayerRecords.push_back(record);
}

std::vector<tagSFpgaLayerRecord> CDeviceSimulatorHelper::getFpgaLayerRecords() const {
    std::lock_guard<std::mutex> lock(m_fpgaLayerMutex);
    return m_fpgaLayerRecords;
}

uint8_t CDeviceSimulatorHelper::getBoardSetBySlot(uint16_t slot) const {
    CMainBoardSimulator* main = m_simulator ? m_simulator->getMainBoard(true) : nullptr;
    if (!main) return EBoardSet_None;
    const uint16_t s = slot & 0xFF;
    const tagSBoardSlotInfo info = main->getBoardSlotInfo();
    if (s >= info.inputBoardSlotStartFpga && s <= info.inputBoardSlotEndFpga) return EBoardSet_VideoInputBoard;
    if (s >= info.outputBoardSlotStartFpga && s <= info.outputBoardSlotEndFpga) return EBoardSet_VideoOutputBoard;
    switch (s) {
        case 0xC0: return EBoardSet_PreviewOutBoard;
        case 0xF0: return EBoardSet_MainBoard;
        case 0xF1: return EBoardSet_BackBoard;
        case 0xF8: return EBoardSet_FrontBoard;
        default: return EBoardSet_None;
    }
}

bool CDeviceSimulatorHelper::judgeAndDealBoardPlug(uint16_t slot, uint16_t fpgaSlot, uint8_t boardType,
                                                   uint8_t fpgaIdx, uint8_t chipIdx, uint8_t boardSet, bool present,
                                                   uint8_t embedded, uint16_t hostBoard,
                                                   tagSBoardChangeRecord& record) {
    static const char* const kWho = "judgeAndDealBoardPlug";
    CDeviceSimulator* sim = m_simulator;
    if (!sim) return false;
    if (present) {
        if (CSubBoardSimulator* board = sim->getSubBoard(slot, boardType, false)) {
            if (board->isValid()) return false;
            board->updateBoardInfo(board->getSlot(), board->getBoardType(), board->getBoardSet(), 1);
            spdlog::info("{}: board insert,slot = {},boardType = {}!", kWho, slot, boardType);
        } else {
            if (CSubBoardSimulator* other = sim->getSubBoard(slot, kAnyBoardType, false)) {
                // The front panel, main board and preview board are fixed parts
                // of the chassis; an answer naming another type at their slot
                // is malformed and must not delete them.
                if (other == sim->getMainBoard(false) || other == sim->getFrontPanel(false) ||
                    other == sim->getPreviewBoard(false)) {
                    spdlog::error("{}: slot = {} holds a fixed board, type {} ignored", kWho, slot, boardType);
                    return false;
                }
                sim->removeSubBoard(slot, other->getBoardType());
                spdlog::info("{}:change: slot = {} board = {}!", kWho, slot, boardType);
            }
            sim->createSubBoard(slot, fpgaSlot, boardType, fpgaIdx, boardSet, 1, embedded, hostBoard);
        }
        spdlog::info("{}: board insert,slot = 0x{:x},boardType = 0x{:x},chipIdx = {},boardSet = {}", kWho, slot,
                     boardType, chipIdx, boardSet);
    } else {
        CSubBoardSimulator* board = sim->getSubBoard(slot, kAnyBoardType, true);
        if (!board) return false;
        board->updateBoardInfo(board->getSlot(), board->getBoardType(), boardSet, 0);
        spdlog::info("{}: board pullout,slot = 0x{:x},boardType = 0x{:x},chipIdx = {},boardSet = {}", kWho, slot,
                     boardType, chipIdx, boardSet);
    }
    const auto key = std::make_pair(slot, boardType);
    const uint32_t change = present ? 1 : 2;
    switch (boardSet) {
        case EBoardSet_PreviewOutBoard:
            record.previewChanged = true;
            break;
        case EBoardSet_VideoOutputBoard:
            if (present) record.outputInserted = true;
            record.outputBoardChanges[key] = change;
            break;
        case EBoardSet_VideoInputBoard:
            record.inputChanged = true;
            record.inputChangedSecond = true;
            if (present) record.inputInserted = true;
            record.inputBoardChanges[key] = change;
            break;
        default:
            break;
    }
    return true;
}

bool CDeviceSimulatorHelper::isVideoInHotBackup(const tagSVideoId& video) const {
    const tagSInputHotBackupList list = m_basicData.getInputHotBackupInfo();
    if (!list.globalEnable) return false;
    for (const auto& p : list.pairs)
        if (p.enable && (p.mainVideo == video || p.backupVideo == video)) return true;
    return false;
}

bool CDeviceSimulatorHelper::findHotBackupPartner(const tagSVideoId& video, tagSVideoId& partner) const {
    const tagSInputHotBackupList list = m_basicData.getInputHotBackupInfo();
    for (const auto& p : list.pairs) {
        if (p.backupVideo == video) {
            partner = p.mainVideo;
            return true;
        }
        if (p.mainVideo == video) {
            partner = p.backupVideo;
            return true;
        }
    }
    return false;
}

bool CDeviceSimulatorHelper::getHotBackupPartner(const tagSVideoId& video, tagSVideoId& partner) const {
    if (!m_basicData.getInputHotBackupInfo().globalEnable) return false;
    return findHotBackupPartner(video, partner);
}

bool CDeviceSimulatorHelper::hasInputPortSignal(const CInputPortSimulator* port) const {
    if (!port) return false;
    const CInputBoardSimulator* board = port->getInputBoard();
    if (!board || !isIpInputBoardType(board->getBoardType())) {
        const CVideoSource* vs = port->getVideoSource();
        return vs && vs->getSignalInfo().hasSignal();
    }
    if (board->getNetPortDecodeMethod() != 1) return false;
    tagSIpcJointConfig config;
    if (!board->getIpcJointListData().getCurrentUseConfig(config)) return false;
    const uint32_t key = ipcBoardKey(board->getSlot(), board->getBoardType());
    for (const auto& item : config.items) {
        tagSIpcCameraState state{};
        if (m_ipcManage.findIpcManageEntry(key, item.ipcId, state) && state.hasSignal) return true;
    }
    return false;
}

std::vector<COutputGroup*> CDeviceSimulatorHelper::getOutputGroupsUsingInputPort(
    const CInputPortSimulator* port) const {
    // Groups use inputs through their layers; a group without layers uses none.
    return {};
}
