#include "media/CProcessInfoHandle.h"

#include <spdlog/spdlog.h>

#include "core/CWorkerManager.h"

CProcessInfoHandle::CProcessInfoHandle() { init(EWorkerEventType_ProcessInfo, nullptr); }

void CProcessInfoHandle::setCallback(std::function<void()> callback, const tagSProcessParam& param) {
    m_callback = std::move(callback);
    m_processParam = param;
}

void CProcessInfoHandle::run() {
    if (!m_callback) {
        spdlog::error("CProcessInfoHandle::{} : callback function is nullptr", "run");
        return;
    }
    m_callback();
}

void CProcessInfoWork::process(const std::shared_ptr<CBaseEvent>& event) {
    if (auto handle = std::dynamic_pointer_cast<CProcessInfoHandle>(event)) handle->run();
}

bool CProcessInfoWork::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_ProcessInfo;
}
