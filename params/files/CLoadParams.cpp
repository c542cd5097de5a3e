// The single-file loaders.
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "core/FileUtils.h"
#include "core/MessageTopics.h"
#include "core/ModelLock.h"
#include "core/SelfMessager.h"
#include "device/CDeviceSimulatorHelper.h"
#include "media/CArmToImageLibFrame.h"
#include "monitor/MonitorMessage.h"
#include "params/files/CBaseLoadParam.h"
#include "params/files/DurableFile.h"
#include "params/store/CStoreBasicParam.h"
#include "params/store/CStoreInputBoardParam.h"
#include "params/store/CStoreOutputBoardParam.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "params/store/CStorePresetSceneParam.h"
#include "params/store/CStorePreviewBoardParam.h"
#include "params/store/CStoreProfile.h"
#include "params/store/CStoreSecuityParam.h"
#include "platform/DeviceRoot.h"

namespace {

using Json = nlohmann::json;
using zelvo::ModelLock;
using zelvo::modelMutex;

constexpr const char* kImageLibraryDir = "/data/local/imageLibrary";

// Runs the mapper on the document under the model mutex; a document of the
// wrong shape is a failed load, logged with the file.
template <typename Mapper>
bool applyDocument(Mapper&& mapper, Json& document, const std::string& path) {
    try {
        ModelLock lock(modelMutex());
        return mapper.loadParam(document);
    } catch (const Json::exception& e) {
        spdlog::error("{}: {} refused: {}", "loadParam", path, e.what());
        return false;
    }
}

template <typename Mapper>
bool loadSingleDocument(Mapper&& mapper, const std::string& path) {
    Json document;
    if (!readJsonFile(path, document)) return false;
    return applyDocument(mapper, document, path);
}

template <typename Mapper>
bool loadBoards(const std::string& dir, bool allBoards, uint16_t slot, uint8_t boardType, const std::string& oneFile,
                const char* missingText, const char* finishText) {
    std::vector<std::string> files;
    if (allBoards) {
        files = COpProcessorParamFile::findAllJsonFiles(dir);
    } else if (oneFile.empty()) {
        spdlog::warn(fmt::runtime(missingText), "loadParam", slot, boardType);
        return false;
    } else {
        files.push_back(oneFile);
    }
    bool result = true;
    for (const auto& path : files) {
        Json document;
        if (!readJsonFile(path, document)) continue;
        result = applyDocument(Mapper(slot, boardType), document, path) && result;
    }
    spdlog::info(fmt::runtime(finishText));
    return result;
}

}  // namespace

bool readJsonFile(const std::string& path, Json& value) {
    std::string text;
    if (!readTextFile(path, text)) return false;
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        spdlog::error("{}: {} is not valid JSON", "readJsonFile", path);
        return false;
    }
    value = std::move(parsed);
    return true;
}

bool readTextFile(const std::string& path, std::string& text) {
    if (path.empty()) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool CLoadProfile::loadParam() { return loadSingleDocument(CStoreProfile(), findProfileFile(m_loadDirPath)); }

bool CLoadProfile::checkProfileMd5() {
    const std::string profile = findProfileFile(m_loadDirPath);
    if (profile.empty()) return false;
    const std::string written = getMd5FromFileName(profile);
    return !written.empty() && written == calcDirMd5(m_loadDirPath);
}

bool CLoadBasicParam::loadParam() {
    return loadSingleDocument(CStoreBasicParam(m_keepNetwork), findBasicParamFile(m_loadDirPath));
}

bool CLoadSecurityParam::loadParam() {
    return loadSingleDocument(CStoreSecuityParam(), findSecureParamFile(m_loadDirPath));
}

bool CLoadPreviewBoardParam::loadParam() {
    return loadSingleDocument(CStorePreviewBoardParam(), findPreviewBoardParamFile(m_loadDirPath));
}

bool CLoadInputBoardParam::loadParam() {
    const std::string one = m_allBoards ? std::string() : findInputBoardParamFile(m_slot, m_boardType, m_loadDirPath);
    return loadBoards<CStoreInputBoardParam>(getInputBoardDir(m_loadDirPath), m_allBoards, m_slot, m_boardType, one,
                                             "{}: no input board param in file, slot={}, boardType={}",
                                             "load input board finish");
}

bool CLoadOutputBoardParam::loadParam() {
    const std::string one = m_allBoards ? std::string() : findOutputBoardParamFile(m_slot, m_boardType, m_loadDirPath);
    return loadBoards<CStoreOutputBoardParam>(getOutputBoardDir(m_loadDirPath), m_allBoards, m_slot, m_boardType, one,
                                              "{}: no output board param in file, slot={}, boardType={}",
                                              "load output board finish");
}

bool CLoadOutputGroupParam::loadParam() {
    struct GroupFile {
        uint8_t groupIdx;
        std::string path;
        Json document;
    };
    // Everything is read before the live groups go, so files that do not
    // parse cannot leave the device without its groups.
    std::vector<GroupFile> groups;
    std::vector<GroupFile> presets;
    bool readable = true;
    for (auto& [groupIdx, path] : findAllOgParamFiles(m_loadDirPath)) {
        GroupFile file{groupIdx, path, {}};
        if (readJsonFile(path, file.document)) groups.push_back(std::move(file));
        else readable = false;
    }
    for (auto& [groupIdx, path] : findAllPresetParamFiles(m_loadDirPath)) {
        GroupFile file{groupIdx, path, {}};
        if (readJsonFile(path, file.document)) presets.push_back(std::move(file));
        else readable = false;
    }
    if (!readable) {
        spdlog::error("{}: an output group file could not be read, groups kept", "loadParam");
        return false;
    }
    bool result = true;
    {
        ModelLock lock(modelMutex());
        CDeviceSimulatorHelper::getInstance()->deleteAllOutputGroups();
        for (auto& file : groups) {
            const std::string sideDir = zelvo::getParentPath(file.path);
            result = applyDocument(CStoreOutputGroupParam(file.groupIdx, sideDir), file.document, file.path) && result;
        }
        for (auto& file : presets) {
            result = applyDocument(CStorePresetSceneParam(file.groupIdx), file.document, file.path) && result;
        }
    }
    spdlog::info("load output group finish");
    return result;
}

bool CLoadMonitorParam::loadParam() {
    std::string text;
    const bool read = readTextFile(findMonitorParamFile(m_loadDirPath), text);
    if (read) {
        MonitorMessage::tagMonitorParams message;
        message.loadFlag = 1;
        message.monitorParams = text;
        SelfMessager::publish(getMessageTopic(EMessageTopic_MonitorInfoLoadParams), message);
        ModelLock lock(modelMutex());
        CDeviceSimulatorHelper::getInstance()->setMonitorParamText(text);
    }
    spdlog::info("loadMonitorParam end");
    return read;
}

bool CLoadImageLibFileParam::loadParam() {
    const std::string sourceDir = getImageLibPath(m_loadDirPath);
    const std::string source = zelvo::joinPath(sourceDir, "imageLibrary.zip");
    const std::string destination = zelvo::joinPath(platform::devicePath(kImageLibraryDir), "imageLibrary.zip");
    spdlog::info("copy {}/{} to {}", sourceDir, "imageLibrary.zip", destination);
    bool copied = zelvo::isRegularFile(source);
    if (copied) {
        zelvo::removePath(destination);
        copied = zelvo::copyRegularFile(source, destination);
    }
    if (copied) {
        spdlog::info(" copy file to {} ", destination);
        // Readable by the image-library application, writable by the owner only.
        ::chmod(destination.c_str(), 0644);
        zelvo::fsyncFile(destination);
        zelvo::syncDirectory(zelvo::getParentPath(destination));
        {
            ModelLock lock(modelMutex());
            CImageLibInfo& library = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo();
            library.setImageLibReady(0);
            library.resetImageLibInfo();
        }
        CArmToImageLibFrame::importImageLib();
    }
    spdlog::info("loadImageLibFileParam end");
    return copied;
}
