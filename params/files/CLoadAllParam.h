#pragma once
// Loads a whole saved parameter package into the device model. Built on the
// caller's stack for one load; it is also the creator of the OSD jobs a load
// posts, and wakes its waiter when one of them finished.
//
// The package format and its readers come with the parameter store; until
// then no package loads, so every power-on builds the default parameters.
#include <memory>
#include <string>
#include <vector>

#include "core/CEventCreator.h"

class CLoadAllParam : public CEventCreator {
public:
    CLoadAllParam() = default;
    ~CLoadAllParam() override;

    // True when a saved package of the package directory was loaded into the
    // model; false when none loads.
    bool powerOnLoadParam();

    // Wakes the waiter when an OSD job (event type 10) finished.
    void onEventFinished(const std::shared_ptr<CBaseEvent>& event) override;

    // The saved packages of the package directory (names containing "zip").
    static std::vector<std::string> findSavedPackages();
};
