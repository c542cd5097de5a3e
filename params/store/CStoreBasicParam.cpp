/*
 * Maps the processor-wide settings to the basic document and back. saveParam takes the live
 * CBasicData apart, one section for each group of settings. stageParam runs the matching readers
 * on a fresh CBasicData, so that a type error halfway leaves the live record alone, and returns a
 * closure that assigns the finished record and then updates what lies outside it: the split line
 * id counter, the output ports and the next automatic backup time. A section the document lacks
 * leaves the fresh record's initial values, and those are what is assigned; the network settings
 * alone can be carried over from the live record.
 */
#include "params/store/CStoreBasicParam.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "platform/ByteWriter.h"
#include "core/ApplicationParts.h"
#include "core/CThreadManager.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputPortSimulator.h"
#include "device/StorageBudget.h"
#include "params/files/CParamBackUp.h"

namespace {

using Json = CBaseStoreParam::Json;
using B = CBaseStoreParam;

// Limits both sides: hotBackupToJson writes no more pairs than this, and loadHotBackup looks at no
// more entries.
constexpr size_t kMaxHotBackupPairs = CBasicData::kMaxInputHotBackupPairs;
constexpr size_t kNetportGroups = 6;
constexpr const char* kStartTimeFormat = "%Y-%m-%dT%H:%M:%S%z";
constexpr const char* kOutputsDisabledKey = "output_ports_disabled";
// The ids the service hands out to hosts: kept so that a restart does not
// hand out again one a host may still hold.
constexpr const char* kIdCountersKey = "id_counters";
constexpr const char* kSplitLineIdKey = "custom_split_line";

// Addresses are stored as their four bytes read little-endian: 192.168.1.10
// is 167880896.
uint64_t addressToNumber(const uint8_t a[4]) {
    // Each byte is widened before its shift: as an int, a last byte of 128 or more would be
    // shifted into the sign bit.
    return uint64_t(a[0]) | uint64_t(a[1]) << 8 | uint64_t(a[2]) << 16 | uint64_t(a[3]) << 24;
}
void numberToAddress(uint32_t v, uint8_t a[4]) {
    zelvo::putLe32(a, v);
}

// Encodes the whole field, zero padding included, so a 32-byte name takes 96 characters however
// short it is. A null source gives an empty text.
std::string text(const void* bytes, uint32_t count) {
    std::string t;
    B::bytesToText(bytes, count, t);
    return t;
}

std::string formatStartTime(uint64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    // Broken down in the device's time zone: second 0 in a zone 8 hours ahead of UTC becomes
    // "1970-01-01T08:00:00+0800". parseStartTime gives 0 again only in that zone; on a device set
    // to UTC the same text gives 28800.
    localtime_r(&t, &local);
    char buffer[128];
    const size_t n = strftime(buffer, sizeof(buffer), kStartTimeFormat, &local);
    return std::string(buffer, n);
}

// The text is read as local time: its zone offset is not applied. Fields the
// text lacks stay zero.
uint64_t parseStartTime(const std::string& value) {
    // Zeroed first, because strptime stops at the first mismatch and sets only the fields it has
    // reached.
    struct tm local {};
    strptime(value.c_str(), kStartTimeFormat, &local);
    local.tm_isdst = 0;
    const time_t t = mktime(&local);
    // A text that cannot be read at all leaves every field zero, which mktime takes as the day
    // before 1 January 1900. That time is negative and becomes 0, as does the -1 of a failed
    // mktime.
    return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// --- writers ---

Json networkToJson(const tagSNetworkParam& n) {
    Json o = Json::object();
    // Fields are widened to 64 bits here and narrowed to their own width by the reader. The cast
    // also makes a copy, which a field of a packed record needs, as no reference can be bound to
    // it.
    o["nw_bdhcp"] = uint64_t(n.dhcp);
    o["nw_ipAddr"] = addressToNumber(n.ip);
    o["nw_mask"] = addressToNumber(n.mask);
    o["nw_gateway"] = addressToNumber(n.gateway);
    o["nw_port"] = uint64_t(n.port);
    return o;
}

// The section arrives as null, and the first push_back turns it into an array. An empty list
// therefore stays null, and loadSection passes over it when the document is read.
void writeInputBinds(Json& section, const std::vector<tagSInputBindInfo>& binds) {
    for (const auto& b : binds) {
        Json e = Json::object();
        e["bind_id"] = uint64_t(b.id);
        e["bind_name"] = text(b.name, sizeof(b.name));
        e["bind_w"] = uint64_t(b.w);
        e["bind_h"] = uint64_t(b.h);
        e["bind_iw"] = uint64_t(b.iw);
        e["bind_ih"] = uint64_t(b.ih);
        e["bind_row"] = uint64_t(b.row);
        e["bind_col"] = uint64_t(b.column);
        Json ports = Json::array();
        for (const auto& p : b.ports) {
            Json po = Json::object();
            po["bind_input_slot"] = uint64_t(p.slot);
            po["bind_input_board_type"] = uint64_t(p.boardType);
            po["bind_input_type"] = uint64_t(p.inputType);
            po["bind_input_index"] = uint64_t(p.inputIdx);
            po["bind_clip_id"] = uint64_t(p.clipId);
            po["bind_pos_width"] = uint64_t(p.posWidth);
            po["bind_pos_height"] = uint64_t(p.posHeight);
            po["bind_signal_width"] = uint64_t(p.signalWidth);
            po["bind_signal_height"] = uint64_t(p.signalHeight);
            ports.push_back(std::move(po));
        }
        e["port_info_vector"] = std::move(ports);
        section.push_back(std::move(e));
    }
}

void writeInputGroups(Json& section, const std::vector<tagSInputGroupInfo>& groups) {
    for (const auto& g : groups) {
        Json e = Json::object();
        e["group_id"] = uint64_t(g.id);
        e["group_name"] = text(g.name, sizeof(g.name));
        Json members = Json::array();
        for (const auto& m : g.members) {
            Json mo = Json::object();
            mo["group_input_slot"] = uint64_t(m.slot);
            mo["group_input_board_type"] = uint64_t(m.boardType);
            // This key holds the video type, and loadInputGroups reads it back into videoType.
            mo["group_input_number"] = uint64_t(m.videoType);
            mo["group_input_index"] = uint64_t(m.videoIdx);
            members.push_back(std::move(mo));
        }
        e["port_info_vector"] = std::move(members);
        section.push_back(std::move(e));
    }
}

Json backupToJson(const CBasicData& d) {
    // The time of day is packed with the hour in the lowest byte, then the minute, then the
    // second: 02:30:15 is 0x0F1E02.
    const uint32_t time = d.getDataBackupTime();
    Json o = Json::object();
    o["backUp_power"] = uint64_t(d.getDataBackupPower());
    o["backUp_frequency"] = uint64_t(d.getDataBackupFrequency());
    o["backUp_timeHour"] = uint64_t(time & 0xFF);
    o["backUp_timeMinute"] = uint64_t((time >> 8) & 0xFF);
    o["backUp_timeSecond"] = uint64_t((time >> 16) & 0xFF);
    o["backUp_startTime"] = formatStartTime(d.getDataBackupStartTime());
    return o;
}

void writeIpcList(Json& section, const CIpcListData& list) {
    uint16_t lastId = 0;
    std::vector<tagSIpcInfo> entries;
    list.getIpcListData(lastId, entries);
    // The section stays null for an empty list, so that loadSection skips it; an object without
    // the vector would make loadIpcList log an error.
    if (entries.empty()) return;
    Json vector = Json::array();
    for (const auto& i : entries) {
        Json e = Json::object();
        e["IpcInfoID"] = uint64_t(i.id);
        e["IpcInfoName"] = text(i.name, sizeof(i.name));
        e["IpcInfoType"] = uint64_t(i.type);
        e["IpcInfoUrl"] = text(i.url, sizeof(i.url));
        e["IpcInfoBrand"] = uint64_t(i.brand);
        e["IpcInfoAddMethod"] = uint64_t(i.addMethod);
        vector.push_back(std::move(e));
    }
    section["IpcInfoVector"] = std::move(vector);
}

// Writes the five members under a common prefix, so that one object can hold two videos side by
// side. The endings must match those in readVideoId, which reads both types with getEnum and so
// refuses a boolean there.
void writeVideoId(Json& o, const std::string& prefix, const tagSVideoId& v) {
    o[prefix + "slot"] = uint64_t(v.slot);
    o[prefix + "boardType"] = int64_t(v.boardType);
    o[prefix + "boardIdx"] = uint64_t(v.boardIdx);
    o[prefix + "videoType"] = int64_t(v.videoType);
    o[prefix + "videoIdx"] = uint64_t(v.videoIdx);
}

Json hotBackupToJson(const tagSInputHotBackupList& list) {
    Json o = Json::object();
    o["inputHotBackupEnable"] = uint64_t(list.globalEnable);
    // Written also when empty: the pairs are the list as it is, the deleted
    // default ones too.
    Json pairs = Json::array();
    for (size_t n = 0; n < list.pairs.size() && n < kMaxHotBackupPairs; ++n) {
        const auto& p = list.pairs[n];
        Json e = Json::object();
        e["ihbInfo_backupId"] = uint64_t(p.id);
        e["ihbInfo_enable"] = uint64_t(p.enable);
        writeVideoId(e, "ihbInfo_mv_", p.mainVideo);
        writeVideoId(e, "ihbInfo_bv_", p.backupVideo);
        pairs.push_back(std::move(e));
    }
    o["inputHotBackupInfo"] = std::move(pairs);
    return o;
}

Json audioToJson(const tagSAudioInfo& a) {
    Json o = Json::object();
    o["audioInfoType"] = uint64_t(a.sourceType);
    o["audioInfoInputSlot"] = uint64_t(a.source.slot);
    // These endings are capitalised, unlike those of writeVideoId, so the source is written and
    // read member by member instead of through the shared helpers.
    o["audioInfoInputBoardType"] = int64_t(a.source.boardType);
    o["audioInfoInputBoardIdx"] = uint64_t(a.source.boardIdx);
    o["audioInfoInputVideoType"] = int64_t(a.source.videoType);
    o["audioInfoInputVideoIdx"] = uint64_t(a.source.videoIdx);
    o["audioInfoHeadphone"] = uint64_t(a.headphoneVolume);
    o["audioInfoSpeaker"] = uint64_t(a.speakerVolume);
    return o;
}

Json netportGroupsToJson(const tagSNetportGroupParam& p) {
    Json o = Json::object();
    o["netportGroupInfo_enable"] = uint64_t(p.enable);
    Json groups = Json::array();
    // No number is stored with a group: its place in the array is its number, so leaving one out
    // would shift the ones after it.
    for (const auto& g : p.groups) {
        Json e = Json::object();
        e["netportGroupInfo_bright"] = uint64_t(g.bright);
        e["netportGroupInfo_name"] = text(g.name, sizeof(g.name));
        e["netportGroupInfo_content"] = text(g.content, sizeof(g.content));
        groups.push_back(std::move(e));
    }
    o["netportGroupInfo"] = std::move(groups);
    return o;
}

// --- readers (each into the fresh record) ---

void loadNetwork(Json& s, CBasicData& d) {
    tagSNetworkParam n{};
    n.dhcp = B::getInt<uint8_t>(s, "nw_bdhcp");
    numberToAddress(B::getInt<uint32_t>(s, "nw_ipAddr"), n.ip);
    numberToAddress(B::getInt<uint32_t>(s, "nw_mask"), n.mask);
    numberToAddress(B::getInt<uint32_t>(s, "nw_gateway"), n.gateway);
    n.port = B::getInt<uint16_t>(s, "nw_port");
    d.setNetworkParam(n);
    spdlog::debug("LoadNetwork");
}

void loadBasic(Json& s, CBasicData& d) {
    uint8_t name[64] = {};
    // Set only when the name is present, so that a section without it keeps the fresh record's
    // name instead of 64 zero bytes.
    if (B::readTextMember(s, "basic_deviceName", name, sizeof(name))) d.setDeviceName(name);
    spdlog::debug("LoadBasic");
}

void loadMisc(Json& s, CBasicData& d) {
    // Each mode is set by itself and only when present; reading it with a fallback of 0 would
    // overwrite the fresh record's value.
    if (Json* v = B::member(s, "misc_deviceMode")) d.setDeviceMode(B::readInt<uint8_t>(*v));
    if (Json* v = B::member(s, "misc_fiberMode")) d.setFiberMode(B::readInt<uint8_t>(*v));
    spdlog::debug("LoadMisc");
}

// Bindings and input groups: entries in list order, each with an 8-bit id and
// a 32-byte name; an entry without its id ends the list.
template <typename Entry, typename ReadRest>
std::vector<Entry> readIdList(Json& s, const char* idKey, const char* nameKey, ReadRest readRest) {
    std::vector<Entry> list;
    for (Json& e : s) {
        Json* id = B::member(e, idKey);
        // Entries before this one are kept and those after it are not looked at: ids 1, none, 3
        // give a list with id 1 alone.
        if (!id) break;
        Entry entry{};
        entry.id = B::readInt<uint8_t>(*id);
        B::readTextMember(e, nameKey, entry.name, sizeof(entry.name));
        readRest(e, entry);
        list.push_back(std::move(entry));
    }
    return list;
}

void loadInputBinds(Json& s, CBasicData& d) {
    d.setInputBindList(readIdList<tagSInputBindInfo>(s, "bind_id", "bind_name", [](Json& e, tagSInputBindInfo& b) {
        b.w = B::getInt<uint32_t>(e, "bind_w");
        b.h = B::getInt<uint32_t>(e, "bind_h");
        b.iw = B::getInt<uint32_t>(e, "bind_iw");
        b.ih = B::getInt<uint32_t>(e, "bind_ih");
        b.row = B::getInt<uint16_t>(e, "bind_row");
        b.column = B::getInt<uint16_t>(e, "bind_col");
        Json* ports = B::member(e, "port_info_vector");
        // The return leaves only this callback: readIdList still adds the binding, with its sizes
        // and no ports.
        if (!ports) return;
        for (Json& p : *ports) {
            tagSInputBindPortInfo port{};
            port.slot = B::getInt<uint16_t>(p, "bind_input_slot");
            port.boardType = B::getInt<uint8_t>(p, "bind_input_board_type");
            port.inputType = B::getInt<uint8_t>(p, "bind_input_type");
            port.inputIdx = B::getInt<uint8_t>(p, "bind_input_index");
            port.clipId = B::getInt<uint8_t>(p, "bind_clip_id");
            port.posWidth = B::getInt<uint32_t>(p, "bind_pos_width");
            port.posHeight = B::getInt<uint32_t>(p, "bind_pos_height");
            port.signalWidth = B::getInt<uint32_t>(p, "bind_signal_width");
            port.signalHeight = B::getInt<uint32_t>(p, "bind_signal_height");
            b.ports.push_back(port);
        }
    }));
    spdlog::debug("LoadInputBind");
}

void loadInputGroups(Json& s, CBasicData& d) {
    d.setInputGroupList(readIdList<tagSInputGroupInfo>(s, "group_id", "group_name", [](Json& e, tagSInputGroupInfo& g) {
        Json* members = B::member(e, "port_info_vector");
        // As with the bindings, a group without its list is kept, with no members.
        if (!members) return;
        for (Json& m : *members) {
            tagSVideoId v{};  // the board index is not stored
            v.slot = B::getInt<uint16_t>(m, "group_input_slot");
            v.boardType = B::getInt<uint8_t>(m, "group_input_board_type");
            v.videoType = B::getInt<uint8_t>(m, "group_input_number");
            v.videoIdx = B::getInt<uint8_t>(m, "group_input_index");
            g.members.push_back(v);
        }
    }));
    spdlog::debug("LoadInputGroup");
}

void loadBackupData(Json& s, CBasicData& d) {
    Json* power = B::member(s, "backUp_power");
    Json* start = B::member(s, "backUp_startTime");
    Json* frequency = B::member(s, "backUp_frequency");
    // These three are required together: without one of them the fresh record keeps its own backup
    // settings. The time of day is optional, and a missing part counts as 0.
    if (!power || !start || !frequency) return;
    const uint8_t p = B::readInt<uint8_t>(*power);
    const uint8_t f = B::readInt<uint8_t>(*frequency);
    // Read as 8 bits, so that no part can spill into its neighbour when they are packed: an hour
    // of 258 becomes 2. Held as 32 bits, so that the shifts have room.
    const uint32_t hour = B::getInt<uint8_t>(s, "backUp_timeHour");
    const uint32_t minute = B::getInt<uint8_t>(s, "backUp_timeMinute");
    const uint32_t second = B::getInt<uint8_t>(s, "backUp_timeSecond");
    const uint64_t startTime = parseStartTime(start->get<std::string>());
    // The layout that backupToJson takes apart: 2, 30 and 15 give 2 + 7680 + 983040 = 990722.
    d.setDataBackupParam(p, f, hour | minute << 8 | second << 16);
    d.setDataBackupStartTime(startTime);
    spdlog::debug("LoadBackUpData");
}

void loadIpcList(Json& s, CBasicData& d) {
    Json* vector = B::member(s, "IpcInfoVector");
    // The shape is tested here because forEachByPosition throws on a non-empty object, which would
    // end the reading of the whole document. This way only the camera list is passed over, and the
    // fresh record keeps the one it has.
    if (!vector || !vector->is_array()) {
        spdlog::error("ipc vector is not array!\n");
        return;
    }
    CIpcListData& list = d.getIpcListData();
    list.clearIpcInfo();
    if (Json* lastId = B::member(s, "IpcListInfoLastID")) list.setLastId(B::readInt<uint16_t>(*lastId));
    // Unlike in readIdList, an entry without its id does not end the list: it is handed on with id
    // 0.
    B::forEachByPosition(*vector, [&](size_t, Json& e) {
        tagSIpcInfo info{};
        info.id = B::getInt<uint16_t>(e, "IpcInfoID");
        B::readTextMember(e, "IpcInfoName", info.name, sizeof(info.name));
        info.type = B::getInt<uint8_t>(e, "IpcInfoType");
        B::readTextMember(e, "IpcInfoUrl", info.url, sizeof(info.url));
        info.brand = B::getInt<uint8_t>(e, "IpcInfoBrand");
        info.addMethod = B::getInt<uint8_t>(e, "IpcInfoAddMethod");
        list.addIpcInfo(info);
    });
    spdlog::debug("LoadIpcListData");
}

tagSVideoId readVideoId(Json& o, const std::string& prefix) {
    tagSVideoId v{};
    // The joined key is a temporary that lives until the end of the statement, so the pointer from
    // c_str() stays valid throughout the call.
    v.slot = B::getInt<uint16_t>(o, (prefix + "slot").c_str());
    v.boardType = B::getEnum<uint8_t>(o, (prefix + "boardType").c_str());
    v.boardIdx = B::getInt<uint8_t>(o, (prefix + "boardIdx").c_str());
    v.videoType = B::getEnum<uint8_t>(o, (prefix + "videoType").c_str());
    v.videoIdx = B::getInt<uint8_t>(o, (prefix + "videoIdx").c_str());
    return v;
}

void loadHotBackup(Json& s, CBasicData& d) {
    if (Json* v = B::member(s, "inputHotBackupEnable")) d.setInputHotBackupGlobalEnable(B::readInt<uint8_t>(*v));
    // The pairs listed are the pairs: each entry starts from zero, an id
    // listed twice keeps its first entry. Without the list (older packages
    // with no pairs) the default pairs stay.
    if (Json* pairs = B::member(s, "inputHotBackupInfo")) {
        std::vector<tagSInputHotBackupInfo> list;
        // The limit counts the entries looked at, not the pairs kept, so a repeated id uses up a
        // place. A non-empty object in place of the array throws.
        B::forEachByPosition(
            *pairs,
            [&](size_t, Json& e) {
                tagSInputHotBackupInfo pair{};
                pair.id = B::getInt<uint8_t>(e, "ihbInfo_backupId");
                pair.enable = B::getInt<uint8_t>(e, "ihbInfo_enable");
                pair.mainVideo = readVideoId(e, "ihbInfo_mv_");
                pair.backupVideo = readVideoId(e, "ihbInfo_bv_");
                // Compared with the pairs kept so far: ids 1, 2, 1 keep the first two entries.
                // Entries without an id all count as id 0, so only the first of them is kept.
                const bool listed = std::any_of(list.begin(), list.end(),
                                                [&](const tagSInputHotBackupInfo& p) { return p.id == pair.id; });
                if (!listed) list.push_back(pair);
            },
            kMaxHotBackupPairs);
        // An empty array is set as well, which removes the default pairs; that is how pairs
        // deleted before a save stay deleted after a load.
        d.setInputHotBackupPairs(list);
    }
    spdlog::debug("LoadInputHotBackup");
}

void loadAudio(Json& s, CBasicData& d) {
    // The members here have no presence test: whatever the section lacks is set to 0, the volumes
    // included.
    const uint8_t type = B::getInt<uint8_t>(s, "audioInfoType");
    tagSVideoId source{};
    source.slot = B::getInt<uint16_t>(s, "audioInfoInputSlot");
    source.boardType = B::getEnum<uint8_t>(s, "audioInfoInputBoardType");
    source.boardIdx = B::getInt<uint8_t>(s, "audioInfoInputBoardIdx");
    source.videoType = B::getEnum<uint8_t>(s, "audioInfoInputVideoType");
    source.videoIdx = B::getInt<uint8_t>(s, "audioInfoInputVideoIdx");
    const uint8_t headphone = B::getInt<uint8_t>(s, "audioInfoHeadphone");
    const uint8_t speaker = B::getInt<uint8_t>(s, "audioInfoSpeaker");
    d.setAudioSource(type, source);
    // The speaker volume goes first, the reverse of the order in which the two are read. Both are
    // 8-bit values, so a swap would compile without a word.
    d.setAudioVolume(speaker, headphone);
    spdlog::debug("LoadAudioInfo");
}

void loadFuncSwitch(Json& s, CBasicData& d) {
    // Only the lowest bit counts, as in saveParam: 3 gives 1 and 2 gives 0.
    if (Json* v = B::member(s, "dual_device_backup")) d.setDualDeviceBackup(B::readInt<int32_t>(*v) & 1);
    // 0 or 1 (an older package may hold another non-zero byte: disabled);
    // without the key (older packages) every output is enabled.
    if (Json* v = B::member(s, kOutputsDisabledKey)) d.setOutputPortsDisabled(B::readInt<uint8_t>(*v) != 0);
    spdlog::debug("LoadFuncSwitch");
}

void loadNetportGroups(Json& s, CBasicData& d) {
    if (Json* v = B::member(s, "netportGroupInfo_enable")) d.setNetportGroupEnable(B::readInt<uint8_t>(*v));
    if (Json* groups = B::member(s, "netportGroupInfo")) {
        B::forEachByPosition(*groups, [&](size_t i, Json& e) {
            tagSNetportGroupInfo g{};
            g.bright = B::getInt<uint16_t>(e, "netportGroupInfo_bright");
            B::readTextMember(e, "netportGroupInfo_name", g.name, sizeof(g.name));
            B::readTextMember(e, "netportGroupInfo_content", g.content, sizeof(g.content));
            // The seventh and later entries are parsed, so a wrong type in them still throws, but
            // they are not stored. Groups the array does not reach keep the fresh record's values.
            if (i < kNetportGroups) d.setNetportGroupInfo(static_cast<uint16_t>(i), g);
        });
    }
    spdlog::debug("LoadNetPortGroups");
}

// Runs a section reader when the section is not null.
template <typename Reader>
void loadSection(Json& document, const char* key, CBasicData& fresh, Reader reader) {
    // An absent section and a null one are treated alike: the reader is not called, and the fresh
    // record keeps its initial values for that part.
    if (Json* section = B::member(document, key)) reader(*section, fresh);
}

}  // namespace

void CStoreBasicParam::saveParam(Json& document) {
    const CBasicData& data = CDeviceSimulatorHelper::getInstance()->getProcessorParam();
    // clear() empties an object or array but does not change its kind, so the document must come
    // in as null or as an object: an array would stay one, and the first key below would throw.
    document.clear();
    if (!m_keepNetwork) document["network"] = networkToJson(data.getNetworkParam());
    document["edid"] = edidToJson(data.getDeviceEdid());
    document["basic"] = Json{{"basic_deviceName", text(data.getDeviceName(), 64)}};
    // The two modes are the upper bytes of one word: 0x01020000 gives device mode 2 and fiber mode
    // 1.
    const uint32_t misc = data.getMiscParam();
    document["misc"] = Json{{"misc_deviceMode", uint64_t((misc >> 16) & 0xFF)},
                            {"misc_fiberMode", uint64_t((misc >> 24) & 0xFF)}};
    writeInputBinds(document["input_bind"], data.getInputBindList());
    // The key must stay spelled as stageParam reads it; under any other spelling the groups would
    // be passed over without an error.
    writeInputGroups(document["intput_group"], data.getInputGroupList());
    document["backUp_data"] = backupToJson(data);
    writeIpcList(document["IpcListInfo"], data.getIpcListData());
    document["inputHotBackupInfoArr"] = hotBackupToJson(data.getInputHotBackupInfo());
    document["audioInfo"] = audioToJson(data.getAudioInfo());
    document["func_switch"] = Json{{"dual_device_backup", uint64_t(data.getDualDeviceBackup() & 1)},
                                   {kOutputsDisabledKey, uint64_t(data.getOutputPortsDisabled())}};
    // The counter belongs to COutputGroup and not to the record, so assigning the record does not
    // bring it back: stageParam reads it apart and the apply sets it.
    document[kIdCountersKey] = Json{{kSplitLineIdKey, uint64_t(COutputGroup::lastCustomSplitLineId())}};
    document["netportGroup"] = netportGroupsToJson(data.getNetportGroupParam());
}

CBaseStoreParam::Apply CStoreBasicParam::stageParam(Json& document) {
    if (document.is_null()) return notApplied();
    // Shared because std::function has to be able to copy its closure. The closure keeps the
    // record alive until the apply is dropped.
    auto fresh = std::make_shared<CBasicData>();
    if (!m_keepNetwork) loadSection(document, "network", *fresh, loadNetwork);
    loadSection(document, "basic", *fresh, loadBasic);
    loadSection(document, "edid", *fresh, [](Json& s, CBasicData& d) {
        d.setDeviceEdid(edidFromJson(s));
        spdlog::debug("LoadEDID");
    });
    loadSection(document, "misc", *fresh, loadMisc);
    loadSection(document, "input_bind", *fresh, loadInputBinds);
    loadSection(document, "intput_group", *fresh, loadInputGroups);
    loadSection(document, "backUp_data", *fresh, loadBackupData);
    loadSection(document, "IpcListInfo", *fresh, loadIpcList);
    loadSection(document, "inputHotBackupInfoArr", *fresh, loadHotBackup);
    loadSection(document, "audioInfo", *fresh, loadAudio);
    loadSection(document, "func_switch", *fresh, loadFuncSwitch);
    loadSection(document, "netportGroup", *fresh, loadNetportGroups);
    // Stays empty when the document has no counter, so that the apply leaves the running one as it
    // is instead of setting it to 0.
    std::optional<uint8_t> splitLineId;
    if (Json* counters = B::member(document, kIdCountersKey))
        if (Json* v = B::member(*counters, kSplitLineIdKey)) splitLineId = B::readInt<uint8_t>(*v);
    // Worked out last, when the record holds everything the readers gave it.
    m_stagedBytes = storagebudget::basicDocumentBytes(*fresh);

    // The flag is captured by value and neither `this` nor the document is, so the apply may
    // outlive both. The conversions that can throw a type error are all behind it by now.
    return [fresh, keepNetwork = m_keepNetwork, splitLineId] {
        CBasicData& live = CDeviceSimulatorHelper::getInstance()->getProcessorParam();
        // Read from the live record when applying, not when staging, so that a network change made
        // in between is kept. It must come before the assign, which would otherwise bring in the
        // fresh record's initial network settings.
        if (keepNetwork) fresh->setNetworkParam(live.getNetworkParam());
        live.assign(*fresh);
        if (splitLineId) COutputGroup::setLastCustomSplitLineId(*splitLineId);
        // Every output port takes the processor's byte, as 0b3401 gives it.
        if (CDeviceSimulator* sim = CDeviceSimulator::getInstance())
            for (COutputBoardSimulator* board : sim->getOutputBoardList(true))
                for (COutputPortSimulator* port : board->getOutputPorts()) port->setDisable(live.getOutputPortsDisabled());
        spdlog::info("load basic param");
        // Comes after the assign, because the power tested here must be the loaded one. With power
        // 0, or before the application exists, no backup time is calculated.
        if (live.getDataBackupPower() != 0 && isApplicationCreated()) {
            CThreadManager* threads = getThreadManager();
            // Either pointer may be null; the step is then left out, and the document still counts
            // as applied.
            if (CParamBackUp* backUp = threads ? threads->getParamBackUp() : nullptr) {
                backUp->calcNextAutoBackUpTimeFromStart();
            }
        }
        return true;
    };
}
