#pragma once
// The process-wide application object: owns the long-lived managers, creates
// them in a fixed order on first use and destroys them at the stop (stopWork)
// or, where none came, at process exit. The getters (of CApplicationParts)
// return the stored members and never create anything; they may be called
// from any thread. Code below the service reaches the managers through
// core/ApplicationParts.h.
#include "core/ApplicationParts.h"

class MonitorManager;

class CApplication : public CApplicationParts {
public:
    CApplication();
    ~CApplication();

    // Stops the service threads, ends the worker pool once its running jobs
    // are done, then deletes the threads (the save thread saving what jobs
    // posted it late) and the managers. The process calls it before it
    // returns from main, so nothing of the service runs while static objects
    // are destroyed; the destructor calls it again (then it does nothing).
    void stopWork();

private:
    MonitorManager* m_monitor = nullptr;  // owned; others see it as m_monitorManager
};

// The port an environment setting `name` names, from `lowest` to 65535;
// `fallback` (the reason logged) when it is unset or names none.
int portSetting(const char* name, int fallback, int lowest);

// The application object, created on first use (thread-safe) and destroyed at
// process exit.
CApplication& getApplication();
