#pragma once
// One request of the backup thread: make a manual or automatic backup,
// delete, restore, rename or export one. The file rules live here as plain
// functions on directories and names so that every operation numbers, finds
// and names backups the same way.
#include <cstdint>
#include <string>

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
};
