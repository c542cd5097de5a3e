// The host's backup requests: each is queued on the backup thread with the
// reply information of the command that sent it, and runs there as one
// backup file operation.
#include <spdlog/spdlog.h>

#include <memory>

#include "core/Backlog.h"
#include "core/LogRateLimit.h"
#include "params/files/CBackUpFileOpHandle.h"
#include "params/files/CParamBackUp.h"

void CParamBackUp::setReplyInfo(uint16_t hostSerial, const tagSRequesterLink& requester) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replyInfo.hostSerial = hostSerial;
    m_replyInfo.requester = requester;
}

EBackUpRequestResult CParamBackUp::storeRequest(SBackUpRequest request, size_t manualRoom) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "CParamBackUp/{} kind {} type {} id {} name {}", __func__,
                      static_cast<int>(request.kind), getBackUpFileType(request.fileKey),
                      getBackUpFileId(request.fileKey), request.name);
    const bool manual = request.kind == EParamBackUpType_Manual;
    // Whose request it is: the host whose command runs (none for a caller
    // of the service's own).
    zelvo::BacklogSenderPtr sender = zelvo::currentBacklogSender();
    const void* lane = sender ? sender->lane() : nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastRequest = request;
        if (!m_running) {
            spdlog::error("CParamBackUp/{}: stopping, kind {} refused", __func__, static_cast<int>(request.kind));
            return EBackUpRequestResult::Stopped;
        }
        // Requests wait their turn; a host that floods them is refused.
        if (m_jobs.size() >= kMaxQueuedRequests) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "CParamBackUp/{}: {} requests wait already, kind {} refused",
                              __func__, m_jobs.size(), static_cast<int>(request.kind));
            return EBackUpRequestResult::QueueFull;
        }
        const auto waiting = lane ? m_waitingOf.find(lane) : m_waitingOf.end();
        if (waiting != m_waitingOf.end() && waiting->second >= kMaxQueuedRequestsPerSender) {
            ZELVO_LOG_LIMITED(spdlog::level::err,
                              "CParamBackUp/{}: {} requests wait already from {}, kind {} refused", __func__,
                              waiting->second, sender->name(), static_cast<int>(request.kind));
            return EBackUpRequestResult::QueueFull;
        }
        if (manual && m_pendingManual >= manualRoom) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "CParamBackUp/{}: {} manual backups pending, no room for another",
                              __func__, m_pendingManual);
            return EBackUpRequestResult::LimitReached;
        }
        if (manual) ++m_pendingManual;
        if (lane) ++m_waitingOf[lane];
        const SBackUpReplyInfo reply = m_replyInfo;
        std::string name = "request kind " + std::to_string(static_cast<int>(request.kind));
        m_jobs.emplace_back(std::move(name), [this, manual, request = std::move(request), reply,
                                              sender = std::move(sender), lane] {
            if (lane) {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (--m_waitingOf[lane] == 0) m_waitingOf.erase(lane);
            }
            // Once the job ends the backup is stored (or failed): from then
            // on the folder counts it.
            auto release = [](CParamBackUp* self) {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                --self->m_pendingManual;
            };
            std::unique_ptr<CParamBackUp, decltype(release)> done(manual ? this : nullptr, release);
            // The job waiting for an export wakes however the export ends.
            auto exported = [](CParamBackUp* self) { self->setBackupComplete(true); };
            std::unique_ptr<CParamBackUp, decltype(exported)> exportEnd(
                request.kind == EParamBackUpType_Export ? this : nullptr, exported);
            CBackUpFileOpHandle(reply.hostSerial, reply.requester)
                .dealBackUpRequest(request.name, request.kind, request.fileKey);
        });
    }
    m_cond.notify_all();
    return EBackUpRequestResult::Queued;
}

EBackUpRequestResult CParamBackUp::setManualBackUpRequest(const std::string& name, size_t room) {
    return storeRequest({EParamBackUpType_Manual, 0, name}, room);
}

void CParamBackUp::setDeleteRequest(uint64_t fileKey) { storeRequest({EParamBackUpType_Delete, fileKey, {}}); }

EBackUpRequestResult CParamBackUp::setBackUpFileRequest(EParamBackUpType kind, uint64_t fileKey) {
    return storeRequest({kind, fileKey, {}});
}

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
