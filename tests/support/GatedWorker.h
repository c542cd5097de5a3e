#pragma once
// A pool job of one event type that holds its pool thread until the test
// opens the gate (at most 30 s), so a test can see what the service does
// while such a job runs. Register it for the type with
// CWorkerManager::registerWorkerFactory.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/CBaseEvent.h"
#include "core/CWorker.h"

namespace zelvotest {

template <int EventType>
class GatedWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>&) override {
        std::unique_lock<std::mutex> lock(gate().mutex);
        gate().cond.wait_for(lock, std::chrono::seconds(30), [] { return gate().open; });
    }
    bool match(const std::shared_ptr<CBaseEvent>& event) override { return event && event->getType() == EventType; }
    static void setOpen(bool value) {
        {
            std::lock_guard<std::mutex> lock(gate().mutex);
            gate().open = value;
        }
        gate().cond.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable cond;
        bool open = false;
    };
    static Gate& gate() {
        static Gate g;
        return g;
    }
};

}  // namespace zelvotest
