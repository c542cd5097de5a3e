// The host's backup requests: each is queued on the backup thread with the
// reply information of the command that sent it, and runs there as one
// backup file operation.
#include <spdlog/spdlog.h>

#include "params/files/CBackUpFileOpHandle.h"
#include "params/files/CParamBackUp.h"

void CParamBackUp::setReplyInfo(uint16_t hostSerial, const tagSRequesterLink& requester) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replyInfo.hostSerial = hostSerial;
    m_replyInfo.requester = requester;
}

void CParamBackUp::storeRequest(SBackUpRequest request) {
    spdlog::info("CParamBackUp/{} kind {} type {} id {} name {}", __func__, static_cast<int>(request.kind),
                 getBackUpFileType(request.fileKey), getBackUpFileId(request.fileKey), request.name);
    SBackUpReplyInfo reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastRequest = request;
        reply = m_replyInfo;
        // Requests wait their turn; a host that floods them is refused.
        if (m_jobs.size() >= kMaxQueuedRequests) {
            spdlog::error("CParamBackUp/{}: {} requests wait already, kind {} refused", __func__, m_jobs.size(),
                          static_cast<int>(request.kind));
            return;
        }
    }
    const std::string name = "request kind " + std::to_string(static_cast<int>(request.kind));
    queueJob(name, [request = std::move(request), reply] {
        CBackUpFileOpHandle(reply.hostSerial, reply.requester)
            .dealBackUpRequest(request.name, request.kind, request.fileKey);
    });
}

void CParamBackUp::setManualBackUpRequest(const std::string& name) {
    storeRequest({EParamBackUpType_Manual, 0, name});
}

void CParamBackUp::setDeleteRequest(uint64_t fileKey) { storeRequest({EParamBackUpType_Delete, fileKey, {}}); }

void CParamBackUp::setBackUpFileRequest(EParamBackUpType kind, uint64_t fileKey) { storeRequest({kind, fileKey, {}}); }

void CParamBackUp::setRenameRequest(uint64_t fileKey, const std::string& name) {
    storeRequest({EParamBackUpType_Rename, fileKey, name});
}

SBackUpRequest CParamBackUp::getLastRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastRequest;
}

SBackUpReplyInfo CParamBackUp::getReplyInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replyInfo;
}
