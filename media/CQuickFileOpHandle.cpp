#include "media/CQuickFileOpHandle.h"

#include <spdlog/spdlog.h>

#include "core/CWorkerManager.h"

CQuickFileOpHandle::CQuickFileOpHandle(uint8_t op, std::vector<uint8_t> payload, bool internal, uint16_t requestSerial,
                                       tagSRequesterLink requester)
    : m_op(op),
      m_payload(std::move(payload)),
      m_internal(internal),
      m_requestSerial(requestSerial),
      m_requester(requester) {
    init(EWorkerEventType_QuickFileOp, nullptr);
}

void CQuickFileOpHandle::run() {
    // The work of this job comes with the media subsystem;
    // until then the job says so instead of reporting success.
    spdlog::warn("CQuickFileOpHandle::run: quick-file jobs are not available, op={}", m_op);
}

void CQuickFileWork::process(const std::shared_ptr<CBaseEvent>& event) {
    if (auto handle = std::dynamic_pointer_cast<CQuickFileOpHandle>(event)) handle->run();
}

bool CQuickFileWork::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_QuickFileOp;
}
