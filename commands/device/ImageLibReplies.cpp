// The replies of the image-library application (command 010100): one JSON
// text per frame, read key by key into the image-library state of the model.
// Only the connection registered as the image-library application is heard;
// every value is type-checked (a wrong type reads as absent), and directories
// and file names that later name files on disk must stay inside the library.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/device/ImageLibCommands.h"
#include "commands/device/RequestSource.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CImageLibInfo.h"
#include "media/CImageLibOpHandle.h"
#include "platform/Charset.h"

namespace {

using Json = nlohmann::json;

// Used as the prefix of log lines and nowhere else, so changing it does not affect how replies are
// matched.
constexpr const char* kClassName = "CHostToArmFrame010100";
constexpr const char* kLibraryRoot = "/data/local/imageLibrary";
// Width in bytes of the remark and showName fields. copyText and copyHostText take the field as an
// array reference of exactly this size, so a record field of another width fails to compile
// instead of being overrun.
constexpr size_t kRecordTextWidth = 32;

// The readers reach the library state through this and take no lock themselves; readImageLibReply
// holds the model lock around them.
CImageLibInfo& replyLibrary() { return CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo(); }

// The value of `key`, or null when `o` is no object or the key is absent or null.
const Json* member(const Json& o, const char* key) {
    // The pointer returned points into the parsed document, so it must not outlive the root that
    // readReply holds. Folding "no object", "absent" and "null" into one null result lets callers
    // pass list items without checking their type first.
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
}

// A JSON number converted to T; `fallback` for anything else.
template <class T>
T number(const Json& o, const char* key, T fallback = 0) {
    const Json* v = member(o, key);
    if (!v) return fallback;
    // Tested before is_number_integer, which is also true for unsigned numbers; values above the
    // int64_t range are thus read as uint64_t. The cast to T keeps the low bits: 300 read as
    // uint8_t gives 44.
    if (v->is_number_unsigned()) return static_cast<T>(v->get<uint64_t>());
    if (v->is_number_integer()) return static_cast<T>(v->get<int64_t>());
    // Fractions are cut toward zero, so 3.7 gives 3. The step through int64_t makes a negative
    // float wrap as a negative integer does: -1.5 read as uint32_t becomes -1 and then 4294967295.
    // NaN, infinity and huge values give the fallback.
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // Out of range a float-to-integer conversion is undefined.
        if (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) return static_cast<T>(static_cast<int64_t>(d));
        return fallback;
    }
    if (v->is_boolean()) return static_cast<T>(v->get<bool>());
    return fallback;
}

// Absent, null and non-string values all come back as the empty string, so a caller cannot tell
// them from a text sent empty.
std::string text(const Json& o, const char* key) {
    const Json* v = member(o, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The list under `key` when it is an array.
const Json* array(const Json& o, const char* key) {
    const Json* v = member(o, key);
    return v && v->is_array() ? v : nullptr;
}

// Returns void so that a reader can log and leave in one statement, `return notArray(...)`.
void notArray(const char* reader) { ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{} image vector is not array!\n",
                                                      kClassName, reader); }

// A directory of the library as the application names it: empty, or an
// absolute path inside the library root without "..".
bool isLibraryPath(const std::string& path) {
    if (path.empty()) return true;
    // A NUL inside the string would end the path early for C file functions, so the name checked
    // here would differ from the name opened.
    if (path.front() != '/' || path.find('\0') != std::string::npos) return false;
    const std::filesystem::path p(path);
    // Must run before lexically_normal, which would fold ".." away. Whole path parts are compared,
    // so a directory called "a..b" passes while "/data/local/imageLibrary/a/../b" is refused
    // although it ends inside the root.
    for (const auto& part : p)
        if (part == "..") return false;
    // Normalising folds doubled slashes and "." parts, so the prefix test sees one spelling. The
    // character after the prefix must be a slash or the end: "/data/local/imageLibrary2" starts
    // with the root text but is refused for its "2". The test works on the text alone; the path
    // need not exist.
    const std::string normal = p.lexically_normal().string();
    const std::string root = kLibraryRoot;
    return normal.compare(0, root.size(), root) == 0 && (normal.size() == root.size() || normal[root.size()] == '/');
}

// A refused directory becomes the empty string, and the caller still takes the rest of the reply.
std::string libraryPath(const std::string& path, const char* key) {
    if (isLibraryPath(path)) return path;
    ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} \"{}\" is outside {}, ignored", kClassName, key, path, kLibraryRoot);
    return {};
}

// A file name inside a library directory: no separators, no "." or "..", no control bytes.
bool isPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The unsigned type matters: with a signed char the bytes of UTF-8 text from 0x80 up would be
    // negative, fall below 0x20 and be refused.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20) return false;
    return true;
}

// An empty name passes without a log line, since an absent key reads as empty; a refused name also
// comes back empty, but logged.
std::string libraryFileName(const std::string& name, const char* key) {
    if (name.empty() || isPlainFileName(name)) return name;
    ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} \"{}\" is no plain file name, ignored", kClassName, key, name);
    return {};
}

void copyText(uint8_t (&field)[kRecordTextWidth], const std::string& value) {
    // Copies at most 32 bytes and adds no terminator, so a text of 32 bytes or more fills the
    // field completely and readers must stop at its width. A shorter text leaves the remaining
    // bytes as they were. The limit counts bytes, not characters.
    std::memcpy(field, value.data(), std::min(value.size(), sizeof field));
}

// A host's text the library keeps in UTF-8 (a show name, a remark), as the
// host gave it: in GB2312, or as it came where it has no GB2312 form.
void copyHostText(uint8_t (&field)[kRecordTextWidth], const std::string& value) {
    // An empty conversion result is taken as "no GB2312 form", and the original bytes are used
    // instead. The cut to 32 bytes comes after the conversion, so it applies to the converted
    // length.
    const std::string host = zelvo::utf8ToGb2312(value);
    copyText(field, host.empty() ? value : host);
}

// Readers call this last, once their data is in the model, and the count is raised before the
// notification, so code reacting to it can find both in place. Replies that are dropped for null
// data or a missing list are not counted.
void countReply() {
    replyLibrary().increaseImageLibAnswerCount();
    CImageLibOpHandle::notifyImageLibAnswer();
}

// Used after a finished operation or library import: those replies carry no new image list, so an
// "updateImageLib" operation is posted.
void postLibraryUpdate() { CImageLibOpHandle::post(std::make_shared<CImageLibOpHandle>("updateImageLib")); }

void resImageLibInfo(const Json& data) {
    if (data.is_null()) return;
    // The list is checked before anything is stored, so a reply without it leaves both the base
    // info and the id list of the model untouched.
    const Json* ids = array(data, "imageIdList");
    if (!ids) return notArray("resImageLibInfo");
    SImageLibBaseInfo base;
    base.originImageDirPath = libraryPath(text(data, "originImageDirPath"), "originImageDirPath");
    base.thumbnailImageDirPath = libraryPath(text(data, "thumbnailImageDirPath"), "thumbnailImageDirPath");
    // The one capacity with a fallback other than 0: when the key is missing or no number, the
    // default total stands in.
    base.totalStorageCapacity = number<uint64_t>(data, "totalStorageCapacity", CImageLibInfo::kDefaultTotalCapacity);
    base.usedStorageCapacity = number<uint64_t>(data, "usedStorageCapacity");
    base.originImageCount = number<uint16_t>(data, "originImageCount");
    // Entries that are no integers, such as "12" or 12.0, are skipped rather than read as id 0. An
    // empty array is valid and sets an empty list.
    std::vector<uint32_t> list;
    for (const Json& id : *ids)
        if (id.is_number_unsigned() || id.is_number_integer()) list.push_back(static_cast<uint32_t>(id.get<int64_t>()));
    CImageLibInfo& lib = replyLibrary();
    lib.setImageLibBaseInfo(base);
    lib.setImageLibImageIdList(list);
    lib.setImageLibUpdating(1);
    countReply();
}

// Adds one record per object in the list. Unlike resImageLibInfo it does not raise the updating
// flag; it only counts the reply.
void resImageInfo(const Json& data) {
    if (data.is_null()) return;
    const Json* list = array(data, "imageInfoList");
    if (!list) return notArray("resImageInfo");
    number<uint32_t>(data, "imageCount");  // not used
    CImageLibInfo& lib = replyLibrary();
    for (const Json& item : *list) {
        if (!item.is_object()) continue;
        SImageLibImageInfo info;
        tagSImageLibImageRecord& r = info.record;
        // Each number is read at the width of its record field, and an absent one reads as 0.
        r.imageId = number<uint32_t>(item, "imageId");
        r.imageType = number<uint8_t>(item, "imageType");
        r.width = number<uint16_t>(item, "width");
        r.height = number<uint16_t>(item, "height");
        r.size = number<uint32_t>(item, "size");
        r.bitDepth = number<uint8_t>(item, "bitDepth");
        r.colorSpace = number<uint8_t>(item, "colorSpace");
        r.colorGamut = number<uint8_t>(item, "colorGamut");
        copyHostText(r.remark, text(item, "remarks"));
        copyHostText(r.showName, text(item, "imageShowName"));
        // Kept in the encoding it arrived in, unlike the two texts above. A refused name leaves
        // fileName empty, but the record is still added.
        info.fileName = libraryFileName(text(item, "imageFileName"), "imageFileName");
        lib.addImageLibImageInfo(r.imageId, info);
    }
    countReply();
}

// "large" before "medium"; anything else is the small one.
uint8_t thumbnailKind(const std::string& name) {
    // The match is a case-sensitive search anywhere in the name: "7_medium.png" gives 1, while
    // "7_Large.png" gives 2.
    if (name.find("large") != std::string::npos) return 0;
    if (name.find("medium") != std::string::npos) return 1;
    return 2;
}

void resThumbnailInfo(const Json& data) {
    if (data.is_null()) return;
    const Json* list = array(data, "thumbnailInfoList");
    if (!list) return notArray("resThumbnailInfo");
    number<uint32_t>(data, "thumbnailCount");  // not used
    CImageLibInfo& lib = replyLibrary();
    for (const Json& item : *list) {
        // An item that is no object also yields null here, through member, so it needs no check of
        // its own.
        const Json* names = array(item, "thumbnailFileNameList");
        if (!names) continue;
        const uint32_t id = number<uint32_t>(item, "imageId");
        for (const Json& name : *names) {
            if (!name.is_string()) continue;
            const std::string value = libraryFileName(name.get<std::string>(), "thumbnailFileName");
            // A refused name is skipped instead of being stored as an empty one.
            if (!value.empty()) lib.setImageLibThumbnailName(id, thumbnailKind(value), value);
        }
    }
    countReply();
}

void resUsageInfo(const Json& data) {
    if (data.is_null()) return;
    const Json* list = array(data, "usageInfoList");
    if (!list) return notArray("resUsageInfo");
    CImageLibInfo& lib = replyLibrary();
    for (const Json& item : *list) {
        if (!item.is_object()) continue;
        SImageLibUsageInfo entry;
        entry.imageId = number<uint32_t>(item, "imageId");
        entry.usage = text(item, "usage");
        entry.usageKey = number<uint32_t>(item, "usageKey");
        lib.addImageLibUsageInfo(entry);
    }
    countReply();
}

void resImageOpResult(const Json& data) {
    if (data.is_null()) return;
    const uint32_t result = number<uint32_t>(data, "operationResult");
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}/{} {}: id={}, result={}", kClassName, "resImageOpResult", text(data,
                      "operationSubCommand"),
                      number<uint32_t>(data, "imageId"), result);
    // Here 0 is success, the reverse of the export and import replies, where 0 is failure. An
    // absent operationResult also reads as 0.
    if (result != 0) return;
    ZELVO_LOG_LIMITED(spdlog::level::info, "update ImageLib");
    replyLibrary().setImageLibUpdating(1);
    postLibraryUpdate();
}

// Translates the application's failure reason into the code kept for the image name: 5 gives 1, 4
// gives 12, and an unlisted or absent reason gives 0xFFFF. No branch returns 0, which
// resAddImageResult stores for a successful import.
uint32_t importResultCode(int32_t reason) {
    switch (reason) {
        case 1: case 2: case 5: case 6: return 1;
        case 3: return 3;
        case 4: return 12;
        default: return 0xFFFF;
    }
}

void resAddImageResult(const Json& data) {
    if (data.is_null()) return;
    // Both lists must be present, though either may be empty; they are checked together so that no
    // half of a reply is applied.
    const Json* success = array(data, "successImageList");
    const Json* failure = array(data, "failureImageList");
    if (!success || !failure) return notArray("resAddImageResult");
    CImageLibInfo& lib = replyLibrary();
    size_t added = 0;
    for (const Json& item : *success) {
        if (!item.is_object()) continue;
        lib.addImageLibImageId(number<uint32_t>(item, "imageId"));
        lib.setImageLibImportedImageId(text(item, "imageName"), 0);
        ++added;
    }
    for (const Json& item : *failure) {
        if (!item.is_object()) continue;
        const int32_t reason = number<int32_t>(item, "reason");
        const std::string name = text(item, "imageName");
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}/{} {} import fail! reason={}", kClassName, "resAddImageResult",
                          name, reason);
        lib.setImageLibImportedImageId(name, importResultCode(reason));
    }
    // The flag is raised only when at least one image came in. A reply with failures alone is
    // still counted, since it answers the request.
    if (added) lib.setImageLibUpdating(1);
    countReply();
}

void resExportImageResult(const Json& data) {
    CImageLibInfo& lib = replyLibrary();
    // A recorded result of 1 is final: later replies are ignored until the stored result is
    // changed elsewhere. There is no null test on data, so a reply without data reads as result 0
    // and is recorded as a failure.
    if (lib.getImageLibExportResult() == 1) return;
    const std::string path = text(data, "imgLibFilePath");
    uint32_t result = number<uint32_t>(data, "operationResult");
    // Success is believed only with a path inside the library; otherwise the result is turned into
    // 0, so that a stored 1 comes with a usable file path.
    if (result == 1 && (path.empty() || !isLibraryPath(path))) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: imgLibFilePath \"{}\" is outside {}", kClassName, path,
                          kLibraryRoot);
        result = 0;
    }
    if (result == 255) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "export image library executing");
    } else if (result == 1) {
        lib.setImageLibExportFilePath(path);
        ZELVO_LOG_LIMITED(spdlog::level::info, "{} imageLibraryZipFilePath {}", "resExportImageResult", path);
        ZELVO_LOG_LIMITED(spdlog::level::info, "export image library succeed");
    } else {
        ZELVO_LOG_LIMITED(spdlog::level::info, "export image library failed");
    }
    // Stored in every case, including 255 for an export still running, and after the path, so the
    // path is in place when the result becomes 1.
    lib.setImageLibExportResult(result);
}

void resImportImageLibResult(const Json& data) {
    const Json* ids = array(data, "idMapList");
    if (!member(data, "operationResult") || !member(data, "backupType") || !ids) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{} incomplete import reply, ignored", kClassName,
                          "resImportImageLibResult");
        return;
    }
    SImageLibImportIdMap map;
    // Read as signed and then cast, so -1 is kept as 4294967295.
    map.operationResult = static_cast<uint32_t>(number<int32_t>(data, "operationResult"));
    map.backupType = static_cast<uint32_t>(number<int32_t>(data, "backupType"));
    for (const Json& item : *ids) {
        // One entry without both ids discards the whole reply. The map is still local at this
        // point, so the model never holds part of a mapping.
        if (!member(item, "srcImgId") || !member(item, "destImgId")) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{} id map entry without its ids, ignored", kClassName,
                              "resImportImageLibResult");
            return;
        }
        map.pairs.emplace_back(static_cast<uint32_t>(number<int32_t>(item, "srcImgId")),
                               static_cast<uint32_t>(number<int32_t>(item, "destImgId")));
    }
    if (map.operationResult == 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "image library import failed");
        return;
    }
    CImageLibInfo& lib = replyLibrary();
    // The map is stored before the update is posted, so it is already in the model when that
    // operation runs.
    lib.setImageLibImportIdMap(map);
    lib.setImageLibUpdating(1);
    postLibraryUpdate();
}

struct SReader {
    const char* subCommand;
    void (*read)(const Json& data);
};
// Maps each subCommand to its reader. A new reply needs a reader and a row here; a name without a
// row is logged by readReply and otherwise ignored.
constexpr SReader kReaders[] = {
    {"res_imageLib", resImageLibInfo},       {"res_imageInfo", resImageInfo},
    {"res_imageThumbnail", resThumbnailInfo}, {"res_usageInfo", resUsageInfo},
    {"res_imageOperation", resImageOpResult}, {"res_addImageList", resAddImageResult},
    {"res_exportImgLib", resExportImageResult}, {"res_importImgLib", resImportImageLibResult},
};

void readReply(std::string_view replyText) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} ImageLib start...", kClassName);
    spdlog::debug("{} ImageLib command context:{}", kClassName, replyText);
    // The last argument turns parse exceptions off: bad text gives a discarded value, tested next,
    // instead of a throw.
    const Json root = Json::parse(replyText.begin(), replyText.end(), nullptr, false);
    if (root.is_discarded()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} ImageLib reply is no valid JSON", kClassName);
        return;
    }
    if (root.is_null()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} ImageLib jsRoot.is_null()", kClassName);
        return;
    }
    const Json* commandType = member(root, "commandType");
    const Json* subCommand = member(root, "subCommand");
    if (!commandType || !subCommand) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} ImageLib jsRoot has not command", kClassName);
        return;
    }
    if (!commandType->is_string() || commandType->get<std::string>() != "ImageLib") {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} ImageLib jsRoot command is not \"ImageLib\"", kClassName);
        return;
    }
    // A subCommand that is no string is dumped for the log line only; the loop below still
    // requires a string, so the number 5 matches no reader.
    const std::string name = subCommand->is_string() ? subCommand->get<std::string>() : subCommand->dump();
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} ImageLib command:{}", kClassName, name);
    // Stands in for absent or null data, so that readers always get a valid reference. Static, it
    // is built once and outlives the call.
    static const Json kNull;
    const Json* data = member(root, "data");
    for (const SReader& reader : kReaders)
        if (subCommand->is_string() && name == reader.subCommand) return reader.read(data ? *data : kNull);
}

}  // namespace

void readImageLibReply(std::string_view replyText) {
    // Held for the whole reply, so other code that takes this lock sees the reply applied as a
    // unit.
    zelvo::ModelLock lock(zelvo::modelMutex());
    try {
        readReply(replyText);
    } catch (const std::exception& e) {
        // The readers check every type; this only keeps an overlooked case from ending the service.
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} ImageLib reply not read: {}", kClassName, e.what());
    }
}

namespace devicecmd {

std::list<FrameWrapperPtr> imageLibReply(CHostToArmBaseFrame& command) {
    const _stFrameWrapper& request = *command.frame();
    // Only the image-library application answers the service's requests.
    const SRequestSource source = requestSourceOf(request);
    // The connection is tested first because a request may have none; the peer id is read only
    // when there is one.
    if (!source.connection || source.connection->peerId != kTcpPeerImageLibrary) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: reply from {} refused, not the image-library application",
                          command.getClassName(),
                          source.text(request.channelType));
        return {};
    }
    const auto bytes = request.bytes();
    const size_t header = command.headerLength();
    // Keeps the offset inside the frame: with a 16-byte header and only 10 bytes received, start
    // is 10 and the text is empty, which readReply then rejects as invalid JSON. Without it the
    // subtraction below would wrap.
    const size_t start = std::min(header, bytes.size());
    readImageLibReply(std::string_view(reinterpret_cast<const char*>(bytes.data()) + start, bytes.size() - start));
    return {};
}

}  // namespace devicecmd
