// The host's backup requests as the backup thread keeps them. The file work
// behind each kind (pack, restore, rename, delete, export) comes with the
// backup file operations; until then a request is kept and logged.
#include <spdlog/spdlog.h>

#include "params/files/CParamBackUp.h"

void CParamBackUp::setReplyInfo(uint16_t hostSerial, const tagSRequesterLink& requester) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replyInfo.hostSerial = hostSerial;
    m_replyInfo.requester = requester;
}

void CParamBackUp::storeRequest(SBackUpRequest request) {
    spdlog::info("CParamBackUp/{} kind {} type {} id {} name {}", __func__, static_cast<int>(request.kind),
                 getBackUpFileType(request.fileKey), getBackUpFileId(request.fileKey), request.name);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_request = std::move(request);
    }
    spdlog::warn("CParamBackUp/{}: backup file operations are not available yet", __func__);
}

void CParamBackUp::setManualBackUpRequest(const std::string& name) {
    storeRequest({EParamBackUpType_Manual, 0, name});
}

void CParamBackUp::setDeleteRequest(uint64_t fileKey) { storeRequest({EParamBackUpType_Delete, fileKey, {}}); }

void CParamBackUp::setBackUpFileRequest(EParamBackUpType kind, uint64_t fileKey) { storeRequest({kind, fileKey, {}}); }

void CParamBackUp::setRenameRequest(uint64_t fileKey, const std::string& name) {
    storeRequest({EParamBackUpType_Rename, fileKey, name});
}

SBackUpRequest CParamBackUp::getPendingRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_request;
}

SBackUpReplyInfo CParamBackUp::getReplyInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replyInfo;
}
