/*
 * Finds, reads and reseals parameter packages by way of their file names. Reading goes through a
 * scratch folder that is emptied and unpacked anew on each call. Resealing works on an unpacked
 * tree and must run after the last edit, because names and profile are derived from the contents.
 */
#include "tests/support/ParamPackages.h"

#include <cstdint>
#include <filesystem>

#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "params/files/CBaseLoadParam.h"
#include "params/files/CBaseSaveParam.h"
#include "tests/support/TestSupport.h"

namespace zelvotest {

namespace fs = std::filesystem;

std::string newestParamPackage(const std::string& dir) {
    std::string newest;
    uint64_t best = 0;
    for (const auto& name : zelvo::listRegularFiles(dir)) {
        const size_t at = name.rfind("_idx");
        if (at == std::string::npos || name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) continue;
        // Compared as a number, so _idx10 beats _idx9, which a text comparison would reverse;
        // stoull stops at the dot.
        const uint64_t idx = std::stoull(name.substr(at + 4));
        if (newest.empty() || idx >= best) {
            best = idx;
            newest = name;
        }
    }
    return newest.empty() ? newest : dir + "/" + newest;
}

std::string paramPackageFile(const std::string& package, const std::string& prefix, const std::string& scratch) {
    // Files left from an earlier package could otherwise match the prefix.
    zelvo::removeDir(scratch);
    if (package.empty() || !CZipHelper().unzipToFolder(package, scratch)) return {};
    for (const auto& entry : fs::recursive_directory_iterator(scratch))
        if (entry.is_regular_file() && entry.path().filename().string().rfind(prefix, 0) == 0)
            return readFile(entry.path().string());
    return {};
}

bool sealPackageTree(const std::string& tree) {
    // The old profile goes first, and the new one is written only after the renames, when the tree
    // has its final names and contents.
    zelvo::removeRegularFile(COpProcessorParamFile::findProfileFile(tree));
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        const std::string path = entry.path().string();
        const size_t crcAt = path.rfind("_crc");
        if (!entry.is_regular_file() || crcAt == std::string::npos) continue;
        const std::string renamed =
            path.substr(0, crcAt) + "_crc" + std::to_string(COpProcessorParamFile::calcFileCrc32(path)) + ".json";
        // A file a_crc12.json whose CRC is now 345 becomes a_crc345.json. If the iteration meets
        // it again, the same name results and it is left alone.
        if (renamed != path) fs::rename(path, renamed);
    }
    SSaveParamRequest none;
    return CSaveArchiveOnly(none, tree).saveProfile();
}

}  // namespace zelvotest
