#pragma once
// One request of the backup thread: make a manual or automatic backup,
// delete, restore, rename or export one. The file rules live here as plain
// functions on directories and names so that every operation numbers, finds
// and names backups the same way.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/FrameWrapper.h"
#include "device/JobTurn.h"
#include "device/RequesterLink.h"

class CBackUpFileOpHandle {
public:

    // A directory keeps at most this many backups before a new one is added.
    static constexpr size_t kKeptBackUps = 9;
    static constexpr uint32_t kMinBackUpSeconds = 3;
    static constexpr uint32_t kMaxBackUpSeconds = 32;

    // Removes the lowest-idx backups of `dir` until 9 remain; the idx of the
    // next backup (0 for an empty or missing directory). Names that carry no
    // idx count as idx 0.
    static uint32_t makeRoomForBackUp(const std::string& dir);
    // The first regular file of `dir` whose idx is `idx`; empty when none.
    static std::string findBackUpFile(const std::string& dir, uint32_t idx);
    // `newName` + "_idx" + the idx of `oldName` + ".zip"; the bare new name
    // when the old one carries no idx.
    static std::string renamedBackUpName(const std::string& oldName, const std::string& newName);
    // A name from the host used as file-name text: not empty, no path
    // separator, not "." or "..", no control characters.
    static bool isSafeBackUpName(const std::string& name);

    // Seconds the progress estimate of a restore spreads over: 3, plus one
    // per 15 MiB for packages of 1 MiB and more; capped at 32.
    static uint32_t restoreSeconds(uint64_t packageBytes);
    // The same for a manual backup from the image library's used bytes:
    // 6 per 100 MiB plus 6 from 100 MiB on, else 3; capped at 32.
    static uint32_t manualBackUpSeconds(uint64_t imageLibBytes);
    // The reporter's pause between its first five steps: a quarter of the
    // estimate in whole seconds (none for 3 s), 1 s for an estimate of 0.
    static uint32_t progressStepSeconds(uint32_t backUpTime) { return backUpTime == 0 ? 1 : backUpTime / 4; }

    // One request of the backup thread, reporting to the host that sent it
    // (all zero for an automatic backup).
    CBackUpFileOpHandle(uint16_t hostSerial, const tagSRequesterLink& requester);

    // Runs one request (an EParamBackUpType kind) on the calling thread, with
    // its closing reports.
    void dealBackUpRequest(const std::string& name, int32_t kind, uint64_t fileKey);

    // The directory of kind 1 (manual) or 4 (automatic) pruned; the next idx.
    uint32_t makeRoomForBackUp(int32_t kind) const;
    // The progress estimate of a restore (3) or manual backup (1), kept.
    uint32_t calculateBackUpPossessTime(int32_t kind, uint64_t fileKey);
    uint32_t getBackUpTime() const { return m_backUpTime; }
    // The reporter: five steps paced by the estimate, then 1 % a second up
    // to 95 % while the operation's busy flag is set.
    void sendProgressToHost(int32_t kind);
    // Waits for the image library's export (kinds 1 and 6) within the estimate.
    void waitImbLibPackZipFlish(int32_t kind);
    // Packs the parameters in export mode; the package path, empty when none.
    // The parameters are written holding the model's turn as a job of `kind`
    // (device/JobTurn.h), so they are one state of it; `beforePacking` runs
    // between the writing of the parameters and the packing (with the image
    // library archive).
    std::string generateBackUpPackage(EJobKind kind, const std::function<void()>& beforePacking = {});
    // Copies the package (what 0) or the library archive (what 1) into place
    // under the backup's name and removes the source.
    bool manualGenerate(const std::string& source, const std::string& name, int what);
    bool autoGenerate(const std::string& source);
    // False when the key names no file.
    bool deleteBackUpFiles(uint64_t fileKey);
    bool restoreBackUp(uint64_t fileKey);
    // False when nothing was renamed (no such backup, a name refused, a
    // name taken); true also for the name it has already.
    bool renameBackUp(uint64_t fileKey, const std::string& newName);
    // The export file of the package, empty when none was made.
    std::string exportBackUp(const std::string& source, const std::string& fileName);
    std::string findBackUpFile(uint64_t fileKey) const;
    std::string findImageLibBackUpFile(uint64_t fileKey) const;
    // The closing reports of a request, then a flush; also those of a
    // requester whose export another one's pass made.
    void closeRequest(int32_t kind, uint64_t fileKey);

private:
    void setProcessProgress(int32_t process, uint32_t state, uint32_t progress);
    void uploadBlocks(const std::vector<uint16_t>& codes);
    void uploadProcess(int32_t process);
    void manualBackUp(const std::string& name);
    void restore(uint64_t fileKey);
    void exportFile(uint64_t fileKey);

    std::string m_autoDir;
    std::string m_manualDir;
    std::string m_tempDir;
    std::string m_imageLibDir;
    std::string m_exportDir;
    uint16_t m_hostSerial;
    uint32_t m_backUpTime = kMinBackUpSeconds;
    // The main step of a manual backup or restore runs; the reporter ends
    // after it.
    std::atomic<bool> m_stepRunning{false};
    FrameWrapperPtr m_requester;
};
