/*
 * Turns the layout of a parameter tree into paths and reads it back from names on disk. Path
 * builders join fixed folder and bare names, and several make the folder as they go. Finders and
 * removers go through findFiles, which matches by substring and sorts by name, or through
 * sortedEntries when they look for directories. The parsers take numbers out of file and directory
 * names, so the markers in boardBareName and groupDirPrefix must stay in step with the ones they
 * search for. Nothing is kept between calls; each one lists the disk anew.
 */
#include "params/files/COpProcessorParamFile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>

#include "core/Crc32.h"
#include "core/FileUtils.h"
#include "core/Md5.h"

namespace fs = std::filesystem;

namespace {

// Matched as a substring anywhere in a name, not as an extension: "a.json" and "a.json.old" both
// count.
constexpr const char* kJson = "json";

// Hands the path back so that a getter can make the directory and return its name in one
// expression.
std::string created(const std::string& dir) {
    zelvo::makeDirs(dir);
    return dir;
}

// Only '/' separates. A path that ends in '/' gives an empty name, which the parsers below then
// reject for want of a marker.
std::string fileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A whole unsigned decimal number no larger than `max`; false for anything
// else (empty, other characters, too large).
bool parseDecimal(std::string_view text, uint64_t max, uint64_t& out) {
    // Without this check an empty text would pass the loop untouched and count as 0.
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, so the value cannot overflow. With max 255 and 25 read so far,
        // digit 5 gives (255 - 5) / 10 = 25 and is accepted, while digit 6 gives 24 and is
        // refused. `max` must be at least 9, or max - digit would wrap around.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // Written only on success, so a caller's value survives a rejected text.
    out = value;
    return true;
}

// Entries of a directory sorted by name (the file system's own order is not
// stable across machines); empty when it cannot be listed.
std::vector<fs::directory_entry> sortedEntries(const std::string& dir) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable directory from throwing; an error on
    // the way ends the loop with the entries read so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    return entries;
}

// Case-sensitive. The empty text lets findFiles be called with a single condition.
bool nameContains(const std::string& name, const std::string& text) {
    return text.empty() || name.find(text) != std::string::npos;
}

// The trailing "_pos" closes the number: "og1_pos" is no prefix of "og11_pos3", so group 1 never
// picks up group 11's directory. to_string widens the uint8_t to int and therefore writes digits,
// not a character.
std::string groupDirPrefix(uint8_t groupIdx) { return "og" + std::to_string(groupIdx) + "_pos"; }

}  // namespace

// The finders search for this text inside file names, so both ends matter: the 's' keeps
// "s1b2param" from matching "s11b2param", and "param" keeps it from matching "s1b20param".
// getBoardFromFileName parses the same form.
std::string COpProcessorParamFile::boardBareName(uint16_t slot, uint8_t boardType) {
    return "s" + std::to_string(slot) + "b" + std::to_string(boardType) + "param";
}

std::string COpProcessorParamFile::getProfilePath(const std::string& tree) { return zelvo::joinPath(tree, "profile"); }
std::string COpProcessorParamFile::getImageLibDir(const std::string& tree) { return created(getImageLibPath(tree)); }
std::string COpProcessorParamFile::getImageLibPath(const std::string& tree) {
    return zelvo::joinPath(tree, "imageLib");
}
std::string COpProcessorParamFile::getBasicParamPath(const std::string& tree) {
    return zelvo::joinPath(tree, "basicParam");
}
std::string COpProcessorParamFile::getSecureParamPath(const std::string& tree) {
    return zelvo::joinPath(tree, "secureParam");
}
std::string COpProcessorParamFile::getMonitorParamPath(const std::string& tree) {
    return zelvo::joinPath(tree, "monitorParam");
}
std::string COpProcessorParamFile::getPreviewBoardDir(const std::string& tree) {
    return created(zelvo::joinPath(tree, "previewBoard"));
}
// Does not make the folder, unlike the input and output board paths; a writer needs
// getPreviewBoardDir first.
std::string COpProcessorParamFile::getPreviewBoardParamPath(const std::string& tree) {
    return zelvo::joinPath(zelvo::joinPath(tree, "previewBoard"), "previewBoardParam");
}
std::string COpProcessorParamFile::getInputBoardDir(const std::string& tree) {
    return created(zelvo::joinPath(tree, "inputBoard"));
}
// Building the path also makes the inputBoard folder, so a caller that must leave the tree
// untouched cannot use it.
std::string COpProcessorParamFile::getInputBoardParamPath(uint16_t slot, uint8_t boardType, const std::string& tree) {
    return zelvo::joinPath(getInputBoardDir(tree), boardBareName(slot, boardType));
}
std::string COpProcessorParamFile::getOutputBoardDir(const std::string& tree) {
    return created(zelvo::joinPath(tree, "outputBoard"));
}
std::string COpProcessorParamFile::getOutputBoardParamPath(uint16_t slot, uint8_t boardType, const std::string& tree) {
    return zelvo::joinPath(getOutputBoardDir(tree), boardBareName(slot, boardType));
}
std::string COpProcessorParamFile::getOutputGroupDir(const std::string& tree) {
    return created(zelvo::joinPath(tree, "outputGroup"));
}
// Position comes before group here, and both are uint8_t, so swapped arguments still compile.
// Position 3 and group 1 give "outputGroup/og1_pos3". A new position makes a further directory and
// leaves the group's earlier one in place.
std::string COpProcessorParamFile::getOutputGroupItemDir(uint8_t position, uint8_t groupIdx, const std::string& tree) {
    return created(zelvo::joinPath(getOutputGroupDir(tree), groupDirPrefix(groupIdx) + std::to_string(position)));
}
std::string COpProcessorParamFile::getOgParamPath(uint8_t position, uint8_t groupIdx, const std::string& tree) {
    return zelvo::joinPath(getOutputGroupItemDir(position, groupIdx, tree), "ogParam");
}
std::string COpProcessorParamFile::getPresetParamPath(uint8_t position, uint8_t groupIdx, const std::string& tree) {
    return zelvo::joinPath(getOutputGroupItemDir(position, groupIdx, tree), "presetParam");
}

std::vector<std::string> COpProcessorParamFile::findFiles(const std::string& text1, const std::string& text2,
                                                         const std::string& dir, bool recurse) {
    if (dir.empty()) return {};
    // Only the matches are kept, as (name here, name one level down) so that
    // they sort as their folders do: a folder of many other entries costs
    // its listing's time, not memory.
    std::vector<std::pair<std::string, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        // A type that cannot be read counts as "not a regular file", so such an entry is passed
        // over instead of ending the search.
        if (entry.is_regular_file(typeEc)) {
            if (nameContains(name, text1) && nameContains(name, text2)) found.emplace_back(std::move(name), "");
        } else if (recurse && entry.is_directory(typeEc)) {
            std::error_code innerEc;
            // The folder's own name is not tested, only the names inside it, and deeper folders
            // are not entered. An error here ends this folder alone, since it has its own error
            // code.
            for (fs::directory_iterator in(entry.path(), innerEc), innerEnd; !innerEc && in != innerEnd;
                 in.increment(innerEc)) {
                std::error_code innerTypeEc;
                std::string inner = in->path().filename().string();
                // The folder name is copied into each match, not moved, because further files of
                // the same folder may need it.
                if (in->is_regular_file(innerTypeEc) && nameContains(inner, text1) && nameContains(inner, text2))
                    found.emplace_back(name, std::move(inner));
            }
        }
    }
    // Comparing pairs differs from comparing joined paths: '-' sorts before '/', so as paths
    // "og1-b/x" would precede "og1/x", while as pairs the folder "og1" comes first.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (const auto& [name, inner] : found) {
        const std::string path = zelvo::joinPath(dir, name);
        // An empty second name marks a file lying directly in `dir`; a file found one level down
        // always has a name of its own.
        paths.push_back(inner.empty() ? path : zelvo::joinPath(path, inner));
    }
    return paths;
}

std::vector<std::string> COpProcessorParamFile::findAllJsonFiles(const std::string& dir) {
    return findFiles(kJson, "", dir, false);
}

void COpProcessorParamFile::forEachStoredBoardDocument(
    const std::string& tree, bool input, const std::function<bool(uint16_t slot, uint8_t boardType)>& modelled,
    const std::function<bool(const std::string& path, uint16_t slot, uint8_t boardType)>& take) {
    // Boards settled: taken, or held by the model (asked once each).
    std::vector<std::pair<uint16_t, uint8_t>> settled;
    // The folder path is joined by hand because getInputBoardDir and getOutputBoardDir would
    // create the folder.
    for (const std::string& path : findAllJsonFiles(zelvo::joinPath(tree, input ? "inputBoard" : "outputBoard"))) {
        uint16_t slot = 0;
        uint8_t boardType = 0;
        // A JSON file whose name is not of the board form is left out without a word.
        if (!getBoardFromFileName(path, slot, boardType)) continue;
        const std::pair<uint16_t, uint8_t> board{slot, boardType};
        // Must come before the callbacks: it is what keeps a second file of a settled board from
        // being offered.
        if (std::find(settled.begin(), settled.end(), board) != settled.end()) continue;
        // `take` is not called for a modelled board. If it refuses "s3b16param_crc1.json", the
        // board stays unsettled and "s3b16param_crc2.json" is offered next; if it accepts the
        // first, the second is skipped.
        if (modelled(slot, boardType) || take(path, slot, boardType)) settled.push_back(board);
    }
}

// First means byte order of the names, not age or number: of "basicParam_crc10.json" and
// "basicParam_crc9.json" the former is returned, as '1' sorts before '9'.
std::string COpProcessorParamFile::findFirst(const std::string& bareName, const std::string& dir) {
    const auto files = findFiles(bareName, kJson, dir, false);
    return files.empty() ? std::string() : files.front();
}

// Removes every match, whatever CRC its name carries, so several saved files of one document go
// together. The list is complete before the first removal, so the directory is not changed while
// it is being read.
void COpProcessorParamFile::removeFiles(const std::string& bareName, const std::string& dir) {
    if (dir.empty()) return;
    for (const auto& path : findFiles(bareName, kJson, dir, false)) zelvo::removeRegularFile(path);
}

std::string COpProcessorParamFile::findProfileFile(const std::string& tree) { return findFirst("profile", tree); }
std::string COpProcessorParamFile::findBasicParamFile(const std::string& tree) {
    return findFirst("basicParam", tree);
}
std::string COpProcessorParamFile::findSecureParamFile(const std::string& tree) {
    return findFirst("secureParam", tree);
}
std::string COpProcessorParamFile::findMonitorParamFile(const std::string& tree) {
    return findFirst("monitorParam", tree);
}
std::string COpProcessorParamFile::findPreviewBoardParamFile(const std::string& tree) {
    return findFirst("previewBoardParam", getPreviewBoardDir(tree));
}
// Looking up a board makes its folder when missing, through getInputBoardDir; the output and
// preview board finders do likewise.
std::string COpProcessorParamFile::findInputBoardParamFile(uint16_t slot, uint8_t boardType, const std::string& tree) {
    return findFirst(boardBareName(slot, boardType), getInputBoardDir(tree));
}
std::string COpProcessorParamFile::findOutputBoardParamFile(uint16_t slot, uint8_t boardType,
                                                            const std::string& tree) {
    return findFirst(boardBareName(slot, boardType), getOutputBoardDir(tree));
}

std::string COpProcessorParamFile::findOutputGroupItemDir(uint8_t groupIdx, const std::string& tree) {
    const std::string prefix = groupDirPrefix(groupIdx);
    for (const auto& entry : sortedEntries(getOutputGroupDir(tree))) {
        std::error_code ec;
        // rfind with position 0 can match only at the start, so this is a prefix test. Entries
        // come in byte order, so "og1_pos10" is found before "og1_pos2".
        if (entry.is_directory(ec) && entry.path().filename().string().rfind(prefix, 0) == 0) {
            return entry.path().string();
        }
    }
    return {};
}

// Looks only in the group's first directory; with no such directory the result is empty and
// nothing is searched.
std::string COpProcessorParamFile::findOgParamFile(uint8_t groupIdx, const std::string& tree) {
    const std::string dir = findOutputGroupItemDir(groupIdx, tree);
    return dir.empty() ? std::string() : findFirst("ogParam", dir);
}
std::string COpProcessorParamFile::findPresetParamFile(uint8_t groupIdx, const std::string& tree) {
    const std::string dir = findOutputGroupItemDir(groupIdx, tree);
    return dir.empty() ? std::string() : findFirst("presetParam", dir);
}

std::vector<std::pair<uint8_t, std::string>> COpProcessorParamFile::findAllOgParamFiles(const std::string& tree) {
    std::vector<std::pair<uint8_t, std::string>> found;
    for (const auto& path : findFiles("ogParam", kJson, getOutputGroupDir(tree), true)) {
        uint8_t groupIdx = 0;
        // The search also returns files lying directly in outputGroup. Their parent name does not
        // start with "og", so they drop out here. A group with two directories gives two entries.
        if (getGroupIdxFromPath(path, groupIdx)) found.emplace_back(groupIdx, path);
    }
    return found;
}

std::map<uint8_t, std::string> COpProcessorParamFile::findAllPresetParamFiles(const std::string& tree) {
    std::map<uint8_t, std::string> found;
    for (const auto& path : findFiles("presetParam", kJson, getOutputGroupDir(tree), true)) {
        uint8_t groupIdx = 0;
        // Assignment overwrites, so the last directory in name order wins: "og1_pos2" replaces
        // "og1_pos10". findPresetParamFile looks in the first one instead.
        if (getGroupIdxFromPath(path, groupIdx)) found[groupIdx] = path;
    }
    return found;
}

void COpProcessorParamFile::removeProfileFiles(const std::string& tree) { removeFiles("profile", tree); }
void COpProcessorParamFile::removeBasicParamFiles(const std::string& tree) { removeFiles("basicParam", tree); }
void COpProcessorParamFile::removeSecureParamFiles(const std::string& tree) { removeFiles("secureParam", tree); }
void COpProcessorParamFile::removeMonitorParamFiles(const std::string& tree) { removeFiles("monitorParam", tree); }
void COpProcessorParamFile::removePreviewBoardParamFiles(const std::string& tree) {
    // Checked ahead of the getter, which would otherwise be asked to make a folder for a tree that
    // has no name.
    if (tree.empty()) return;
    removeFiles("previewBoardParam", getPreviewBoardDir(tree));
}
void COpProcessorParamFile::removeInputBoardParamFiles(uint16_t slot, uint8_t boardType, const std::string& tree) {
    if (tree.empty()) return;
    removeFiles(boardBareName(slot, boardType), getInputBoardDir(tree));
}
void COpProcessorParamFile::removeOutputBoardParamFiles(uint16_t slot, uint8_t boardType, const std::string& tree) {
    if (tree.empty()) return;
    removeFiles(boardBareName(slot, boardType), getOutputBoardDir(tree));
}
void COpProcessorParamFile::removePresetParamFiles(uint8_t groupIdx, const std::string& tree) {
    if (tree.empty()) return;
    // When the group has no directory the finder returns an empty path, and removeFiles then does
    // nothing.
    removeFiles("presetParam", findOutputGroupItemDir(groupIdx, tree));
}

void COpProcessorParamFile::removeOutputGroupItemDirs(uint8_t groupIdx, const std::string& tree) {
    if (tree.empty()) return;
    const std::string prefix = groupDirPrefix(groupIdx);
    // One group may own several directories, such as "og1_pos2" and "og1_pos5", so the loop does
    // not stop at the first. sortedEntries has finished its listing before anything is deleted.
    for (const auto& entry : sortedEntries(getOutputGroupDir(tree))) {
        std::error_code ec;
        if (entry.is_directory(ec) && entry.path().filename().string().rfind(prefix, 0) == 0) {
            zelvo::removeDir(entry.path().string());
        }
    }
}

void COpProcessorParamFile::removeOutputGroupDir(const std::string& tree) {
    if (tree.empty()) return;
    // Lists the tree itself rather than calling getOutputGroupDir, which would create the very
    // folder to be removed.
    for (const auto& entry : sortedEntries(tree)) {
        std::error_code ec;
        if (entry.is_directory(ec) && nameContains(entry.path().filename().string(), "outputGroup")) {
            zelvo::removeDir(entry.path().string());
        }
    }
}

bool COpProcessorParamFile::getCrcFromFileName(const std::string& path, uint32_t& crc) {
    const std::string name = fileName(path);
    // The first "crc" is the right marker even in a profile name, because the hex digits of an MD5
    // contain no 'r'.
    const size_t start = name.find("crc");
    if (start == std::string::npos) return false;
    const size_t end = name.find('.', start + 3);
    if (end == std::string::npos) return false;
    uint64_t value = 0;
    // For "basicParam_crc123.json", start is 11 and end is 17, so three characters from index 14
    // are parsed: "123". A name with nothing between the marker and the dot is refused.
    if (!parseDecimal(std::string_view(name).substr(start + 3, end - start - 3), UINT32_MAX, value)) return false;
    crc = static_cast<uint32_t>(value);
    return true;
}

std::string COpProcessorParamFile::getMd5FromFileName(const std::string& path) {
    const std::string name = fileName(path);
    const size_t start = name.find("md5");
    if (start == std::string::npos) return {};
    const size_t end = name.find("_crc", start + 3);
    if (end == std::string::npos) return {};
    // The text is returned as it stands, with neither its length nor its characters checked as
    // hex.
    return name.substr(start + 3, end - start - 3);
}

bool COpProcessorParamFile::getIdxFromFileName(const std::string& path, uint32_t& idx) {
    // Only the end of the file's own name counts: a user's backup name may
    // hold "idx" and digits of its own.
    static constexpr std::string_view kMarker = "_idx", kSuffix = ".zip";
    const std::string name = fileName(path);
    // The length test comes first so that the subtraction of the suffix length cannot wrap around
    // on a short name.
    if (name.size() < kMarker.size() + kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return false;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
    // Walks back from the end over the digits. "backup_idx7_idx12.zip" leaves a stem of 17
    // characters, the walk stops at 15, and the marker is found at 11 to 14, so the result is 12
    // and the earlier "_idx7" is ignored.
    size_t digits = stem.size();
    while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
    // The size comparison guards the unsigned subtraction after it. A stem ending in "_idx" with
    // no digits passes here and is refused by parseDecimal as empty.
    if (digits < kMarker.size() || stem.substr(digits - kMarker.size(), kMarker.size()) != kMarker) return false;
    uint64_t value = 0;
    if (!parseDecimal(stem.substr(digits), kMaxPackageIdx, value)) return false;
    idx = static_cast<uint32_t>(value);
    return true;
}

bool COpProcessorParamFile::getBoardFromFileName(const std::string& path, uint16_t& slot, uint8_t& boardType) {
    const std::string name = fileName(path);
    if (name.rfind('s', 0) != 0) return false;
    const size_t b = name.find('b', 1);
    // A missing 'b' is carried on as npos, so the single check below covers both markers.
    const size_t end = b == std::string::npos ? b : name.find("param", b + 1);
    if (end == std::string::npos) return false;
    uint64_t s = 0, t = 0;
    // For "s3b16param_crc99.json", b is 2 and end is 5, which gives "3" and "16". Digits alone are
    // allowed between the markers, so other names that happen to start with 's' fail here.
    if (!parseDecimal(std::string_view(name).substr(1, b - 1), UINT16_MAX, s) ||
        !parseDecimal(std::string_view(name).substr(b + 1, end - b - 1), UINT8_MAX, t))
        return false;
    // Both outputs are set only once both numbers are valid; a false result leaves the caller's
    // values alone.
    slot = static_cast<uint16_t>(s);
    boardType = static_cast<uint8_t>(t);
    return true;
}

bool COpProcessorParamFile::getGroupIdxFromPath(const std::string& path, uint8_t& groupIdx) {
    // The group is written in the directory holding the file, not in the file's name:
    // ".../og1_pos3/ogParam_crc5.json" is read as "og1_pos3", where "_pos" is at 3 and the group
    // is "1".
    const std::string dir = fileName(zelvo::getParentPath(path));
    if (dir.rfind("og", 0) != 0) return false;
    const size_t end = dir.find("_pos", 2);
    if (end == std::string::npos) return false;
    uint64_t value = 0;
    if (!parseDecimal(std::string_view(dir).substr(2, end - 2), UINT8_MAX, value)) return false;
    groupIdx = static_cast<uint8_t>(value);
    return true;
}

bool COpProcessorParamFile::getGroupPositionFromPath(const std::string& path, uint32_t& position) {
    const std::string dir = fileName(zelvo::getParentPath(path));
    const size_t start = dir.rfind("og", 0) == 0 ? dir.find("_pos", 2) : std::string::npos;
    uint64_t value = 0;
    // Everything after "_pos" must be digits, so "og1_pos3" gives 3 and "og1_pos3x" fails. The
    // group's text is not examined here, just as getGroupIdxFromPath does not examine the
    // position.
    if (start == std::string::npos || !parseDecimal(std::string_view(dir).substr(start + 4), UINT32_MAX, value))
        return false;
    position = static_cast<uint32_t>(value);
    return true;
}

uint32_t COpProcessorParamFile::calcFileCrc32(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Opening alone is not enough, since on Linux a directory can be opened for reading too. A CRC
    // may itself be 0, so 0 does not prove a failure.
    if (!in || !zelvo::isRegularFile(path)) return 0;
    return zelvo::streamCrc32(in, false);
}

std::string COpProcessorParamFile::calcDirMd5(const std::string& dir) {
    std::vector<std::string> relative;
    std::error_code ec;
    const fs::path root(dir);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // Relative paths keep the tree's own location out of the sort; they are worked out from
        // the text of the paths.
        if (it->is_regular_file(typeError)) relative.push_back(it->path().lexically_relative(root).string());
    }
    // The walk's order is unspecified, and the digest depends on the order of the bytes fed in, so
    // equal trees need this sort to give equal results. The paths themselves are not hashed.
    std::sort(relative.begin(), relative.end());
    auto context = zelvo::md5Init();
    if (!context) return {};
    std::vector<char> chunk(64 * 1024);  // bounded memory whatever the file sizes
    for (const auto& rel : relative) {
        std::ifstream in(zelvo::joinPath(dir, rel), std::ios::binary);
        while (in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // The last read is usually short and sets the stream's fail state, yet its bytes still
            // count, hence gcount: a file of 100000 bytes comes as 65536 and then 34464.
            if (in.gcount() > 0) zelvo::md5Update(context.get(), chunk.data(), static_cast<size_t>(in.gcount()));
        }
    }
    return zelvo::md5FinalHex(context.get());
}
