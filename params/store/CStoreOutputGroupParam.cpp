/*
 * Maps one output group to its JSON document and back through a table of sections, each a key with
 * an optional writer and reader. kWriteOrder and kReadOrder fix the order, while the mapper itself
 * handles side records, streamed scene groups and port binding around those loops. A load builds a
 * separate COutputGroup in stageParam; the function it returns assigns that to the live group,
 * then restores side files, fills slots, checks resources and may bind the output ports. Scene
 * groups can bypass the JSON tree: they are written as text from a copy and read element by
 * element before stageParam runs.
 */
#include "params/store/CStoreOutputGroupParam.h"

#include <spdlog/spdlog.h>

#include <memory>

#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "device/StorageBudget.h"
#include "params/store/OutputGroupSections.h"

namespace {

using Json = CBaseStoreParam::Json;
using B = CBaseStoreParam;
using ogsections::SSection;

// --- screen and canvas type, name, port joint, areas, EDID ---

void writeScreenType(Json& v, const COutputGroup& g) { v = Json{{"OGScreenType_screenType", uint64_t(g.getScreenType())}}; }
// Has no reader, like the screen type: stageParam reads both through readTypeByte before it builds
// the group, whose constructor takes them.
void writeCanvasType(Json& v, const COutputGroup& g) { v = Json{{"OGCanvasType_canvasType", uint64_t(g.getCanvasType())}}; }

// The 64 bytes converted here must stay equal to the size of the buffer in readName.
void writeName(Json& v, const COutputGroup& g) {
    std::string name;
    B::bytesToText(g.getOGName(), 64, name);
    v = Json{{"OGName_name", name}};
}

void readName(Json& v, COutputGroup& g) {
    // Zeroed so that the bytes a shorter name does not fill are 0 when the whole buffer goes to
    // the group.
    uint8_t name[64] = {};
    B::readTextMember(v, "OGName_name", name, sizeof(name));
    g.setOGName(name);  // also without the key: the name becomes empty
    spdlog::debug("LoadOGName");
}

// Puts two records of the group, the canvas info and the port joint, under one key. Only bit 0 of
// the calculation flag is kept, so a flag of 3 is stored as 1.
void writePortJoint(Json& v, const COutputGroup& g) {
    const tagSOGPortJoint j = g.getOutputPortJoint();
    const tagSOGCanvasInfo c = g.getCanvasInfo();
    // The canvas size is written as a signed 32-bit number: 0xFFFFFFFF goes out as -1, and
    // readPortJoint casts it back to the same bits.
    v = Json{{"portJoint_canvasWidth", int64_t(int32_t(c.width))},
             {"portJoint_canvasHeight", int64_t(int32_t(c.height))},
             {"portJoint_canvasCalcFlag", uint64_t(c.calcFlag & 1)},
             {"portJoint_boxRowCnt", uint64_t(c.boxRowCnt)},
             {"portJoint_boxColumnCnt", uint64_t(c.boxColumnCnt)},
             {"portJoint_boxWidth", uint64_t(c.boxWidth)},
             {"portJoint_boxHeight", uint64_t(c.boxHeight)},
             {"portJoint_flag", uint64_t(j.flag)},
             {"portJoint_portCnt", uint64_t(j.portCnt)},
             {"portJoint_lineCnt", uint64_t(j.lineCnt)},
             {"portJoint_columnCnt", uint64_t(j.columnCnt)}};
}

// Has to run before readAreas, because setting the port joint empties the area list. kReadOrder
// therefore must keep it ahead of the areas, or a load would lose them.
void readPortJoint(Json& v, COutputGroup& g) {
    g.setCanvasSize(uint32_t(B::getInt<int32_t>(v, "portJoint_canvasWidth")),
                    uint32_t(B::getInt<int32_t>(v, "portJoint_canvasHeight")));
    g.setCanvasCalcFlag(B::getInt<uint8_t>(v, "portJoint_canvasCalcFlag"));
    g.setBoxDistribution(B::getInt<uint16_t>(v, "portJoint_boxRowCnt"), B::getInt<uint16_t>(v, "portJoint_boxColumnCnt"),
                         B::getInt<uint32_t>(v, "portJoint_boxWidth"), B::getInt<uint32_t>(v, "portJoint_boxHeight"));
    tagSOGPortJoint joint{};
    joint.portCnt = B::getInt<uint8_t>(v, "portJoint_portCnt");
    joint.flag = B::getInt<uint8_t>(v, "portJoint_flag");
    joint.lineCnt = B::getInt<uint8_t>(v, "portJoint_lineCnt");
    joint.columnCnt = B::getInt<uint8_t>(v, "portJoint_columnCnt");
    g.setOutputPortJoint(joint);  // also empties the areas
    spdlog::debug("LoadOGOutportJoint");
}

// A group without areas leaves the value null, as nothing is pushed. kAreas is read on null too,
// so a load of that document still clears the list.
void writeAreas(Json& v, const COutputGroup& g) {
    for (const tagSOGOutputPortArea& listed : g.getOutputPortAreas()) {
        Json element = Json::object();
        // The indexing creates the key as null, and it stays null when the lookup by id below
        // finds nothing.
        Json& header = element["portInfoHeader"];
        // By id: two areas of one id are both written with the first's values.
        tagSOGOutputPortArea a{};
        if (g.getOutputPortArea(listed.id, a)) {
            header = Json{{"portInfo_id", uint64_t(a.id)},
                          {"portInfo_boardslot", uint64_t(a.boardSlot)},
                          {"portInfo_boardType", int64_t(uint8_t(a.boardType))},
                          {"portInfo_boardIdx", uint64_t(a.boardIdx)},
                          {"portInfo_videoType", int64_t(uint8_t(a.videoType))},
                          {"portInfo_videoIdx", uint64_t(a.videoIdx)},
                          {"portPosition_x", int64_t(a.x)},
                          {"portPosition_y", int64_t(a.y)},
                          {"portPosition_width", uint64_t(a.width)},
                          {"portPosition_height", uint64_t(a.height)}};
        }
        v.push_back(std::move(element));
    }
}

// A value that is not an array, null included, clears the areas. An array is added without
// clearing first, since the port joint read before it has already emptied the list. An element
// without its header is skipped and the others still count.
void readAreas(Json& v, COutputGroup& g) {
    if (!v.is_array()) {
        g.clearOutputPortAreas();
        return;
    }
    for (size_t i = 0; i < v.size(); ++i) {
        Json* header = B::member(v[i], "portInfoHeader");
        if (!header) continue;
        tagSOGOutputPortArea a{};
        a.id = B::getInt<uint32_t>(*header, "portInfo_id");
        a.boardSlot = B::getInt<uint16_t>(*header, "portInfo_boardslot");
        // The writer stores the two types as unsigned bytes, so this cast restores the sign: -1 is
        // written as 255 and comes back as -1.
        a.boardType = int8_t(B::getEnum<uint8_t>(*header, "portInfo_boardType"));
        a.boardIdx = B::getInt<uint8_t>(*header, "portInfo_boardIdx");
        a.videoType = int8_t(B::getEnum<uint8_t>(*header, "portInfo_videoType"));
        a.videoIdx = B::getInt<uint8_t>(*header, "portInfo_videoIdx");
        a.x = B::getInt<int32_t>(*header, "portPosition_x");
        a.y = B::getInt<int32_t>(*header, "portPosition_y");
        a.width = B::getInt<uint32_t>(*header, "portPosition_width");
        a.height = B::getInt<uint32_t>(*header, "portPosition_height");
        g.addOutputPortArea(a, true);  // the stored id is kept
        spdlog::debug("LoadOGOutportArea");
    }
    spdlog::debug("LoadOGOutportInfo");
}

void writeEdid(Json& v, const COutputGroup& g) { v = B::edidToJson(g.getEdidInfo()); }

void readEdid(Json& v, COutputGroup& g) {
    g.setEdidInfo(B::edidFromJson(v));
    spdlog::debug("LoadOGEDID");
}

// --- split lines ---

Json splitLineToJson(const std::string& prefix, const tagSOGSplitLine& l) {
    // Both position arrays are converted whole, whatever the line counts say. The prefix gives
    // each kind of split line its own keys. The spelling vLIneCnt belongs to the stored format and
    // must stay the same here and in the readers.
    std::string h, vText;
    B::bytesToText(l.hPosition, sizeof(l.hPosition), h);
    B::bytesToText(l.vPosition, sizeof(l.vPosition), vText);
    return Json{{prefix + "bshow", uint64_t(l.show)},
                {prefix + "hLineCnt", uint64_t(l.hLineCnt)},
                {prefix + "vLIneCnt", uint64_t(l.vLineCnt)},
                {prefix + "hPosition", h},
                {prefix + "vPosition", vText}};
}

void writeSplitLine(Json& v, const COutputGroup& g) { v = splitLineToJson("OGSplitLine_", g.getSplitLine()); }
void writeOutputPortSplitLine(Json& v, const COutputGroup& g) {
    v = splitLineToJson("OGOutputPortSplitLine_", g.getOutputPortSplitLine());
}

// Each direction decodes into its own zeroed buffer and takes only its own
// count: an absent position text or count gives zeros, never the other
// direction's values.
void readSplitLineOf(Json& v, COutputGroup& g, const std::string& prefix, int (COutputGroup::*show)(uint8_t),
                     int (COutputGroup::*place)(uint8_t, uint8_t, const uint8_t*, size_t)) {
    (g.*show)(B::getInt<uint8_t>(v, (prefix + "bshow").c_str()));
    // The second argument of the position setter picks the direction: 0 for the horizontal lines
    // here, 1 for the vertical ones below.
    uint8_t positions[64] = {};
    B::readTextMember(v, (prefix + "hPosition").c_str(), positions, sizeof(positions));
    (g.*place)(B::getInt<uint8_t>(v, (prefix + "hLineCnt").c_str()), 0, positions, sizeof(positions));
    uint8_t vertical[64] = {};
    B::readTextMember(v, (prefix + "vPosition").c_str(), vertical, sizeof(vertical));
    (g.*place)(B::getInt<uint8_t>(v, (prefix + "vLIneCnt").c_str()), 1, vertical, sizeof(vertical));
}

// Passes the group's setters as member pointers, so the split line and the output-port split line
// share one reader and differ only in key prefix and target.
void readSplitLine(Json& v, COutputGroup& g) {
    readSplitLineOf(v, g, "OGSplitLine_", &COutputGroup::enableSplitLine, &COutputGroup::setSplitLinePos);
    spdlog::debug("LoadOGSplitLine");
}

// Read back as well: the host sets it as it sets the split line.
void readOutputPortSplitLine(Json& v, COutputGroup& g) {
    readSplitLineOf(v, g, "OGOutputPortSplitLine_", &COutputGroup::enableOutputPortSplitLine,
                    &COutputGroup::setOutputPortSplitLinePos);
    spdlog::debug("LoadOGOutputPortSplitLine");
}

// Each element is a split-line object with the id added to it. Without custom lines the value
// stays null and a load does not call the reader.
void writeCustomSplitLines(Json& v, const COutputGroup& g) {
    for (const tagSOGCustomLayerSplitLine& c : g.getCustomLayerSplitLines()) {
        Json o = splitLineToJson("OGCustomLayerSplitLine_", c.line);
        o["OGCustomLayerSplitLine_id"] = uint64_t(c.id);
        v.push_back(std::move(o));
    }
}

// A line is added under its id first, because the later setters find it by that id. Of two
// elements with id 5, the first keeps its values and the second is skipped whole.
void readCustomSplitLines(Json& v, COutputGroup& g) {
    if (!v.is_array()) return;
    for (size_t i = 0; i < v.size(); ++i) {
        Json& e = v[i];
        Json* idValue = B::member(e, "OGCustomLayerSplitLine_id");
        if (!idValue) break;  // an element without its id ends the list
        const uint8_t id = B::readInt<uint8_t>(*idValue);
        if (!g.addCustomLayerSplitLine(id)) continue;  // an id already present
        // Without this key the new line keeps the show state it was added with, whereas missing
        // counts and positions are set to zeros.
        if (Json* show = B::member(e, "OGCustomLayerSplitLine_bshow")) {
            g.enableCustomLayerSplitLine(id, B::readInt<uint8_t>(*show));
        }
        // Fresh zeroed buffers for each element keep the positions of one line from reaching the
        // next when a text is missing.
        uint8_t h[64] = {}, vPos[64] = {};
        B::readTextMember(e, "OGCustomLayerSplitLine_hPosition", h, sizeof(h));
        g.setCustomLayerSplitLinePos(id, B::getInt<uint8_t>(e, "OGCustomLayerSplitLine_hLineCnt"), 0, h, sizeof(h));
        B::readTextMember(e, "OGCustomLayerSplitLine_vPosition", vPos, sizeof(vPos));
        g.setCustomLayerSplitLinePos(id, B::getInt<uint8_t>(e, "OGCustomLayerSplitLine_vLIneCnt"), 1, vPos,
                                     sizeof(vPos));
    }
    spdlog::info("LoadOGCustomLayerSplitLines");
}

// The section constants below tie a document key to its writer and reader. The keys are the stored
// format: renaming one makes a load miss that section in documents already saved.
const SSection kScreenType{"OGScreenType", writeScreenType, nullptr};
const SSection kCanvasType{"OGCanvasType", writeCanvasType, nullptr};
const SSection kName{"OGName", writeName, readName};
const SSection kPortJoint{"portJoint", writePortJoint, readPortJoint};
// The last value sets readsNull, so readAreas also runs for a missing or null section and can
// clear the list.
const SSection kAreas{"portInfo", writeAreas, readAreas, true};
const SSection kEdid{"OGEDIDInfo", writeEdid, readEdid};
const SSection kSplitLine{"OGSplitLine", writeSplitLine, readSplitLine};
const SSection kOutputPortSplitLine{"OGOutputPortSplitLine", writeOutputPortSplitLine, readOutputPortSplitLine};
const SSection kCustomSplitLines{"OGCustomLayerSplitLine", writeCustomSplitLines, readCustomSplitLines};
// Backgrounds, OSD and logos are side records with files of their own, filled
// and read by the mapper's side-record members; the quick file is a side file
// only, so its key stays null.
const SSection kImageInfo{"og_imageInfo", nullptr, nullptr};
const SSection kOsd{"og_osd", nullptr, nullptr};
const SSection kLogoInfo{"og_logo_info", nullptr, nullptr};
const SSection kQuickFile{"quickfile", nullptr, nullptr};

// Whether the group drives the output ports: a load binds them to the group
// that did. Without the section (older packages) every LED group binds them
// in turn, as it always did.
constexpr const char* kPortsBoundKey = "OGPortBinding_bound";
void writePortBinding(Json& v, const COutputGroup& g) { v = Json{{kPortsBoundKey, uint64_t(g.holdsOutputPorts() ? 1 : 0)}}; }
// Written through the table but read by bindsPorts, since the value steers the apply and is not a
// setting of the loaded group.
const SSection kPortBinding{"OGPortBinding", writePortBinding, nullptr};

// Decides whether the apply calls bindOutputPorts: no section gives true, a stored 1 gives true, a
// stored 0 gives false.
bool bindsPorts(Json& info) {
    Json* binding = B::member(info, kPortBinding.key);
    return !binding || B::getInt<uint8_t>(*binding, kPortsBoundKey) != 0;
}

// The order of the writers.
const SSection* const kWriteOrder[] = {
    &kScreenType,
    &kCanvasType,
    &kName,
    &kPortJoint,
    &kAreas,
    &kEdid,
    &ogsections::kLayerInfo,
    &ogsections::kBrightColor,
    &kSplitLine,
    &kOutputPortSplitLine,
    &kCustomSplitLines,
    &ogsections::kPreciseColor,
    &ogsections::kHdrInfo,
    &ogsections::kPresetSceneCyclically,
    &ogsections::k3DInfo,
    &ogsections::kSceneGroup,
    &ogsections::kBitWidth,
    &ogsections::kFadeInOut,
    &ogsections::kBlackFadeTime,
    &ogsections::kAddedDelayCnt,
    &ogsections::kMiscInfo,
    &ogsections::kSync,
    &ogsections::kFrameMulti,
    &ogsections::kDoubleCanvas,
    &kImageInfo,
    &kOsd,
    &kLogoInfo,
    &kQuickFile,
    &ogsections::kInputSignalBackup,
    &kPortBinding,
};

// The order of the readers (screen and canvas type come before the group).
const SSection* const kReadOrder[] = {
    &kPortJoint,
    &kAreas,
    &kName,
    &kEdid,
    &ogsections::kLayerInfo,
    &ogsections::kBrightColor,
    &kSplitLine,
    &kOutputPortSplitLine,
    &kCustomSplitLines,
    &ogsections::kPreciseColor,
    &ogsections::kHdrInfo,
    &ogsections::kPresetSceneCyclically,
    &ogsections::k3DInfo,
    &ogsections::kSceneGroup,
    &ogsections::kBitWidth,
    &ogsections::kFadeInOut,
    &ogsections::kBlackFadeTime,
    &ogsections::kAddedDelayCnt,
    &ogsections::kMiscInfo,
    &ogsections::kSync,
    &ogsections::kFrameMulti,
    &ogsections::kDoubleCanvas,
    &kQuickFile,
    &ogsections::kInputSignalBackup,
};

// Reads one type ahead of all other sections, because the temporary group cannot be built without
// it. A missing section gives 0 and no log line.
uint8_t readTypeByte(Json& info, const char* section, const char* key, const char* debugLine) {
    Json* s = B::member(info, section);
    if (!s) return 0;
    const uint8_t value = B::getEnum<uint8_t>(*s, key);
    spdlog::debug(debugLine);
    return value;
}

}  // namespace

// Scene groups collected while the document is parsed, in document order. The first element that
// cannot be staged sets ended, and later ones are dropped. The mapper and both parser callbacks
// share the object, so it lives as long as the last of them.
struct CStoreOutputGroupParam::SStreamedSceneGroups {
    std::vector<ogsections::SStagedSceneGroup> staged;
    bool ended = false;
};

// Builds the complete document in memory: the other overload fills the tree, its section writer
// runs into a string, and that text is parsed back. Both overloads thus get the scene groups from
// the same writer. If the group does not exist, writeSection stays empty and the caller's document
// is left untouched.
void CStoreOutputGroupParam::saveParam(Json& document) {
    SDocumentText text;
    saveParam(text);
    if (!text.writeSection) return;
    std::string sceneGroups;
    text.writeSection(nlohmann::detail::output_adapter<char>(sceneGroups));
    // Overwrites whatever the table loop left under this key with the parsed list.
    text.tree["outputGroupInfo"][ogsections::kSceneGroup.key] = Json::parse(sceneGroups);
    document = std::move(text.tree);
}

// Fills the tree from the table and the side-record writers, then gives the path of the scene
// groups and a function that writes them later. That function holds its own copy of the list, so
// changes to the group after this call do not reach the text.
void CStoreOutputGroupParam::saveParam(SDocumentText& document) {
    const COutputGroup* group = CDeviceSimulatorHelper::getInstance()->getOutputGroup(m_groupIdx);
    if (!group) {
        spdlog::error("can't find output group! groupIdx={}", m_groupIdx);
        return;
    }
    Json info = Json::object();
    for (const SSection* section : kWriteOrder) {
        // The indexing creates the key even when a section has no writer. The image, OSD and logo
        // keys are filled after the loop, while the quick-file key stays null.
        Json& value = info[section->key];
        if (section->write) section->write(value, *group);
    }
    SaveOGImageInfo(info[kImageInfo.key], *group);
    SaveOGOsdInfo(info[kOsd.key], *group);
    SaveOGLogoInfo(info[kLogoInfo.key], *group);
    SaveOGQuickFile(*group);
    document.tree["outputGroupInfo"] = std::move(info);
    document.sectionPath = {"outputGroupInfo", ogsections::kSceneGroup.key};
    document.writeSection = [sceneGroups = group->getOGSceneGroupList()](const TextOutput& out) {
        ogsections::writeSceneGroupsText(sceneGroups, out);
    };
}

// Gives the parser the path of the section and two callbacks: one stages an element and returns
// the bytes it keeps, the other empties the list in place, so that m_streamed still refers to the
// same object. Each call starts a new list, and stageParam reads it through m_streamed.
CBaseStoreParam::SStreamedSection CStoreOutputGroupParam::streamedSceneGroups() {
    m_streamed = std::make_shared<SStreamedSceneGroups>();
    return {{"outputGroupInfo", ogsections::kSceneGroup.key},
            [streamed = m_streamed](Json& element) -> size_t {
                // Once the list has ended, further elements are ignored even if they are valid,
                // and 0 reports that no memory was kept for them.
                if (streamed->ended) return 0;
                ogsections::SStagedSceneGroup staged;
                if (!ogsections::stageSceneGroup(element, staged)) {
                    streamed->ended = true;
                    return 0;
                }
                streamed->staged.push_back(std::move(staged));
                // Measured on the stored element, because the local one has been moved from and
                // may no longer hold its entries.
                const ogsections::SStagedSceneGroup& kept = streamed->staged.back();
                // The fixed size plus the memory of the entries, by capacity since that is what is
                // allocated. sizeof does not evaluate entries[0], so an empty list is fine here.
                return sizeof(kept) + kept.entries.capacity() * sizeof(kept.entries[0]);
            },
            [streamed = m_streamed] { *streamed = SStreamedSceneGroups(); }};
}

// Reads both types, builds a group from them, runs the readers in order, adds the side records and
// weighs the result. The live group is not touched before the returned function runs, so an
// exception on the way has no effect on it.
CBaseStoreParam::Apply CStoreOutputGroupParam::stageParam(Json& document) {
    if (document.is_null()) return notApplied();
    Json* info = member(document, "outputGroupInfo");
    if (!info) return notApplied();
    const uint8_t screenType = readTypeByte(*info, "OGScreenType", "OGScreenType_screenType", "LoadOGScreenType");
    const uint8_t canvasType = readTypeByte(*info, "OGCanvasType", "OGCanvasType_canvasType", "LoadOGCanvasType");

    // Everything is read into a group of our own first: a type error leaves
    // the live group as it was.
    auto loaded = std::make_shared<COutputGroup>(m_groupIdx, screenType, canvasType);
    for (const SSection* section : kReadOrder) {
        if (!section->read) {
            (*info)[section->key];  // looked up, not used
            continue;
        }
        // The indexing adds a null value for a missing key, so missing and null sections are
        // treated alike: both are skipped unless the section has readsNull.
        Json& value = (*info)[section->key];
        if (value.is_null() && !section->readsNull) continue;
        section->read(value, *loaded);
        // Adds the streamed scene groups at the place of their section, after its reader has run.
        // The check above comes first, so this is reached only when the section's value is not
        // null or the section has readsNull.
        if (section == &ogsections::kSceneGroup && m_streamed) {
            for (const ogsections::SStagedSceneGroup& staged : m_streamed->staged)
                ogsections::applySceneGroup(staged, *loaded);
        }
    }
    if (Json* images = member(*info, kImageInfo.key)) LoadOGImageInfo(*images, *loaded);
    LoadOGOsdInfo(*info, *loaded);
    // Read now and carried as a plain flag, since the returned function does not hold the
    // document.
    const bool bindPorts = bindsPorts(*info);
    {
        // Weighed with the slots and layers the apply adds.
        COutputGroup applied = *loaded;
        // The fills work on a copy, so loaded keeps just what the document gave. They are the same
        // three that applyGroup runs on the live group; a change there has to be made here too, or
        // m_stagedBytes no longer matches what the load adds.
        applied.fillDefaultLayers();
        applied.fillOsdList();
        applied.fillBackgroundList();
        m_stagedBytes = storagebudget::groupDocumentBytes(applied);
    }
    // The apply runs after this object is gone: it keeps its own copy.
    return [loaded, self = CStoreOutputGroupParam(m_groupIdx, m_sideDir), screenType, canvasType, bindPorts] {
        // The captured mapper has no streamed scene groups and needs none, as they are already
        // part of loaded.
        return self.applyGroup(*loaded, screenType, canvasType, bindPorts);
    };
}

// The order of the steps matters. The assignment comes first because everything after it works on
// the live group. Side files follow, then the missing slots are filled, then sources and capacity
// are judged on the completed group, and the output ports are bound at the end.
bool CStoreOutputGroupParam::applyGroup(const COutputGroup& loaded, uint8_t screenType, uint8_t canvasType,
                                        bool bindPorts) const {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    COutputGroup* live = helper->getOutputGroup(m_groupIdx);
    // A group that does not exist is made with the types from the document, so a load can also
    // bring back a group that was removed.
    if (!live) live = helper->addOutputGroup(m_groupIdx, screenType, canvasType);
    *live = loaded;
    // Files only once the whole document was read.
    LoadOGSideFolders(*live);
    LoadOGQuickFile(*live);
    live->fillDefaultLayers();
    // Slots the document lacks (older packages keep none) come back empty.
    live->fillOsdList();
    live->fillBackgroundList();
    live->updateLayerSourceValid();
    // This screen only: the others may not be loaded yet, and what the load
    // changed is pushed once it is done.
    live->judgeResourceCapacity();
    const CImageLibInfo& imageLib = helper->getProcessorParam().getImageLibInfo();
    // While the image library is not ready, no id is remapped and nothing is removed, so the
    // backgrounds and logos stay as loaded.
    if (imageLib.isImageLibReady()) {
        // Remapping comes before the removals, which compare ids with the library's list. The
        // other way round they would test the ids as the document stored them.
        live->remapBackgroundImageIds();
        live->remapOsdImageIds();
        const std::vector<uint32_t> existing = imageLib.getImageLibImageIds();
        live->removeBackgroundsMissingFromImageLib(existing);
        live->removeLogosMissingFromImageLib(existing);
        live->invalidateLayersWithMissingResource();
    }
    // With a stored 0 this load makes no binding call for the group.
    if (bindPorts) live->bindOutputPorts();
    spdlog::info("LoadOGInfo outputGroupIdx={}", live->getGroupIdx());
    spdlog::debug("LoadOGInfo");
    return true;
}
