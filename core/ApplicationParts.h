#pragma once
// The long-lived managers of the running service, as the code below the
// composition root reaches them. service/CApplication makes and owns them; it
// installs the maker that creates it on first use when the program loads.
// Every getter here may be called from any thread and never creates a manager
// of its own. In a program without the composition root there is no
// application: the getters answer none.
//
// Also the service's stop mark, which background jobs of every folder watch.
#include <chrono>

class CFrameDispatcher;
class CUpgradeManager;
class CWorkerManager;
class COutputManager;
class CThreadManager;
class CLogManager;
class IMonitorManager;
class CommManager;

// The managers the application object holds; the getters return the stored
// members. The application object derives from it and fills them in.
class CApplicationParts {
public:
    CApplicationParts(const CApplicationParts&) = delete;
    CApplicationParts& operator=(const CApplicationParts&) = delete;

    CFrameDispatcher* getFrameDispatcher() const { return m_frameDispatcher; }
    CUpgradeManager* getUpgradeManager() const { return m_upgradeManager; }
    CWorkerManager* getWorkerManager() const { return m_workerManager; }
    COutputManager* getOutputManager() const { return m_outputManager; }
    CThreadManager* getThreadManager() const { return m_threadManager; }
    IMonitorManager* getMonitorManager() const { return m_monitorManager; }
    CommManager* getCommManager() const { return m_commManager; }

protected:
    CApplicationParts() = default;
    ~CApplicationParts() = default;

    // Raised once every manager exists, lowered when the teardown begins.
    static void setCreated(bool created);

    CFrameDispatcher* m_frameDispatcher = nullptr;
    CUpgradeManager* m_upgradeManager = nullptr;
    CWorkerManager* m_workerManager = nullptr;
    COutputManager* m_outputManager = nullptr;
    CThreadManager* m_threadManager = nullptr;
    CLogManager* m_logManager = nullptr;
    void* m_reserved = nullptr;  // an empty slot kept for the member order
    IMonitorManager* m_monitorManager = nullptr;
    CommManager* m_commManager = nullptr;
};

// Creates the application on first use (thread-safe) and returns it. The
// composition root installs it once, when the program loads.
using ApplicationMaker = CApplicationParts& (*)();
void setApplicationMaker(ApplicationMaker maker);

// The application, created on first use; null when no maker is installed.
CApplicationParts* applicationParts();

// True once the application object exists and until its teardown begins;
// nothing is created. Lets code that may run at exit skip the managers.
bool isApplicationCreated();

// The service is stopping: SIGINT reached the main loop, or the application
// object's teardown began. Background jobs end their waits at once and leave
// what is left of their work. A main loop that starts clears the mark.
void requestServiceStop();
// Has `wake` run at every stop, once the mark is set, and when a main loop
// that starts clears it: for the waits of a layer above whose own condition
// the mark does not reach. At most a few, each added once per process.
void addServiceStopWaker(void (*wake)());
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

// Shorthands for applicationParts()->getXxx() (the application is created on
// first use).
CFrameDispatcher* getFrameDispatcher();
CUpgradeManager* getUpgradeManager();
CWorkerManager* getWorkerManager();
COutputManager* getOutputManager();
CThreadManager* getThreadManager();
IMonitorManager* getMonitorManager();
CommManager* getCommManager();
