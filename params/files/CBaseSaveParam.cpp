/*
 * Turns the device's parameters into a tree of files and the tree into zip packages. Each part is
 * written under a temporary name while its CRC is taken, then renamed to a name carrying that CRC,
 * after which the part's older files go; m_failed and m_wrote gather the outcome over all parts.
 * Packing checks the tree against the unpack limits, writes the profile with the tree's MD5 last,
 * zips to a temporary file and renames it. Ordinary saves go to the save directory, where old
 * packages are pruned; exports go elsewhere. Exporting a stored backup unpacks it and points
 * m_saveDirPath at that tree meanwhile.
 */
#include "params/files/CBaseSaveParam.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <map>

#include "core/CConfigure.h"
#include "core/CZipHelper.h"
#include "core/Crc32.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "params/files/DurableFile.h"
#include "params/store/CStoreProfile.h"
#include "platform/DeviceRoot.h"

namespace {

std::string fileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the two regular files hold the same bytes (false when either
// cannot be read).
bool sameBytes(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    // Different sizes settle the question without reading either file.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) ||
        sa.st_size != sb.st_size)
        return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    char ba[16384], bb[16384];
    // Reads both in step: 40000 bytes come as 16384, 16384 and 7232. The short last read sets eof
    // and ends the loop. A read error ends it without eof, so such files count as different and
    // the new one is put in place.
    while (fa && fb) {
        fa.read(ba, sizeof ba);
        fb.read(bb, sizeof bb);
        if (fa.gcount() != fb.gcount() || std::memcmp(ba, bb, static_cast<std::size_t>(fa.gcount())) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}


// Packs the tree into a temporary file of `dir` and renames it to `finalName`
// once it is whole and within the cap; false leaves nothing behind.
bool packDurably(const std::string& tree, const std::string& dir, const std::string& finalName, uint32_t saveCount,
                 uint64_t cap, const char* capText) {
    // The temporary path is derived from the final one, and nothing appears under the final name
    // until the rename.
    const std::string temp = zelvo::durableTempPath(zelvo::joinPath(dir, finalName),
                                                    "videoProcessorParam_idx" + std::to_string(saveCount));
    bool ok = CZipHelper().zipFolder(tree, temp);
    // A package holds the mail password of the health settings: readable by
    // the service only (an export made for download widens its own mode).
    if (ok) ::chmod(temp.c_str(), 0600);
    const int64_t length = zelvo::getFileSize(temp);
    spdlog::info("{} fileLen {}", "zipAndRename", length);
    // The test for 0 or less comes before the cast, which would turn a negative size into a huge
    // one; an empty zip is refused as well.
    if (ok && (length <= 0 || static_cast<uint64_t>(length) > cap)) {
        spdlog::error("file {} len excced {}GByte!", temp, capText);
        ok = false;
    }
    if (ok && !zelvo::renameDurably(temp, zelvo::joinPath(dir, finalName))) {
        spdlog::error("{}: could not put {} in place", "zipAndRename", finalName);
        ok = false;
    }
    // One place cleans up after a failed zip, a wrong size and a failed rename alike.
    if (!ok) zelvo::removeRegularFile(temp);
    return ok;
}

}  // namespace

// Writes a document's text to a file as the serializer makes it, in pieces
// of kPiece bytes, keeping the CRC of what was written.
class CrcFileOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    // The descriptor stays the caller's: writePart opens and closes it. An object serves one file,
    // since neither CRC nor failure is reset later.
    explicit CrcFileOutput(int fd) : m_fd(fd) { zelvo::crc32Reset(m_crc); }
    void write_character(char c) override {
        m_buffer.push_back(c);
        if (m_buffer.size() >= kPiece) flush();
    }
    void write_characters(const char* s, std::size_t length) override {
        // A run is appended whole, so the buffer can pass kPiece: 60000 bytes waiting and 10000
        // more make 70000, written out in one flush.
        m_buffer.append(s, length);
        if (m_buffer.size() >= kPiece) flush();
    }
    // False once a write failed.
    bool flush() {
        // The CRC takes in the whole buffer before it is written. After a failed write it no
        // longer matches the file, but m_ok stays false from then on and keeps the result from
        // being used.
        if (m_ok && !m_buffer.empty()) {
            zelvo::crc32Calc(m_crc, m_buffer.data(), m_buffer.size(), false);
            size_t done = 0;
            // write() may take only a part: of 70000 bytes it may accept 65536, and the next round
            // goes on with the remaining 4464. An interrupted call is repeated; a return of 0
            // counts as failure, so the loop cannot run on for ever.
            while (m_ok && done < m_buffer.size()) {
                const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
                if (n < 0 && errno == EINTR) continue;
                m_ok = n > 0;
                if (n > 0) done += static_cast<size_t>(n);
            }
        }
        // Cleared after a failure too, so a serializer that keeps producing text does not fill the
        // memory.
        m_buffer.clear();
        return m_ok;
    }
    // The closing inversion is applied to a copy, so m_crc can go on. Only flushed bytes are
    // counted; read it after the last flush.
    uint32_t crc() const { return m_crc ^ 0xFFFFFFFFu; }

private:
    static constexpr size_t kPiece = 64 * 1024;
    int m_fd;
    bool m_ok = true;
    uint32_t m_crc = 0;
    std::string m_buffer;
};

// A directory named by the caller is created if needed. An empty one means the configured working
// tree.
CBaseSaveParam::CBaseSaveParam(const SSaveParamRequest& request, const std::string& dir) : m_request(request) {
    if (dir.empty()) {
        m_saveDirPath = CConfigure().getTempSaveParamDir();
    } else {
        m_saveDirPath = dir;
        CConfigure::createDirIfMissing(dir);
    }
}

// Compact output, with non-ASCII characters kept as they are. Invalid UTF-8 is replaced; the
// library's default handler would throw and lose the whole document over one bad string.
std::string CBaseSaveParam::dumpDocument(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool CBaseSaveParam::writeJsonFile(const Json& value, const std::string& path) {
    return writeTextFile(dumpDocument(value), path);
}

bool CBaseSaveParam::writeTextFile(const std::string& text, const std::string& path, unsigned mode) {
    if (path.empty() || !zelvo::writeFileDurably(path, text, mode)) {
        spdlog::error("open error");
        return false;
    }
    return true;
}

// The MD5 and CRC are both worked out while the file has its bare name, then put in the new one,
// giving path + "_md5..." + "_crc..." + ".json". Empty when the rename fails.
std::string CBaseSaveParam::renameWithCrc(const std::string& path, bool withMd5) {
    std::string target = path;
    if (withMd5) target += "_md5" + calcDirMd5(m_saveDirPath);
    target += "_crc" + std::to_string(calcFileCrc32(path)) + ".json";
    if (!zelvo::renameDurably(path, target)) return {};
    return target;
}

std::string CBaseSaveParam::writePart(const std::string& text, const std::string& barePath, unsigned mode) {
    return writePart(barePath, mode, [&](CrcFileOutput& out) {
        out.write_characters(text.data(), text.size());
        return out.flush();
    });
}

std::string CBaseSaveParam::writePart(const Json& document, const std::string& barePath, unsigned mode) {
    // Serialized straight into the file: the text is never held whole.
    return writePart(barePath, mode, [&](CrcFileOutput& out) {
        // The output lives on the stack of the writePart called here, so the shared pointer gets a
        // deleter that does nothing; the usual one would delete a stack object.
        CBaseStoreParam::writeValue(document, std::shared_ptr<CrcFileOutput>(&out, [](CrcFileOutput*) {}));
        return out.flush();
    });
}

std::string CBaseSaveParam::writePart(const CBaseStoreParam::SDocumentText& document, const std::string& barePath,
                                      unsigned mode) {
    return writePart(barePath, mode, [&](CrcFileOutput& out) {
        CBaseStoreParam::writeDocument(document, std::shared_ptr<CrcFileOutput>(&out, [](CrcFileOutput*) {}));
        return out.flush();
    });
}

// The other overloads end here; `produce` writes the content and must flush at its end, or the
// last bytes stay in the buffer. Returns the final path, or empty with m_failed set, in which case
// the part's earlier files are still there.
std::string CBaseSaveParam::writePart(const std::string& barePath, unsigned mode,
                                      const std::function<bool(CrcFileOutput&)>& produce) {
    const std::string temp = zelvo::durableTempPath(barePath, "part");
    // The mode applies when the file is created here and is narrowed by the umask; O_TRUNC empties
    // one left from an earlier attempt.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    bool ok = fd >= 0;
    bool unchanged = false;
    std::string finalPath;
    if (ok) {
        CrcFileOutput out(fd);
        ok = produce(out);
        // close() stands first so that it runs even when producing failed; an error it returns
        // also fails the part.
        ok = ::close(fd) == 0 && ok;
        finalPath = barePath + "_crc" + std::to_string(out.crc()) + ".json";
        // The tree holds these bytes already (a setting sent again): nothing
        // new to pack, so a request that changes nothing costs no package.
        unchanged = ok && sameBytes(temp, finalPath);
        // Not flushed to storage: the tree is only the stuff packages are made
        // of, and every start makes it anew from the package it loads; the
        // package is written durably.
        if (unchanged)
            zelvo::removeRegularFile(temp);
        else
            ok = ok && ::rename(temp.c_str(), finalPath.c_str()) == 0;
    }
    // m_failed is not cleared here by later parts that succeed, so one failed part keeps the whole
    // tree from being packed.
    if (!ok) {
        spdlog::error("{}: {} could not be written", "writePart", barePath);
        if (fd >= 0) zelvo::removeRegularFile(temp);
        m_failed = true;
        return {};
    }
    if (!unchanged) m_wrote = true;
    // Only now the part's earlier files go.
    const std::string dir = zelvo::getParentPath(barePath);
    // A changed part has a new CRC and so a new name beside the old one. Left in place, the old
    // file would give the tree two documents for one part. A removal counts as a change even when
    // the content was there already.
    for (const auto& old : findFiles(fileNameOf(barePath), "json", dir, false)) {
        if (old == finalPath) continue;
        zelvo::removeRegularFile(old);
        m_wrote = true;
    }
    return finalPath;
}

std::string CBaseSaveParam::archiveIfAsked(bool archive, uint32_t saveCount) {
    if (!archive) return {};
    if (m_failed) {
        spdlog::error("{}: a parameter file was not written, no package made", "saveParam");
        return {};
    }
    return archiveSaveDir(saveCount, false);
}

// Must be the last write before packing, since its MD5 covers the files of the tree. Old profiles
// go first, or the sum would include a file that is not in the package.
bool CBaseSaveParam::saveProfile() {
    Json profile;
    CStoreProfile().saveParam(profile);
    removeProfileFiles(m_saveDirPath);
    const std::string bare = getProfilePath(m_saveDirPath);
    if (!writeJsonFile(profile, bare)) return false;
    // The MD5 covers the tree with the profile still under its bare name.
    return !renameWithCrc(bare, true).empty();
}

// Both callers go on after false: a missing library archive does not stop a backup or an export.
bool CBaseSaveParam::saveImageLibraryZip() {
    const std::string dir = getImageLibDir(m_saveDirPath);
    const std::string source = platform::devicePath(kImageLibraryArchive);
    if (zelvo::isRegularFile(source)) {
        spdlog::info("save Image Library zip from {} to {}", source, dir);
        if (zelvo::copyRegularFile(source, zelvo::joinPath(dir, "imageLibrary.zip"))) return true;
    }
    spdlog::error("save Image Library failed!");
    return false;
}

// The "_idx" part is what getIdxFromFileName reads back to order packages; saveCount 7 ends the
// name in "_idx7.zip". The time has hyphens in place of colons, and its 19 characters fit the
// buffer.
std::string CBaseSaveParam::packageFileName(uint32_t saveCount) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
    return std::string(text) + "_idx" + std::to_string(saveCount) + ".zip";
}

// Gives an empty name on failure, which is what the callers test.
std::pair<std::string, std::string> CBaseSaveParam::zipAndRename(uint32_t saveCount, const std::string& dir) {
    const std::string name = packageFileName(saveCount);
    if (!packDurably(m_saveDirPath, dir, name, saveCount, kMaxPackageSize, "1.0")) {
        return {};
    }
    return {name, dir};
}

// A multimap, because two packages can carry the same number and both must be seen. It runs from
// the lowest number to the highest, an order that renumbering and pruning rely on.
std::multimap<uint32_t, std::string> CBaseSaveParam::savedPackagesByIdx(const std::string& dir) {
    std::multimap<uint32_t, std::string> byIdx;
    for (const auto& name : zelvo::listRegularFiles(dir)) {
        const std::string path = zelvo::joinPath(dir, name);
        uint32_t idx = 0;
        // Anything else is no package of ours: left alone.
        if (name.find("zip") != std::string::npos && getIdxFromFileName(path, idx)) byIdx.emplace(idx, path);
    }
    return byIdx;
}

// Packages numbered 3, 8 and 8 become 0, 1 and 2, and 3 is returned as the next free number. One
// that cannot be renamed is removed and uses up no number, so its old high number does not stay
// among the new ones.
uint32_t CBaseSaveParam::renumberSavedPackages(const std::string& dir) {
    uint32_t next = 0;
    for (const auto& [idx, path] : savedPackagesByIdx(dir)) {
        const std::string name = fileNameOf(path);
        const std::string renamed =
            name.substr(0, name.rfind("_idx")) + "_idx" + std::to_string(next) + ".zip";
        if (zelvo::renameDurably(path, zelvo::joinPath(dir, renamed))) {
            spdlog::warn("{}: {} renumbered {}", "renumberSavedPackages", name, renamed);
            ++next;
        } else {
            spdlog::error("{}: {} could not be renumbered, removed", "renumberSavedPackages", name);
            zelvo::removeRegularFile(path);
        }
    }
    return next;
}

void CBaseSaveParam::pruneSavedPackages(const std::string& dir, const std::string& newest) {
    zelvo::removeStaleTempFiles(dir);
    std::multimap<uint32_t, std::string> byIdx = savedPackagesByIdx(dir);
    // The new package leaves the list first, so it is not removed even if its number is lower than
    // that of an older one.
    for (auto it = byIdx.begin(); it != byIdx.end();) it = it->second == newest ? byIdx.erase(it) : std::next(it);
    size_t kept = 1;  // the new package
    // Goes from the highest number down. If kKeptPackages were 3 and the others were 4, 5 and 6,
    // then 6 and 5 would stay beside the new one and 4 would go.
    for (auto it = byIdx.rbegin(); it != byIdx.rend(); ++it) {
        if (kept < kKeptPackages) {
            ++kept;
            continue;
        }
        zelvo::removeRegularFile(it->second);
    }
    // Makes the removals last through a power cut.
    zelvo::syncDirectory(dir);
}

bool CBaseSaveParam::loadableTree(bool withImageLibrary) const {
    if (CZipHelper::treeWithinLimits(m_saveDirPath, packagebounds::unpackLimits(withImageLibrary))) return true;
    // The last package stays the one the next start loads.
    spdlog::error("{}: {} would not load back, no package made", "archiveSaveDir", m_saveDirPath);
    return false;
}

// In export mode the package goes to the temporary directory and no older package is touched;
// otherwise it joins the saved ones and the oldest are pruned. Empty when any step fails.
std::string CBaseSaveParam::archiveSaveDir(uint32_t saveCount, bool exportMode) {
    if (exportMode) {
        // The archive has to be in the tree before the limit check and the profile, so that both
        // take it into account.
        saveImageLibraryZip();
        if (!loadableTree(true) || !saveProfile()) return {};
        const std::string tmp = CConfigure().getTmpDir();
        const auto [name, dir] = zipAndRename(saveCount, tmp);
        if (name.empty()) return {};
        return zelvo::joinPath(dir, name);
    }
    if (!loadableTree(false)) return {};
    if (!saveProfile()) {
        spdlog::error("{}: profile not written, no package made", "archiveSaveDir");
        return {};
    }
    const std::string packageDir = CConfigure().getSaveParamDir();
    const auto [name, dir] = zipAndRename(saveCount, packageDir);
    if (name.empty()) return {};
    const std::string path = zelvo::joinPath(dir, name);
    // Older packages go only once the new one is whole in place.
    pruneSavedPackages(packageDir, path);
    return path;
}

// Unlike zipAndRename it takes the final name from the caller and has a size cap of its own.
bool CBaseSaveParam::generateExportBackupZipFile(const std::string& fileName, const std::string& dir) {
    if (!loadableTree(true) || !saveProfile()) return false;
    return packDurably(m_saveDirPath, dir, fileName, 0, kMaxExportFileSize, "1.5");
}

// Rebuilds a stored backup with the library archive from the exchange place. It clears the
// temporary backup tree and the export directory first, so neither can be in use by another
// operation. Returns the path of the export file, or empty.
std::string CBaseSaveParam::generateExportBackupFile(const std::string& sourcePackage, const std::string& fileName) {
    CConfigure config;
    zelvo::removeDir(config.getTempBackUpDataDir());
    zelvo::removeDir(config.getExportDir());
    spdlog::info("{} RemoveFolder", "generateExportBackupFile");
    const std::string work = config.getTempBackUpDataDir();
    const std::string exportDir = config.getExportDir();
    spdlog::info("srcExportBackUpFilePath {} dealBackupFilePath {}", sourcePackage, work);
    std::string result;
    if (!CZipHelper().unzipToFolder(sourcePackage, work)) {
        spdlog::error("generateExportBackupFile unpackFile Failed");
    } else if (!zelvo::isDirectory(work)) {
        spdlog::error("folder no exit");
    } else {
        // Profile, limit check and zip all work on m_saveDirPath, so it points at the unpacked
        // tree for these steps and is put back whether or not they succeed.
        const std::string previous = m_saveDirPath;
        m_saveDirPath = work;
        saveImageLibraryZip();
        if (generateExportBackupZipFile(fileName, exportDir)) {
            result = zelvo::joinPath(exportDir, fileName);
            // packDurably leaves the file readable by the service only; the export is meant for
            // download and needs the wider mode.
            zelvo::chmodGoRx(result);
        }
        m_saveDirPath = previous;
        zelvo::removeDir(work);
        spdlog::info(" unpackFile {} to {} ", sourcePackage, work);
    }
    spdlog::info("{} end", "generateExportBackupFile");
    return result;
}
