/*
 * Keeps the numbering and naming rules of backup files and the time estimates for progress. The
 * idx in a file's name is the only order used: pruning removes the lowest, a new backup gets the
 * highest plus one, and lookup and renaming go by the same number. Nothing is remembered between
 * calls; each one lists the directory anew.
 */
#include "params/files/CBackUpFileOpHandle.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/FileUtils.h"
#include "params/files/COpProcessorParamFile.h"

namespace {

uint32_t backUpIdxOf(const std::string& name) {
    uint32_t idx = 0;
    if (!COpProcessorParamFile::getIdxFromFileName(name, idx)) return 0;
    return idx;
}

}  // namespace

uint32_t CBackUpFileOpHandle::makeRoomForBackUp(const std::string& dir) {
    std::vector<std::pair<uint32_t, std::string>> files;
    for (const auto& name : zelvo::listRegularFiles(dir)) files.emplace_back(backUpIdxOf(name), name);
    if (files.empty()) return 0;
    // Sorts by idx as a number, so 10 comes after 9, and by name where idx is equal.
    std::sort(files.begin(), files.end());
    size_t first = 0;
    for (; files.size() - first > kKeptBackUps; ++first) {
        const std::string path = zelvo::joinPath(dir, files[first].second);
        zelvo::removeRegularFile(path);
        // A file that could not be removed is logged and passed over; the loop goes on to the next
        // one.
        if (zelvo::isRegularFile(path)) spdlog::error("{}: could not remove {}", "makeRoomForBackUp", path);
    }
    // The highest idx is never pruned, so the new one lies above all kept: ten files with idx 3 to
    // 12 lose 3 and give 13.
    return files.back().first + 1;
}

std::string CBackUpFileOpHandle::findBackUpFile(const std::string& dir, uint32_t idx) {
    for (const auto& name : zelvo::listRegularFiles(dir)) {
        uint32_t found = 0;
        if (COpProcessorParamFile::getIdxFromFileName(name, found) && found == idx) return zelvo::joinPath(dir, name);
    }
    return {};
}

std::string CBackUpFileOpHandle::renamedBackUpName(const std::string& oldName, const std::string& newName) {
    uint32_t idx = 0;
    if (!COpProcessorParamFile::getIdxFromFileName(oldName, idx)) return newName;
    return newName + "_idx" + std::to_string(idx) + ".zip";
}

bool CBackUpFileOpHandle::isSafeBackUpName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Compared as unsigned, so bytes from 0x80 up, as in UTF-8 names, are not taken for control
    // characters where char is signed.
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

uint32_t CBackUpFileOpHandle::restoreSeconds(uint64_t packageBytes) {
    const uint32_t length = static_cast<uint32_t>(packageBytes);
    const uint32_t seconds = length > 1048575u ? length / 15728640u + kMinBackUpSeconds : kMinBackUpSeconds;
    return std::min(seconds, kMaxBackUpSeconds);
}

uint32_t CBackUpFileOpHandle::manualBackUpSeconds(uint64_t imageLibBytes) {
    // Whole division: 250 MiB gives 2 * 6 + 6 = 18. The cap below is applied in 64 bits, before
    // the value is narrowed.
    const uint64_t seconds = imageLibBytes > 104857599u ? imageLibBytes / 104857600u * 6 + 6 : kMinBackUpSeconds;
    return static_cast<uint32_t>(std::min<uint64_t>(seconds, kMaxBackUpSeconds));
}
