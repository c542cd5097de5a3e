#include "media/CImageLibOpHandle.h"

#include <spdlog/spdlog.h>

#include "core/CWorkerManager.h"

CImageLibOpHandle::CImageLibOpHandle(std::string operation, std::vector<uint8_t> payload, uint16_t requestSerial,
                                     tagSRequesterLink requester)
    : m_operation(std::move(operation)),
      m_payload(std::move(payload)),
      m_requestSerial(requestSerial),
      m_requester(requester) {
    init(EWorkerEventType_ImageLibOp, nullptr);
}

void CImageLibOpHandle::run() {
    // The work of this job comes with the media subsystem;
    // until then the job says so instead of reporting success.
    spdlog::warn("CImageLibOpHandle::run: image-library jobs are not available, operation={}", m_operation);
}

void CImageLibWork::process(const std::shared_ptr<CBaseEvent>& event) {
    if (auto handle = std::dynamic_pointer_cast<CImageLibOpHandle>(event)) handle->run();
}

bool CImageLibWork::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_ImageLibOp;
}
