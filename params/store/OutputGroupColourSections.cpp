// The layer, colour, precise-colour and HDR sections of the output group
// document.
#include <spdlog/spdlog.h>

#include <cstring>
#include <string>

#include "device/COutputGroup.h"
#include "params/store/OutputGroupSections.h"

namespace ogsections {
namespace {

using B = CBaseStoreParam;

// Enumeration bytes are written as signed JSON integers of their byte value.
int64_t enumByte(int8_t v) { return int64_t(uint8_t(v)); }

// --- layers ---

}  // namespace

// The key texts are the file format: layerFromJson looks up the same spellings,
// "OGLayerInfo_resoureID" included, so a key changed on one side alone would load as its fallback.
// The signed enumeration fields go through enumByte, which writes a -1 as 255; the coordinates and
// restore values stay signed.
Json layerToJson(const tagSOGLayerInfo& l) {
    return Json{{"OGLayerInfo_layerId", uint64_t(l.layerId)},
                {"OGLayerInfo_boardSlot", uint64_t(l.boardSlot)},
                {"OGLayerInfo_boardType", enumByte(l.boardType)},
                {"OGLayerInfo_boardIdx", uint64_t(l.boardIdx)},
                {"OGLayerInfo_videoType", enumByte(l.videoType)},
                {"OGLayerInfo_videoIdx", uint64_t(l.videoIdx)},
                {"OGLayerInfo_clipId", uint64_t(l.clipId)},
                {"OGLayerInfo_inputId", uint64_t(l.inputId)},
                {"OGLayerInfo_bindId", uint64_t(l.bindId)},
                {"OGLayerInfo_ipcId", uint64_t(l.ipcId)},
                {"OGLayerInfo_ipcConfigId", uint64_t(l.ipcConfigId)},
                {"OGLayerInfo_sourceType", enumByte(l.sourceType)},
                {"OGLayerInfo_resoureID", uint64_t(l.resourceId)},
                {"OGLayerInfo_sameTypeLayerId", uint64_t(l.sameTypeLayerId)},
                {"OGLayerInfo_flag", uint64_t(l.flags)},
                {"OGLayerInfo_layerCapacity", enumByte(l.layerCapacity)},
                {"OGLayerInfo_status", uint64_t(l.status)},
                {"OGLayerInfo_transparency", uint64_t(l.transparency)},
                {"OGLayerInfo_x", int64_t(l.x)},
                {"OGLayerInfo_y", int64_t(l.y)},
                {"OGLayerInfo_width", int64_t(l.width)},
                {"OGLayerInfo_height", int64_t(l.height)},
                {"OGLayerInfo_restorex", int64_t(l.restoreX)},
                {"OGLayerInfo_restorey", int64_t(l.restoreY)},
                {"OGLayerInfo_restorewidth", int64_t(l.restoreWidth)},
                {"OGLayerInfo_restoreheight", int64_t(l.restoreHeight)},
                {"OGLayerInfo_aspectRatioWidth", uint64_t(l.aspectRatioWidth)},
                {"OGLayerInfo_aspectRatioHeight", uint64_t(l.aspectRatioHeight)}};
}

// Every field offers its own current value as the fallback, so the caller decides what an absent
// key means by filling the record first; readLayers does this for the resource id.
void layerFromJson(Json& e, tagSOGLayerInfo& l) {
    l.layerId = B::getInt<uint32_t>(e, "OGLayerInfo_layerId", l.layerId);
    l.boardSlot = B::getInt<uint16_t>(e, "OGLayerInfo_boardSlot", l.boardSlot);
    // The fallback is handed over as an unsigned byte and the result cast back, the reverse of
    // enumByte: a field holding -1 is offered as 255, and a stored 255 becomes -1 again. The other
    // enumeration fields below follow the same pattern.
    l.boardType = static_cast<int8_t>(B::getEnum<uint8_t>(e, "OGLayerInfo_boardType", static_cast<uint8_t>(l.boardType)));
    l.boardIdx = B::getInt<uint8_t>(e, "OGLayerInfo_boardIdx", l.boardIdx);
    l.videoType = static_cast<int8_t>(B::getEnum<uint8_t>(e, "OGLayerInfo_videoType", static_cast<uint8_t>(l.videoType)));
    l.videoIdx = B::getInt<uint8_t>(e, "OGLayerInfo_videoIdx", l.videoIdx);
    l.clipId = B::getInt<uint8_t>(e, "OGLayerInfo_clipId", l.clipId);
    l.inputId = B::getInt<uint8_t>(e, "OGLayerInfo_inputId", l.inputId);
    l.bindId = B::getInt<uint8_t>(e, "OGLayerInfo_bindId", l.bindId);
    l.ipcId = B::getInt<uint16_t>(e, "OGLayerInfo_ipcId", l.ipcId);
    l.ipcConfigId = B::getInt<uint16_t>(e, "OGLayerInfo_ipcConfigId", l.ipcConfigId);
    l.sourceType = static_cast<int8_t>(B::getEnum<uint8_t>(e, "OGLayerInfo_sourceType", static_cast<uint8_t>(l.sourceType)));
    l.resourceId = B::getInt<uint32_t>(e, "OGLayerInfo_resoureID", l.resourceId);
    l.sameTypeLayerId = B::getInt<uint32_t>(e, "OGLayerInfo_sameTypeLayerId", l.sameTypeLayerId);
    l.flags = B::getInt<uint8_t>(e, "OGLayerInfo_flag", l.flags);
    l.layerCapacity = static_cast<int8_t>(B::getEnum<uint8_t>(e, "OGLayerInfo_layerCapacity", static_cast<uint8_t>(l.layerCapacity)));
    l.status = B::getInt<uint8_t>(e, "OGLayerInfo_status", l.status);
    l.transparency = B::getInt<uint16_t>(e, "OGLayerInfo_transparency", l.transparency);
    l.x = B::getInt<int32_t>(e, "OGLayerInfo_x", l.x);
    l.y = B::getInt<int32_t>(e, "OGLayerInfo_y", l.y);
    l.width = B::getInt<int32_t>(e, "OGLayerInfo_width", l.width);
    l.height = B::getInt<int32_t>(e, "OGLayerInfo_height", l.height);
    l.restoreX = B::getInt<int32_t>(e, "OGLayerInfo_restorex", l.restoreX);
    l.restoreY = B::getInt<int32_t>(e, "OGLayerInfo_restorey", l.restoreY);
    l.restoreWidth = B::getInt<int32_t>(e, "OGLayerInfo_restorewidth", l.restoreWidth);
    l.restoreHeight = B::getInt<int32_t>(e, "OGLayerInfo_restoreheight", l.restoreHeight);
    l.aspectRatioWidth = B::getInt<uint32_t>(e, "OGLayerInfo_aspectRatioWidth", l.aspectRatioWidth);
    l.aspectRatioHeight = B::getInt<uint32_t>(e, "OGLayerInfo_aspectRatioHeight", l.aspectRatioHeight);
}

// Builds only the values in force now; writeBrightColor adds the per-mode and later keys to the
// object returned here. The mask keeps the low 16 bits of the brightness, the width
// readGroupBrightColor reads. Hue and compensation are held unsigned but mean signed numbers: a
// hue of 62464 is written as -3072.
Json brightColorToJson(uint32_t bright, const tagSOGColorTempInfo& ct, const tagSOGPictureAdjust& pa) {
    return Json{{"OGBC_bright", uint64_t(bright & 0xFFFF)},
                {"OGBC_flag", uint64_t(ct.colorFlags)},
                {"OGBC_colorTemp", uint64_t(ct.colorTemp)},
                {"OGBC_r", uint64_t(ct.r)},
                {"OGBC_g", uint64_t(ct.g)},
                {"OGBC_b", uint64_t(ct.b)},
                {"OGBC_hue", int64_t(int16_t(pa.hue))},
                {"OGBC_saturation", uint64_t(pa.saturation)},
                {"OGBC_brightCompensation", int64_t(int16_t(pa.brightCompensation))},
                {"OGBC_contrast", uint64_t(pa.contrast)}};
}

namespace {
// The position in this table is the index into customOutputColorSpace, x before y for R, G, B and
// W in turn, so key 3 is "OGPCCS_customGy". Writer and reader both walk it by index; a changed
// order would put the values of existing documents into other slots.
const char* const kCustomKeys[8] = {"OGPCCS_customRx", "OGPCCS_customRy", "OGPCCS_customGx", "OGPCCS_customGy",
                                    "OGPCCS_customBx", "OGPCCS_customBy", "OGPCCS_customWx", "OGPCCS_customWy"};
// The twelve Lxy values of a calibration, after its prefix.
const char* const kLxySuffixes[12] = {"RBright", "Rx", "Ry", "GBright", "Gx", "Gy",
                                      "BBright", "Bx", "By", "WBright", "Wx", "Wy"};
}  // namespace

// Flat object: the two calibrations share the suffix table and differ only by prefix, so suffix 1
// gives "OGPCBCS_Rx" before and "OGPCACS_Rx" after calibration. A new prefix must not form a key
// that is already used in this object.
Json preciseColorToJson(const tagSOGPreciseColor& pc) {
    Json o = Json::object();
    o["OGPC_enable"] = uint64_t(pc.enable);
    o["OGPCCS_mode"] = uint64_t(pc.outputColorSpaceMode);
    // Widening a float to double is exact, so the number stored is the model's own value and not a
    // rounded one.
    for (int i = 0; i < 8; ++i) o[kCustomKeys[i]] = double(pc.customOutputColorSpace[i]);
    o["OGPCBCS_mode"] = uint64_t(pc.beforeCaliLxyMode);
    for (int i = 0; i < 12; ++i) o[std::string("OGPCBCS_") + kLxySuffixes[i]] = double(pc.beforeCali.v[i]);
    o["OGPCACS_mode"] = uint64_t(pc.afterCaliLxyMode);
    o["OGPCACS_csMode"] = uint64_t(pc.afterCaliColorSpaceMode);
    o["OGPCACS_csBright"] = uint64_t(pc.afterCaliColorSpaceBright);
    for (int i = 0; i < 12; ++i) o[std::string("OGPCACS_") + kLxySuffixes[i]] = double(pc.afterCali.v[i]);
    return o;
}

// Mirror of preciseColorToJson, walking the same two tables. As with the layers, the fallback is
// whatever the record holds on entry, so a caller that wants zeros for absent keys must pass a
// zeroed record.
void preciseColorFromJson(Json& o, tagSOGPreciseColor& pc) {
    pc.enable = B::getInt<uint8_t>(o, "OGPC_enable", pc.enable);
    pc.outputColorSpaceMode = B::getInt<uint8_t>(o, "OGPCCS_mode", pc.outputColorSpaceMode);
    for (int i = 0; i < 8; ++i) pc.customOutputColorSpace[i] = B::getFloat(o, kCustomKeys[i], pc.customOutputColorSpace[i]);
    pc.beforeCaliLxyMode = B::getInt<uint8_t>(o, "OGPCBCS_mode", pc.beforeCaliLxyMode);
    for (int i = 0; i < 12; ++i) {
        // The key is a temporary string; it lives to the end of the full expression, which covers
        // the call that uses its characters.
        pc.beforeCali.v[i] = B::getFloat(o, (std::string("OGPCBCS_") + kLxySuffixes[i]).c_str(), pc.beforeCali.v[i]);
    }
    pc.afterCaliLxyMode = B::getInt<uint8_t>(o, "OGPCACS_mode", pc.afterCaliLxyMode);
    pc.afterCaliColorSpaceMode = B::getInt<uint8_t>(o, "OGPCACS_csMode", pc.afterCaliColorSpaceMode);
    pc.afterCaliColorSpaceBright = B::getInt<uint16_t>(o, "OGPCACS_csBright", pc.afterCaliColorSpaceBright);
    for (int i = 0; i < 12; ++i) {
        pc.afterCali.v[i] = B::getFloat(o, (std::string("OGPCACS_") + kLxySuffixes[i]).c_str(), pc.afterCali.v[i]);
    }
}

namespace {

// A group without layers adds nothing, so the value stays as it was passed in and need not be an
// array. readLayers takes that case as "no layers".
void writeLayers(Json& value, const COutputGroup& group) {
    for (const tagSOGLayerInfo& l : group.getOGLayers()) value.push_back(layerToJson(l));
}

// Called for a null section too. Anything but an array means that the document has no layers, and
// the group's own are cleared; an array is applied element by element in document order, so with
// equal ids the last one stays.
void readLayers(Json& value, COutputGroup& group) {
    if (!value.is_array()) {
        group.clearOGLayers();
        return;
    }
    for (size_t i = 0; i < value.size(); ++i) {
        tagSOGLayerInfo l{};
        // Must come before layerFromJson: the braces above leave the id at 0, and an element
        // without the key would then name resource 0 instead of none.
        l.resourceId = COutputGroup::kNoResource;
        layerFromJson(value[i], l);
        // A repeated id replaces its layer in place.
        group.setOGLayer(l.layerId, l, true);
    }
    spdlog::debug("LoadOGLayerInfo");
}

// --- brightness, colour and the image-quality modes ---

struct SModeRow {
    // Without the leading underscore; the writer and the reader add it when they compose a key
    // such as "OGBC_bright_eyeCare".
    const char* suffix;
    // The rows below fill this by position, so they depend on the field order of
    // tagSOGImageQualityParam. The hue is an unsigned field, hence the cast in the "meeting" row.
    tagSOGImageQualityParam defaults;
};
// bright, enable, colour temperature, r, g, b, hue, saturation, bright
// compensation, contrast: the values of a new group.
const SModeRow kModes[] = {
    {"standard", {10000, 0, 6500, 10000, 10000, 10000, 0, 10000, 0, 10000}},
    {"eyeCare", {6000, 0, 5500, 10000, 10000, 10000, 0, 10000, 0, 10000}},
    {"document", {4000, 0, 5500, 10000, 10000, 10000, 0, 10000, 0, 9000}},
    {"video", {7000, 0, 6000, 10000, 10000, 10000, 0, 11000, 0, 11000}},
    {"meeting", {7000, 0, 6500, 10000, 10000, 10000, uint16_t(-3072), 10000, 0, 10000}},
};

// Starts from the ten current values, then adds the selected mode, five values sets under suffixed
// keys, and the later picture values. The row number in kModes is also the index into the group's
// modes, so both must keep the same order, and the 5 of the loop must match the table.
void writeBrightColor(Json& value, const COutputGroup& group) {
    const tagSOGImageQualityModes iq = group.getImageQualityModes();
    Json o = brightColorToJson(group.getBright(), group.getColorTemperatureInfo(), group.getPictureAdjust());
    o["OGBC_imageQualityMode"] = uint64_t(iq.mode);
    for (size_t m = 0; m < 5; ++m) {
        const std::string s = std::string("_") + kModes[m].suffix;
        const tagSOGImageQualityParam& p = iq.modes[m];
        o["OGBC_bright" + s] = uint64_t(p.bright);
        // A 32-bit unsigned field written as signed, so 0xFFFFFFFF appears as -1; the reader reads
        // it signed and casts back, which restores the same bits.
        o["OGBC_enable" + s] = int64_t(int32_t(p.colorTempEnable));
        o["OGBC_colorTemp" + s] = uint64_t(p.colorTemp);
        o["OGBC_r" + s] = uint64_t(p.r);
        o["OGBC_g" + s] = uint64_t(p.g);
        o["OGBC_b" + s] = uint64_t(p.b);
        o["OGBC_hue" + s] = int64_t(int16_t(p.hue));
        o["OGBC_saturation" + s] = uint64_t(p.saturation);
        o["OGBC_brightCompensation" + s] = int64_t(int16_t(p.brightCompensation));
        o["OGBC_contrast" + s] = uint64_t(p.contrast);
    }
    // Picture values and the automatic brightness that older files lack;
    // a load without them keeps the values of a new group.
    const tagSOGPictureAdjust pa = group.getPictureAdjust();
    // Each key from here on needs a fallback in readGroupBrightColor taken from the group, since a
    // document may lack it.
    o["OGBC_blackLevel"] = uint64_t(pa.blackLevel);
    o["OGBC_colorSwitch"] = uint64_t(pa.colorSwitch);
    o["OGBC_gamma"] = uint64_t(pa.gamma);
    o["OGBC_redHighLight"] = uint64_t(pa.redHighLight);
    o["OGBC_greenHighLight"] = uint64_t(pa.greenHighLight);
    o["OGBC_blueHighLight"] = uint64_t(pa.blueHighLight);
    o["OGBC_redShadow"] = uint64_t(pa.redShadow);
    o["OGBC_greenShadow"] = uint64_t(pa.greenShadow);
    o["OGBC_blueShadow"] = uint64_t(pa.blueShadow);
    // One 16-bit word holds two values: the enable in the low byte, the brightness in the high
    // byte. 0x5001 is written as enable 1 and brightness 80.
    const uint16_t autoBright = group.getAutoBright();
    o["OGBC_autoBrightEnable"] = uint64_t(autoBright & 0xFF);
    o["OGBC_autoBright"] = uint64_t(autoBright >> 8);
    value = std::move(o);
}

// Uses three kinds of fallback: the table row for a mode's values, none passed for the basic
// current values, and the group's present value for the later keys. The modes are applied first,
// then the selected mode, then the current values, so the document's explicit current values are
// the last ones set.
void readGroupBrightColor(Json& v, COutputGroup& group) {
    for (uint8_t m = 0; m < 5; ++m) {
        const std::string s = std::string("_") + kModes[m].suffix;
        // The fallback comes from the table and not from the group, so a document without mode
        // keys ends with the table's values for each mode.
        const tagSOGImageQualityParam& d = kModes[m].defaults;
        tagSOGImageQualityParam p{};
        p.bright = B::getInt<uint16_t>(v, ("OGBC_bright" + s).c_str(), d.bright);
        p.colorTempEnable = uint32_t(B::getInt<int32_t>(v, ("OGBC_enable" + s).c_str(), int32_t(d.colorTempEnable)));
        p.colorTemp = B::getInt<uint16_t>(v, ("OGBC_colorTemp" + s).c_str(), d.colorTemp);
        p.r = B::getInt<uint16_t>(v, ("OGBC_r" + s).c_str(), d.r);
        p.g = B::getInt<uint16_t>(v, ("OGBC_g" + s).c_str(), d.g);
        p.b = B::getInt<uint16_t>(v, ("OGBC_b" + s).c_str(), d.b);
        // Read as signed because the writer stored it so. The fallback is converted too: the
        // "meeting" row's 62464 is offered as -3072 and comes back as 62464.
        p.hue = uint16_t(B::getInt<int16_t>(v, ("OGBC_hue" + s).c_str(), int16_t(d.hue)));
        p.saturation = B::getInt<uint16_t>(v, ("OGBC_saturation" + s).c_str(), d.saturation);
        p.brightCompensation =
            uint16_t(B::getInt<int16_t>(v, ("OGBC_brightCompensation" + s).c_str(), int16_t(d.brightCompensation)));
        p.contrast = B::getInt<uint16_t>(v, ("OGBC_contrast" + s).c_str(), d.contrast);
        group.setImageQualityModeParam(m, p, true);
    }
    group.setImageQualityMode(B::getInt<uint8_t>(v, "OGBC_imageQualityMode"));
    group.setBright(B::getInt<uint16_t>(v, "OGBC_bright"));
    // The writer stored the colour flags as one number: bit 0 switches the colour temperature, bit
    // 1 the better grey. A 2 therefore gives colour temperature off and better grey on.
    const uint8_t flags = B::getInt<uint8_t>(v, "OGBC_flag");
    group.enableColorTemperature(flags & 1);
    group.setBetterGray((flags >> 1) & 1);
    group.setColorTemperature(B::getInt<uint16_t>(v, "OGBC_colorTemp"));
    group.setColorR(B::getInt<uint16_t>(v, "OGBC_r"));
    group.setColorG(B::getInt<uint16_t>(v, "OGBC_g"));
    group.setColorB(B::getInt<uint16_t>(v, "OGBC_b"));
    group.setContrast(B::getInt<uint16_t>(v, "OGBC_contrast"));
    group.setHue(uint16_t(B::getInt<int16_t>(v, "OGBC_hue")));
    group.setSaturation(B::getInt<uint16_t>(v, "OGBC_saturation"));
    group.setBrightCompensation(uint16_t(B::getInt<int16_t>(v, "OGBC_brightCompensation")));
    // Taken from the group only for the fallbacks below. None of these fields has been read from
    // the document yet, so they still show what the group held without it.
    const tagSOGPictureAdjust pa = group.getPictureAdjust();
    group.setBlackLevel(B::getInt<uint16_t>(v, "OGBC_blackLevel", pa.blackLevel));
    group.setColorSwitch(B::getInt<uint32_t>(v, "OGBC_colorSwitch", pa.colorSwitch));
    group.setGamma(B::getInt<uint32_t>(v, "OGBC_gamma", pa.gamma));
    group.setRedHighLight(B::getInt<uint32_t>(v, "OGBC_redHighLight", pa.redHighLight));
    group.setGreenHighLight(B::getInt<uint32_t>(v, "OGBC_greenHighLight", pa.greenHighLight));
    group.setBlueHighLight(B::getInt<uint32_t>(v, "OGBC_blueHighLight", pa.blueHighLight));
    group.setRedShadow(B::getInt<uint32_t>(v, "OGBC_redShadow", pa.redShadow));
    group.setGreenShadow(B::getInt<uint32_t>(v, "OGBC_greenShadow", pa.greenShadow));
    group.setBlueShadow(B::getInt<uint32_t>(v, "OGBC_blueShadow", pa.blueShadow));
    const uint16_t autoBright = group.getAutoBright();
    // Splits the packed word the way the writer does, so that each half has its own fallback: a
    // document with only one of the two keys keeps the group's other half.
    group.setAutoBright(B::getInt<uint8_t>(v, "OGBC_autoBrightEnable", uint8_t(autoBright & 0xFF)),
                        B::getInt<uint8_t>(v, "OGBC_autoBright", uint8_t(autoBright >> 8)));
    spdlog::debug("LoadOGBrightColor");
}

void writePreciseColor(Json& value, const COutputGroup& group) { value = preciseColorToJson(group.getPreciseColor()); }

// Decodes into a zeroed record first and then goes through the group's setters one value at a
// time, so the JSON mapping stays in preciseColorFromJson alone. A field added to the record needs
// a setter call here as well, or it is read and then dropped.
void readPreciseColor(Json& v, COutputGroup& group) {
    tagSOGPreciseColor pc{};  // an absent key gives 0
    preciseColorFromJson(v, pc);
    group.enablePreciseColor(pc.enable);
    group.setOutputColorSpaceMode(pc.outputColorSpaceMode);
    float values[12];
    // One scratch buffer serves the three arrays in turn. Each copy takes its size from the
    // source, so the buffer must hold the largest, the twelve Lxy values; the eight custom values
    // fill only its front.
    std::memcpy(values, pc.customOutputColorSpace, sizeof(pc.customOutputColorSpace));
    group.setCustomOutputColorSpace(values);
    group.setBeforeCaliScreenLxyMode(pc.beforeCaliLxyMode);
    std::memcpy(values, pc.beforeCali.v, sizeof(pc.beforeCali.v));
    group.setBeforeCaliScreenCustomLxy(values);
    group.setAfterCaliScreenLxyMode(pc.afterCaliLxyMode);
    group.setAfterCaliScreenColorSpace(pc.afterCaliColorSpaceMode);
    group.setAfterCaliScreenColorSpaceBright(pc.afterCaliColorSpaceBright);
    std::memcpy(values, pc.afterCali.v, sizeof(pc.afterCali.v));
    group.setAfterCaliScreenCustomLxy(values);
    spdlog::debug("LoadOGPreciseColor");
}

// --- HDR ---

void writeHdr(Json& value, const COutputGroup& group) {
    // Two values in one word: mode in the low byte, dynamic calibration in the high byte. 0x0102
    // is written as mode 2 and calibration 1.
    const uint16_t hdr = group.getHdrInfo();
    value = Json{{"OGHdrInfo_mode", uint64_t(hdr & 0xFF)}, {"OGHdrInfo_dynamicCaliEnable", uint64_t(hdr >> 8)}};
}

// Hands the two bytes to separate setters instead of rebuilding the packed word, and passes no
// fallback from the group for either.
void readHdr(Json& v, COutputGroup& group) {
    group.setHdrMode(B::getInt<uint8_t>(v, "OGHdrInfo_mode"));
    group.setHdrDynamicCali(B::getInt<uint8_t>(v, "OGHdrInfo_dynamicCaliEnable"));
    spdlog::debug("LoadOGHdrInfo");
}

}  // namespace

// The flag lets a null section reach readLayers, which clears the group's layers for it. Without
// the flag a document saved from a group with no layers would leave the layers of the target group
// standing.
const SSection kLayerInfo{"OGLayerInfo", writeLayers, readLayers, true};
// Without the null flag: for a null section the reader is not called, and the group keeps the
// values it has. The same holds for the two sections below.
const SSection kBrightColor{"OGBrightColor", writeBrightColor, readGroupBrightColor};
// The key is spelled as documents carry it; a changed spelling would no longer find the section in
// existing files.
const SSection kPreciseColor{"OGPrciseColor", writePreciseColor, readPreciseColor};
const SSection kHdrInfo{"OGHdrInfo", writeHdr, readHdr};

}  // namespace ogsections
