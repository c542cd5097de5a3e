#pragma once
// Base of the monitor manager's five sub-managers. enable() switches what a
// sub-manager runs (its threads); by default there is nothing to switch.
class MonitorSubModelManagerBase {
public:
    virtual ~MonitorSubModelManagerBase() = default;
    virtual void enable(bool on) {}
};
