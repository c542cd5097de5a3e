// The single-file loaders.
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "core/FileUtils.h"
#include "core/MessageTopics.h"
#include "core/ModelLock.h"
#include "core/SelfMessager.h"
#include "device/CDeviceSimulatorHelper.h"
#include "media/CArmToImageLibFrame.h"
#include "monitor/MonitorMessage.h"
#include "params/files/CBaseLoadParam.h"
#include "params/files/DurableFile.h"
#include "params/files/JsonTokenFilter.h"
#include "params/store/CStoreBasicParam.h"
#include "params/store/CStoreInputBoardParam.h"
#include "params/store/CStoreOutputBoardParam.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "params/store/CStorePresetSceneParam.h"
#include "params/store/CStorePreviewBoardParam.h"
#include "params/store/DocumentKeys.h"
#include "params/store/CStoreProfile.h"
#include "params/store/CStoreSecuityParam.h"
#include "platform/DeviceRoot.h"

namespace {

using Json = nlohmann::json;
using zelvo::ModelLock;
using zelvo::modelMutex;

constexpr const char* kImageLibraryDir = "/data/local/imageLibrary";

// Maps a parsed document onto the mapper's own values under the model mutex
// (the model is read, not changed); false, logged with the file, for a
// document of the wrong shape.
template <typename Mapper>
bool stageDocument(Mapper&& mapper, Json& document, const std::string& path, CBaseStoreParam::Apply& apply,
                   uint64_t* staged = nullptr) {
    try {
        ModelLock lock(modelMutex());
        apply = mapper.stageParam(document);
        if (staged) *staged = mapper.getStagedBytes();
        return true;
    } catch (const Json::exception& e) {
        spdlog::error("{}: {} refused: {}", "loadParam", path, e.what());
        return false;
    }
}

// Reads, parses and stages the one document at `path`; a missing file is
// staged as not applied. With `loader`, what the staged state costs is noted
// there.
template <typename Mapper>
bool stageSingleDocument(Mapper&& mapper, const std::string& path, ApplyLoad& apply,
                         CStagedLoadParam* loader = nullptr) {
    if (path.empty()) {
        apply = CBaseStoreParam::notApplied();
        return true;
    }
    Json document;
    CBaseStoreParam::Apply staged;
    uint64_t bytes = 0;
    if (!readJsonFile(path, document) || !stageDocument(mapper, document, path, staged, &bytes)) return false;
    if (loader) loader->noteStaged(bytes);
    apply = [staged] {
        ModelLock lock(modelMutex());
        return staged();
    };
    return true;
}

template <typename Mapper>
bool stageBoards(const std::string& dir, bool allBoards, uint16_t slot, uint8_t boardType, const std::string& oneFile,
                 const char* missingText, const char* finishText, ApplyLoad& apply, CStagedLoadParam& loader) {
    std::vector<std::string> files;
    if (allBoards) {
        files = COpProcessorParamFile::findAllJsonFiles(dir);
    } else if (oneFile.empty()) {
        spdlog::warn(fmt::runtime(missingText), "loadParam", slot, boardType);
        apply = CBaseStoreParam::notApplied();
        return true;
    } else {
        files.push_back(oneFile);
    }
    std::vector<CBaseStoreParam::Apply> staged(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        Json document;
        Mapper mapper(slot, boardType);
        if (!readJsonFile(files[i], document) || !stageDocument(mapper, document, files[i], staged[i])) return false;
        loader.noteStagedBoard({mapper.getSlot(), mapper.getBoardType()}, mapper.getStagedBytes());
    }
    apply = [staged = std::move(staged), finish = std::string(finishText)] {
        bool result = true;
        {
            ModelLock lock(modelMutex());
            for (const auto& one : staged) result = one() && result;
        }
        spdlog::info(fmt::runtime(finish));
        return result;
    };
    return true;
}

}  // namespace

namespace {

// Opens the file when it holds at most `limit` bytes (logged when more).
bool openWithin(const std::string& path, uint64_t limit, std::ifstream& in, const char* reader) {
    if (path.empty()) return false;
    in.open(path, std::ios::binary);
    if (!in) return false;
    const int64_t size = zelvo::getFileSize(path);
    if (size < 0 || static_cast<uint64_t>(size) > limit) {
        spdlog::error("{}: {} holds {} bytes, more than the {} a parameter file may hold", reader, path, size, limit);
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Builds the tree of a document as the library's parser does, except that
// - a key no mapper reads is skipped with everything its value holds;
// - the array at the streamed section's place is handed over one element at
//   a time (each built on its own, then dropped) and the tree keeps an empty
//   array there; a key of the section's path met again restarts the section,
//   so the last value of a key counts there as it does in the tree;
// - the memory of what is kept (the tree and what the section keeps) is
//   counted as it grows: past kMaxDocumentTreeBytes the parse stops.
class StreamingTreeBuilder {
public:
    StreamingTreeBuilder(Json& root, const CBaseStoreParam::SStreamedSection* section)
        : m_root(root), m_section(section) {}

    bool null() { return scalar(Json(nullptr), 0); }
    bool boolean(bool v) { return scalar(Json(v), 0); }
    bool number_integer(Json::number_integer_t v) { return scalar(Json(v), 0); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v), 0); }
    bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v), 0); }
    bool string(std::string& v) {
        if (skipScalar()) return true;
        const uint64_t heap = kHeapString + heapText(v.size());
        return scalar(Json(std::move(v)), heap);
    }
    bool binary(Json::binary_t& v) {
        if (skipScalar()) return true;
        const uint64_t heap = kHeapString + heapText(v.size());
        return scalar(Json::binary(std::move(v)), heap);
    }
    bool start_object(std::size_t) { return open(Json::object(), false); }
    bool start_array(std::size_t) { return open(Json::array(), true); }
    bool key(std::string& k) {
        if (m_skipDepth > 0) return true;
        if (!isReadDocumentKey(k)) {
            m_skipNext = true;
            return true;
        }
        const size_t depth = m_stack.size();
        m_keyOnPath = m_stack.back().onPath && depth <= m_section->path.size() && k == m_section->path[depth - 1];
        if (m_keyOnPath) restartSection();
        m_member = &(*m_stack.back().value)[k];
        return charge(kMember + heapText(k.size()));
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // The parse stopped at the bound of the kept memory.
    bool overBound() const { return m_overBound; }
    uint64_t keptBytes() const { return m_kept; }

private:
    // Estimated bytes, allocator overhead included, of what the tree holds.
    static constexpr uint64_t kAllocation = 16;
    static constexpr uint64_t kValue = sizeof(Json);
    static constexpr uint64_t kHeapString = sizeof(std::string) + kAllocation;
    static constexpr uint64_t kMember = 32 + sizeof(std::string) + sizeof(Json) + kAllocation;  // a map node
    static constexpr uint64_t kObject = sizeof(Json::object_t) + kAllocation;
    static constexpr uint64_t kArray = sizeof(Json::array_t) + kAllocation;
    // An array element: its value, and as much again for the vector's spare room.
    static constexpr uint64_t kElement = 2 * sizeof(Json);
    // Text beyond the string's own buffer.
    static uint64_t heapText(size_t length) { return length < 16 ? 0 : length + 1 + kAllocation; }

    struct SLevel {
        Json* value;
        bool onPath;  // the keys down to it are the first of the section's path
        bool streamed;
    };

    bool charge(uint64_t bytes) {
        m_kept += bytes;
        if (m_kept <= kMaxDocumentTreeBytes) return true;
        m_overBound = true;
        return false;
    }
    // A value whose key is skipped: true when this scalar is that value.
    bool skipScalar() {
        if (m_skipDepth > 0) return true;
        if (!m_skipNext) return false;
        m_skipNext = false;
        return true;
    }
    // Where the next value goes.
    Json* place(Json&& v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        SLevel& parent = m_stack.back();
        if (parent.streamed) {
            m_elementStart = m_kept;
            m_element = std::move(v);
            return &m_element;
        }
        if (parent.value->is_array()) {
            parent.value->push_back(std::move(v));
            return &parent.value->back();
        }
        *m_member = std::move(v);
        return m_member;
    }
    bool scalar(Json&& v, uint64_t heap) {
        if (skipScalar()) return true;
        const bool element = !m_stack.empty() && m_stack.back().value->is_array();
        place(std::move(v));
        if (!charge(kValue + heap + (element ? kElement : 0))) return false;
        return m_stack.empty() || !m_stack.back().streamed || hand();
    }
    bool open(Json&& v, bool array) {
        if (m_skipDepth > 0 || m_skipNext) {
            m_skipNext = false;
            ++m_skipDepth;
            return true;
        }
        const size_t depth = m_stack.size();
        const bool onPath = m_section && (depth == 0 || (m_stack.back().value->is_object() && m_keyOnPath));
        const bool streamed = onPath && array && depth == m_section->path.size();
        const bool element = depth > 0 && m_stack.back().value->is_array();
        m_stack.push_back({place(std::move(v)), onPath, streamed});
        return charge(kValue + (array ? kArray : kObject) + (element ? kElement : 0));
    }
    bool close() {
        if (m_skipDepth > 0) {
            --m_skipDepth;
            return true;
        }
        m_stack.pop_back();
        return m_stack.empty() || !m_stack.back().streamed || hand();
    }
    bool hand() {
        const size_t kept = m_section->element(m_element);
        m_element = Json();
        // The element's tree is gone; what the section keeps of it stays.
        m_kept = m_elementStart;
        m_sectionKept += kept;
        return charge(kept);
    }
    void restartSection() {
        if (m_section->restart) m_section->restart();
        m_kept -= m_sectionKept;
        m_sectionKept = 0;
    }

    Json& m_root;
    const CBaseStoreParam::SStreamedSection* m_section;
    std::vector<SLevel> m_stack;
    bool m_keyOnPath = false;  // the last key continues the section's path
    Json* m_member = nullptr;
    Json m_element;
    bool m_skipNext = false;  // the next value belongs to a skipped key
    size_t m_skipDepth = 0;   // containers open inside a skipped value
    uint64_t m_kept = 0;
    uint64_t m_elementStart = 0;
    uint64_t m_sectionKept = 0;
    bool m_overBound = false;
};

}  // namespace

bool readJsonFile(const std::string& path, Json& value, const CBaseStoreParam::SStreamedSection* section) {
    std::ifstream in;
    if (!openWithin(path, kMaxDocumentBytes, in, "readJsonFile")) return false;
    // Parsed from the file: the text is never held whole beside its tree.
    Json parsed;
    StreamingTreeBuilder builder(parsed, section);
    JsonTokenFilter tokens(in);
    try {
        if (!Json::sax_parse(tokens.begin(), tokens.end(), &builder)) {
            if (tokens.refused()) {
                spdlog::error("{}: {} refused: {}", "readJsonFile", path, tokens.refusal());
            } else if (builder.overBound()) {
                spdlog::error("{}: {} would take more than the {} bytes a parameter document may take parsed",
                              "readJsonFile", path, kMaxDocumentTreeBytes);
            } else {
                spdlog::error("{}: {} is not valid JSON", "readJsonFile", path);
            }
            return false;
        }
    } catch (const Json::exception& e) {
        spdlog::error("{}: {} refused: {}", "loadParam", path, e.what());
        return false;
    }
    value = std::move(parsed);
    return true;
}

bool readTextFile(const std::string& path, std::string& text, uint64_t limit) {
    std::ifstream in;
    if (!openWithin(path, limit, in, "readTextFile")) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() && text.size() <= limit;
}

bool CStagedLoadParam::loadParam() {
    ApplyLoad apply;
    return stage(apply) && apply();
}

bool CLoadProfile::loadParam() {
    ApplyLoad apply;
    return stageSingleDocument(CStoreProfile(), findProfileFile(m_loadDirPath), apply) && apply();
}

bool CLoadProfile::checkProfileMd5() {
    const std::string profile = findProfileFile(m_loadDirPath);
    if (profile.empty()) return false;
    const std::string written = getMd5FromFileName(profile);
    return !written.empty() && written == calcDirMd5(m_loadDirPath);
}

bool CLoadBasicParam::stage(ApplyLoad& apply) {
    return stageSingleDocument(CStoreBasicParam(m_keepNetwork), findBasicParamFile(m_loadDirPath), apply, this);
}

bool CLoadSecurityParam::stage(ApplyLoad& apply) {
    return stageSingleDocument(CStoreSecuityParam(), findSecureParamFile(m_loadDirPath), apply);
}

bool CLoadPreviewBoardParam::stage(ApplyLoad& apply) {
    return stageSingleDocument(CStorePreviewBoardParam(), findPreviewBoardParamFile(m_loadDirPath), apply);
}

bool CLoadInputBoardParam::stage(ApplyLoad& apply) {
    const std::string one = m_allBoards ? std::string() : findInputBoardParamFile(m_slot, m_boardType, m_loadDirPath);
    return stageBoards<CStoreInputBoardParam>(getInputBoardDir(m_loadDirPath), m_allBoards, m_slot, m_boardType, one,
                                              "{}: no input board param in file, slot={}, boardType={}",
                                              "load input board finish", apply, *this);
}

bool CLoadOutputBoardParam::stage(ApplyLoad& apply) {
    const std::string one = m_allBoards ? std::string() : findOutputBoardParamFile(m_slot, m_boardType, m_loadDirPath);
    return stageBoards<CStoreOutputBoardParam>(getOutputBoardDir(m_loadDirPath), m_allBoards, m_slot, m_boardType,
                                               one, "{}: no output board param in file, slot={}, boardType={}",
                                               "load output board finish", apply, *this);
}

bool CLoadOutputGroupParam::stage(ApplyLoad& apply) {
    std::vector<CBaseStoreParam::Apply> groups, presets;
    // The screens' order: by the positions their folders carry (a folder
    // without one after the others), else in the order the files are listed.
    std::vector<std::pair<uint32_t, uint8_t>> positions;
    for (auto& [groupIdx, path] : findAllOgParamFiles(m_loadDirPath)) {
        if (groupIdx > CDeviceSimulatorHelper::kMaxGroupIdx) {
            spdlog::warn("{}: {} left out: group index {} is above {}", "loadParam", path, +groupIdx,
                         +CDeviceSimulatorHelper::kMaxGroupIdx);
            continue;
        }
        Json document;
        groups.emplace_back();
        CStoreOutputGroupParam mapper(groupIdx, zelvo::getParentPath(path));
        const CBaseStoreParam::SStreamedSection sceneGroups = mapper.streamedSceneGroups();
        uint64_t bytes = 0;
        if (!readJsonFile(path, document, &sceneGroups) ||
            !stageDocument(mapper, document, path, groups.back(), &bytes))
            return false;
        noteStaged(bytes);
        // The folder keeps the group's place among the screens.
        uint32_t position = UINT32_MAX;
        if (!getGroupPositionFromPath(path, position)) position = UINT32_MAX;
        positions.emplace_back(position, groupIdx);
    }
    std::stable_sort(positions.begin(), positions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint8_t> order;
    for (const auto& [position, groupIdx] : positions) order.push_back(groupIdx);
    for (auto& [groupIdx, path] : findAllPresetParamFiles(m_loadDirPath)) {
        if (groupIdx > CDeviceSimulatorHelper::kMaxGroupIdx) continue;
        Json document;
        presets.emplace_back();
        uint64_t bytes = 0;
        if (!readJsonFile(path, document) ||
            !stageDocument(CStorePresetSceneParam(groupIdx), document, path, presets.back(), &bytes))
            return false;
        noteStaged(bytes);
    }
    // Every file was read and mapped: only now do the live groups go.
    apply = [groups = std::move(groups), presets = std::move(presets), order = std::move(order)] {
        bool result = true;
        {
            ModelLock lock(modelMutex());
            CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
            helper->deleteAllOutputGroups();
            for (const auto& group : groups) result = group() && result;
            helper->orderOutputGroups(order);
            for (const auto& preset : presets) result = preset() && result;
        }
        spdlog::info("load output group finish");
        return result;
    };
    return true;
}

bool CLoadMonitorParam::stage(ApplyLoad& apply) {
    const std::string path = findMonitorParamFile(m_loadDirPath);
    std::string text;
    // No longer than the settings may save: parsed, the text takes several times its bytes.
    const bool read = readTextFile(path, text, MonitorMessage::tagMonitorParams::kMaxBytes);
    if (!read && !path.empty()) return false;  // there, but unreadable or too large
    if (read) noteStaged(text.size());
    apply = [read, shared = SharedText(std::move(text))] {
        if (read) {
            MonitorMessage::tagMonitorParams message;
            message.loadFlag = 1;
            message.monitorParams = shared;
            SelfMessager::publish(getMessageTopic(EMessageTopic_MonitorInfoLoadParams), message);
            ModelLock lock(modelMutex());
            CDeviceSimulatorHelper::getInstance()->setMonitorParamText(shared);
        }
        spdlog::info("loadMonitorParam end");
        return read;
    };
    return true;
}

bool CLoadImageLibFileParam::loadParam() {
    const std::string sourceDir = getImageLibPath(m_loadDirPath);
    const std::string source = zelvo::joinPath(sourceDir, "imageLibrary.zip");
    const std::string destination = zelvo::joinPath(platform::devicePath(kImageLibraryDir), "imageLibrary.zip");
    spdlog::info("copy {}/{} to {}", sourceDir, "imageLibrary.zip", destination);
    // The archive in place stays whole until the new one replaces it.
    const bool copied = zelvo::isRegularFile(source) &&
                        zelvo::copyOwnFileDurably(zelvo::EDurableWriter::ImageLibraryArchive, source, destination,
                                                  "loadImageLibFileParam");
    if (copied) {
        spdlog::info(" copy file to {} ", destination);
        // Readable by the image-library application, writable by the owner only.
        ::chmod(destination.c_str(), 0644);
        {
            ModelLock lock(modelMutex());
            CImageLibInfo& library = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo();
            library.setImageLibReady(0);
            library.resetImageLibInfo();
        }
        CArmToImageLibFrame::importImageLib();
    }
    spdlog::info("loadImageLibFileParam end");
    return copied;
}
