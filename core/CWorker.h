#pragma once
// Base of every worker: made by the worker manager for one job, runs one event
// and is deleted afterwards. Workers carry no data of their own.
#include <memory>

class CBaseEvent;

class CWorker {
public:
    virtual ~CWorker() = default;
    virtual void process(const std::shared_ptr<CBaseEvent>& event) = 0;
    // True for the event types this worker runs. The manager picks workers by
    // type and does not ask.
    virtual bool match(const std::shared_ptr<CBaseEvent>& event) { return false; }
};
