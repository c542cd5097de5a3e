#include "media/COsdHandle.h"

#include <spdlog/spdlog.h>

#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"

COsdHandle::COsdHandle(uint8_t groupIdx, uint8_t osdId, uint8_t osdType)
    : m_groupIdx(groupIdx), m_osdId(osdId), m_osdType(osdType) {
    init(EWorkerEventType_Osd, nullptr);
}

COsdHandle::COsdHandle(uint8_t operation, uint8_t groupIdx, uint8_t osdId, std::set<uint8_t> groups,
                       uint16_t hostSerial, FrameWrapperPtr request)
    : m_groupIdx(groupIdx),
      m_osdId(osdId),
      m_osdType(0),
      m_operation(operation),
      m_groups(std::move(groups)),
      m_hostSerial(hostSerial),
      m_request(std::move(request)) {
    init(EWorkerEventType_Osd, nullptr);
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    if (COutputGroup* group = helper ? helper->getOutputGroup(groupIdx) : nullptr) {
        group->getOsd(osdId, m_osd);
        m_osdType = m_osd.type;
        uint8_t partner = 0;
        if (group->getDoubleCanvasMapCanvas(partner)) m_groups.insert(partner);
    }
    if (operation == 3 || operation == 5)
        m_workKind = 18;
    else if (m_osd.type == 1)  // a logo is a picture OSD
        m_workKind = 17;
}

COsdHandle::~COsdHandle() { releaseClaimedBusyKind(); }

void COsdHandle::releaseClaimedBusyKind() {
    if (m_claimedBusyKind < 0) return;
    zelvo::ModelLock lock(zelvo::modelMutex());
    if (CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance())
        helper->setWorkBusy(m_claimedBusyKind, false);
    m_claimedBusyKind = -1;
}

void COsdHandle::run() {
    // The work of this job comes with the media subsystem;
    // until then the job says so instead of reporting success.
    spdlog::warn("COsdHandle::run: OSD jobs are not available, groupIdx={}, osdId={}", m_groupIdx, m_osdId);
    releaseClaimedBusyKind();
}

void COsdWorker::process(const std::shared_ptr<CBaseEvent>& event) {
    if (auto handle = std::dynamic_pointer_cast<COsdHandle>(event)) handle->run();
}

bool COsdWorker::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_Osd;
}
