#pragma once
// Base of every upgrader: a background event (type 2 unless the upgrader
// says otherwise) whose creator is the upgrade manager. The worker pool runs
// it through CUpgradeWorker, which calls upgrade() on a pool thread.
#include "core/CBaseEvent.h"

class CFwUpgradeBase : public CBaseEvent {
public:
    explicit CFwUpgradeBase(CEventCreator* creator = nullptr) { init(2, creator); }

    // Runs the whole upgrade on the calling (pool) thread.
    virtual void upgrade() = 0;
    virtual bool isFrontPanelFlashing() { return false; }
    virtual bool isPowerBoardFlashing() { return false; }
};
