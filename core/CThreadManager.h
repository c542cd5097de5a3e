#pragma once
// Owns the five long-lived service threads and hands them out: the cyclic
// preset thread, the save thread, the active-upload thread, the backup thread
// and the metrics thread. The main loop starts the first four; the start-up
// job starts the metrics thread. They run until the manager goes.
//
// Thread-safe: the getters may be called from any thread; they return none
// before the thread was started and after stopAllThreads.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class CLoadPresetSceneCyclicallyThread;
class CSaveProcessorParamThread;
class CActiveUploadDataThread;
class CParamBackUp;
class CPrometheusUpdateParamThread;

class CThreadManager {
public:
    // `metricsPort`: the port of the metrics listener (9080 on the device).
    explicit CThreadManager(int metricsPort = 9080);
    ~CThreadManager();
    CThreadManager(const CThreadManager&) = delete;
    CThreadManager& operator=(const CThreadManager&) = delete;

    // Creates and starts the save, cyclic preset, active-upload and backup
    // threads, in that order; a thread that already exists is kept.
    void startThreads();
    // Creates and starts the metrics thread once.
    void startPrometheusThread();

    CLoadPresetSceneCyclicallyThread* getPresetCyclicThread() const { return m_presetCyclicThread.load(); }
    CSaveProcessorParamThread* getSaveParamThread() const { return m_saveParamThread.load(); }
    CActiveUploadDataThread* getActiveUploadThread() const { return m_activeUploadThread.load(); }
    CParamBackUp* getParamBackUp() const { return m_paramBackUp.load(); }

    // Ends every thread (cyclic preset first, metrics last) and empties the
    // slots. Returns when all have ended. The thread objects are deleted, in
    // the same order, when the manager goes.
    void stopAllThreads();

    // The host the metrics listener binds to: the address of the bridge
    // "br0" while it is up, else the loopback address.
    static std::string metricsHost();

private:
    void deleteRetiredThreads();

    int m_metricsPort;
    std::mutex m_startMutex;  // one start or stop at a time
    std::atomic<CLoadPresetSceneCyclicallyThread*> m_presetCyclicThread{nullptr};
    std::atomic<CSaveProcessorParamThread*> m_saveParamThread{nullptr};
    std::atomic<CActiveUploadDataThread*> m_activeUploadThread{nullptr};
    std::atomic<CParamBackUp*> m_paramBackUp{nullptr};
    std::atomic<CPrometheusUpdateParamThread*> m_prometheusThread{nullptr};
    // Stopped threads, kept until the manager goes.
    std::unique_ptr<CLoadPresetSceneCyclicallyThread> m_retiredPresetCyclicThread;
    std::unique_ptr<CSaveProcessorParamThread> m_retiredSaveParamThread;
    std::unique_ptr<CActiveUploadDataThread> m_retiredActiveUploadThread;
    std::unique_ptr<CParamBackUp> m_retiredParamBackUp;
    std::unique_ptr<CPrometheusUpdateParamThread> m_retiredPrometheusThread;
};

// The running application's thread manager and its service threads; null
// before the application exists (never created here, so parts tested alone
// see none) and for a thread not started or already stopped.
CThreadManager* runningThreads();
CActiveUploadDataThread* uploadThread();
CSaveProcessorParamThread* saveThread();
CLoadPresetSceneCyclicallyThread* cyclicThread();
CParamBackUp* backupThread();
