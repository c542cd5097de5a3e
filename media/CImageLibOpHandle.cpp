/*
 * Runs one image-library job per posted event, chosen by a file operation number. A checked upload
 * passes through writeFile, which checks and places it, then crcFile, which ends the transfer and
 * posts a separate addImage job that registers the picture with the application. Jobs share the
 * import state in the device model, which is touched under the model lock, and the memory of the
 * replaced picture, which is touched under the job mutex. Requests to the application are counted
 * before they are sent, and notifyImageLibAnswer wakes the job that waits until the answers have
 * caught up. Library updates also clear vanished pictures from the output groups and settle swaps
 * that were cut off.
 */
#include "media/CImageLibOpHandle.h"

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "core/LogRateLimit.h"
#include "platform/ByteWriter.h"
#include "core/ApplicationParts.h"
#include "core/CThreadManager.h"
#include "core/CFrameDispatcher.h"
#include "core/CWorkerManager.h"
#include "core/Crc32.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "datablocks/CascadePushes.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"
#include "fpga/COutputSerialFrame.h"
#include "fpga/SetParamToFpga.h"
#include "media/CArmToImageLibFrame.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "platform/DeviceRoot.h"
#include "protocol/CHostToArmFrame000100.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kReadFile = 1;
constexpr uint8_t kWriteAndCheck = 2;
constexpr uint8_t kWriteOnly = 4;
constexpr uint8_t kDeleteFile = 5;
constexpr uint8_t kAddImage = 7;
constexpr uint8_t kStorageCapacity = 8;
constexpr uint8_t kUpdateImageLib = 9;
constexpr uint16_t kProcessorBasicInfo = 0x60;
constexpr uint16_t kImportFile = 0x78;
// The result an import's progress record carries while it is still under way. An end replaces it
// with 0, kNotAdded, kCrcMismatch or the application's own code.
constexpr uint8_t kImportRunning = 255;
// The end of the progress scale. While the application adds a picture, the record climbs to 6000
// in the first wait, to 8000 in the slow one and to at most 9000 in the last.
constexpr uint16_t kDone = 10000;
constexpr uint8_t kCrcMismatch = 2;
// A file the application's answer does not settle (no answer, no entry).
constexpr uint8_t kNotAdded = 1;
// The two values of an import lookup that are no final answer; addImage turns both into kNotAdded.
constexpr uint32_t kNoEntry = 0xFFFF;
constexpr uint32_t kPendingEntry = 255;
// With the default pass of 100 ms, the first wait lasts up to 30 s and the slow one up to 60 s
// more. The last wait is 50 passes of 20 ms, so 1 s.
constexpr int kFirstWaitPasses = 300;
constexpr int kSlowWaitPasses = 600;
constexpr int kLastWaitPasses = 50;
constexpr auto kLastWaitPass = 20ms;
constexpr int kShortWaitPasses = 100;
constexpr auto kShortWaitPass = 10ms;
// The real length of one import pass. Progress is computed from nominal steps of 100, so changing
// this alters the duration but not the values reported.
std::atomic<int64_t> s_importPassMs{100};
constexpr auto kAnswerWait = 1000ms;
constexpr auto kRetryPause = 100ms;
constexpr auto kRequestGap = 5ms;
constexpr uint8_t kBackgroundItems = 1;
constexpr uint16_t kOGLayerInfo = 0x36;
constexpr uint16_t kOGImage = 0x3c;
constexpr uint16_t kOGLogoInfo = 0x42;
constexpr uint16_t kMonitoringInfo = 0x89;
const std::vector<uint16_t> kLibraryBlocks = {0xab1, 0xbb1, 0xdb1};
constexpr uint8_t kLayerParams = 0x48;

struct SOperation {
    const char* name;
    uint8_t fileOp;
};
// Read in both directions: fileOpOf finds the number of a name, imageLibOperationName the name of
// a number. A new operation needs its entry here and a case in run().
constexpr SOperation kOperations[] = {
    {"readFile", kReadFile}, {"writeFile", kWriteAndCheck}, {"writeFileOnly", kWriteOnly},
    {"deleteFile", kDeleteFile}, {"addImage", kAddImage}, {"updateImageLibStorageCapacity", kStorageCapacity},
    {"updateImageLib", kUpdateImageLib},
};

// An unknown number gives an empty name.
std::string imageLibOperationName(uint8_t fileOp) {
    for (const SOperation& op : kOperations)
        if (op.fileOp == fileOp) return op.name;
    return {};
}

// Jobs that talk to the application run one at a time.
std::mutex& jobMutex() {
    static std::mutex m;
    return m;
}

// Wakes a job waiting for the application's answers when one is counted.
struct SAnswerSignal {
    std::mutex mutex;
    std::condition_variable cond;
    // Raised with every answer. A waiter remembers the value before it looks at the model, so an
    // answer that comes between that look and its sleep still ends the sleep.
    uint64_t generation = 0;
};
SAnswerSignal& answerSignal() {
    static SAnswerSignal s;
    return s;
}

// The picture an accepted upload replaced, kept beside it under its name
// and kReplacedPictureSuffix until the application has taken the upload: a
// refused upload puts it back, and the first library update of a run
// settles one a killed service left (settleKilledSwaps). Only the jobs
// under the job mutex touch it.
struct SReplacedPicture {
    std::string kept;      // where the old picture waits
    std::string original;  // where it came from
};
SReplacedPicture& replacedPicture() {
    static SReplacedPicture picture;
    return picture;
}

// Library updates posted and not yet started: a retry is left out while
// another update is on its way, so registrations do not pile up retry chains.
std::atomic<int> s_pendingUpdates{0};

// Calls f with the model lock held. The plain auto return type drops references, so a string or
// list handed out is a copy that stays valid after the lock is gone.
template <class F>
auto withHelper(F&& f) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return f(*CDeviceSimulatorHelper::getInstance());
}

CImageLibInfo& library(CDeviceSimulatorHelper& h) { return h.getProcessorParam().getImageLibInfo(); }

bool answered() {
    return withHelper([](CDeviceSimulatorHelper& h) { return library(h).isImageLibAnswerReceived(); });
}

// True once every request counted so far has its answer; false after `time`
// or when the service stops.
bool waitForAnswers(std::chrono::milliseconds time) {
    // One deadline for the whole call: answers that settle only some of the requests do not extend
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + time;
    SAnswerSignal& s = answerSignal();
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Must be read before answered(). The other way round, an answer counted between the
            // two would already be in the remembered value and the wait would sleep through it.
            seen = s.generation;
        }
        if (answered()) return true;
        // A stop is looked at between sleeps only, which is why the import loops wait in short
        // passes.
        if (isServiceStopping()) return false;
        std::unique_lock<std::mutex> lock(s.mutex);
        const bool woken = s.cond.wait_until(lock, deadline, [&] { return s.generation != seen; });
        // Not under the signal's mutex: the answer side holds the model lock
        // while it signals.
        lock.unlock();
        // Time is up, but the last answer may have been counted at that very moment, so the model
        // is asked once more.
        if (!woken) return answered();
    }
}

// Called before the request goes out, so that a quick answer is not counted ahead of the request
// it belongs to.
void countRequest() {
    withHelper([](CDeviceSimulatorHelper& h) { library(h).increaseImageLibRequestCount(); });
}

// Starts a job from even counts: a request an earlier job gave up on would otherwise keep this
// job's waits from ending.
void resetCounters() {
    withHelper([](CDeviceSimulatorHelper& h) { library(h).resetImageLibRequestCounters(); });
}


// Reads a little-endian value: the bytes 10 27 00 00 give 0x2710, which is 10000. A payload too
// short for all four bytes gives 0. Each byte is widened before its shift, as a shift by 24 could
// otherwise run into the sign bit of an int.
uint32_t readU32(const std::vector<uint8_t>& bytes, size_t offset) {
    if (bytes.size() < offset + 4) return 0;
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

// A file of a library directory the application reported: the name is a
// plain file name and the path stays inside the directory (links included);
// empty otherwise.
std::string libraryFile(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.front() != '/' || name.empty() || name == "." || name == "..") return {};
    // Taken as unsigned char so that bytes from 0x80 up, as in UTF-8 names, are not negative and
    // do not count as control characters.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20) return {};
    namespace fs = std::filesystem;
    for (const auto& part : fs::path(directory))
        if (part == "..") return {};
    std::error_code ec;
    // weakly_canonical resolves the links of the part that exists and accepts a missing rest, so
    // the path of a picture yet to be written passes too.
    const fs::path dir = fs::weakly_canonical(platform::devicePath(directory), ec);
    if (ec) return {};
    const fs::path file = fs::weakly_canonical(dir / name, ec);
    // Compared after links are resolved. A link in the directory that leads to /other/b.png has
    // the parent /other and is refused; one that leads to a neighbour in the same directory
    // passes, and the neighbour's path is returned.
    if (ec || file.parent_path() != dir) return {};
    return file.string();
}

// The thumbnail a read asks for: type at payload byte 7, image id at 8-11.
struct SThumbnailFile {
    uint32_t imageId = 0;
    uint8_t type = 0;
    std::string name;
    bool named = false;  // the library knows its name and directory
    std::string path;    // empty when it may not be read
    uint64_t size = 0;   // 0 for a missing, empty or irregular file
};

// Looks the names up under the model lock and the file without it.
SThumbnailFile thumbnailFileOf(const std::vector<uint8_t>& payload) {
    SThumbnailFile f;
    // A payload too short for the type or the id reads as 0 for that field; whether such a
    // thumbnail exists is left to the library's name lookup.
    f.type = payload.size() > 7 ? payload[7] : 0;
    f.imageId = readU32(payload, 8);
    std::string directory;
    withHelper([&](CDeviceSimulatorHelper& h) {
        f.name = library(h).getImageLibThumbnailName(f.imageId, f.type);
        directory = library(h).getThumbnailImageDirPath();
    });
    f.named = !f.name.empty() && !directory.empty();
    if (!f.named) return f;
    zelvo::ModelLockReleased released;
    f.path = libraryFile(directory, f.name);
    // A missing or unreadable file counts as empty: nothing is built from a failed size.
    const int64_t size = f.path.empty() ? -1 : zelvo::getFileSize(f.path);
    std::error_code ec;
    if (size > 0 && std::filesystem::is_regular_file(f.path, ec)) f.size = static_cast<uint64_t>(size);
    return f;
}

// Asks the save thread for the output board parameters and those of this group; without a save
// thread nothing is saved.
void saveGroup(uint8_t groupIdx) {
    CSaveProcessorParamThread* save = saveThread();
    if (!save) return;
    save->requestSaveAllOutputBoardParam();
    save->requestSaveOutputGroupParam(groupIdx);
}

// Clears from every output group the pictures whose library image is gone;
// model lock held.
void removeMissingPictures(CDeviceSimulatorHelper& h, const std::vector<uint32_t>& existing) {
    CActiveUploadDataThread* upload = uploadThread();
    // The groups are walked once, and each kind of reference is handled apart: whatever changed is
    // saved, and its block is pushed when there is an upload thread. Null entries are skipped.
    const std::vector<COutputGroup*> groups = h.getOutputGroups();
    for (COutputGroup* group : groups) {
        if (!group) continue;
        const uint8_t idx = group->getGroupIdx();
        const std::vector<uint8_t> backgrounds = group->removeBackgroundsMissingFromImageLib(existing);
        if (!backgrounds.empty()) {
            saveGroup(idx);
            // The ids are widened from 8 to 32 bits because the upload call takes a list of 32-bit
            // items.
            if (upload)
                upload->uploadOutputGroupImageProtocolBlocks(
                    idx, kBackgroundItems, std::vector<uint32_t>(backgrounds.begin(), backgrounds.end()), {kOGImage});
        }
        for (uint8_t logo : group->removeLogosMissingFromImageLib(existing)) {
            saveGroup(idx);
            if (upload) upload->uploadOutputGroupItemProtocolBlocks(idx, {kOGLogoInfo}, logo);
        }
        // Of the changes made here, only invalidated layers are also sent to the FPGA, and that
        // comes before the save and the push.
        if (group->invalidateLayersWithMissingResource()) {
            SetParamToFpga({static_cast<EFpgaParamType>(kLayerParams)}, {group}, 0, false);
            saveGroup(idx);
            if (upload) upload->uploadOutputGroupProtocolBlocks(idx, {kOGLayerInfo});
        }
        // Nothing is pushed for preset scenes at this point; updateImageLib refreshes their
        // resource usage once the groups are done.
        if (!group->getPresetScenesWithMissingImages(existing).empty()) saveGroup(idx);
    }
}

}  // namespace

// Members are initialized in the order the class declares them, so m_fileOp has to be declared
// before m_operation: fileOpOf must read the name before it is moved away.
CImageLibOpHandle::CImageLibOpHandle(std::string operation, std::vector<uint8_t> payload, uint16_t requestSerial,
                                     tagSRequesterLink requester, int32_t channelType)
    : m_fileOp(fileOpOf(operation)),
      m_operation(std::move(operation)),
      m_payload(std::move(payload)),
      m_requestSerial(requestSerial),
      m_requester(requester),
      m_channelType(channelType) {
    init(EWorkerEventType_ImageLibOp, nullptr);
}

CImageLibOpHandle::CImageLibOpHandle(uint8_t fileOp, std::vector<uint8_t> payload, uint16_t requestSerial,
                                     tagSRequesterLink requester, int32_t channelType)
    : m_fileOp(fileOp),
      m_operation(imageLibOperationName(fileOp)),
      m_payload(std::move(payload)),
      m_requestSerial(requestSerial),
      m_requester(requester),
      m_channelType(channelType) {
    init(EWorkerEventType_ImageLibOp, nullptr);
}

// An unknown name gives 0, which no operation uses, so run() takes its default branch and only
// logs.
uint8_t CImageLibOpHandle::fileOpOf(const std::string& operation) {
    for (const SOperation& op : kOperations)
        if (operation == op.name) return op.fileOp;
    return 0;
}

bool CImageLibOpHandle::post(const std::shared_ptr<CImageLibOpHandle>& job) {
    if (!job) return false;
    const bool update = job->m_fileOp == kUpdateImageLib;
    // Raised before the job is handed over, because a worker may start it, and lower the count in
    // run(), before the call returns. A failed post takes the count back here, since run() will
    // never do it.
    if (update) ++s_pendingUpdates;
    CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
    if (workers && workers->run(job)) return true;
    if (update) --s_pendingUpdates;
    ZELVO_LOG_LIMITED(spdlog::level::err, "CImageLibOpHandle: fileOp {} could not be posted", job->m_fileOp);
    return false;
}

// Estimates the memory a waiting read stands for: the job, the record and a header for each part
// frame. An empty or oversized file costs the bare job, as no record is built for it. The division
// rounds up, so a record one byte longer than a part counts two headers.
size_t CImageLibOpHandle::thumbnailReadCost(uint64_t fileBytes) {
    constexpr size_t kJob = sizeof(CImageLibOpHandle) + 64;  // the job and its request
    if (fileBytes == 0 || fileBytes > kMaxThumbnailFile) return kJob;
    const size_t record = kThumbnailHeader + static_cast<size_t>(fileBytes);
    return kJob + record + CHostToArmFrame000100::kPartHeader * ((record + CHostToArmFrame000100::kPartSize - 1) /
                                                                  CHostToArmFrame000100::kPartSize);
}

bool CImageLibOpHandle::postThumbnailRead(const std::shared_ptr<CImageLibOpHandle>& job) {
    if (!job) return false;
    // Charged to the host now, not when it runs: what waits is what counts.
    job->m_charge =
        zelvo::chargeBacklog(zelvo::EBacklog::Thumbnails, thumbnailReadCost(thumbnailFileOf(job->m_payload).size));
    return post(job);
}

void CImageLibOpHandle::notifyImageLibAnswer() {
    SAnswerSignal& s = answerSignal();
    {
        // Raised under the mutex, so a waiter that has just tested its condition cannot fall
        // asleep between the change and the notify.
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.generation;
    }
    s.cond.notify_all();
}

void CImageLibOpHandle::setImportPassForTesting(std::chrono::milliseconds pass) { s_importPassMs = pass.count(); }

// Lays out a thumbnail record: marker at 0, block at 4, total length at 6, file length at 8, image
// id at 12, type at 16, name from 24 and the file after the header. Bytes not written stay zero.
// An oversized file gives an empty record.
std::vector<uint8_t> CImageLibOpHandle::thumbnailRecord(uint32_t imageId, uint8_t type, const std::string& name,
                                                        const std::vector<uint8_t>& file) {
    if (file.size() > kMaxThumbnailFile) return {};
    std::vector<uint8_t> record(kThumbnailHeader + file.size(), 0);
    zelvo::putLe32(record, 0, 0xABABABAB);
    zelvo::putLe16(record, 4, kThumbnailBlock);
    // The total length has only 16 bits here, so the header and the largest allowed file together
    // must stay below 65536.
    zelvo::putLe16(record, 6, static_cast<uint16_t>(record.size()));
    zelvo::putLe32(record, 8, static_cast<uint32_t>(file.size()));
    zelvo::putLe32(record, 12, imageId);
    record[16] = type;
    // A name longer than its field is cut, and one that fills it has no closing zero. The field
    // must end within kThumbnailHeader, or the file bytes would overwrite it.
    std::memcpy(record.data() + 24, name.data(), std::min(name.size(), kThumbnailNameWidth));
    // An empty vector may hand out a null pointer, which memcpy must not get even for length 0.
    if (!file.empty()) std::memcpy(record.data() + kThumbnailHeader, file.data(), file.size());
    return record;
}

std::vector<std::vector<uint8_t>> CImageLibOpHandle::framingAnswer(const std::vector<uint8_t>& record,
                                                                   uint16_t serial) {
    return CHostToArmFrame000100::partFrames(record.data(), record.size(), serial);
}

void CImageLibOpHandle::run() {
    const uint8_t fileOp = m_fileOp;
    ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle run fileOp={}!", fileOp);
    // Reads ask the application nothing, so they stay outside the job mutex; behind it, a
    // thumbnail could wait out an import of a minute and a half.
    if (fileOp == kReadFile) {
        readFile();
        return;
    }
    // Held for the whole job, its waits included, because the request counters and the replaced
    // picture serve one job at a time.
    std::lock_guard<std::mutex> lock(jobMutex());
    switch (fileOp) {
        case kWriteAndCheck:
            // The order matters: crcFile judges the upload by m_written and m_computedCrc, which
            // writeFile sets.
            writeFile();
            crcFile();
            break;
        case kWriteOnly:
            writeFile();
            break;
        case kDeleteFile:
            ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle {} run!", "deleteFile");
            break;
        case kAddImage:
            addImage();
            break;
        case kStorageCapacity:
            updateImageLibStorageCapacity();
            break;
        case kUpdateImageLib:
            // Lowered before the update runs, so that its retry test counts other updates and not
            // itself.
            --s_pendingUpdates;
            updateImageLib();
            break;
        default:
            ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle nothing run!");
            break;
    }
}

void CImageLibOpHandle::uploadBlocks(const std::vector<uint16_t>& codes) {
    if (CActiveUploadDataThread* upload = uploadThread())
        upload->uploadProtocolBlocks(codes, m_requestSerial, makeRequesterFrame(m_requester));
}

// Writes either the transfer or the processing record of this import under the model lock, then
// pushes the given blocks once the lock is released. An empty list changes the record without
// telling the host.
void CImageLibOpHandle::importProgress(bool transfer, uint8_t result, uint16_t progress,
                                       const std::vector<uint16_t>& codes) {
    withHelper([&](CDeviceSimulatorHelper& h) {
        CBasicData& data = h.getProcessorParam();
        if (transfer)
            data.setFileTransferProgress(m_progress, result, progress);
        else
            data.setFileProcessProgress(m_progress, result, progress);
    });
    if (!codes.empty()) uploadBlocks(codes);
}

// The end of an import that failed; a successful one ends in addImage, which has more to update.
// The final record and both flags change under one lock, so no reader sees a finished import that
// is still marked busy.
void CImageLibOpHandle::endImport(uint8_t result) {
    withHelper([&](CDeviceSimulatorHelper& h) {
        h.getProcessorParam().setFileProcessProgress(m_progress, result, kDone);
        h.setWorkBusy(DeviceWork_ImageLibImport, false);
        library(h).setImageLibImporting(0);
    });
    uploadBlocks({kProcessorBasicInfo, kImportFile});
}

void CImageLibOpHandle::readFile() {
    const SThumbnailFile thumb = thumbnailFileOf(m_payload);
    if (thumb.named) {
        const uint64_t length = thumb.size;
        const bool tooLarge = length > kMaxThumbnailFile;
        // The file is read only for an answer that can still go: a host whose
        // connection is gone since it asked, or a UDP one past what a datagram
        // may bring, costs no read. Its record is cut as a file read's is.
        const bool canGo = length && !tooLarge &&
                           (m_channelType != FrameChannelType_HTA_LAN ||
                            fileReadAnswerCanGo(kThumbnailHeader + length, m_requester, "readFile", false));
        if (canGo || !length || tooLarge)
            ZELVO_LOG_LIMITED(spdlog::level::info, "{}: imageId={}, thumbFileName={}, dataLength={}", "readFile",
                              thumb.imageId, thumb.name, length);
        if (tooLarge)
            ZELVO_LOG_LIMITED(spdlog::level::err,
                              "{}: {} is {} bytes, more than the {} a thumbnail record carries: not read, nothing sent",
                              "readFile", thumb.path, length, kMaxThumbnailFile);
        std::vector<uint8_t> file(canGo ? static_cast<size_t>(length) : 0);
        size_t got = 0;
        // A file that shrank since its size was taken comes up short and is not sent: the record
        // states a length that its bytes must match.
        if (canGo && zelvo::readFileRange(thumb.path, file.data(), file.size(), 0, &got) && got == file.size()) {
            std::vector<FrameWrapperPtr> wrappers;
            // The part frames carry the serial of the request and go to the dispatcher as one
            // output frame.
            for (const std::vector<uint8_t>& frame :
                 framingAnswer(thumbnailRecord(thumb.imageId, thumb.type, thumb.name, file), m_requestSerial))
                wrappers.push_back(makeAnswerWrapper(frame, m_channelType, m_requester, "DB_ImageLibImageThumbnailData"));
            if (CFrameDispatcher* dispatcher = isApplicationCreated() ? getFrameDispatcher() : nullptr)
                dispatcher->sendOutputFrame(std::make_shared<COutputSerialFrame>(wrappers));
        } else if (canGo) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} could not be read whole ({} of {} bytes), nothing sent",
                              "readFile", thumb.path, got, length);
        }
    }
    // Reached on every path, with or without an answer, so the library's note of this read does
    // not stay open.
    withHelper([&](CDeviceSimulatorHelper& h) { library(h).endImageLibRead(thumb.imageId); });
    // After its answer: the host's next reads come after this one's.
    m_charge.release();
    ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle {} run!", "readFile");
}

// Places the received upload in the library directory and returns whether it got there whole. A
// checked upload must have its full length and the expected CRC first; an unchecked one is placed
// as it came.
bool CImageLibOpHandle::writeFile() {
    std::string path;
    std::string received;
    uint32_t length = 0;
    bool hadData = false;
    bool whole = false;
    withHelper([&](CDeviceSimulatorHelper& h) {
        CImageLibInfo& lib = library(h);
        length = lib.getImageLibImportFileLength();
        const std::string& name = lib.getImageLibImportFileName();
        const std::string& directory = lib.getOriginImageDirPath();
        received = lib.getImageLibImportFilePath();
        // With no name, directory or received file there is nothing to place; hadData stays false,
        // so the steps after the check are skipped as well.
        if (name.empty() || directory.empty() || received.empty()) return;
        hadData = true;
        path = libraryFile(directory, name);
        if (path.empty() || path == received) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: \"{}\" in \"{}\" is no file of the library, not written",
                              "writeFile", name,
                              directory);
            // Only the target is dropped. hadData stays true, so the import buffer is still freed
            // and the progress still reported.
            path.clear();
        }
        whole = lib.getImageLibImportReceived() == length;
    });
    // A checked upload is checked where it came in: one that fails never
    // replaces the picture of that name.
    const bool check = m_fileOp == kWriteAndCheck;
    m_computedCrc = 0;
    std::optional<uint32_t> checked;
    // Done outside the model lock, as reading a large upload takes time.
    if (check && !path.empty() && whole) {
        // The data is on disk before the rename below gives it the picture's name, so a power cut
        // does not leave that name on unwritten data.
        zelvo::fsyncFile(received);
        std::ifstream in(received, std::ios::binary);
        checked = zelvo::calcStreamRangeCrc32UnlessStopping(in, 0, length);
        m_computedCrc = checked.value_or(0);
    }
    // A check a stop ended accepts nothing.
    const bool accepted = !check || (whole && checked && m_computedCrc == readU32(m_payload, 16));
    m_written = false;
    if (hadData) {
        withHelper([&](CDeviceSimulatorHelper& h) {
            CImageLibInfo& lib = library(h);
            // The upload becomes the picture whole, so no stale tail of an
            // older file survives. An unchecked short upload leaves a short file.
            if (!path.empty() && accepted) {
                // Must come before the move, which overwrites whatever has that name.
                if (check) keepReplacedPicture(path);
                // A rename cannot cross file systems, so moveFile is the fallback. An unchecked
                // upload that came in short is moved too, yet m_written stays false for it.
                m_written = (zelvo::renameFile(received, path) || zelvo::moveFile(received, path)) && whole;
            }
            lib.freeImageLibImportBuffer();
        });
        importProgress(true, kImportRunning, 8000, {kImportFile});
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}: imageFile={}, fileSize={}, status={}", "writeFile", path, length,
                          m_written);
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle {} run!", "writeFile");
    return m_written;
}

void CImageLibOpHandle::keepReplacedPicture(const std::string& path) {
    SReplacedPicture& replaced = replacedPicture();
    std::error_code ec;
    // Forgets an earlier swap first, so that a new picture with nothing to replace does not lead
    // to an old one being put back.
    replaced = {};
    if (!std::filesystem::is_regular_file(path, ec)) return;
    const std::string kept = path + kReplacedPictureSuffix;
    // From here until writeFile moves the upload in, the picture's own name does not exist. A
    // service killed in that gap leaves just the kept file, which is how settleKilledSwaps
    // recognizes the case.
    if (zelvo::renameFile(path, kept)) replaced = {kept, path};
}

// Ends the swap that keepReplacedPicture began: an added upload lets the old picture go, a refused
// one is overwritten by it. Without a kept picture there is nothing to do.
void CImageLibOpHandle::settleReplacedPicture(bool added) {
    SReplacedPicture& replaced = replacedPicture();
    if (replaced.kept.empty()) return;
    if (added) {
        std::error_code ec;
        std::filesystem::remove(replaced.kept, ec);
    } else if (zelvo::renameFile(replaced.kept, replaced.original)) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: the upload was not added, \"{}\" is back as it was", "addImage",
                          replaced.original);
    }
    replaced = {};
}

void CImageLibOpHandle::settleKilledSwaps(const std::string& directory) {
    namespace fs = std::filesystem;
    if (directory.empty()) return;
    // The probe need not exist. It passes the directory through the checks of libraryFile and
    // yields its resolved path, the same form keepReplacedPicture stored, so the comparison with
    // held works.
    const std::string probe = libraryFile(directory, std::string("x") + kReplacedPictureSuffix);
    if (probe.empty()) return;
    const fs::path dir = fs::path(probe).parent_path();
    // The one this run's upload keeps until its end is its own.
    const std::string held = replacedPicture().kept;
    const std::string suffix = kReplacedPictureSuffix;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A name that is nothing but the suffix has no original to go back to, so it is skipped
        // too.
        if (name.size() <= suffix.size() || !name.ends_with(suffix) || it->path().string() == held ||
            !it->is_regular_file(ec))
            continue;
        // Cutting off the suffix gives the picture's own name: logo.png plus the suffix becomes
        // logo.png again.
        const fs::path original = dir / name.substr(0, name.size() - suffix.size());
        std::error_code gone;
        if (fs::exists(original, gone) || gone) {
            // The upload's checked file took its place: the old one goes.
            fs::remove(it->path(), gone);
            ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: an upload replacing \"{}\" was cut off; the upload is kept",
                              "settleKilledSwaps", original.filename().string());
        } else if (zelvo::renameFile(it->path().string(), original.string())) {
            ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: an upload replacing \"{}\" was cut off; it is back as it was",
                              "settleKilledSwaps", original.filename().string());
        }
    }
}

void CImageLibOpHandle::crcFile() {
    std::string path;
    bool named = false;
    withHelper([&](CDeviceSimulatorHelper& h) {
        CImageLibInfo& lib = library(h);
        named = !lib.getImageLibImportFileName().empty();
        if (named) path = libraryFile(lib.getOriginImageDirPath(), lib.getImageLibImportFileName());
    });
    // Without a file name addImage would have nothing to register, so both progress records are
    // closed here and the busy state is cleared.
    if (!named) {
        // Nothing was written: the import still ends, its record final.
        importProgress(true, kNotAdded, kDone, {});
        settleReplacedPicture(false);
        endImport(kNotAdded);
        ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle {} run!", "crcFile");
        return;
    }
    // writeFile checked the upload and placed it only when it matched.
    const uint32_t expected = readU32(m_payload, 16);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}, crc={}, calcCrc={}", "crcFile", expected, m_computedCrc);
    // m_written is needed beside the sum: an upload that matched but could not be moved into place
    // also ends as kCrcMismatch.
    const bool match = m_written && m_computedCrc == expected;
    // The transfer record closes and the processing record opens at 0 under one lock, so the host
    // does not see a gap between the two phases.
    withHelper([&](CDeviceSimulatorHelper& h) {
        h.getProcessorParam().setFileTransferProgress(m_progress, match ? 0 : kCrcMismatch, kDone);
        h.getProcessorParam().setFileProcessProgress(m_progress, kImportRunning, 0);
    });
    uploadBlocks({kImportFile});
    if (match) {
        // A picture, not a program: readable by all, written only by the service.
        ::chmod(path.c_str(), 0644);
        // Posted as a job of its own, which waits at the job mutex until this one is done. The
        // import stays marked busy until addImage ends it.
        auto add = std::make_shared<CImageLibOpHandle>("addImage", std::vector<uint8_t>{}, m_requestSerial,
                                                       m_requester, m_channelType);
        // Set before the post, because a worker may start the job at once. It keeps the host
        // following the same progress record.
        add->m_progress = m_progress;
        post(add);
    } else {
        settleReplacedPicture(false);
        endImport(kCrcMismatch);
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle {} run!", "crcFile");
}

void CImageLibOpHandle::addImage() {
    std::string name;
    std::vector<uint32_t> before;
    withHelper([&](CDeviceSimulatorHelper& h) {
        name = library(h).getImageLibImportFileName();
        // Taken before the request, to tell new ids from those already listed.
        before = library(h).getImageLibImageIdList();
    });
    if (name.empty()) {
        settleReplacedPicture(false);
        endImport(kNotAdded);
        ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle {} run!", "addImage");
        return;
    }
    resetCounters();
    countRequest();
    CArmToImageLibFrame::addImages({name});

    const std::chrono::milliseconds pass(s_importPassMs.load());
    bool answer = false;
    // Up to 300 passes. Progress is (t + 100) / 5, from 20 after the first pass to 6000 after the
    // last.
    for (int t = 0; t < kFirstWaitPasses * 100 && !answer && !isServiceStopping(); t += 100) {
        if ((answer = waitForAnswers(pass))) break;
        importProgress(false, kImportRunning, static_cast<uint16_t>((t + 100) / 5), {kImportFile});
    }
    // Further passes for a slow application, now in steps of about 3: (0 + 100) / 30 + 6000 is
    // 6003, and the last pass reports 59900 + 100 over 30 plus 6000, which is 8000.
    for (int t = 0; t < kSlowWaitPasses * 100 && !answer && !isServiceStopping(); t += 100) {
        if ((answer = waitForAnswers(pass))) break;
        const uint16_t p = static_cast<uint16_t>((t + 100) / 30 + 6000);
        ZELVO_LOG_LIMITED(spdlog::level::info, "slowImport time {}", p);
        importProgress(false, kImportRunning, p, {kImportFile});
    }

    uint32_t code = kNoEntry;
    withHelper([&](CDeviceSimulatorHelper& h) { code = library(h).getImageLibImportedImageId(name); });
    // No answer, or one that does not list the file: it was not added.
    if (!answer || code == kNoEntry || code == kPendingEntry) code = kNotAdded;
    // Settled before the end is reported, so the old picture is back by the time the host hears of
    // the refusal.
    settleReplacedPicture(code == 0);
    if (code != 0) {
        endImport(static_cast<uint8_t>(code));
        ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle {} run!", "addImage");
        return;
    }

    importProgress(false, kImportRunning, 8000, {kImportFile});
    std::vector<uint32_t> added;
    withHelper([&](CDeviceSimulatorHelper& h) {
        CImageLibInfo& lib = library(h);
        // A picture sent again under its name keeps its id: its record is
        // replaced by the answers asked for below, and until they come a
        // thumbnail read finds the old picture's.
        for (uint32_t id : lib.getImageLibImageIdList()) {
            const bool listedBefore = std::find(before.begin(), before.end(), id) != before.end();
            // Keeps new ids and the id that carries the uploaded name. With 4 and 7 listed before,
            // 4, 7 and 9 now, and the upload named like 7, the list becomes 7 and 9.
            if (listedBefore && lib.getImageLibImageFileName(id) != name) continue;
            added.push_back(id);
            lib.beginImageLibImageReplace(id);
        }
    });
    // Three requests follow, each counted before it is sent; the wait below ends when all of them
    // are answered.
    countRequest();
    CArmToImageLibFrame::queryImageLibInfo();
    waitUnlessStopping(kRequestGap);
    countRequest();
    CArmToImageLibFrame::queryImageInfo(added);
    waitUnlessStopping(kRequestGap);
    countRequest();
    CArmToImageLibFrame::queryImageThumbnail(added);
    // At most 50 passes, reporting 8020 up to 9000. Running out of them is no failure: the picture
    // is already added, and the import ends with result 0.
    for (int k = 0; k < kLastWaitPasses && !isServiceStopping(); ++k) {
        if (waitForAnswers(kLastWaitPass)) break;
        importProgress(false, kImportRunning, static_cast<uint16_t>(8020 + 20 * k), {kImportFile});
    }

    withHelper([&](CDeviceSimulatorHelper& h) {
        // Closes the replacements begun above, whether or not the new records have come.
        library(h).endImageLibImageReplaces();
        h.getProcessorParam().setFileProcessProgress(m_progress, 0, kDone);
        h.setWorkBusy(DeviceWork_ImageLibImport, false);
        library(h).setImageLibImporting(0);
        library(h).setImageLibUpdating(0);
        h.getHardwareMonitor().updateImageLibStorageUsage();
    });
    uploadBlocks({kProcessorBasicInfo, kImportFile, kMonitoringInfo});
    // Pushes the library blocks for the added pictures only, with the serial and requester of this
    // import.
    if (CActiveUploadDataThread* upload = uploadThread())
        upload->uploadImageLibProtocolBlocks(kLibraryBlocks, added, m_requestSerial, makeRequesterFrame(m_requester));
    resetCounters();
    ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle {} run!", "addImage");
}

void CImageLibOpHandle::updateImageLibStorageCapacity() {
    resetCounters();
    countRequest();
    CArmToImageLibFrame::queryImageLibInfo();
    // Waits up to 100 times 10 ms, so 1 s. The result is not used: without an answer the usage is
    // worked out from what the model holds.
    waitForAnswers(kShortWaitPass * kShortWaitPasses);
    withHelper([](CDeviceSimulatorHelper& h) { h.getHardwareMonitor().updateImageLibStorageUsage(); });
    uploadBlocks({kMonitoringInfo});
    ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle {} run!", "updateImageLibStorageCapacity");
}

void CImageLibOpHandle::updateImageLib() {
    resetCounters();
    countRequest();
    CArmToImageLibFrame::queryImageLibInfo();
    if (!waitForAnswers(kAnswerWait)) {
        // Asked again until the application answers (while the run of the
        // service that made the job lasts).
        if (waitUnlessStopping(kRetryPause, m_stopsSeen) && s_pendingUpdates.load() == 0)
            post(std::make_shared<CImageLibOpHandle>(m_fileOp, std::vector<uint8_t>{}, m_requestSerial,
                                                     m_requester, m_channelType));
        ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle {} run!", "updateImageLib");
        return;
    }

    // Comes after the first answer, since the directory path is read from the library information
    // the application reports.
    settleKilledSwaps(withHelper([](CDeviceSimulatorHelper& h) { return library(h).getOriginImageDirPath(); }));
    const std::vector<uint32_t> ids =
        withHelper([](CDeviceSimulatorHelper& h) { return library(h).getImageLibImageIdList(); });
    // With an empty library there is nothing to ask about, but the steps below still run and clear
    // pictures the groups may still name.
    if (!ids.empty()) {
        countRequest();
        CArmToImageLibFrame::queryImageInfo(ids);
        waitUnlessStopping(kRequestGap);
        countRequest();
        CArmToImageLibFrame::queryImageThumbnail(ids);
        // The result is not checked; the update goes on with whatever has arrived within the
        // second.
        waitForAnswers(kAnswerWait);
    }

    bool ready = false;
    std::vector<uint32_t> existing;
    withHelper([&](CDeviceSimulatorHelper& h) {
        CImageLibInfo& lib = library(h);
        lib.setImageLibReady(1);
        lib.setImageLibUpdating(0);
        ready = h.isDeviceParamReady();
        // Until the device parameters are ready the groups are left untouched; only the library
        // flags change.
        if (!ready) return;
        existing = lib.getImageLibImageIds();
        // Runs under the same lock as the reading of the ids, so the groups are compared with a
        // list that cannot change meanwhile.
        removeMissingPictures(h, existing);
    });
    if (ready) {
        withHelper([](CDeviceSimulatorHelper& h) { h.getHardwareMonitor().updateImageLibStorageUsage(); });
        if (CActiveUploadDataThread* upload = uploadThread()) {
            // Pushed without a serial or requester, unlike the blocks at the end of an import.
            upload->uploadProtocolBlocks({kMonitoringInfo});
            upload->uploadImageLibProtocolBlocks(kLibraryBlocks, existing);
        }
        withHelper([](CDeviceSimulatorHelper& h) {
            tagSResourceUsageItems items;
            items.items = tagSResourceUsageItems::kAll | tagSResourceUsageItems::kImages;
            h.updatePresetSceneResourceUsage(items, true);
        });
    }
    resetCounters();
    ZELVO_LOG_LIMITED(spdlog::level::info, "CImageLibOpHandle {} run!", "updateImageLib");
}

void CImageLibWork::process(const std::shared_ptr<CBaseEvent>& event) {
    // An event of another class fails the cast and is ignored.
    if (auto handle = std::dynamic_pointer_cast<CImageLibOpHandle>(event)) handle->run();
}

// Tells by the event type alone which events this worker takes, and a null event is refused; both
// constructors of the handle set that type.
bool CImageLibWork::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_ImageLibOp;
}
