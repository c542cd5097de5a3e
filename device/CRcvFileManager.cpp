/*
 * Keeps two lists of receiver parameter files, those on a USB disk and those held on the device,
 * and carries out the requests to import, delete, send and save them. An import copies the disk's
 * listed files into the device folders and gives each new one an id; sends and saves look the file
 * up by that id, have the Vek library turn it into commands and pass these on one by one. So the
 * disk list must be filled before an import finds anything, and the device list before an id means
 * anything. Requests take a turn first and then run as counted background jobs, which the stop
 * cuts short and waits for. m_mutex guards lists and services, m_turnMutex the import and send
 * states, m_jobMutex the job count.
 */
#include "device/CRcvFileManager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "core/CFileUtils.h"
#include "core/FileUtils.h"
#include "core/LogRateLimit.h"
#include "core/LogText.h"
#include "device/ModelServices.h"
#include "platform/DeviceRoot.h"
#include "platform/VekDevice.h"

namespace {

constexpr const char* kRcvcmdExt = ".rcvcmd";
constexpr const char* kRcvbpExt = ".rcvbp";
// Handed to the delayStart service before each command rather than once per job, so the request is
// repeated for as long as commands go out.
constexpr int kMonitorHoldMs = 6000;
constexpr auto kSendGap = std::chrono::milliseconds(10);

// The size test comes first because the subtraction is unsigned: for a 3-byte text and the 7-byte
// ".rcvcmd" it would wrap to a huge offset, and compare would throw std::out_of_range.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

CRcvFileManager::CRcvFileManager() { initRcvFileManager(); }

// Jobs capture `this`, so none may outlive the object. The raised m_endingJobs is not lowered
// again here, which keeps m_stopping set until the end.
CRcvFileManager::~CRcvFileManager() {
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        ++m_endingJobs;
        m_stopping = true;
    }
    m_jobDone.notify_all();
    waitForJobs();
}

// Stops the running jobs and leaves the manager usable afterwards. Calls may overlap: with two
// callers the count goes to 2, the first to finish lowers it to 1 and leaves m_stopping set, and
// only the last one clears it. Clearing it earlier could let a job miss the stop while the other
// caller still waits.
void CRcvFileManager::endJobs() {
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        ++m_endingJobs;
        m_stopping = true;
    }
    // Wakes jobs that sit in a pause between two commands, so they see the stop at once instead of
    // sleeping out their delay.
    m_jobDone.notify_all();
    waitForJobs();
    std::lock_guard<std::mutex> lock(m_jobMutex);
    if (--m_endingJobs == 0) m_stopping = false;
}

// Takes m_mutex before m_turnMutex. Code that needs both at once must keep this order, or two
// threads could block each other. Resetting m_nextId makes ids start at 0 again, so ids given out
// earlier may then name other files.
void CRcvFileManager::initRcvFileManager() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::lock_guard<std::mutex> turn(m_turnMutex);
    m_rcvFileNameInUdisk.clear();
    m_deviceFiles.clear();
    m_nextId = 0;
    m_sendBusy = 0;
    m_sendProgress = 0;
    m_importProgress = 0;
    m_importState = kImportIdle;
}

// Only the callbacks that are set replace the registered ones, so a caller can register one
// service and leave the others as they are. A send or save already past its library calls goes on
// with its own copy of sendToRcv and delayStart, while the upload callback is looked up anew at
// each upload.
void CRcvFileManager::setServices(SServices services) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (services.sendToRcv) m_services.sendToRcv = std::move(services.sendToRcv);
    if (services.delayStart) m_services.delayStart = std::move(services.delayStart);
    if (services.getUDiskPath) m_services.getUDiskPath = std::move(services.getUDiskPath);
    if (services.uploadRcvFileBlocks) m_services.uploadRcvFileBlocks = std::move(services.uploadRcvFileBlocks);
    if (services.runDetached) m_services.runDetached = std::move(services.runDetached);
}

// ---------------------------------------------------------------------------
// Services: what is registered, else the model's services.

namespace {

void defaultSendToRcv(uint16_t portIdx, int option, int flag, const uint8_t* data, uint16_t length, int interval) {
    modelServices().sendToRcv(portIdx, static_cast<uint8_t>(option), flag, data, length, interval);
}

void defaultDelayStart(int delayMs) { modelServices().delayMonitorStart(delayMs); }

void defaultUpload(int32_t kind, const std::vector<uint16_t>& codes) {
    modelServices().uploadRcvFileBlocks(kind, codes);
}

}  // namespace

// The callback is copied under the lock and called after it is released, so it can take its time
// or read this manager from another thread without blocking on m_mutex. Callers likewise release
// m_turnMutex first: it is not recursive, and a callback that reads the turn state on the same
// thread would deadlock.
void CRcvFileManager::uploadRcvFileState() {
    std::function<void(int32_t, const std::vector<uint16_t>&)> upload;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        upload = m_services.uploadRcvFileBlocks;
    }
    if (!upload) upload = defaultUpload;
    upload(1, {kBlockCode});
    upload(2, {kBlockCode});
}

void CRcvFileManager::startJob(std::function<void()> job) {
    std::function<void(std::function<void()>)> runDetached;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        runDetached = m_services.runDetached;
    }
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        // Counted before the launch, not inside the job: otherwise waitForJobs could see 0 and
        // return while a thread was still about to start.
        ++m_jobs;
    }
    auto counted = [this, job = std::move(job)] {
        job();
        std::lock_guard<std::mutex> lock(m_jobMutex);
        --m_jobs;
        // Notified with m_jobMutex still held. A waiter in the destructor cannot get past its wait
        // until the lock is released, so the condition variable still exists during this call.
        m_jobDone.notify_all();
    };
    if (runDetached) {
        runDetached(std::move(counted));
    } else {
        std::thread(std::move(counted)).detach();
    }
}

// Must not be called from within a job: the job is itself counted until it returns, so the wait
// would never end.
void CRcvFileManager::waitForJobs() {
    std::unique_lock<std::mutex> lock(m_jobMutex);
    m_jobDone.wait(lock, [this] { return m_jobs == 0; });
}

// Test and change happen under one lock, so of two simultaneous requests exactly one gets true.
// Whoever gets true must see to it that endImport runs, or every later import is refused.
bool CRcvFileManager::takeImportTurn() {
    std::lock_guard<std::mutex> lock(m_turnMutex);
    if (m_importState == kImportRunning) return false;
    m_importProgress = 0;
    m_importState = kImportRunning;
    return true;
}

// Ends the turn taken by takeImportTurn. With `report` false the state still becomes done, so a
// later import can start, but nothing is uploaded.
void CRcvFileManager::endImport(bool report) {
    {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        // Cut short by the stop, it keeps the progress it came to.
        if (report) m_importProgress = 100;
        m_importState = kImportDone;
    }
    if (report) uploadRcvFileState();
}

// Claims the single turn that sends and saves share, so commands of two files never mix. A true
// result obliges the caller to reach endSendTurn, which runSendJob does. The refusal is logged
// after the lock is released.
bool CRcvFileManager::takeSendTurn(ESendSteps steps) {
    {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        if (!m_sendBusy) {
            m_sendBusy = 1;
            m_sendProgress = 0;
            return true;
        }
    }
    if (steps == ESendSteps::Send)
        ZELVO_LOG_LIMITED(spdlog::level::info, " {} rcvfile sending", "sendRcvFileToRcvFun");
    else
        ZELVO_LOG_LIMITED(spdlog::level::info, " {} rcvfile saving", "saveRcvFileToRcvFun");
    return false;
}

// Progress and the busy flag change under one lock, so a new turn cannot start in between and have
// its fresh 0 overwritten by the old job's final figure.
void CRcvFileManager::endSendTurn(uint32_t progress) {
    std::lock_guard<std::mutex> lock(m_turnMutex);
    m_sendProgress = progress;
    m_sendBusy = 0;
}

std::string CRcvFileManager::getUDiskMountPath() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_uDiskPath;
}

// ---------------------------------------------------------------------------
// USB disk

void CRcvFileManager::updateUdiskRcvFileList(const std::string& mountPath) {
    {
        // A refresh replaces the list: a disk seen twice must not list its files twice.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_uDiskPath = mountPath;
        m_rcvFileNameInUdisk.clear();
    }
    createRcvFileNameVectorInDisk(mountPath);
    {
        // Another disk: the last import's end no longer describes it. A
        // running import reads as running until it ends.
        std::lock_guard<std::mutex> lock(m_turnMutex);
        if (m_importState != kImportRunning) {
            m_importState = kImportIdle;
            m_importProgress = 0;
        }
    }
    uploadRcvFileState();
}

// Looks in the two subfolders rcvcmd and rcvbp of the mount path, not in its root. A folder that
// yields nothing is only logged, so a disk with one kind of file still gets listed. Names are
// appended to m_rcvFileNameInUdisk; the caller empties it beforehand.
void CRcvFileManager::createRcvFileNameVectorInDisk(const std::string& mountPath) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CFileUtils files;
    std::vector<std::string> listed;
    if (!files.getFilesByExtension(mountPath + "/" + "rcvcmd", listed, kRcvcmdExt))
        spdlog::info("{} rcvfile CreateRcvbpFileNameVectorInDisk no rcvcmd file", "createRcvFileNameVectorInDisk");
    if (!files.getFilesByExtension(mountPath + "/" + "rcvbp", listed, kRcvbpExt))
        spdlog::info("{} rcvfile CreateRcvbpFileNameVectorInDisk no rcvbp file", "createRcvFileNameVectorInDisk");
    keepUsableNames("createRcvFileNameVectorInDisk", listed, m_rcvFileNameInUdisk);
    spdlog::info("{} rcvfile m_rcvFileNameInUdisk size = {}", "createRcvFileNameVectorInDisk",
                 m_rcvFileNameInUdisk.size());
}

// Returns a fixed text that needs no freeing, or nullptr when the name can be used. Control
// characters are tested first, then the extension, then the length, and the first failure is the
// one reported.
const char* CRcvFileManager::unusableNameReason(const std::string& name) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xE4 would read as -28, fall
    // below 0x20 and get every non-ASCII name rejected. As unsigned it is 228 and passes.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "control characters in the name";
    if (deviceDirOf(name).empty()) return "no name before the extension";
    if (name.size() > kMaxNameBytes) return "name longer than 64 bytes";
    return nullptr;
}

void CRcvFileManager::keepUsableNames(const char* caller, const std::vector<std::string>& names,
                                      std::vector<std::string>& out) {
    for (const std::string& name : names) {
        if (const char* reason = unusableNameReason(name)) {
            // The name goes through logText because it may have been refused for the very control
            // characters that would upset the log.
            spdlog::warn("{} rcvfile {} skipped: {}", caller,
                         zelvo::logText(reinterpret_cast<const uint8_t*>(name.data()), name.size()), reason);
            continue;
        }
        out.push_back(name);
    }
}

// A running import is not disturbed in its bookkeeping: it copied the names and the mount path at
// its start, and its state is left for endImport to change.
void CRcvFileManager::clearUdiskRcvFileList() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_rcvFileNameInUdisk.clear();
        m_uDiskPath.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        if (m_importState != kImportRunning) {
            m_importState = kImportIdle;
            m_importProgress = 0;
        }
    }
    uploadRcvFileState();
}

size_t CRcvFileManager::getUdiskRcvFileCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_rcvFileNameInUdisk.size();
}

std::vector<std::string> CRcvFileManager::filterRcvFileNames(const std::vector<std::string>& names, const char* ext) {
    std::vector<std::string> out;
    for (const std::string& name : names)
        if (endsWith(name, ext)) out.push_back(name);
    return out;
}

std::vector<std::string> CRcvFileManager::getUdiskRcvcmdFileNames() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return filterRcvFileNames(m_rcvFileNameInUdisk, kRcvcmdExt);
}

std::vector<std::string> CRcvFileManager::getUdiskRcvbpFileNames() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return filterRcvFileNames(m_rcvFileNameInUdisk, kRcvbpExt);
}

// ---------------------------------------------------------------------------
// Device files

bool CRcvFileManager::addRcvFileInDevice(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_deviceFiles.size() >= kMaxDeviceFiles) return false;
    for (const auto& [id, held] : m_deviceFiles)
        if (held == name) return false;
    m_deviceFiles[m_nextId++] = name;
    return true;
}

uint16_t CRcvFileManager::getRcvFileCountInDevice() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return static_cast<uint16_t>(m_deviceFiles.size());
}

bool CRcvFileManager::getRcvFileNameById(uint16_t id, std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_deviceFiles.find(id);
    if (it == m_deviceFiles.end()) return false;
    name = it->second;
    return true;
}

std::vector<uint16_t> CRcvFileManager::getRcvFileIdList() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<uint16_t> ids;
    for (const auto& entry : m_deviceFiles) ids.push_back(entry.first);
    return ids;
}

// Rebuilds the device list from the two folders. m_nextId is not reset, so every file gets a new
// id: three files loaded first as 0, 1, 2 come back from a second load as 3, 4, 5, and the old ids
// find nothing. Returns true only if both kinds had at least one usable name.
bool CRcvFileManager::loadRcvFileInDevice() {
    bool both = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_deviceFiles.clear();
        spdlog::info("{} rcvfile in", "loadRcvFileInDevice");
        CFileUtils files;
        std::vector<std::string> listed;
        std::vector<std::string> rcvcmd;
        std::vector<std::string> rcvbp;
        files.getFilesByExtension(platform::devicePath(rcvcmdDir()), listed, kRcvcmdExt);
        keepUsableNames("loadRcvFileInDevice", listed, rcvcmd);
        // Emptied so that no rcvcmd name can carry over into the rcvbp list.
        listed.clear();
        files.getFilesByExtension(platform::devicePath(rcvbpDir()), listed, kRcvbpExt);
        keepUsableNames("loadRcvFileInDevice", listed, rcvbp);
        // rcvcmd files are entered first and so win the places: with 20 of each kind and room for
        // 32, all 20 rcvcmd files and the first 12 rcvbp files are held.
        for (const auto* list : {&rcvcmd, &rcvbp}) {
            for (const std::string& name : *list) {
                // The device map (and block 0x8f) hold 32 files: more copied
                // in by hand are left out.
                if (m_deviceFiles.size() >= kMaxDeviceFiles) {
                    spdlog::warn("{} rcvfile {} left out, the device holds {} files", "loadRcvFileInDevice", name,
                                 kMaxDeviceFiles);
                    continue;
                }
                spdlog::info("{} rcvfile name = {}", "loadRcvFileInDevice", name);
                m_deviceFiles[m_nextId++] = name;
            }
        }
        both = !rcvcmd.empty() && !rcvbp.empty();
    }
    uploadRcvFileState();
    return both;
}

// Maps a name to its folder by extension alone. The empty result covers both an unknown extension
// and a name that is nothing but the extension, such as ".rcvcmd"; callers must check for it
// before building a path.
std::string CRcvFileManager::deviceDirOf(const std::string& name) {
    const std::string ext = zelvo::getFileExtension(name);  // empty without a dot after the first character
    if (ext == kRcvcmdExt) return rcvcmdDir();
    if (ext == kRcvbpExt) return rcvbpDir();
    return {};
}

// ---------------------------------------------------------------------------
// Import

bool CRcvFileManager::request(EJobKind kind, uint16_t fileId) {
    switch (kind) {
        case EJobKind::RcvImport: return startImportRecieveCardParamFile();
        case EJobKind::RcvSend: return sendRecieveCardParamFile(fileId);
        case EJobKind::RcvSave: return saveRecieveCardParamFile(fileId);
        case EJobKind::RcvDelete: deleteRecieveCardParamFile(fileId); return true;
        default: return false;
    }
}

bool CRcvFileManager::startImportRecieveCardParamFile() {
    // One import at a time: each would copy every file of the disk again.
    // Running from here, before the host's next frame is read: the host
    // never reads the last import's end while this one runs.
    if (!takeImportTurn()) {
        ZELVO_LOG_LIMITED(spdlog::level::info, " {} rcvfile importing", "startImportRecieveCardParamFile");
        return false;
    }
    uploadRcvFileState();
    startJob([this] { importRecieveCardParamFileFun(); });
    return true;
}

// Runs with the import turn already taken, and each way out goes through endImport to give it
// back. The name lists are copies, so a disk list refreshed meanwhile does not change what this
// run copies.
void CRcvFileManager::importRecieveCardParamFileFun() {
    std::string mount;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        mount = m_services.getUDiskPath ? m_services.getUDiskPath() : m_uDiskPath;
    }
    zelvo::makeDirs(platform::devicePath(rcvcmdDir()));
    zelvo::makeDirs(platform::devicePath(rcvbpDir()));

    const std::vector<std::string> rcvcmd = getUdiskRcvcmdFileNames();
    const std::vector<std::string> rcvbp = getUdiskRcvbpFileNames();
    // One import runs at a time and lists what the disk holds: with files to
    // copy its lines come at its pace; with none it ends at once, so a host
    // repeating it would set the pace, and the line goes through the limit.
    if (rcvcmd.empty() && rcvbp.empty())
        ZELVO_LOG_LIMITED(spdlog::level::info, "{} rcvfile rcvcmdFilesCnt={} rcvbpFilesCnt={} rcvfileInDevice={}",
                          "importRecieveCardParamFileFun", rcvcmd.size(), rcvbp.size(), getRcvFileCountInDevice());
    else
        spdlog::info("{} rcvfile rcvcmdFilesCnt={} rcvbpFilesCnt={} rcvfileInDevice={}",
                     "importRecieveCardParamFileFun", rcvcmd.size(), rcvbp.size(), getRcvFileCountInDevice());

    const size_t total = rcvcmd.size() + rcvbp.size();
    CFileUtils files;
    // Lets one loop serve both kinds. `names` refers to the local vectors above, so an entry must
    // not be kept beyond this function.
    struct SKind {
        const std::vector<std::string>& names;
        const char* udiskSub;
        const char* deviceDir;
        const char* fullLog;
        size_t before;  // files of the kinds imported earlier
    };
    const SKind kinds[] = {
        {rcvcmd, "rcvcmd", rcvcmdDir(), "{} rcvfile RcvFileCntInDevice(rcvcmd) is Full", 0},
        {rcvbp, "rcvbp", rcvbpDir(), "{} rcvfile RcvFileCntInDevice(rcvbp) is Full", rcvcmd.size()},
    };
    for (const SKind& kind : kinds) {
        for (size_t k = 0; k < kind.names.size(); ++k) {
            // Tested before each copy, so no file is written that could not be listed afterwards.
            // A full device ends the whole import, which then reads as done with progress 100.
            if (getRcvFileCountInDevice() >= kMaxDeviceFiles) {
                spdlog::info(fmt::runtime(kind.fullLog), "importRecieveCardParamFileFun");
                endImport();
                return;
            }
            // The stop is only looked at between files, so a copy that has begun is finished
            // first.
            if (stopping()) {
                endImport(false);
                return;
            }
            const std::string& name = kind.names[k];
            // A name the device already holds is overwritten and keeps its id.
            // A file that did not arrive is not listed as held.
            // No link on the disk is followed, not even one of its folders.
            const zelvo::SOutsidePath source{mount, std::string(kind.udiskSub) + "/" + name};
            if (files.CopyFile(source, platform::devicePath(kind.deviceDir) + name, kMaxFileBytes))
                addRcvFileInDevice(name);
            else
                spdlog::error("{} rcvfile {} not imported", "importRecieveCardParamFileFun", name);
            // Counts the files before the current one. With 3 rcvcmd and 2 rcvbp files the last
            // one gives 100 / 5 * (3 + 1) = 80, and endImport sets the 100. With no files the loop
            // body never runs, so `total` is not 0 here.
            m_importProgress = static_cast<uint32_t>(100.0 / static_cast<double>(total) *
                                                     static_cast<double>(kind.before + k));
            uploadRcvFileState();
        }
    }
    endImport();
}

// ---------------------------------------------------------------------------
// Delete, send and save requests

void CRcvFileManager::deleteRecieveCardParamFile(uint16_t id) {
    std::string name;
    if (!getRcvFileNameById(id, name)) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}: rcvfile {} not exist", "deleteRecieveCardParamFile", id);
    } else {
        const std::string dir = deviceDirOf(name);
        if (zelvo::getFileExtension(name).empty()) {
            ZELVO_LOG_LIMITED(spdlog::level::info, "{}: rcvfile {} not exist", "deleteRecieveCardParamFile", id);
            return;
        }
        if (dir.empty()) return;
        const std::string path = platform::devicePath(dir) + name;
        CFileUtils().RemoveFile(path);
        // The literal is split after \x9A because a hex escape swallows every hex digit that
        // follows, and the D and e of "Delete" are hex digits. The three bytes are a full-width
        // colon in UTF-8.
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}\xEF\xBC\x9A" "Delete {}", "deleteRecieveCardParamFile", path);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_deviceFiles.erase(id);
    }
    uploadRcvFileState();
}

// Fills `name` and returns the full path, or an empty string when the id is unknown or its
// extension has no folder. No separator is put between folder and name, so the folder path has to
// end with one.
std::string CRcvFileManager::devicePathOf(uint16_t id, std::string& name) const {
    if (!getRcvFileNameById(id, name) || zelvo::getFileExtension(name).empty()) return {};
    const std::string dir = deviceDirOf(name);
    return dir.empty() ? std::string() : platform::devicePath(dir) + name;
}

// A send or save runs from its acceptance: the turn is taken here, so the
// host's next read says it runs and a second request is refused at once.
bool CRcvFileManager::sendRecieveCardParamFile(uint16_t id) {
    std::string name;
    const std::string path = devicePathOf(id, name);
    if (path.empty()) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}: rcvfile {} not exist", "sendRecieveCardParamFile", id);
        return false;
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: rcvfile ID={} name={} send", "sendRecieveCardParamFile", id, name);
    if (!takeSendTurn(ESendSteps::Send)) return false;
    uploadRcvFileState();
    // The path is captured by value: the job no longer depends on the id, which may be deleted
    // before it runs.
    startJob([this, path] { runSendJob(path, ESendSteps::Send); });
    return true;
}

// Accepting a save means sending the file first and then saving it, in one job under one turn, so
// no other send can slip in between the two steps.
bool CRcvFileManager::saveRecieveCardParamFile(uint16_t id) {
    std::string name;
    const std::string path = devicePathOf(id, name);
    if (path.empty()) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}: rcvfile {} not exist", "saveRecieveCardParamFile", id);
        return false;
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: rcvfile ID={} name={} save", "saveRecieveCardParamFile", id, name);
    if (!takeSendTurn(ESendSteps::SendThenSave)) return false;
    uploadRcvFileState();
    startJob([this, path] { runSendJob(path, ESendSteps::SendThenSave); });
    return true;
}

// Unlike the requests by id, this and the next two methods run the whole job on the calling thread
// and return when it is over. If the turn is taken they do nothing beyond the log line.
void CRcvFileManager::sendRcvFileToRcvFun(const std::string& path) {
    if (takeSendTurn(ESendSteps::Send)) runSendJob(path, ESendSteps::Send);
}

void CRcvFileManager::saveRcvFileToRcvFun(const std::string& path) {
    if (takeSendTurn(ESendSteps::Save)) runSendJob(path, ESendSteps::Save);
}

void CRcvFileManager::sendAndSaveRcvFileFun(const std::string& path) {
    if (takeSendTurn(ESendSteps::SendThenSave)) runSendJob(path, ESendSteps::SendThenSave);
}

// Expects the send turn to be held and gives it back. A plain save skips sendCommands; in a
// combined job a library failure while sending also skips the save. The send part of a combined
// job does not count progress, so the figure stays 0 until the save begins.
void CRcvFileManager::runSendJob(const std::string& path, ESendSteps steps) {
    // A save counts its progress over its save commands; a send over its own.
    bool ended = steps == ESendSteps::Save || sendCommands(path, steps == ESendSteps::Send);
    const bool saves = steps != ESendSteps::Send;
    if (ended && saves && !stopping()) ended = saveCommands(path);
    // A library failure leaves the progress where it stopped: not done.
    endSendTurn(ended ? 100 : m_sendProgress.load());
    uploadRcvFileState();
    if (ended && saves)
        ZELVO_LOG_LIMITED(spdlog::level::info, "{} rcvfile {} end save rcv param", "saveRcvFileToRcvFun", path);
}

// ---------------------------------------------------------------------------
// The jobs

namespace {

// Waits `duration` unless the manager stops first; false when it stopped.
template <typename Pred>
bool pauseUnless(std::mutex& mutex, std::condition_variable& cv, std::chrono::milliseconds duration, Pred stopped) {
    std::unique_lock<std::mutex> lock(mutex);
    return !cv.wait_for(lock, duration, stopped);
}

// A job cut short by the stop says how far it came, so a stop that waited
// for the whole job shows in the log.
void logEndedAtStop(const char* job, const std::string& path, int32_t done, int32_t count) {
    spdlog::info("{} rcvfile {} ended at the stop after {} of {} commands", job, path, done, count);
}

}  // namespace

// Returns false only when the library fails; a run cut short by the stop returns true. Progress is
// counted only if the caller asks for it.
bool CRcvFileManager::sendCommands(const std::string& path, bool countProgress) {
    ZELVO_LOG_LIMITED(spdlog::level::info, " {} rcvfile {} start send rcv param", "sendRcvFileToRcvFun", path);
    int32_t hr = VekReceiverRcvParamInitFromFile(path.c_str());
    if (hr < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} rcvfile VekReceiverRcvParamInitFromFile error, hr = {}",
                          "sendRcvFileToRcvFun", hr);
        return false;
    }

    // Every buffer starts as 2048 zero bytes with length 2048.
    std::vector<uint8_t> storage(static_cast<size_t>(kCommandCapacity) * kSendBufferSize, 0);
    std::vector<uint8_t*> buffers(kCommandCapacity);
    std::vector<int32_t> lengths(kCommandCapacity, kSendBufferSize);
    // The pointers lead into one shared block, so `storage` must not be resized and must live
    // until the last command has been sent.
    for (int32_t i = 0; i < kCommandCapacity; ++i) buffers[i] = storage.data() + static_cast<size_t>(i) * kSendBufferSize;
    tagSVekSendCmdData descriptor{buffers.data(), lengths.data(), kCommandCapacity, kCommandCapacity,
                                  kCommandCapacity};
    hr = VekReceiverGetSendCMDData(&descriptor);
    if (hr < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} rcvfile VekReceiverGetSendCMDData error, hr = {}",
                          "sendRcvFileToRcvFun", hr);
        return false;
    }

    // One copy for the whole run: the callbacks are called without m_mutex held, and services
    // registered meanwhile apply from the next job on.
    const SServices services = currentServices();
    // The library's figures are bounded by the buffers it was given.
    const int32_t count = std::clamp(descriptor.cmdCount, 0, kCommandCapacity);
    int32_t i = 0;
    for (; i < count; ++i) {
        // Shows the commands already sent: at i = 3 of 8 it is 300 / 8 = 37. It stays below 100
        // here; the final 100 comes from endSendTurn.
        if (countProgress) m_sendProgress = static_cast<uint32_t>(100 * static_cast<int64_t>(i) / count);
        // The pause comes before each command, the first included, and doubles as the stop check.
        if (!pauseUnless(m_jobMutex, m_jobDone, kSendGap, [this] { return stopping(); })) break;
        (services.delayStart ? services.delayStart : defaultDelayStart)(kMonitorHoldMs);
        // Clamped before the narrowing cast: a negative length becomes 0, and 5000 becomes 2048,
        // so no read goes past the command's own buffer.
        const uint16_t length = static_cast<uint16_t>(std::clamp(lengths[static_cast<size_t>(i)], 0, kSendBufferSize));
        (services.sendToRcv ? services.sendToRcv : defaultSendToRcv)(kAllPorts, 0, 1, buffers[static_cast<size_t>(i)],
                                                                     length, 5);
    }
    if (i < count) logEndedAtStop("sendRcvFileToRcvFun", path, i, count);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} rcvfile {} end send rcv param", "sendRcvFileToRcvFun", path);
    return true;
}

CRcvFileManager::SServices CRcvFileManager::currentServices() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_services;
}

// Loads the file into the library itself instead of relying on an earlier send, because a plain
// save runs without one. As in sendCommands, only a library failure returns false.
bool CRcvFileManager::saveCommands(const std::string& path) {
    ZELVO_LOG_LIMITED(spdlog::level::info, " {} rcvfile start {} save rcv param", "saveRcvFileToRcvFun", path);
    m_sendProgress = 0;
    int32_t hr = VekReceiverRcvParamInitFromFile(path.c_str());
    if (hr < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} rcvfile VekReceiverRcvParamInitFromFile error, hr = {}",
                          "saveRcvFileToRcvFun", hr);
        return false;
    }

    auto records = std::make_unique<tagSVekSaveCmdRecord[]>(kCommandCapacity);  // zero-filled
    for (int32_t i = 0; i < kCommandCapacity; ++i) records[static_cast<size_t>(i)].reserved = -1;
    tagSVekSaveCmdData descriptor{};
    descriptor.field0 = -1;
    descriptor.portIndex = -1;
    descriptor.field8 = -1;
    descriptor.flag = 1;
    descriptor.records = records.get();
    descriptor.cmdCount = kCommandCapacity;
    descriptor.capacity = kCommandCapacity;
    hr = VekReceiverGetSaveCMDData(&descriptor);
    if (hr < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} rcvfile VekReceiverGetSaveCMDData error, hr = {}",
                          "saveRcvFileToRcvFun", hr);
        return false;
    }

    const SServices services = currentServices();
    const int32_t count = std::clamp(descriptor.cmdCount, 0, kCommandCapacity);
    // Keeps the low 16 bits. If the library leaves portIndex at the -1 set above, the port becomes
    // 65535.
    const uint16_t port = static_cast<uint16_t>(descriptor.portIndex & 0xFFFF);
    // With 8 commands the step is 12.5, so the fourth one (i = 3) shows 37.5 cut to 37. The
    // fallback to 1 applies only when there are no commands, and then the loop does not run.
    float step = count > 0 ? 100.0f / static_cast<float>(count) : 0.0f;
    if (step == 0.0f) step = 1.0f;
    int32_t i = 0;
    for (; i < count && !stopping(); ++i) {
        const tagSVekSaveCmdRecord& record = records[static_cast<size_t>(i)];
        m_sendProgress = static_cast<uint32_t>(step * static_cast<float>(i));
        // Uploaded at every command, unlike in sendCommands, so the host can follow a save step by
        // step.
        uploadRcvFileState();
        (services.delayStart ? services.delayStart : defaultDelayStart)(kMonitorHoldMs);
        const uint16_t length = static_cast<uint16_t>(std::clamp(record.length, 0, kSaveDataSize));
        (services.sendToRcv ? services.sendToRcv : defaultSendToRcv)(port, 0, 1, record.data, length, 5);
        // A negative delay means no pause, and the upper bound keeps one odd record from holding
        // up the job and the send turn.
        const int32_t delay = std::clamp(record.delayMs, 0, kMaxCommandDelayMs);
        if (delay > 0 &&
            !pauseUnless(m_jobMutex, m_jobDone, std::chrono::milliseconds(delay), [this] { return stopping(); })) {
            ++i;  // this one went out
            break;
        }
    }
    // If the stop came during the delay after the third command, i was raised to 3 and the log
    // says 3. If that command was the last, i equals count and nothing is logged, since all of
    // them went out.
    if (i < count) logEndedAtStop("saveRcvFileToRcvFun", path, i, count);
    return true;
}
