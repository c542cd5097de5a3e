#pragma once
// The worker of the upgraders: runs an upgrade event's own upgrade on the
// pool thread. Made for event types 2 and 7, and for the system-image
// upgrader's type 6, so that every upgrade the manager posts runs and the
// manager hears when it ended.
#include <memory>

#include "core/CWorker.h"

class CUpgradeWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
