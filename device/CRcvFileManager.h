#pragma once
// The receiving-card parameter files of the device: ".rcvcmd" files in
// "/data/local/rcvcmd/" and ".rcvbp" files in "/data/local/rcvbp/", each known
// by a 16-bit id (never reused) and its name. Files are listed at start-up,
// imported from the "rcvcmd" and "rcvbp" folders of a USB disk (at most 32 in
// the device), deleted, and sent to the receiving cards for immediate use
// (send) or to be stored in them (save) through the receiving-card library.
// Every change of state is reported to the hosts as data block 0x8f.
//
// A host's job (the receiving-card kinds of kJobKinds, device/JobTurn.h:
// import, send, save, delete) is accepted or refused when it is asked for: an
// accepted import, send or save reads as running (block 0x8f kind 1) before
// the request returns and until it ends; its end (import state 0, send
// progress 100) stays readable until the next job of its kind is accepted
// (an import's, or until another disk is listed or the disk is pulled).
// A refused request changes no state.
//
// A member of CDeviceSimulatorHelper. Thread-safety: the lists and the next
// id are guarded by a recursive mutex; progress, state and busy flags are
// atomic and change between jobs only under a mutex of their own. Imports,
// sends and saves run on threads of their own; the service's stop and the
// destructor end them and wait for them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/JobTurn.h"

class CRcvFileManager {
public:
    static constexpr size_t kMaxDeviceFiles = 32;
    static constexpr int32_t kCommandCapacity = 4096;
    static constexpr int32_t kSendBufferSize = 2048;
    static constexpr int32_t kSaveDataSize = 1536;
    // Longest wait after one save command that a library result may ask for.
    static constexpr int32_t kMaxCommandDelayMs = 10000;
    static constexpr uint16_t kBlockCode = 0x8f;
    static constexpr uint16_t kAllPorts = 0xFFFF;
    // The widest name block 0x8f carries; longer names are not taken.
    static constexpr size_t kMaxNameBytes = 64;
    // The largest file an import takes: one that holds as many commands as
    // the cards take (kCommandCapacity send commands of kSendBufferSize
    // bytes and as many save records of kSaveDataSize bytes, 14 MiB), even
    // written out as hex text (about 30 MB).
    static constexpr uint64_t kMaxFileBytes = 32ull << 20;

    static constexpr uint8_t kImportIdle = 1;
    static constexpr uint8_t kImportRunning = 255;
    static constexpr uint8_t kImportDone = 0;

    // What the manager needs of other subsystems. The defaults go through the
    // model's services; tests replace them.
    struct SServices {
        // Sends one command to the receiving cards behind an output port
        // (0xFFFF all ports).
        std::function<void(uint16_t portIdx, int a, int b, const uint8_t* data, uint16_t length, int c)> sendToRcv;
        // Holds receiving-card monitoring for that many milliseconds.
        std::function<void(int delayMs)> delayStart;
        // Mount path of the USB disk.
        std::function<std::string()> getUDiskPath;
        // Queues data block codes of a receiving-card file kind for upload.
        std::function<void(int32_t kind, const std::vector<uint16_t>& codes)> uploadRcvFileBlocks;
        // Runs a job on a thread of its own.
        std::function<void(std::function<void()>)> runDetached;
    };

    CRcvFileManager();
    ~CRcvFileManager();
    CRcvFileManager(const CRcvFileManager&) = delete;
    CRcvFileManager& operator=(const CRcvFileManager&) = delete;

    // Replaces the services (unset members keep their defaults).
    void setServices(SServices services);

    void initRcvFileManager();
    // Queues block 0x8f of kind 1, then of kind 2.
    void uploadRcvFileState();

    // USB disk.
    void updateUdiskRcvFileList(const std::string& mountPath);
    void createRcvFileNameVectorInDisk(const std::string& mountPath);
    void clearUdiskRcvFileList();
    size_t getUdiskRcvFileCount() const;
    std::vector<std::string> getUdiskRcvcmdFileNames() const;
    std::vector<std::string> getUdiskRcvbpFileNames() const;

    // Device files.
    bool addRcvFileInDevice(const std::string& name);
    uint16_t getRcvFileCountInDevice() const;
    bool getRcvFileNameById(uint16_t id, std::string& name) const;
    std::vector<uint16_t> getRcvFileIdList() const;
    // Start-up listing of the device folders; true when both gave a file.
    bool loadRcvFileInDevice();

    // A host's job, one of the receiving-card kinds: true when it was
    // accepted (an import, send or save then reads as running and runs on a
    // thread of its own; a delete is done). Any other kind is refused.
    bool request(EJobKind kind, uint16_t fileId);

    // Starts an import unless one runs: then the request is refused and logged.
    bool startImportRecieveCardParamFile();
    void deleteRecieveCardParamFile(uint16_t id);
    // Start a send, or a send and save, unless one runs (refused and logged).
    bool sendRecieveCardParamFile(uint16_t id);
    bool saveRecieveCardParamFile(uint16_t id);

    // The send and save jobs (full device path), run on the calling thread;
    // each is refused and logged while another send or save runs.
    void sendRcvFileToRcvFun(const std::string& path);
    void saveRcvFileToRcvFun(const std::string& path);
    void sendAndSaveRcvFileFun(const std::string& path);

    // State read by the data-block writers without the lock.
    uint8_t getSendBusy() const { return m_sendBusy.load(); }
    // Percent of the running or last send or save.
    uint32_t getSendProgress() const { return m_sendProgress.load(); }
    uint32_t getImportProgress() const { return m_importProgress.load(); }
    uint8_t getImportState() const { return m_importState.load(); }
    // The mount path of the disk listed now; empty when none is.
    std::string getUDiskMountPath() const;

    // Waits until no import, send or save job runs (tests, shutdown).
    void waitForJobs();
    // Ends the running jobs at their next step or pause and waits for them:
    // the service stops them before the frame path they send on goes. Jobs
    // started afterwards run as before.
    void endJobs();

    static const char* rcvcmdDir() { return "/data/local/rcvcmd/"; }
    static const char* rcvbpDir() { return "/data/local/rcvbp/"; }

private:
    // The turn of the import: taken when one is accepted (state running,
    // progress 0), given back at its end (state done; reported unless the
    // service stops). False when an import runs.
    bool takeImportTurn();
    void endImport(bool report = true);
    // The turn of the sends and saves: taken when one is accepted (busy,
    // progress 0; refused and logged while one runs), given back at its end
    // with the progress it came to.
    enum class ESendSteps { Send, Save, SendThenSave };
    bool takeSendTurn(ESendSteps steps);
    void endSendTurn(uint32_t progress);
    // The import job, once accepted.
    void importRecieveCardParamFileFun();
    // An accepted send or save, run on the calling thread; gives the turn back.
    void runSendJob(const std::string& path, ESendSteps steps);
    // The steps of such a job; false when the library gave no command list
    // (logged). A step the stop cuts short ends early and says so.
    bool sendCommands(const std::string& path, bool countProgress);
    bool saveCommands(const std::string& path);
    // The device path and name of a file id for a send or save; empty when there is none.
    std::string devicePathOf(uint16_t id, std::string& name) const;
    // The device folder of a file name, or empty when the name has another
    // extension or nothing before its dot.
    static std::string deviceDirOf(const std::string& name);
    static std::vector<std::string> filterRcvFileNames(const std::vector<std::string>& names, const char* ext);
    // Why a listed file name cannot be held (null when it can): the device
    // keeps, shows and deletes a file by its name alone.
    static const char* unusableNameReason(const std::string& name);
    // Appends the usable names of `names` to `out`; the others are logged by `caller`.
    static void keepUsableNames(const char* caller, const std::vector<std::string>& names,
                                std::vector<std::string>& out);
    // Starts a job on its own thread, counted so the destructor can wait.
    void startJob(std::function<void()> job);
    bool stopping() const { return m_stopping.load(); }
    // The injected services as they are now, for a job to use outside the lock.
    SServices currentServices() const;

    mutable std::recursive_mutex m_mutex;
    std::vector<std::string> m_rcvFileNameInUdisk;
    std::map<uint16_t, std::string> m_deviceFiles;
    uint16_t m_nextId = 0;
    // Held to take or give back a turn and to change the state between
    // jobs, so a host never reads one job's end with the next one's start.
    std::mutex m_turnMutex;
    std::atomic<uint8_t> m_sendBusy{0};
    std::atomic<uint32_t> m_sendProgress{0};
    std::atomic<uint32_t> m_importProgress{0};
    std::atomic<uint8_t> m_importState{kImportIdle};  // kImportRunning: an import holds the turn

    std::string m_uDiskPath;  // the last mount path the USB-disk watcher gave; under m_mutex
    SServices m_services;

    std::atomic<bool> m_stopping{false};
    std::mutex m_jobMutex;
    std::condition_variable m_jobDone;
    int m_jobs = 0;
    int m_endingJobs = 0;  // endJobs calls under way, and the destructor; under m_jobMutex
};
