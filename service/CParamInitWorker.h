#pragma once
// The power-on job (event type 1, posted once by the first complete FPGA
// status report). It loads the saved parameters into the device model (or
// builds the defaults), sets up the host network, pushes the parameters to
// the FPGA, starts the services that need a loaded model and finally marks
// the device ready, after which host commands that wait for readiness are
// served and the save thread saves. Runs once per process on a pool thread
// while the main loop goes on; it takes the model lock around each step on
// the model, never across its sleeps.
//
// The job also creates the OSD jobs of the load: onEventFinished wakes its
// waiters when one of them (type 10) finished.
#include <memory>

#include "core/CEventCreator.h"
#include "core/CWorker.h"

class CParamInitWorker : public CWorker, public CEventCreator {
public:
    CParamInitWorker() = default;
    ~CParamInitWorker() override;

    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
    void onEventFinished(const std::shared_ptr<CBaseEvent>& event) override;

    // The acknowledgement to the front panel and to the main-board MCU while
    // their microcontroller version is unknown. Call with the model lock held.
    static void sendMcuNotices();
    // Registers the monitoring routes, starts the HTTP server on port 8080 and,
    // unless the device mode is 2, switches monitoring on.
    static void addHttpApiInterface();
};
