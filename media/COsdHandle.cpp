#include "media/COsdHandle.h"

#include <spdlog/spdlog.h>

#include "core/CWorkerManager.h"

COsdHandle::COsdHandle(uint8_t groupIdx, uint8_t osdId, uint8_t osdType)
    : m_groupIdx(groupIdx), m_osdId(osdId), m_osdType(osdType) {
    init(EWorkerEventType_Osd, nullptr);
}

void COsdHandle::run() {
    // The work of this job comes with the media subsystem;
    // until then the job says so instead of reporting success.
    spdlog::warn("COsdHandle::run: OSD jobs are not available, groupIdx={}, osdId={}", m_groupIdx, m_osdId);
}

void COsdWorker::process(const std::shared_ptr<CBaseEvent>& event) {
    if (auto handle = std::dynamic_pointer_cast<COsdHandle>(event)) handle->run();
}

bool COsdWorker::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_Osd;
}
