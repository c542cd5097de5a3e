#pragma once
// The process-wide application object: owns the long-lived managers, creates
// them in a fixed order on first use and destroys them at process exit. The
// getters return the stored members and never create anything; they may be
// called from any thread.
#include <chrono>

class CFrameDispatcher;
class CUpgradeManager;
class CWorkerManager;
class COutputManager;
class CThreadManager;
class CLogManager;
class MonitorManager;
class IMonitorManager;
class CommManager;

class CApplication {
public:
    CApplication();
    ~CApplication();
    CApplication(const CApplication&) = delete;
    CApplication& operator=(const CApplication&) = delete;

    CFrameDispatcher* getFrameDispatcher() const { return m_frameDispatcher; }
    CUpgradeManager* getUpgradeManager() const { return m_upgradeManager; }
    CWorkerManager* getWorkerManager() const { return m_workerManager; }
    COutputManager* getOutputManager() const { return m_outputManager; }
    CThreadManager* getThreadManager() const { return m_threadManager; }
    IMonitorManager* getMonitorManager() const;
    CommManager* getCommManager() const { return m_commManager; }

    // Stops the service threads and ends the worker pool once its running
    // jobs are done. The process calls it before it returns from main, so no
    // job still runs while static objects are destroyed; the destructor
    // calls it again (then it does nothing).
    void stopWork();

private:
    CFrameDispatcher* m_frameDispatcher = nullptr;
    CUpgradeManager* m_upgradeManager = nullptr;
    CWorkerManager* m_workerManager = nullptr;
    COutputManager* m_outputManager = nullptr;
    CThreadManager* m_threadManager = nullptr;
    CLogManager* m_logManager = nullptr;
    void* m_reserved = nullptr;  // an empty slot kept for the member order
    MonitorManager* m_monitorManager = nullptr;
    CommManager* m_commManager = nullptr;
};

// The application object, created on first use (thread-safe) and destroyed at
// process exit.
CApplication& getApplication();

// True once the application object exists and until its teardown begins;
// nothing is created. Lets code that may run at exit skip the managers.
bool isApplicationCreated();

// The service is stopping: SIGINT reached the main loop, or the application
// object's teardown began. Background jobs end their waits at once and leave
// what is left of their work. A main loop that starts clears the mark.
void requestServiceStop();
void clearServiceStop();
bool isServiceStopping();
// Waits `time` unless the service is or becomes stopping; false when it is
// or a stop was asked during the wait.
bool waitUnlessStopping(std::chrono::milliseconds time);
// The stops asked so far. A job that keeps the count it was made with ends
// its waits at any later stop, even once a main loop started since cleared
// the mark (a test process runs one loop after another).
uint64_t serviceStopRequests();
bool waitUnlessStopping(std::chrono::milliseconds time, uint64_t stopsSeen);

// Shorthands for getApplication().getXxx().
CFrameDispatcher* getFrameDispatcher();
CUpgradeManager* getUpgradeManager();
CWorkerManager* getWorkerManager();
COutputManager* getOutputManager();
CThreadManager* getThreadManager();
IMonitorManager* getMonitorManager();
CommManager* getCommManager();
