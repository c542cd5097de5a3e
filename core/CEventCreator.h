#pragma once
// Base of the objects that post background events and want to hear when they
// finished. The posting side waits on m_cond under m_mutex; onEventFinished
// runs on the pool thread that ran the event.
//
// A creator may go before its events finish (a waiter that gave up after its
// time limit). Destroying it detaches it: later finished events are not
// reported, and a report that is running is waited for. A derived class whose
// onEventFinished reads its own members calls detachEvents() first thing in
// its destructor, before those members go.
#include <condition_variable>
#include <memory>
#include <mutex>

class CBaseEvent;

namespace workers_detail {
struct CreatorLink;
}

class CEventCreator {
public:
    CEventCreator();
    virtual ~CEventCreator();
    CEventCreator(const CEventCreator&) = delete;
    CEventCreator& operator=(const CEventCreator&) = delete;

    // Called on the pool thread right after the worker returned.
    virtual void onEventFinished(const std::shared_ptr<CBaseEvent>& event) = 0;

protected:
    void detachEvents();

    std::mutex m_mutex;
    std::condition_variable m_cond;

private:
    friend class CBaseEvent;
    std::shared_ptr<workers_detail::CreatorLink> m_link;
};
