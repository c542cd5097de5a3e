// The savers of each part of the model and of the whole tree.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "params/files/CBaseLoadParam.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/WebBackupScript.h"
#include "params/store/CStoreBasicParam.h"
#include "params/store/CStoreInputBoardParam.h"
#include "params/store/CStoreOutputBoardParam.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "params/store/CStorePresetSceneParam.h"
#include "params/store/CStorePreviewBoardParam.h"
#include "params/store/CStoreSecuityParam.h"

namespace {

using Json = nlohmann::json;
using zelvo::ModelLock;
using zelvo::modelMutex;

// Fills a document through the mapper under the model mutex; its text is
// written after the lock is released.
template <typename Document = Json, typename Mapper>
Document fillDocument(Mapper&& mapper) {
    // Each call takes the lock on its own, so two documents of the same save can show the model at
    // different moments. Only the mapper's work happens under the lock, which keeps slow disk
    // writes from blocking other users of the model.
    Document document;
    ModelLock lock(modelMutex());
    mapper.saveParam(document);
    return document;
}

// Writes one file per board of the list into the board directory, for a
// board pulled since the request too: a board keeps its settings while out,
// and plugged back it loads this file, which must hold the changes made
// before the pull.
template <typename Mapper, typename Finder, typename PathOf>
void saveBoards(CBaseSaveParam& saver, const std::vector<SaveBoardKey>& boards, Finder find, PathOf pathOf) {
    for (const auto& key : boards) {
        bool exists;
        {
            ModelLock lock(modelMutex());
            // Only a yes or no leaves the locked block. The board pointer is not kept, because the
            // board may go once the lock is released; the mapper is built from slot and type
            // instead. A key with no board in the model is skipped without a log line.
            exists = (CDeviceSimulator::getInstance()->*find)(key.first, key.second, false) != nullptr;
        }
        if (exists) saver.writePart(fillDocument(Mapper(key.first, key.second)), pathOf(key.first, key.second));
    }
}

}  // namespace

std::string CSaveBasicParam::saveParam(bool archive, uint32_t saveCount) {
    const std::string path = writePart(fillDocument(CStoreBasicParam(m_exportMode)), getBasicParamPath(m_saveDirPath));
    // Archiving comes after the write, so that a package holds the new document. CSaveAllParam
    // passes false to each part and packs once at its own end.
    archiveIfAsked(archive, saveCount);
    spdlog::info("save basic param");
    return path;
}

std::string CSaveSecurityParam::saveParam(bool archive, uint32_t saveCount) {
    const std::string path = writePart(fillDocument(CStoreSecuityParam()), getSecureParamPath(m_saveDirPath));
    archiveIfAsked(archive, saveCount);
    spdlog::info("save security param1");
    return path;
}

std::string CSaveInputBoardParam::saveParam(bool archive, uint32_t saveCount) {
    // An empty list returns before the archive step, so no package is made even when one was asked
    // for. In a save of everything this logs the error and the next part still runs.
    if (m_request.inputBoards.empty()) {
        spdlog::error("no intput board param to save!");
        return {};
    }
    saveBoards<CStoreInputBoardParam>(
        *this, m_request.inputBoards, &CDeviceSimulator::getInputBoard,
        [&](uint16_t slot, uint8_t type) { return getInputBoardParamPath(slot, type, m_saveDirPath); });
    archiveIfAsked(archive, saveCount);
    spdlog::info("save input board param");
    // Several board files may have been written, so the result is their common directory and not a
    // file path.
    return getInputBoardDir(m_saveDirPath);
}

std::string CSaveOutputBoardParam::saveParam(bool archive, uint32_t saveCount) {
    if (m_request.outputBoards.empty()) {
        spdlog::error("no output board param to save!");
        return {};
    }
    saveBoards<CStoreOutputBoardParam>(
        *this, m_request.outputBoards, &CDeviceSimulator::getOutputBoard,
        [&](uint16_t slot, uint8_t type) { return getOutputBoardParamPath(slot, type, m_saveDirPath); });
    archiveIfAsked(archive, saveCount);
    spdlog::info("save output board param");
    return getOutputBoardDir(m_saveDirPath);
}

// Shared by the saver of chosen groups and the saver of all groups. Each group is rewritten from
// nothing: its state is read under the lock, its old directories are removed, then its two
// documents are written.
void CSaveOutputGroupParam::saveGroups() {
    for (uint8_t groupIdx : m_request.outputGroups) {
        uint8_t position = 0;
        bool exists = false;
        {
            ModelLock lock(modelMutex());
            CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
            exists = helper->getOutputGroup(groupIdx) != nullptr;
            // A group whose position can't be read is still saved, under position 0, rather than
            // left out.
            if (exists && !helper->getOutputGroupPosition(groupIdx, position)) position = 0;
        }
        // The group's directories go whatever position they carry: a group
        // before it may have been deleted since.
        removeOutputGroupItemDirs(groupIdx, m_saveDirPath);
        // The old directories are already removed at this point, so for a group deleted since the
        // request, skipping the writes is all that remains to do.
        if (!exists) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: can't find output group id {}", "saveParam", groupIdx);
            continue;
        }
        // The position read above is used for the directory and both file paths, so the group's
        // two documents agree on it even if the group moves between the writes.
        const std::string dir = getOutputGroupItemDir(position, groupIdx, m_saveDirPath);
        writePart(fillDocument<CBaseStoreParam::SDocumentText>(CStoreOutputGroupParam(groupIdx, dir)),
                  getOgParamPath(position, groupIdx, m_saveDirPath));
        writePart(fillDocument(CStorePresetSceneParam(groupIdx)), getPresetParamPath(position, groupIdx, m_saveDirPath));
    }
}

std::string CSaveOutputGroupParam::saveParam(bool archive, uint32_t saveCount) {
    if (m_request.outputGroups.empty()) {
        spdlog::warn("no output group param to save!");
        return {};
    }
    saveGroups();
    archiveIfAsked(archive, saveCount);
    spdlog::info("save output group param");
    return getOutputGroupDir(m_saveDirPath);
}

// Unlike the saver of chosen groups, an empty list is not a reason to stop here: the group
// directory is cleared first, so groups that no longer exist leave nothing behind.
std::string CSaveOutputGroupParams::saveParam(bool archive, uint32_t saveCount) {
    removeOutputGroupDir(m_saveDirPath);
    noteWritten();  // an empty group list is a state worth saving too
    if (!m_request.outputGroups.empty()) saveGroups();
    getOutputGroupDir(m_saveDirPath);
    archiveIfAsked(archive, saveCount);
    spdlog::info("save all output group params");
    return m_saveDirPath;
}

std::string CSavePreviewBoardParam::saveParam(bool archive, uint32_t saveCount) {
    getPreviewBoardDir(m_saveDirPath);
    const std::string path =
        writePart(fillDocument(CStorePreviewBoardParam()), getPreviewBoardParamPath(m_saveDirPath));
    archiveIfAsked(archive, saveCount);
    spdlog::info("save preview board param");
    // An empty path from the write is passed on as an empty result; otherwise the caller gets the
    // directory.
    return path.empty() ? path : getPreviewBoardDir(m_saveDirPath);
}

std::string CSaveMonitorBaseParam::saveParam(bool archive, uint32_t saveCount) {
    // Without text nothing is written or archived, and a settings file already in the tree is left
    // as it is.
    if (m_request.monitorText.empty()) return {};
    // The text holds the sender's mail password: readable by the service only.
    const std::string path = writePart(m_request.monitorText.str(), getMonitorParamPath(m_saveDirPath), 0600);
    archiveIfAsked(archive, saveCount);
    spdlog::info("save monitor base param");
    return path;
}

// Reads into memory the stored documents of boards the request doesn't list, since saveParam wipes
// the tree. The flag set here keeps saveParam from reading again, so a caller may take the
// documents from another tree beforehand.
void CSaveAllParam::takeStoredBoardDocuments(const std::string& tree) {
    m_storedTaken = true;
    m_storedBoards.clear();
    for (const bool input : {true, false}) {
        const std::vector<SaveBoardKey>& modelled = input ? m_request.inputBoards : m_request.outputBoards;
        // Written from the model, or gone with it.
        auto inModel = [&](uint16_t slot, uint8_t boardType) {
            // Slot and type must both match. With {3, 1} in the request, a document for slot 3 and
            // type 2 does not count as modelled.
            return std::find(modelled.begin(), modelled.end(), SaveBoardKey{slot, boardType}) != modelled.end();
        };
        auto keep = [&](const std::string& path, uint16_t slot, uint8_t boardType) {
            SStoredBoardDocument stored{input, slot, boardType, {}};
            // A document that can't be read is reported as not kept, and no entry with empty text
            // is stored for it.
            if (!readTextFile(path, stored.text)) return false;
            m_storedBoards.push_back(std::move(stored));
            return true;
        };
        forEachStoredBoardDocument(tree, input, inModel, keep);
    }
}

void CSaveAllParam::writeStoredBoardDocuments() {
    std::vector<SStoredBoardDocument> kept;
    {
        // The model may have changed since the request was made, so each document is checked again
        // against the boards of now. The files are written after the lock is released.
        ModelLock lock(modelMutex());
        CDeviceSimulator* device = CDeviceSimulator::getInstance();
        for (SStoredBoardDocument& stored : m_storedBoards) {
            const bool itsBoard = device->getSubBoard(stored.slot, stored.boardType, false) != nullptr;
            const bool slotTaken = device->getSubBoard(stored.slot, 0xFF, false) != nullptr;
            // Take a document for slot 4, type 2. It is kept if slot 4 holds type 2 or is empty,
            // and dropped if slot 4 holds type 5, since another board has taken its place.
            if (itsBoard || !slotTaken) kept.push_back(std::move(stored));
        }
    }
    m_storedBoards.clear();
    for (const SStoredBoardDocument& stored : kept) {
        const std::string bare = stored.input ? getInputBoardParamPath(stored.slot, stored.boardType, m_saveDirPath)
                                              : getOutputBoardParamPath(stored.slot, stored.boardType, m_saveDirPath);
        writePart(stored.text, bare);
    }
}

std::string CSaveAllParam::saveParam(bool archive, uint32_t saveCount) {
    // This must come before the directory is removed, or the documents of boards outside the
    // request would be lost.
    if (!m_storedTaken) takeStoredBoardDocuments(m_saveDirPath);
    zelvo::removeDir(m_saveDirPath);
    CConfigure::createDirIfMissing(m_saveDirPath);
    auto runPart = [&](CBaseSaveParam&& saver) {
        saver.setExportMode(m_exportMode);
        saver.saveParam(false, saveCount);
        // The part's outcome is collected here, because the saver is a temporary and the decision
        // to pack below depends on every part.
        takeOutcome(saver);
    };
    runPart(CSaveBasicParam(m_request, m_saveDirPath));
    // An export carries the web database in place of the security parameters.
    if (m_exportMode) {
        if (!webBackupScriptExport(m_saveDirPath)) spdlog::error("{}: web database export failed", "saveParam");
    } else {
        runPart(CSaveSecurityParam(m_request, m_saveDirPath));
    }
    runPart(CSaveInputBoardParam(m_request, m_saveDirPath));
    runPart(CSaveOutputBoardParam(m_request, m_saveDirPath));
    runPart(CSavePreviewBoardParam(m_request, m_saveDirPath));
    runPart(CSaveOutputGroupParams(m_request, m_saveDirPath));
    runPart(CSaveMonitorBaseParam(m_request, m_saveDirPath));
    // Runs before packing, so that the package includes these documents too.
    writeStoredBoardDocuments();
    std::string result;
    if (archive) {
        // A tree with a part missing is not packed. The result then stays empty, as it does when
        // no archive was asked for.
        if (failed()) {
            spdlog::error("{}: a parameter file was not written, no package made", "saveParam");
        } else {
            result = archiveSaveDir(saveCount, m_exportMode);
        }
    }
    // Export mode lasts for one save. It is reset only after packing, which still needs it.
    m_exportMode = false;
    spdlog::info("save all param");
    return result;
}
