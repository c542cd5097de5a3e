// The timing, scene and effect sections of the output group document:
// cyclic presets, 3D, scene groups, bit width, fades, delays, vsync,
// frequency multiplication, double canvas and input signal backup.
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "device/COutputGroup.h"
#include "params/store/OutputGroupSections.h"

namespace ogsections {
namespace {

using B = CBaseStoreParam;

// Used only when the interval member is missing from the document; a stored value, including 0, is
// passed on as it is.
constexpr uint32_t kDefaultCyclicInterval = 10;
constexpr uint16_t kDefaultSceneInterval = 10;  // seconds
// Number of entries in the sub-frame lists. writeFrameMulti indexes the device arrays up to this
// bound and readFrameMulti calls the setters for 0 to 9, so it must not exceed the length of those
// arrays.
constexpr size_t kSubFrames = 10;

// Board and video types go out as signed JSON integers, while the plain numbers around them are
// cast to uint64_t. The JSON tree keeps the two kinds apart, but for 0 to 255 the printed text is
// the same. The readers fetch these members with getEnum rather than getInt.
int64_t enumValue(uint8_t v) { return int64_t(v); }

// --- cyclic presets ---

void writeCyclic(Json& v, const COutputGroup& g) {
    // Takes one copy of the settings, so all five members come from the same read of the group.
    const tagSOGPresetSceneCyclically c = g.getPresetSceneCyclically();
    std::string ids;
    // The id list is stored as the text form of its raw bytes, not as a JSON array of numbers. The
    // whole fixed array is converted, and count, stored beside it, tells how many ids are in use.
    B::bytesToText(c.ids, sizeof(c.ids), ids);
    v = Json{{"OGPresetSceneCyclically_mode", uint64_t(c.mode)},
             {"OGPresetSceneCyclically_enable", uint64_t(c.enable)},
             {"OGPresetSceneCyclically_interval", uint64_t(c.interval)},
             {"OGPresetSceneCyclically_cnt", uint64_t(c.count)},
             {"OGPresetSceneCyclically_idx", ids}};
}

// Reverses writeCyclic. Each setter runs whether or not its member is present, so a partial
// section still overwrites the mode, the enable flag, the interval and the list.
void readCyclic(Json& v, COutputGroup& g) {
    g.setPresetSceneCyclicallyMode(B::getInt<uint8_t>(v, "OGPresetSceneCyclically_mode"));
    g.enablePresetSceneCyclically(B::getInt<uint8_t>(v, "OGPresetSceneCyclically_enable"));
    g.setPresetSceneCyclicallyInterval(B::getInt<uint32_t>(v, "OGPresetSceneCyclically_interval", kDefaultCyclicInterval));
    const uint16_t count = B::getInt<uint16_t>(v, "OGPresetSceneCyclically_cnt");
    // Holds 128 ids of two bytes each. It starts zeroed so that whatever the text does not fill
    // reads as id 0.
    uint8_t bytes[256] = {};
    B::readTextMember(v, "OGPresetSceneCyclically_idx", bytes, sizeof(bytes));
    uint16_t ids[128];
    // Copying the bytes gives properly aligned 16-bit ids without reading a byte buffer through
    // another pointer type. The ids are taken in the machine's own byte order: on a little-endian
    // host the bytes 05 00 become id 5.
    std::memcpy(ids, bytes, sizeof(ids));
    // The last argument is the size in bytes, 256, not the number of ids.
    g.setPresetSceneCyclicallyList(count, ids, sizeof(ids));  // refuses a count above 128
    spdlog::debug("LoadOGPresetSceneCyclically");
}

// --- 3D ---

void write3D(Json& v, const COutputGroup& g) {
    const tagSOG3DInfo d = g.get3DInfo();
    // This assignment replaces the whole section, so it has to come before the right-eye inputs
    // are appended below.
    v = Json{{"OG3DInfo_bEnable", uint64_t(d.bytes.enable)},   {"OG3DInfo_left", uint64_t(d.bytes.eyeOrder)},
             {"OG3DInfo_delayTime", uint64_t(d.bytes.delayTime)}, {"OG3DInfo_mode", uint64_t(d.bytes.mode)},
             {"OG3DInfo_rowStart", uint64_t(d.bytes.rowStart)},  {"OG3DInfo_lineStart", uint64_t(d.bytes.lineStart)}};
    for (const tagS3DRightEyeInput& r : d.rightEyeInputs) {
        // The first push_back creates the array, so a group without right-eye inputs gets no such
        // member at all rather than an empty array. Only the low byte of clipId is written, which
        // matches the 8-bit read in read3D: 0x0103 goes out as 3.
        v["OG3DInfo_rightEyeInput"].push_back(Json{{"OG3DInfo_rightEyeInput_slot", uint64_t(r.slot)},
                                                   {"OG3DInfo_rightEyeInput_boardType", enumValue(r.boardType)},
                                                   {"OG3DInfo_rightEyeInput_boardIdx", uint64_t(r.boardIdx)},
                                                   {"OG3DInfo_rightEyeInput_inputType", enumValue(r.videoType)},
                                                   {"OG3DInfo_rightEyeInput_inputIdx", uint64_t(r.videoIdx)},
                                                   {"OG3DInfo_rightEyeInput_clipId", uint64_t(r.clipId & 0xFF)}});
    }
}

void read3D(Json& v, COutputGroup& g) {
    // The enable flag is touched only when present, whereas the output order and mode below are
    // set on every load.
    if (Json* enable = B::member(v, "OG3DInfo_bEnable")) g.enable3D(B::readInt<uint8_t>(*enable));
    g.set3DOutputOrder(B::getInt<uint8_t>(v, "OG3DInfo_left"), B::getInt<uint32_t>(v, "OG3DInfo_delayTime"));
    g.set3DOutputMode(B::getInt<uint8_t>(v, "OG3DInfo_mode"), B::getInt<uint16_t>(v, "OG3DInfo_rowStart"),
                      B::getInt<uint16_t>(v, "OG3DInfo_lineStart"));
    // A missing list leaves the group's right-eye inputs as they are; a list that is present but
    // empty sets an empty one.
    if (Json* list = B::member(v, "OG3DInfo_rightEyeInput")) {
        std::vector<tagS3DRightEyeInput> inputs;
        // The host sets at most 255 right-eye inputs; a longer list is cut.
        B::forEachByPosition(
            *list,
            [&](size_t, Json& e) {
                // Value-initialised, so a field that is not read here is zero.
                tagS3DRightEyeInput r{};
                r.slot = B::getInt<uint16_t>(e, "OG3DInfo_rightEyeInput_slot");
                r.boardType = B::getEnum<uint8_t>(e, "OG3DInfo_rightEyeInput_boardType");
                r.boardIdx = B::getInt<uint8_t>(e, "OG3DInfo_rightEyeInput_boardIdx");
                r.videoType = B::getEnum<uint8_t>(e, "OG3DInfo_rightEyeInput_inputType");
                r.videoIdx = B::getInt<uint8_t>(e, "OG3DInfo_rightEyeInput_inputIdx");
                r.clipId = B::getInt<uint8_t>(e, "OG3DInfo_rightEyeInput_clipId");
                inputs.push_back(r);
            },
            255);
        g.set3DRightEyeInput(inputs);
    }
    spdlog::debug("LoadOG3DInfo");
}

// --- scene groups ---

void readSceneGroups(Json& v, COutputGroup& g) {
    // The scene groups are those listed: scene group 0 too only when listed
    // (a host may have deleted it).
    g.clearOGSceneGroups();
    // The first element without an id ends the loop. The groups before it have already been
    // applied, and those after it are not looked at: with ids 1, none, 3, only group 1 is loaded.
    for (Json& e : v) {
        // Must be a new object for each element, because stageSceneGroup appends to entries and
        // sets named and flagged only for members it finds.
        SStagedSceneGroup staged;
        if (!stageSceneGroup(e, staged)) break;
        applySceneGroup(staged, g);
    }
    spdlog::debug("LoadOGSceneGroup");
}

// Appends value in decimal without a temporary string. The largest 64-bit value has 20 digits, so
// the buffer of 24 cannot run out and the error code of to_chars needs no check. No terminator is
// written, hence the append by range.
void appendNumber(std::string& text, uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
}

}  // namespace

// Streams the scene groups straight to the output instead of building a JSON tree first. The keys
// are spelled out by hand, so they must stay the same as those stageSceneGroup looks up, and in
// alphabetical order to match the serializer.
void writeSceneGroupsText(const std::vector<tagSOGPresetSceneGroup>& sceneGroups,
                          const CBaseStoreParam::TextOutput& out) {
    // The serializer's text of the tree: members in key order, no spaces.
    out->write_character('[');
    // Declared outside the loop so that its storage is reused; the assign at the top of each round
    // drops the previous group's text.
    std::string text;
    for (size_t i = 0; i < sceneGroups.size(); ++i) {
        const tagSOGPresetSceneGroup& s = sceneGroups[i];
        text.assign(i ? ",{" : "{");
        text += "\"og_scene_group_flag\":";
        appendNumber(text, s.pollingEnable);
        text += ",\"og_scene_group_id\":";
        appendNumber(text, s.id);
        text += ",\"og_scene_group_id_list\":[";
        for (size_t e = 0; e < s.entries.size(); ++e) {
            // The key og_scene_group_id_list occurs at two levels: outside it names the array of
            // entries, and inside an entry it holds a single preset id.
            text += e ? ",{\"og_scene_group_id_interval\":" : "{\"og_scene_group_id_interval\":";
            appendNumber(text, s.entries[e].interval);
            text += ",\"og_scene_group_id_list\":";
            appendNumber(text, s.entries[e].presetId);
            text += '}';
        }
        text += "],\"og_scene_group_name\":";
        // The buffered text has to go out before the name, because writeValue writes directly to
        // out and would otherwise overtake it.
        out->write_characters(text.data(), text.size());
        std::string name;
        // The name is the one value here that may need quoting and escaping, so it goes through
        // the serializer. The rest is digits and fixed keys, which can be appended as they are.
        B::bytesToText(s.name, sizeof(s.name), name);
        B::writeValue(Json(name), out);
        out->write_character('}');
    }
    out->write_character(']');
}

// Reads one scene group into staged without touching the output group; applySceneGroup does the
// second half. Returns false, with staged unchanged, when the id is missing, since nothing can be
// addressed without it. Other missing members are not an error. The caller must pass a fresh
// staged, because entries are appended.
bool stageSceneGroup(Json& e, SStagedSceneGroup& staged) {
    Json* idValue = B::member(e, "og_scene_group_id");
    if (!idValue) return false;
    staged.id = B::readInt<uint16_t>(*idValue);
    // The result is kept so that applySceneGroup can tell a group without a name member from one
    // whose name was read.
    staged.named = B::readTextMember(e, "og_scene_group_name", staged.name, sizeof(staged.name));
    if (Json* flag = B::member(e, "og_scene_group_flag")) {
        staged.flagged = true;
        staged.flag = B::readInt<uint8_t>(*flag);
    }
    if (Json* list = B::member(e, "og_scene_group_id_list")) {
        for (Json& item : *list) {
            Json* preset = B::member(item, "og_scene_group_id_list");
            // An entry without a preset id is skipped and the rest of the list is still read,
            // unlike a group without an id, which is rejected as a whole.
            if (!preset) continue;
            // The preset id comes first in the braces and the interval second, the reverse of
            // their order in the written text. An entry that gives only preset 3 is stored as
            // preset 3 with 10 seconds.
            staged.entries.push_back({B::readInt<uint16_t>(*preset),
                                      B::getInt<uint16_t>(item, "og_scene_group_id_interval", kDefaultSceneInterval)});
        }
    }
    return true;
}

// The group is added before the setters that address it by its id. Name and polling are set only
// if the document had them, but the preset scenes are set in any case, so a group without a list
// gets an empty one.
void applySceneGroup(const SStagedSceneGroup& staged, COutputGroup& g) {
    g.addOGSceneGroup(staged.id);
    if (staged.named) g.setOGSceneGroupName(staged.id, staged.name);
    if (staged.flagged) g.enableOGSceneGroupPolling(staged.id, staged.flag);
    g.setOGSceneGroupPresetScenes(staged.id, staged.entries);
}

namespace {

// --- small sections ---

void writeBitWidth(Json& v, const COutputGroup& g) { v = Json{{"og_bit_width_num", uint64_t(g.getBitWidth())}}; }

void readBitWidth(Json& v, COutputGroup& g) {
    Json* num = B::member(v, "og_bit_width_num");
    if (!num) return;
    // This is a code and not a number of bits: 0 selects a full scale of 255, 1 selects 1023 and
    // the remaining codes 4095.
    const uint8_t width = B::readInt<uint8_t>(*num);
    g.setBitWidth(width);
    // The sender test pattern's full scale for 8, 10 or 12 bits.
    const uint16_t full = width == 0 ? 255 : width == 1 ? 1023 : 4095;
    // Loading a bit width also changes the test pattern: red, green and blue all get the same
    // full-scale value. A section without the member returns above and leaves both alone.
    g.setTestModeRGB(full, full, full);
    spdlog::debug("LoadOGBitWidth");
}

void writeFade(Json& v, const COutputGroup& g) {
    // Status and time come packed in one word: the lowest byte is the status and the next 16 bits
    // are the time. For example, 0x00012C01 gives status 1 and time 0x012C, which is 300. The top
    // byte is not written.
    const uint32_t fade = g.getFadeInOut();
    v = Json{{"og_fade_in_out_status", uint64_t(fade & 0xFF)}, {"og_fade_in_out_time", uint64_t((fade >> 8) & 0xFFFF)}};
}

void readFade(Json& v, COutputGroup& g) {
    Json* status = B::member(v, "og_fade_in_out_status");
    Json* time = B::member(v, "og_fade_in_out_time");
    if (!status || !time) return;  // both or nothing
    g.setFadeInOutStatus(B::readInt<uint8_t>(*status));
    g.setFadeInOutTime(B::readInt<uint16_t>(*time));
    spdlog::debug("LoadOGFadeInOut");
}

void writeBlackFade(Json& v, const COutputGroup& g) { v = Json{{"og_black_fade_time", uint64_t(g.getBlackFadeTime())}}; }

void readBlackFade(Json& v, COutputGroup& g) {
    Json* time = B::member(v, "og_black_fade_time");
    if (!time) return;
    g.setBlackFadeTime(B::readInt<uint16_t>(*time));
    spdlog::debug("LoadOGBlackFadeTime");
}

void writeAddedDelay(Json& v, const COutputGroup& g) { v = Json{{"og_added_delay_cnt", uint64_t(g.getAddedDelayCnt())}}; }

// Without the member, the delay count in the group stays as it was.
void readAddedDelay(Json& v, COutputGroup& g) {
    if (Json* count = B::member(v, "og_added_delay_cnt")) g.setAddedDelayCnt(B::readInt<uint8_t>(*count));
}

void writeMisc(Json& v, const COutputGroup& g) {
    // Both flags are written as the numbers 0 and 1 rather than as JSON booleans, and readMisc
    // takes them back as integers.
    v = Json{{"og_enable_layout", uint64_t(g.isLayoutEnabled() ? 1 : 0)},
             {"og_msic_info_low_delay_enable", uint64_t(g.isLowDelayEnabled() ? 1 : 0)}};
}

// The two members are independent: either may be missing, and its setting then keeps its value.
void readMisc(Json& v, COutputGroup& g) {
    if (Json* layout = B::member(v, "og_enable_layout")) g.enableLayout(B::readInt<uint8_t>(*layout));
    if (Json* low = B::member(v, "og_msic_info_low_delay_enable")) g.setLowDelayEnable(B::readInt<uint8_t>(*low));
}

// --- vsync ---

void writeSync(Json& v, const COutputGroup& g) { v = vsyncToJson(g.getVsyncInfo()); }

// Source, frame rate and phase are changed only when present. The source video is different: it is
// rebuilt as a whole and set on every load.
void readGroupSync(Json& v, COutputGroup& g) {
    if (Json* src = B::member(v, "og_sync_src")) g.setVsyncSrc(B::readInt<uint8_t>(*src));
    // Despite its key, the member holds a rate and not an interval: vsyncToJson fills it from
    // frameRate.
    if (Json* interval = B::member(v, "og_sync_frame_interval")) {
        // The value returned is dropped; the call is made only for its failure on a boolean.
        if (interval->is_boolean()) B::readEnum<uint8_t>(*interval);  // a boolean fails here
        g.setFrameIntervalExact(0, B::readFloat(*interval));        // hertz
    }
    if (Json* phase = B::member(v, "og_sync_phase")) g.setVsyncPhase(B::readInt<uint32_t>(*phase));
    tagSVideoId video{};
    video.boardIdx = B::getInt<uint8_t>(v, "og_sync_board_idx");
    video.boardType = B::getEnum<uint8_t>(v, "og_sync_board_type");
    video.slot = B::getInt<uint16_t>(v, "og_sync_slot");
    video.videoIdx = B::getInt<uint8_t>(v, "og_sync_video_idx");
    video.videoType = B::getEnum<uint8_t>(v, "og_sync_video_type");
    g.setVsyncSourceVideo(video);
    spdlog::debug("LoadOGVSync");
}

// --- frequency multiplication ---

void writeFrameMulti(Json& v, const COutputGroup& g) {
    const tagSOGFreqMultInfo f = g.getFreqMultInfo();
    Json content = Json::array(), rgb = Json::array(), coordinate = Json::array();
    for (size_t i = 0; i < kSubFrames; ++i) {
        content.push_back(uint64_t(f.content[i]));
        rgb.push_back(Json{{"og_frame_muti_r", uint64_t(f.rgb[i].r)},
                           {"og_frame_muti_g", uint64_t(f.rgb[i].g)},
                           {"og_frame_muti_b", uint64_t(f.rgb[i].b)}});
        coordinate.push_back(
            Json{{"og_frame_muti_x", uint64_t(f.coordinate[i].x)}, {"og_frame_muti_y", uint64_t(f.coordinate[i].y)}});
    }
    // The three arrays are moved into the section to avoid copying them, so they must not be used
    // after this statement.
    v = Json{{"og_frame_muti_enable", uint64_t(f.enable)},
             {"og_frame_muti_mode", uint64_t(f.mode)},
             {"og_frame_mutiple", uint64_t(f.multiple)},
             {"og_frame_muti_enable_frame", uint64_t(f.remapEnable)},
             {"og_frame_muti_muutiple", uint64_t(f.remapMultiple)},
             {"og_frame_muti_content", std::move(content)},
             {"og_frame_muti_rgb", std::move(rgb)},
             {"og_frame_muti_coordinate", std::move(coordinate)}};
}

// Element i of an array member, or none when the member is missing or
// shorter. A member that is not an array fails as a lookup by position does.
Json* elementAt(Json& section, const char* key, size_t i) {
    Json* list = B::member(section, key);
    if (!list || i >= list->size()) return nullptr;
    // The JSON library gives a plain number the size 1, so index 0 passes the length test above
    // and it is this lookup that fails. A null element counts as missing.
    Json& e = (*list)[i];
    return e.is_null() ? nullptr : &e;
}

// The five general settings are applied one by one if present. Then all ten sub-frames are
// visited, however long the stored lists are.
void readFrameMulti(Json& v, COutputGroup& g) {
    if (Json* x = B::member(v, "og_frame_muti_enable")) g.enableFreqMult(B::readInt<uint8_t>(*x));
    if (Json* x = B::member(v, "og_frame_muti_mode")) g.setFreqMultMode(B::readInt<uint8_t>(*x));
    if (Json* x = B::member(v, "og_frame_mutiple")) g.setFreqMultMultiple(B::readInt<uint8_t>(*x));
    if (Json* x = B::member(v, "og_frame_muti_enable_frame")) g.enableFrameRemapping(B::readInt<uint8_t>(*x));
    if (Json* x = B::member(v, "og_frame_muti_muutiple")) g.setFrameRemappingMultiple(B::readInt<uint8_t>(*x));
    // A colour or coordinate component missing from an element keeps the
    // value of the sub-frame before it.
    uint16_t r = 0, gr = 0, b = 0;
    // These live outside the loop to carry values from one sub-frame to the next, starting from 0.
    // If element 0 holds only r = 100 and element 1 only g = 50, sub-frame 0 gets 100, 0, 0 and
    // sub-frame 1 gets 100, 50, 0.
    uint32_t x = 0, y = 0;
    for (uint8_t i = 0; i < kSubFrames; ++i) {
        // Content is not carried over: a sub-frame without an element keeps what the group already
        // has.
        if (Json* c = elementAt(v, "og_frame_muti_content", i)) g.setFreqMultContent(i, B::readInt<uint8_t>(*c));
        if (Json* e = elementAt(v, "og_frame_muti_rgb", i)) {
            r = B::getInt<uint16_t>(*e, "og_frame_muti_r", r);
            gr = B::getInt<uint16_t>(*e, "og_frame_muti_g", gr);
            b = B::getInt<uint16_t>(*e, "og_frame_muti_b", b);
        }
        // Called even when there is no element for this sub-frame, so a short list repeats its
        // last colour: a list of one colours all ten sub-frames alike. Without the list, all ten
        // are set to 0, 0, 0.
        g.setFreqMultRGB(i, r, gr, b);
        if (Json* e = elementAt(v, "og_frame_muti_coordinate", i)) {
            x = B::getInt<uint32_t>(*e, "og_frame_muti_x", x);
            y = B::getInt<uint32_t>(*e, "og_frame_muti_y", y);
        }
        // Follows the same rule as the colour: the last known position is repeated for the
        // sub-frames past the end of the list.
        g.setFreqMultCoordinate(i, x, y);
    }
    spdlog::debug("LoadOGMutiInfo");
}

// --- double canvas, input signal backup ---

void writeDoubleCanvas(Json& v, const COutputGroup& g) {
    const tagSOGDoubleCanvasInfo d = g.getDoubleCanvasInfo();
    v = Json{{"og_double_canvas_valid", uint64_t(d.valid)},
             {"og_double_canvas_map_canvas", uint64_t(d.mapCanvas)},
             {"og_double_canvas_canvas_mode", uint64_t(d.canvasMode)},
             {"og_double_canvas_switch_mode", uint64_t(d.switchMode)}};
}

void readDoubleCanvas(Json& v, COutputGroup& g) {
    // The presence of this member, not its value, decides whether the other three are looked at. A
    // stored 0 still lets them be applied, while without the member they are ignored even if
    // present.
    if (Json* valid = B::member(v, "og_double_canvas_valid")) {
        g.setDoubleCanvasValid(B::readInt<uint8_t>(*valid));
        if (Json* x = B::member(v, "og_double_canvas_map_canvas")) g.setDoubleCanvasMapCanvas(B::readInt<uint8_t>(*x));
        if (Json* x = B::member(v, "og_double_canvas_canvas_mode")) g.setDoubleCanvasCanvasMode(B::readInt<uint8_t>(*x));
        if (Json* x = B::member(v, "og_double_canvas_switch_mode")) g.setDoubleCanvasSwitchMode(B::readInt<uint8_t>(*x));
    }
    spdlog::debug("LoadOGDoubleCanvasInfo");
}

void writeSignalBackup(Json& v, const COutputGroup& g) {
    const tagSOGInputSignalBackup s = g.getInputSignalBackup();
    // Starts as an array so that a group without backup videos is written with an empty list and
    // not with null.
    Json videos = Json::array();
    for (const tagSVideoId& id : s.videos) {
        videos.push_back(Json{{"ogInputSignalBackup_signalSlot", uint64_t(id.slot)},
                              {"ogInputSignalBackup_signalBoardType", enumValue(id.boardType)},
                              {"ogInputSignalBackup_signalBoardIdx", uint64_t(id.boardIdx)},
                              {"ogInputSignalBackup_signalVideoType", enumValue(id.videoType)},
                              {"ogInputSignalBackup_signalVideoIdx", uint64_t(id.videoIdx)}});
    }
    v = Json{{"ogInputSignalBackup_BackWay", uint64_t(s.backWay)}, {"ogInputSignalBackup_signalArray", std::move(videos)}};
}

void readSignalBackup(Json& v, COutputGroup& g) {
    const uint8_t way = B::getInt<uint8_t>(v, "ogInputSignalBackup_BackWay");
    // Stays empty when the array is missing, and is still handed over below, so loading such a
    // section replaces the group's backup list with an empty one.
    std::vector<tagSVideoId> videos;
    if (Json* list = B::member(v, "ogInputSignalBackup_signalArray")) {
        // Every element gives one entry, in document order. Missing members do not drop the
        // element, so positions in the list are kept.
        for (Json& e : *list) {
            tagSVideoId id{};
            id.slot = B::getInt<uint16_t>(e, "ogInputSignalBackup_signalSlot");
            id.boardType = B::getEnum<uint8_t>(e, "ogInputSignalBackup_signalBoardType");
            id.boardIdx = B::getInt<uint8_t>(e, "ogInputSignalBackup_signalBoardIdx");
            id.videoType = B::getEnum<uint8_t>(e, "ogInputSignalBackup_signalVideoType");
            id.videoIdx = B::getInt<uint8_t>(e, "ogInputSignalBackup_signalVideoIdx");
            videos.push_back(id);
        }
    }
    g.setInputSignalBackup(way, videos);
    spdlog::debug("LoadOGInputSignalBackupWay");
}

}  // namespace

// Shared form of the vsync settings, kept outside the unnamed namespace so that other sources can
// call it; writeSync uses it for this section. The rate is cast to double so that a whole number
// still goes out as floating point, 60 as 60.0. The keys must match those in readGroupSync.
Json vsyncToJson(const tagSOGVsyncInfo& s) {
    return Json{{"og_sync_src", uint64_t(s.source)},
                {"og_sync_frame_interval", double(s.frameRate)},
                {"og_sync_slot", uint64_t(s.sourceVideo.slot)},
                {"og_sync_board_type", enumValue(s.sourceVideo.boardType)},
                {"og_sync_board_idx", uint64_t(s.sourceVideo.boardIdx)},
                {"og_sync_video_type", enumValue(s.sourceVideo.videoType)},
                {"og_sync_video_idx", uint64_t(s.sourceVideo.videoIdx)},
                {"og_sync_phase", uint64_t(s.phase)}};
}

// Each entry ties a section's key in the document to its writer and reader. The key is part of the
// stored format, so changing one cuts off documents already written.
const SSection kPresetSceneCyclically{"OGPresetSceneCyclically", writeCyclic, readCyclic};
const SSection k3DInfo{"OG3DInfo", write3D, read3D};
// Written by the document's text (writeSceneGroupsText).
const SSection kSceneGroup{"og_scene_group", nullptr, readSceneGroups};
const SSection kBitWidth{"og_bit_width", writeBitWidth, readBitWidth};
const SSection kFadeInOut{"og_fade_in_out", writeFade, readFade};
const SSection kBlackFadeTime{"og_black_fade_time", writeBlackFade, readBlackFade};
const SSection kAddedDelayCnt{"og_added_delay_cnt", writeAddedDelay, readAddedDelay};
const SSection kMiscInfo{"og_msic_info", writeMisc, readMisc};
// The reader covers the same eight members that vsyncToJson writes, so a change to one needs the
// same change in the other.
const SSection kSync{"og_sync", writeSync, readGroupSync};
const SSection kFrameMulti{"og_frame_muti", writeFrameMulti, readFrameMulti};
const SSection kDoubleCanvas{"og_double_canvas", writeDoubleCanvas, readDoubleCanvas};
const SSection kInputSignalBackup{"ogInputSignalBackup", writeSignalBackup, readSignalBackup};

}  // namespace ogsections
