#include "media/CBackgroundImageHandle.h"

#include <spdlog/spdlog.h>

#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"

CBackgroundImageHandle::CBackgroundImageHandle(uint8_t groupIdx, uint32_t imageId)
    : m_groupIdx(groupIdx), m_imageId(imageId) {
    init(EWorkerEventType_BackgroundImage, nullptr);
}

CBackgroundImageHandle::CBackgroundImageHandle(uint8_t operation, uint8_t groupIdx, uint8_t backgroundId,
                                               uint16_t hostSerial, FrameWrapperPtr request)
    : m_groupIdx(groupIdx),
      m_imageId(0),
      m_operation(operation),
      m_backgroundId(backgroundId),
      m_hostSerial(hostSerial),
      m_request(std::move(request)) {
    init(EWorkerEventType_BackgroundImage, nullptr);
}

CBackgroundImageHandle::~CBackgroundImageHandle() { releaseClaimedBusyKind(); }

void CBackgroundImageHandle::releaseClaimedBusyKind() {
    if (m_claimedBusyKind < 0) return;
    zelvo::ModelLock lock(zelvo::modelMutex());
    if (CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance())
        helper->setWorkBusy(m_claimedBusyKind, false);
    m_claimedBusyKind = -1;
}

void CBackgroundImageHandle::recordOnly() {
    spdlog::info("start process backgroundimage groupIdx={}, imageId={}", m_groupIdx, m_backgroundId);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
        // Posted for a deleted group: a group under that index now is a new
        // one, whose record is its own.
        if (helper->getOutputGroup(m_groupIdx))
            spdlog::info("{}: output group {} was made again since, its background record stays",
                         "CBackgroundImageHandle", m_groupIdx);
        else
            helper->getProcessorParam().setBgImageProcess(m_groupIdx, m_backgroundId);
    }
    spdlog::info("end process backgroundimage groupId={}, imageId={}", m_groupIdx, m_backgroundId);
}

void CBackgroundImageHandle::run() {
    if (m_operation == kRecordOnly) {
        recordOnly();
        return;
    }
    // The work of this job comes with the media subsystem;
    // until then the job says so instead of reporting success.
    spdlog::warn("CBackgroundImageHandle::run: background image jobs are not available, groupIdx={}, imageId={}",
                 m_groupIdx, m_imageId);
    releaseClaimedBusyKind();
}

void CBackgroundImageWorker::process(const std::shared_ptr<CBaseEvent>& event) {
    if (auto handle = std::dynamic_pointer_cast<CBackgroundImageHandle>(event)) handle->run();
}

bool CBackgroundImageWorker::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_BackgroundImage;
}
