#include "media/CBackgroundImageHandle.h"

#include <spdlog/spdlog.h>

#include "core/CWorkerManager.h"

CBackgroundImageHandle::CBackgroundImageHandle(uint8_t groupIdx, uint32_t imageId)
    : m_groupIdx(groupIdx), m_imageId(imageId) {
    init(EWorkerEventType_BackgroundImage, nullptr);
}

void CBackgroundImageHandle::run() {
    // The work of this job comes with the media subsystem;
    // until then the job says so instead of reporting success.
    spdlog::warn("CBackgroundImageHandle::run: background image jobs are not available, groupIdx={}, imageId={}",
                 m_groupIdx, m_imageId);
}

void CBackgroundImageWorker::process(const std::shared_ptr<CBaseEvent>& event) {
    if (auto handle = std::dynamic_pointer_cast<CBackgroundImageHandle>(event)) handle->run();
}

bool CBackgroundImageWorker::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_BackgroundImage;
}
