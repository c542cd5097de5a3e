/*
 * Takes upgrade events by their type number and runs each one's own upgrade to its end on the
 * calling thread.
 */
#include "upgrade/CUpgradeWorker.h"

#include <spdlog/spdlog.h>

#include "upgrade/CFwUpgradeBase.h"

void CUpgradeWorker::process(const std::shared_ptr<CBaseEvent>& event) {
    auto upgrader = std::dynamic_pointer_cast<CFwUpgradeBase>(event);
    // The cast also fails for a null event, logged as type -1.
    if (!upgrader) {
        spdlog::error("CUpgradeWorker/{} event type {} is no upgrader", __func__, event ? event->getType() : -1);
        return;
    }
    upgrader->upgrade();
}

bool CUpgradeWorker::match(const std::shared_ptr<CBaseEvent>& event) {
    if (!event) return false;
    switch (event->getType()) {
        case 2:
        case 3:
        case 4:
        case 6:
        case 7:
            return true;
        default:
            return false;
    }
}
