#pragma once
// Owns the five long-lived service threads and hands them out: the cyclic
// preset thread, the save thread, the active-upload thread, the backup thread
// and the metrics thread. The main loop starts the first four; the start-up
// job starts the metrics thread. They run until the manager goes.
//
// The threads' classes live above the core: the composition root installs
// the starters that make and start them into the manager's slots
// (setStarters, when the program loads); the manager stops and deletes them.
//
// Thread-safe: the getters may be called from any thread; they return none
// before the thread was started and after stopAllThreads.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CLoadPresetSceneCyclicallyThread;
class CSaveProcessorParamThread;
class CActiveUploadDataThread;
class CParamBackUp;
class CPrometheusUpdateParamThread;

// One service thread of the manager: the running object and how to stop it,
// then the stopped object, kept until the manager goes (a job still running
// may hold it). Only the code that fills a slot knows the thread's class.
template <class T>
class CThreadSlot {
public:
    T* get() const { return m_running.load(); }
    // Holds a made thread that is not started yet; `stop` ends it.
    void hold(std::shared_ptr<T> thread, std::function<void(T&)> stop) {
        m_stop = std::move(stop);
        m_owner = std::move(thread);
        m_running = m_owner.get();
    }
    // Ends the running thread and keeps its object; false when none ran.
    bool retire() {
        T* thread = m_running.exchange(nullptr);
        if (!thread) return false;
        if (m_stop) m_stop(*thread);
        m_retired = std::move(m_owner);
        return true;
    }
    void deleteRetired() { m_retired.reset(); }

private:
    std::atomic<T*> m_running{nullptr};
    std::shared_ptr<T> m_owner;
    std::function<void(T&)> m_stop;
    std::shared_ptr<T> m_retired;
};

class CThreadManager {
public:
    // Make and start the threads missing from the manager's slots (called
    // with the manager's start lock held).
    using Starter = void (*)(CThreadManager& manager);

    // `metricsPort`: the port of the metrics listener (9080 on the device).
    explicit CThreadManager(int metricsPort = 9080);
    ~CThreadManager();
    CThreadManager(const CThreadManager&) = delete;
    CThreadManager& operator=(const CThreadManager&) = delete;

    // Installed once by the composition root: `threads` for startThreads,
    // `metrics` for startPrometheusThread. Without them nothing starts.
    static void setStarters(Starter threads, Starter metrics);

    // Creates and starts the save, cyclic preset, active-upload and backup
    // threads, in that order; a thread that already exists is kept.
    void startThreads();
    // Creates and starts the metrics thread once.
    void startPrometheusThread();

    CLoadPresetSceneCyclicallyThread* getPresetCyclicThread() const { return m_presetCyclicThread.get(); }
    CSaveProcessorParamThread* getSaveParamThread() const { return m_saveParamThread.get(); }
    CActiveUploadDataThread* getActiveUploadThread() const { return m_activeUploadThread.get(); }
    CParamBackUp* getParamBackUp() const { return m_paramBackUp.get(); }

    // Ends every thread (cyclic preset first, metrics last) and empties the
    // slots. Returns when all have ended. The thread objects are deleted, in
    // the same order, when the manager goes.
    void stopAllThreads();

    // The host the metrics listener binds to: the address of the bridge
    // "br0" while it is up, else the loopback address.
    static std::string metricsHost();
    int metricsPort() const { return m_metricsPort; }

    // The slots, for the starters.
    CThreadSlot<CLoadPresetSceneCyclicallyThread>& presetCyclicSlot() { return m_presetCyclicThread; }
    CThreadSlot<CSaveProcessorParamThread>& saveParamSlot() { return m_saveParamThread; }
    CThreadSlot<CActiveUploadDataThread>& activeUploadSlot() { return m_activeUploadThread; }
    CThreadSlot<CParamBackUp>& paramBackUpSlot() { return m_paramBackUp; }
    CThreadSlot<CPrometheusUpdateParamThread>& prometheusSlot() { return m_prometheusThread; }

private:
    void deleteRetiredThreads();

    int m_metricsPort;
    std::mutex m_startMutex;  // one start or stop at a time
    CThreadSlot<CLoadPresetSceneCyclicallyThread> m_presetCyclicThread;
    CThreadSlot<CSaveProcessorParamThread> m_saveParamThread;
    CThreadSlot<CActiveUploadDataThread> m_activeUploadThread;
    CThreadSlot<CParamBackUp> m_paramBackUp;
    CThreadSlot<CPrometheusUpdateParamThread> m_prometheusThread;
};

// The running application's thread manager and its service threads; null
// before the application exists (never created here, so parts tested alone
// see none) and for a thread not started or already stopped.
CThreadManager* runningThreads();
CActiveUploadDataThread* uploadThread();
CSaveProcessorParamThread* saveThread();
CLoadPresetSceneCyclicallyThread* cyclicThread();
CParamBackUp* backupThread();
