#include "core/CBaseEvent.h"
#include "core/LogRateLimit.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace workers_detail {

// Shared by a creator and the events it posted: the creator pointer is
// cleared when the creator goes. Recursive, so a creator may post, or even
// delete itself, from within onEventFinished.
struct CreatorLink {
    std::recursive_mutex mutex;
    CEventCreator* creator = nullptr;
};

}  // namespace workers_detail

CEventCreator::CEventCreator() : m_link(std::make_shared<workers_detail::CreatorLink>()) {
    m_link->creator = this;
}

CEventCreator::~CEventCreator() { detachEvents(); }

void CEventCreator::detachEvents() {
    std::lock_guard<std::recursive_mutex> lock(m_link->mutex);
    m_link->creator = nullptr;
}

void CBaseEvent::init(int32_t type, CEventCreator* creator) {
    m_type = type;
    m_creator = creator ? creator->m_link : nullptr;
}

void CBaseEvent::notifyCreator(const std::shared_ptr<CBaseEvent>& self) const {
    if (!m_creator) return;
    std::lock_guard<std::recursive_mutex> lock(m_creator->mutex);
    if (!m_creator->creator) return;
    try {
        m_creator->creator->onEventFinished(self);
    } catch (const std::exception& e) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CBaseEvent/{} creator of event type {} failed: {}", __func__, m_type,
                          e.what());
    } catch (...) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CBaseEvent/{} creator of event type {} failed", __func__, m_type);
    }
}
