/*
 * Turns one input board's port sources and IP-camera joint lists into a JSON document, and brings
 * such a document back in two stages. Saving walks the board's ports and gives each one an object
 * of named sections. Loading finds the sections through a table of readers that fill a fresh
 * CVideoSource, totals the storage budget of what was parsed, and returns a closure that looks up
 * the live board and copies the finished sources onto its ports. Writers and readers are tied
 * together only by their key strings, so a key, its width and its signedness have to change on
 * both sides at once.
 */
#include "params/store/CStoreInputBoardParam.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/CIpcListData.h"
#include "device/CVideoSource.h"
#include "device/StorageBudget.h"

namespace {

using Json = CBaseStoreParam::Json;
using B = CBaseStoreParam;

// Each port's own index beside its settings.
constexpr const char* kPortIndexKey = "videoIdx";

// Wraps the out-parameter form of bytesToText as a return value, so that fixed-size byte fields
// can be converted inside the brace lists below.
std::string fieldString(const void* bytes, uint32_t count) {
    std::string t;
    B::bytesToText(bytes, count, t);
    return t;
}

// --- writers ---

Json videoToJson(uint8_t portType, const CVideoSource& v) {
    // The port type has to be in the entry itself, beside the sections: stageParam reads it first
    // and constructs the source from it, which decides the defaults for sections the document
    // lacks.
    Json e = Json::object();
    e["videoType"] = int64_t(portType);
    e["videoname"] = Json{{"videoName_name", fieldString(v.getVideoName(), CVideoSource::kNameSize)}};

    const tagSOGEDIDInfo edid = v.getVideoEdid();
    e["videoEDID"] = Json{{"videoEDID_freq", uint64_t(edid.freq)},
                          {"videoEDID_width", uint64_t(edid.width)},
                          {"videoEDID_height", uint64_t(edid.height)},
                          {"videoEDID_flag", uint64_t(edid.flags)},
                          {"videoEDID_data", fieldString(edid.data, sizeof(edid.data))}};

    const tagSVideoPictureAdjust picture = v.getPictureAdjust();
    const tagSVideoColorTemp ct = v.getColorTemp();
    // Brightness compensation is kept as an unsigned 16-bit value but written signed: 0xFFF6 goes
    // out as -10, and loadBrightColor reads -10 as int16_t and casts it back to 0xFFF6.
    e["videoBrightColor"] = Json{{"videoBC_bright", uint64_t(v.getVideoBright())},
                                 {"videoBC_flag", uint64_t(ct.enable)},
                                 {"videoBC_colorTemp", uint64_t(ct.colorTemp)},
                                 {"videoBC_r", uint64_t(ct.r)},
                                 {"videoBC_g", uint64_t(ct.g)},
                                 {"videoBC_b", uint64_t(ct.b)},
                                 {"videoBC_hue", int64_t(picture.hue)},
                                 {"videoBC_saturation", uint64_t(picture.saturation)},
                                 {"videoBC_brightCompensation", int64_t(int16_t(picture.brightCompensation))},
                                 {"videoBC_contrast", uint64_t(picture.contrast)}};

    // The balance is one packed word with a byte per component, lowest first: 0x030201 is written
    // as Bst 1, De 2 and Cov 3. The top byte is not saved. loadControl hands the three bytes to
    // setBalance in this same order.
    const uint32_t balance = v.getBalance();
    e["videoControl"] = Json{{"videoControl_lowDelay", uint64_t(v.getLowDelay())},
                             {"videoControl_grayExtend", uint64_t(v.getGrayRangeExtend())},
                             {"videoControl_balanceBst", uint64_t(balance & 0xFF)},
                             {"videoControl_balanceDe", uint64_t((balance >> 8) & 0xFF)},
                             {"videoControl_balanceCov", uint64_t((balance >> 16) & 0xFF)}};

    const tagSVideoClipInfo clip = v.getVideoClip();
    // The rectangle goes out both in absolute numbers and in percent. All eight of these values
    // must be written, because loadSingleClip drops the whole rectangle if one key is absent; only
    // the switch is read independently.
    e["videoSingleClip"] = Json{{"videoSingleSwitch", uint64_t(clip.clipSwitch)},
                                {"videoSCX", uint64_t(clip.x)},
                                {"videoSCY", uint64_t(clip.y)},
                                {"videoSCWidth", uint64_t(clip.width)},
                                {"videoSCHeight", uint64_t(clip.height)},
                                {"videoMCXPrecent", double(clip.xPercent)},
                                {"videoMCYPrecent", double(clip.yPercent)},
                                {"videoMCWidthPrecent", double(clip.widthPercent)},
                                {"videoMCHeightPrecent", double(clip.heightPercent)}};

    const tagSVideoNetworkInfo net = v.getPortNetwork();
    e["videoNetPort"] = Json{{"videoNPDHCP", uint64_t(net.dhcp)},
                             {"videoNPIP", fieldString(net.ip, 4)},
                             {"videoNPMask", fieldString(net.mask, 4)},
                             {"videoNPGateway", fieldString(net.gateway, 4)},
                             {"videoNPWorkMode", uint64_t(net.workMode)}};

    // Positions and sizes are signed in memory. The inner cast to uint32_t keeps a negative value
    // within 32 bits: -1 is written as 4294967295, which loadMosaic reads as uint32_t and casts
    // back to -1. Widening straight to 64 bits would sign-extend it past the range the reader asks
    // for.
    const tagSVideoMosaicInfo mosaic = v.getMosaic();
    Json items = Json::array();
    for (const auto& m : mosaic.items) {
        items.push_back(Json{{"videoMosaicVideoSlot", uint64_t(m.video.slot)},
                             {"videoMosaicVideoBoardType", int64_t(m.video.boardType)},
                             {"videoMosaicVideoBoardIdx", uint64_t(m.video.boardIdx)},
                             {"videoMosaicVideoVideoType", int64_t(m.video.videoType)},
                             {"videoMosaicVideoVideoIdx", uint64_t(m.video.videoIdx)},
                             {"videoMosaicVideoPosX", uint64_t(uint32_t(m.x))},
                             {"videoMosaicVideoPosY", uint64_t(uint32_t(m.y))},
                             {"videoMosaicVideoWidth", uint64_t(uint32_t(m.width))},
                             {"videoMosaicVideoHeight", uint64_t(uint32_t(m.height))}});
    }
    e["videoMosaic"] = Json{{"videoMosaicSizeWidth", uint64_t(mosaic.width)},
                            {"videoMosaicSizeHeight", uint64_t(mosaic.height)},
                            {"videoMosaicSizeRows", uint64_t(mosaic.rows)},
                            {"videoMosaicSizeCols", uint64_t(mosaic.cols)},
                            {"videoMosaicVideoArr", std::move(items)}};
    return e;
}

// Copies the list through its accessors. Both ids start at 0, and the results of the two getters
// are not checked, so an id that a getter leaves unset is written as 0.
Json jointListToJson(const CIpcJointListData& list) {
    uint16_t lastId = 0, currentId = 0;
    list.getLastId(lastId);
    list.getCurrentUseId(currentId);
    Json configs = Json::array();
    for (size_t i = 0; i < list.getConfigCount(); ++i) {
        tagSIpcJointConfig c;
        // A configuration that can't be fetched is left out, so the saved array can be shorter
        // than getConfigCount.
        if (!list.getConfigByIndex(i, c)) continue;
        Json cameras = Json::array();
        for (const auto& item : c.items) {
            // The location key has a shorter prefix than its five neighbours. configFromJson uses
            // the same spelling, so changing it on one side alone would lose the location ids.
            cameras.push_back(Json{{"vibIJCLICA_locationId", uint64_t(item.locationId)},
                                   {"vibIJCLICAIA_ipcId", uint64_t(item.ipcId)},
                                   {"vibIJCLICAIA_x", uint64_t(item.x)},
                                   {"vibIJCLICAIA_y", uint64_t(item.y)},
                                   {"vibIJCLICAIA_width", uint64_t(item.width)},
                                   {"vibIJCLICAIA_height", uint64_t(item.height)}});
        }
        // The camera count is saved as its own field, separate from the array. On load it is again
        // taken from this key and not recomputed from the number of cameras.
        configs.push_back(Json{{"vibIJCLICA_configId", uint64_t(c.configId)},
                               {"vibIJCLICA_configName", fieldString(c.configName, sizeof(c.configName))},
                               {"vibIJCLICA_ipcCnt", uint64_t(c.ipcCnt)},
                               {"vibIJCLICA_row", uint64_t(c.rows)},
                               {"vibIJCLICA_column", uint64_t(c.columns)},
                               {"vibIJCLICA_totalWidth", uint64_t(c.totalWidth)},
                               {"vibIJCLICA_totalHeight", uint64_t(c.totalHeight)},
                               {"vibIJCLICA_ipcArr", std::move(cameras)}});
    }
    return Json{{"vibIJCLI_lastId", uint64_t(lastId)},
                {"vibIJCLI_currentUseId", uint64_t(currentId)},
                {"vibIJCLI_configArr", std::move(configs)}};
}

// --- readers (into the fresh source of one port) ---

void loadName(Json& s, CVideoSource& v) {
    // The buffer starts zeroed, so bytes that the text reader does not fill reach the source as
    // zeros and not as stack contents.
    uint8_t name[CVideoSource::kNameSize] = {};
    B::readTextMember(s, "videoName_name", name, sizeof(name));
    v.setVideoName(name);
    spdlog::debug("LoadVibVideoName");
}

void loadEdid(Json& s, CVideoSource& v) {
    // Built from zero and not from the source's current EDID: once the section is present it
    // replaces the port type's EDID as a whole. To keep the default, the section itself has to be
    // missing.
    tagSOGEDIDInfo edid{};
    edid.freq = B::getInt<uint16_t>(s, "videoEDID_freq");
    edid.width = B::getInt<uint16_t>(s, "videoEDID_width");
    edid.height = B::getInt<uint16_t>(s, "videoEDID_height");
    edid.flags = B::getInt<uint16_t>(s, "videoEDID_flag");
    B::readTextMember(s, "videoEDID_data", edid.data, sizeof(edid.data));
    v.setVideoEdid(edid);
    spdlog::debug("LoadVibVideoEDID");
}

void loadBrightColor(Json& s, CVideoSource& v) {
    v.loadVideoBright(B::getInt<uint16_t>(s, "videoBC_bright"));
    tagSVideoColorTemp ct{};
    ct.enable = B::getInt<uint8_t>(s, "videoBC_flag");
    ct.colorTemp = B::getInt<uint16_t>(s, "videoBC_colorTemp");
    ct.r = B::getInt<uint16_t>(s, "videoBC_r");
    ct.g = B::getInt<uint16_t>(s, "videoBC_g");
    ct.b = B::getInt<uint16_t>(s, "videoBC_b");
    v.loadColorTemp(ct);
    v.setContrast(B::getInt<uint16_t>(s, "videoBC_contrast"));
    v.setHue(B::getInt<int16_t>(s, "videoBC_hue"));
    v.setSaturation(B::getInt<uint16_t>(s, "videoBC_saturation"));
    // Read as signed to match the writer, then cast to the unsigned form the setter takes; the bit
    // pattern survives, so -10 becomes 65526.
    v.setBrightCompensation(static_cast<uint16_t>(B::getInt<int16_t>(s, "videoBC_brightCompensation")));
    spdlog::debug("LoadVibVideoColorBright");
}

void loadControl(Json& s, CVideoSource& v) {
    v.setLowDelay(B::getInt<uint8_t>(s, "videoControl_lowDelay"));
    v.setGrayRangeExtend(B::getInt<uint8_t>(s, "videoControl_grayExtend"));
    // The order of the array is the order of the bytes in the packed word, lowest first, as
    // videoToJson split it.
    const uint8_t balance[3] = {B::getInt<uint8_t>(s, "videoControl_balanceBst"),
                                B::getInt<uint8_t>(s, "videoControl_balanceDe"),
                                B::getInt<uint8_t>(s, "videoControl_balanceCov")};
    v.setBalance(balance);
    spdlog::debug("LoadVibVideoControl");
}

// Handles the switch and the rectangle separately. The switch is applied as soon as its key
// exists, even when the rectangle after it turns out incomplete and is skipped.
void loadSingleClip(Json& s, CVideoSource& v) {
    if (Json* on = B::member(s, "videoSingleSwitch")) v.setSingleClipSwitch(B::readInt<uint8_t>(*on));
    // The rectangle is all or nothing: a partial one keeps the port type's clip.
    static const char* const kRectKeys[] = {"videoSCX",        "videoSCY",        "videoSCWidth",
                                            "videoSCHeight",   "videoMCXPrecent", "videoMCYPrecent",
                                            "videoMCWidthPrecent", "videoMCHeightPrecent"};
    // All keys are checked before a value is read, so a section with seven of the eight leaves the
    // source's rectangle as the constructor set it.
    for (const char* key : kRectKeys) {
        if (!B::member(s, key)) return;
    }
    // The switch is not copied into this record, where it stays zero; it has already gone to the
    // source through setSingleClipSwitch.
    tagSVideoClipInfo clip{};
    clip.x = B::getInt<uint16_t>(s, "videoSCX");
    clip.y = B::getInt<uint16_t>(s, "videoSCY");
    clip.width = B::getInt<uint16_t>(s, "videoSCWidth");
    clip.height = B::getInt<uint16_t>(s, "videoSCHeight");
    clip.xPercent = B::getFloat(s, "videoMCXPrecent");
    clip.yPercent = B::getFloat(s, "videoMCYPrecent");
    clip.widthPercent = B::getFloat(s, "videoMCWidthPrecent");
    clip.heightPercent = B::getFloat(s, "videoMCHeightPrecent");
    v.restoreSingleClip(clip);
    spdlog::debug("LoadVibVideoClip");
}

void loadNetPort(Json& s, CVideoSource& v) {
    tagSVideoNetworkInfo net{};
    net.dhcp = B::getInt<uint8_t>(s, "videoNPDHCP");
    // Each address is a fixed byte array, so the reader is given the array's size as its limit,
    // and the record starts zeroed for whatever the text does not fill.
    B::readTextMember(s, "videoNPIP", net.ip, sizeof(net.ip));
    B::readTextMember(s, "videoNPMask", net.mask, sizeof(net.mask));
    B::readTextMember(s, "videoNPGateway", net.gateway, sizeof(net.gateway));
    net.workMode = B::getInt<uint8_t>(s, "videoNPWorkMode");
    v.setPortNetwork(net);
    spdlog::debug("LoadVibPortNetWork");
}

void loadMosaic(Json& s, CVideoSource& v) {
    tagSVideoMosaicInfo mosaic;
    mosaic.width = B::getInt<uint32_t>(s, "videoMosaicSizeWidth");
    mosaic.height = B::getInt<uint32_t>(s, "videoMosaicSizeHeight");
    mosaic.rows = B::getInt<uint16_t>(s, "videoMosaicSizeRows");
    mosaic.cols = B::getInt<uint16_t>(s, "videoMosaicSizeCols");
    // Without a list the mosaic keeps its size and grid but has no entries. Entries are appended
    // in document order, and their number later counts towards the staged storage budget.
    if (Json* list = B::member(s, "videoMosaicVideoArr")) {
        // Each entry starts from zero.
        for (Json& e : *list) {
            tagSVideoMosaicItem item{};
            item.video.slot = B::getInt<uint16_t>(e, "videoMosaicVideoSlot");
            item.video.boardType = B::getEnum<uint8_t>(e, "videoMosaicVideoBoardType");
            item.video.boardIdx = B::getInt<uint8_t>(e, "videoMosaicVideoBoardIdx");
            item.video.videoType = B::getEnum<uint8_t>(e, "videoMosaicVideoVideoType");
            item.video.videoIdx = B::getInt<uint8_t>(e, "videoMosaicVideoVideoIdx");
            // Undoes the writer's unsigned form: 4294967295 is read as uint32_t and becomes -1
            // again. The same holds for the other three coordinates.
            item.x = static_cast<int32_t>(B::getInt<uint32_t>(e, "videoMosaicVideoPosX"));
            item.y = static_cast<int32_t>(B::getInt<uint32_t>(e, "videoMosaicVideoPosY"));
            item.width = static_cast<int32_t>(B::getInt<uint32_t>(e, "videoMosaicVideoWidth"));
            item.height = static_cast<int32_t>(B::getInt<uint32_t>(e, "videoMosaicVideoHeight"));
            mosaic.items.push_back(item);
        }
    }
    v.setMosaic(mosaic);
    spdlog::debug("LoadVibMosaic");
}

using SectionReader = void (*)(Json&, CVideoSource&);
// Pairs a section key with the function that reads it. stageParam calls the reader only if the
// section exists, so readers need no null check, and a new section needs a row here as well as its
// writer in videoToJson.
struct SSectionRow {
    const char* key;
    SectionReader read;
};
// In the order the saver writes them.
constexpr SSectionRow kVideoSections[] = {
    {"videoname", loadName},       {"videoEDID", loadEdid},         {"videoBrightColor", loadBrightColor},
    {"videoControl", loadControl}, {"videoSingleClip", loadSingleClip}, {"videoNetPort", loadNetPort},
    {"videoMosaic", loadMosaic},
};

// Rebuilds one joint configuration from a zeroed record. A camera list that is missing or not an
// array leaves the items empty, while the count field still takes the number stored in the
// document.
tagSIpcJointConfig configFromJson(Json& e) {
    tagSIpcJointConfig c{};
    c.configId = B::getInt<uint16_t>(e, "vibIJCLICA_configId");
    B::readTextMember(e, "vibIJCLICA_configName", c.configName, sizeof(c.configName));
    c.ipcCnt = B::getInt<uint8_t>(e, "vibIJCLICA_ipcCnt");
    c.rows = B::getInt<uint16_t>(e, "vibIJCLICA_row");
    c.columns = B::getInt<uint16_t>(e, "vibIJCLICA_column");
    c.totalWidth = B::getInt<uint32_t>(e, "vibIJCLICA_totalWidth");
    c.totalHeight = B::getInt<uint32_t>(e, "vibIJCLICA_totalHeight");
    Json* cameras = B::member(e, "vibIJCLICA_ipcArr");
    if (cameras && cameras->is_array()) {
        for (Json& item : *cameras) {
            tagSIpcJointItem i{};
            i.locationId = B::getInt<uint16_t>(item, "vibIJCLICA_locationId");
            i.ipcId = B::getInt<uint16_t>(item, "vibIJCLICAIA_ipcId");
            i.x = B::getInt<uint32_t>(item, "vibIJCLICAIA_x");
            i.y = B::getInt<uint32_t>(item, "vibIJCLICAIA_y");
            i.width = B::getInt<uint32_t>(item, "vibIJCLICAIA_width");
            i.height = B::getInt<uint32_t>(item, "vibIJCLICAIA_height");
            c.items.push_back(i);
        }
    }
    return c;
}

// Without a section the result is a default-constructed list. With one, clearConfig first drops
// whatever a new list may hold, so the configurations come from the document alone.
CIpcJointListData jointListFromJson(Json* info) {
    CIpcJointListData list;
    if (!info) return list;
    list.clearConfig();
    list.setLastId(B::getInt<uint16_t>(*info, "vibIJCLI_lastId"));
    Json* configs = B::member(*info, "vibIJCLI_configArr");
    if (configs && configs->is_array()) {
        // Configuration ids are 16 bits wide, so at most 65535 entries are taken and the rest of a
        // longer array is ignored.
        const size_t count = std::min<size_t>(configs->size(), 0xFFFF);
        for (size_t i = 0; i < count; ++i) {
            const tagSIpcJointConfig c = configFromJson((*configs)[i]);
            list.addConfig(c);
            list.updateConfig(c.configId, c);
        }
    } else {
        // A missing or malformed array does not fail the load: the list stays cleared, and both
        // ids are still taken from the document.
        spdlog::error("ipc config vector is not array!\n");
    }
    // Set after the loop, when the configurations this id can refer to are already in the list.
    list.setCurrentUseId(B::getInt<uint16_t>(*info, "vibIJCLI_currentUseId"));
    return list;
}

}  // namespace

void CStoreInputBoardParam::saveParam(Json& document) {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    CInputBoardSimulator* board = sim->getInputBoard(m_slot, m_boardType, false);
    // Returns before the document is cleared, so a missing board leaves the caller's document as
    // it was.
    if (!board) {
        spdlog::error("can't save input board param, slot={}, board={}", m_slot, m_boardType);
        return;
    }
    document.clear();
    Json& info = document["videoInputBoardInfo"];
    info["boardHeader"] = boardHeaderToJson(m_slot, m_boardType);
    for (const CInputPortSimulator* port : board->getInputPorts()) {
        Json video = videoToJson(port->getPortType(), *port->getVideoSource());
        // Ties the settings to the port and not to their place in the array, so a load still finds
        // the right port when the indexes have gaps.
        video[kPortIndexKey] = uint64_t(port->getPortIdx());
        // The array comes into being with the first push. A board without ports therefore writes
        // no "videoInfo" at all, and applying such a document returns false.
        info["videoInfo"].push_back(std::move(video));
    }
    // This lookup creates the key even for a board that is not an IP board, where its value stays
    // null. The closure checks the live board's type before it uses anything from this section.
    Json& ip = info["vibIpBoardInfo"];
    if (isIpInputBoardType(board->getBoardType())) {
        ip["vibNetPortDecodeMethod"] = uint64_t(board->getNetPortDecodeMethod());
        ip["vibIpcJointConfigListInfo"] = jointListToJson(board->getIpcJointListData());
    } else {
        spdlog::debug("can't save ip input board param, slot={}, board={}", m_slot, m_boardType);
    }
}

// Does all parsing up front and leaves the live board alone; only the returned closure changes it.
// A null document, a missing root section or an unreadable header ends in notApplied before
// anything is staged.
CBaseStoreParam::Apply CStoreInputBoardParam::stageParam(Json& document) {
    if (document.is_null()) return notApplied();
    Json* info = member(document, "videoInputBoardInfo");
    if (!info) return notApplied();
    // Has to come before the copies below: the header's slot and type replace the ones the mapper
    // was constructed with, and the closure must address the board the document names.
    if (!readBoardHeader(*info, m_slot, m_boardType)) return notApplied();
    spdlog::debug("LoadVibHeader");
    // Local copies let the closure capture plain values instead of this, so it does not depend on
    // the mapper still existing when it runs.
    const uint16_t slot = m_slot;
    const uint8_t boardType = m_boardType;

    // Each port's source, built afresh; port indexes are one byte, so a
    // longer list has no port for the rest.
    struct Port {
        uint8_t portType;
        uint8_t portIdx;
        CVideoSource source;
    };
    // Held by shared pointer so that copying the closure shares the parsed sources instead of
    // duplicating each one.
    auto sources = std::make_shared<std::vector<Port>>();
    Json* videos = member(*info, "videoInfo");
    if (videos && videos->is_array()) {
        for (size_t p = 0; p < videos->size() && p <= 0xFF; ++p) {
            Json& e = (*videos)[p];
            // The type comes first because the constructor sets the defaults from it; the section
            // readers then overwrite only what the document holds.
            const uint8_t portType = getEnum<uint8_t>(e, "videoType");
            CVideoSource fresh(portType);
            for (const SSectionRow& row : kVideoSections) {
                if (Json* section = member(e, row.key)) row.read(*section, fresh);
            }
            // The port's own index; packages written before it was kept give
            // the place in the list.
            uint8_t portIdx = static_cast<uint8_t>(p);
            // The range is checked before narrowing, as 256 would otherwise turn into port 0. For
            // the third entry (p = 2), a "videoIdx" of 5 selects port 5, while a missing key, a
            // string, a negative number or 300 leaves it at port 2.
            if (Json* index = member(e, kPortIndexKey); index && index->is_number_unsigned() &&
                                                        index->get<uint64_t>() <= 0xFF)
                portIdx = static_cast<uint8_t>(index->get<uint64_t>());
            sources->push_back({portType, portIdx, std::move(fresh)});
        }
    }
    struct IpInfo {
        uint8_t decodeMethod;
        CIpcJointListData joints;
    };
    // Stays empty when the document has no IP section, and the live decode method and joint list
    // are then left alone. A section without a joint list still yields a value, holding a default
    // list.
    std::optional<IpInfo> ip;
    if (Json* ipInfo = member(*info, "vibIpBoardInfo")) {
        ip = IpInfo{getInt<uint8_t>(*ipInfo, "vibNetPortDecodeMethod"),
                    jointListFromJson(member(*ipInfo, "vibIpcJointConfigListInfo"))};
    }
    // Assigned and not added to, so staging again starts the sum afresh. Two ports with 4 and 0
    // mosaic entries plus one configuration of 3 cameras cost the board amount, 2 video amounts, 4
    // mosaic entries, 1 configuration and 3 cameras.
    m_stagedBytes = storagebudget::kInputBoardBytes;
    for (const Port& port : *sources)
        m_stagedBytes += storagebudget::kInputVideoBytes + storagebudget::kMosaicEntryBytes * port.source.getMosaicEntryCount();
    if (ip) {
        for (size_t i = 0; i < ip->joints.getConfigCount(); ++i) {
            tagSIpcJointConfig c;
            if (ip->joints.getConfigByIndex(i, c))
                m_stagedBytes += storagebudget::kIpcConfigBytes + storagebudget::kIpcCameraBytes * c.items.size();
        }
    }
    // A board that is out too: it keeps its settings while out and a restore
    // meanwhile must reach them, or the save that follows writes the old ones
    // as its document.
    return [slot, boardType, sources, ip] {
        // The board is looked up when the closure runs, not while staging, since it may have
        // changed in between. Both failing returns come before the first write, so a false result
        // means no port was modified.
        CDeviceSimulator* sim = CDeviceSimulator::getInstance();
        if (!sim->getInputBoard(slot, boardType, false)) {
            spdlog::warn("{}: can't find input board in device, slot={}, boardType={}", "loadParam", slot, boardType);
            return false;
        }
        // A document with no port entries counts as failed, and its IP section is then not applied
        // either.
        if (sources->empty()) {
            spdlog::error("load input board param faild, slot={}, boardType={}", slot, boardType);
            return false;
        }
        // Entries are applied in document order, so if two carry the same index, the later one
        // wins.
        for (size_t p = 0; p < sources->size(); ++p) {
            const uint8_t portIdx = (*sources)[p].portIdx;
            CInputPortSimulator* port = sim->getInputPort(slot, boardType, portIdx, false);
            if (!port) {
                spdlog::warn("{}: can't find input port in device, slot={}, boardType={}, videoIdx={}", "loadParam",
                             slot, boardType, portIdx);
                // A port that does not exist costs only its own entry; the others are still
                // applied, and the closure returns true even if none matched.
                continue;
            }
            // The document holds no signal: each input keeps the one it
            // receives (a board plugged back otherwise pushed its layer windows
            // as if the signal were lost, and the report that brought the
            // signal back pushed none).
            CVideoSource fresh = (*sources)[p].source;
            // The copy above leaves the staged source unchanged when the signal is filled in. The
            // live object is assigned through this pointer and not exchanged, so the port keeps
            // the same source object.
            CVideoSource* live = port->getVideoSource();
            fresh.setSignalInfo(live->getSignalInfo());
            *live = fresh;
        }
        if (ip) {
            // The type of the live board decides, not the document: IP settings found in a
            // document for another kind of board are ignored without failing the load.
            CInputBoardSimulator* board = sim->getInputBoard(slot, boardType, false);
            if (board && isIpInputBoardType(board->getBoardType())) {
                board->setNetPortDecodeMethod(ip->decodeMethod);
                // The accessor gives access to the board's own list, so this assignment replaces
                // the joint configurations and both ids together.
                board->getIpcJointListData() = ip->joints;
            }
        }
        return true;
    };
}
