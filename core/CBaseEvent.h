#pragma once
// Base of every background event posted to the worker manager. The type picks
// the worker that runs the event; the creator, when there is one, is told once
// the event finished. Always held by a shared pointer; derived events carry
// their own payload and guard it themselves.
#include <cstdint>
#include <memory>

#include "core/CEventCreator.h"

class CBaseEvent {
public:
    CBaseEvent() = default;
    virtual ~CBaseEvent() = default;
    CBaseEvent(const CBaseEvent&) = delete;
    CBaseEvent& operator=(const CBaseEvent&) = delete;

    // Every event class calls this in its constructor.
    void init(int32_t type, CEventCreator* creator);

    int32_t getType() const { return m_type; }
    bool hasCreator() const { return m_creator != nullptr; }

    // Tells the creator that `self` (this event) finished, unless it has gone.
    void notifyCreator(const std::shared_ptr<CBaseEvent>& self) const;

private:
    int32_t m_type = -1;
    std::shared_ptr<workers_detail::CreatorLink> m_creator;
};
