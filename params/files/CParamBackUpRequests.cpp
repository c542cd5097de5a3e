// The host's backup requests: each is queued on the backup thread with the
// reply information of the command that sent it, and runs there as one
// backup file operation.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "core/Backlog.h"
#include "core/FileUtils.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "params/files/CBackUpFileOpHandle.h"
#include "params/files/CParamBackUp.h"

void CParamBackUp::setReplyInfo(uint16_t hostSerial, const tagSRequesterLink& requester,
                                const tagSFileProgressTicket& progress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replyInfo.hostSerial = hostSerial;
    m_replyInfo.requester = requester;
    m_replyInfo.progress = progress;
}

size_t CParamBackUp::packageBytes(uint64_t fileKey) {
    const CBackUpFileOpHandle files({}, {});
    size_t bytes = 0;
    for (const std::string& path : {files.findBackUpFile(fileKey), files.findImageLibBackUpFile(fileKey)})
        if (!path.empty()) bytes += static_cast<size_t>(std::max<int64_t>(zelvo::getFileSize(path), 0));
    return bytes;
}

EBackUpRequestResult CParamBackUp::storeRequest(SBackUpRequest request, size_t manualRoom, SExportSteps steps) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "CParamBackUp/{} kind {} type {} id {} name {}", __func__,
                      static_cast<int>(request.kind), getBackUpFileType(request.fileKey),
                      getBackUpFileId(request.fileKey), request.name);
    const bool manual = request.kind == EParamBackUpType_Manual;
    const bool exporting = request.kind == EParamBackUpType_Export;
    // Whose request it is: the host whose command runs (none for a caller
    // of the service's own).
    zelvo::BacklogSenderPtr sender = zelvo::currentBacklogSender();
    const void* lane = sender ? sender->lane() : nullptr;
    // Measured before the lock: an export or restore is charged by what it
    // will read.
    const bool charged = exporting || request.kind == EParamBackUpType_Restore;
    const size_t reads = charged ? packageBytes(request.fileKey) : 0;
    const bool restoring = request.kind == EParamBackUpType_Restore;
    // The busy flag of restores is set and cleared under the model lock
    // (taken before this object's mutex, as everywhere).
    zelvo::ModelUniqueLock model(zelvo::modelMutex(), std::defer_lock);
    if (restoring) model.lock();
    std::shared_ptr<Requesters> requesters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastRequest = request;
        if (!m_running) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "CParamBackUp/{}: stopping, kind {} refused", __func__,
                              static_cast<int>(request.kind));
            return EBackUpRequestResult::Stopped;
        }
        // A host that floods requests is refused past its share, joined
        // exports too: each is one more requester to answer.
        const auto waiting = lane ? m_waitingOf.find(lane) : m_waitingOf.end();
        if (waiting != m_waitingOf.end() && waiting->second >= kMaxQueuedRequestsPerSender) {
            ZELVO_LOG_LIMITED(spdlog::level::err,
                              "CParamBackUp/{}: {} requests wait already from {}, kind {} refused", __func__,
                              waiting->second, sender->name(), static_cast<int>(request.kind));
            return EBackUpRequestResult::QueueFull;
        }
        SRequester requester{m_replyInfo, sender, lane, {}};
        if (exporting) {
            if (auto same = m_joinableExports.find(request.fileKey); same != m_joinableExports.end()) {
                // The waiting export makes the same file: it answers this
                // one too, and this host waits for it as for its own.
                requester.charge = zelvo::chargeBacklog(zelvo::EBacklog::Backups, sizeof(SRequester));
                same->second->push_back(std::move(requester));
                if (lane) ++m_waitingOf[lane];
                ZELVO_LOG_LIMITED(spdlog::level::info,
                                  "CParamBackUp/{}: export of type {} id {} joins the one waiting ({} requesters)",
                                  __func__, getBackUpFileType(request.fileKey), getBackUpFileId(request.fileKey),
                                  same->second->size());
                return EBackUpRequestResult::Queued;
            }
        }
        // Requests wait their turn; past the queue's room they are refused.
        if (m_jobs.size() >= kMaxQueuedRequests) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "CParamBackUp/{}: {} requests wait already, kind {} refused",
                              __func__, m_jobs.size(), static_cast<int>(request.kind));
            return EBackUpRequestResult::QueueFull;
        }
        if (manual && m_pendingManual >= manualRoom) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "CParamBackUp/{}: {} manual backups pending, no room for another",
                              __func__, m_pendingManual);
            return EBackUpRequestResult::LimitReached;
        }
        if (manual) ++m_pendingManual;
        if (restoring) {
            // Busy from the command on, not only once its turn comes: a host
            // that sees the device idle must not have its settings rewritten.
            ++m_restoresWaiting;
            CDeviceSimulatorHelper::getInstance()->setWorkBusy(DeviceWork_BackupFile, true);
        }
        if (lane) ++m_waitingOf[lane];
        if (charged) requester.charge = zelvo::chargeBacklog(zelvo::EBacklog::Backups, sizeof(SRequester) + reads);
        requesters = std::make_shared<Requesters>();
        requesters->push_back(std::move(requester));
        // Any other request may make, remove or rename a package: an export
        // queued after it makes its own.
        if (exporting)
            m_joinableExports[request.fileKey] = requesters;
        else
            m_joinableExports.clear();
        std::string name = "request kind " + std::to_string(static_cast<int>(request.kind));
        m_jobs.emplace_back(std::move(name), [this, manual, exporting, restoring, request = std::move(request),
                                              requesters, steps = std::move(steps)] {
            Requesters answered;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (restoring) --m_restoresWaiting;
                if (auto it = m_joinableExports.find(request.fileKey);
                    exporting && it != m_joinableExports.end() && it->second == requesters)
                    m_joinableExports.erase(it);
                answered.swap(*requesters);
                for (const SRequester& r : answered)
                    if (r.lane && --m_waitingOf[r.lane] == 0) m_waitingOf.erase(r.lane);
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
            std::unique_ptr<CParamBackUp, decltype(exported)> exportEnd(exporting ? this : nullptr, exported);
            // An export answers its requesters only: with all of them gone
            // nobody reads it, and nothing is copied.
            const auto open = std::find_if(answered.begin(), answered.end(),
                                           [](const SRequester& r) { return !r.sender || !r.sender->closed(); });
            SExportSteps::Hosts hosts;
            for (const SRequester& r : answered) hosts.push_back(r.reply.progress);
            if (exporting && open == answered.end()) {
                // Their records end failed: none stays "running" for good.
                if (steps.dropped) steps.dropped(hosts);
                ZELVO_LOG_LIMITED(spdlog::level::info,
                                  "CParamBackUp: export of type {} id {} dropped: its {} requesters are gone",
                                  getBackUpFileType(request.fileKey), getBackUpFileId(request.fileKey),
                                  answered.size());
                return;
            }
            if (steps.begin && !steps.begin(hosts)) return;
            auto deliver = [&hosts](const SExportSteps* s) {
                try {
                    s->deliver(hosts);
                } catch (const std::exception& e) {
                    ZELVO_LOG_LIMITED(spdlog::level::err, "CParamBackUp: the export's hand-over failed: {}", e.what());
                }
            };
            std::unique_ptr<const SExportSteps, decltype(deliver)> handOver(steps.deliver ? &steps : nullptr,
                                                                            deliver);
            const SRequester& lead = open == answered.end() ? answered.front() : *open;
            CBackUpFileOpHandle(lead.reply.hostSerial, lead.reply.requester)
                .dealBackUpRequest(request.name, request.kind, request.fileKey);
            handOver.reset();
            for (const SRequester& r : answered)
                if (&r != &lead) CBackUpFileOpHandle(r.reply.hostSerial, r.reply.requester)
                                     .closeRequest(request.kind, request.fileKey);
        });
    }
    m_cond.notify_all();
    return EBackUpRequestResult::Queued;
}

EBackUpRequestResult CParamBackUp::setManualBackUpRequest(const std::string& name, size_t room) {
    return storeRequest({EParamBackUpType_Manual, 0, name}, room);
}

EBackUpRequestResult CParamBackUp::setDeleteRequest(uint64_t fileKey) {
    return storeRequest({EParamBackUpType_Delete, fileKey, {}});
}

EBackUpRequestResult CParamBackUp::setBackUpFileRequest(EParamBackUpType kind, uint64_t fileKey) {
    return storeRequest({kind, fileKey, {}});
}

EBackUpRequestResult CParamBackUp::setExportRequest(uint64_t fileKey, SExportSteps steps) {
    return storeRequest({EParamBackUpType_Export, fileKey, {}}, SIZE_MAX, std::move(steps));
}

EBackUpRequestResult CParamBackUp::setRenameRequest(uint64_t fileKey, const std::string& name) {
    return storeRequest({EParamBackUpType_Rename, fileKey, name});
}

SBackUpRequest CParamBackUp::getLastRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastRequest;
}

SBackUpReplyInfo CParamBackUp::getReplyInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replyInfo;
}
