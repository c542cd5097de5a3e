/*
 * Turns model values into JSON and back for the mappers. Reads go through member, which makes an
 * absent key and a null look alike, and then through a strict conversion, so a missing field falls
 * back while one of the wrong type throws. Byte fields travel as the three-character groups that
 * bytesToText makes and textToBytes undoes. Writing a document follows the section path down the
 * tree and lets the section's own writer fill the place it leads to.
 */
#include "params/store/CBaseStoreParam.h"

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "device/CVideoSource.h"

void CBaseStoreParam::bytesToText(const void* source, uint32_t count, std::string& text) {
    if (!source) return;
    const auto* bytes = static_cast<const uint8_t*>(source);
    text.clear();
    text.reserve(size_t(count) * 3);
    for (uint32_t i = 0; i < count; ++i) {
        text.push_back(static_cast<char>(0x30 | (bytes[i] >> 4)));
        text.push_back(static_cast<char>(0x30 | (bytes[i] & 0x0F)));
        text.push_back(' ');
    }
}

void CBaseStoreParam::textToBytes(void* destination, uint32_t length, const std::string& text) {
    if (!destination) return;
    auto* bytes = static_cast<uint8_t*>(destination);
    // An incomplete last group is dropped: a text of 8 characters gives 2 bytes.
    const size_t count = std::min<size_t>(length, text.size() / 3);
    for (size_t i = 0; i < count; ++i) {
        // The mask takes the 0x30 off again: ':' is 0x3A and gives 10. Other characters also
        // decode by their low four bits, so 'a' (0x61) gives 1.
        bytes[i] = static_cast<uint8_t>((text[3 * i] & 0x0F) << 4 | (text[3 * i + 1] & 0x0F));
    }
}

std::string CBaseStoreParam::stringToText(const std::string& bytes) {
    std::string text;
    bytesToText(bytes.data(), static_cast<uint32_t>(bytes.size()), text);
    return text;
}

std::string CBaseStoreParam::textToString(const std::string& text) {
    std::string bytes(text.size() / 3, '\0');
    textToBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), text);
    return bytes;
}

std::string CBaseStoreParam::getString(Json& object, const char* key, const std::string& fallback) {
    Json* v = member(object, key);
    return v ? v->get<std::string>() : fallback;
}

std::string CBaseStoreParam::getTextString(Json& object, const char* key) {
    Json* v = member(object, key);
    return v ? textToString(v->get<std::string>()) : std::string();
}

CBaseStoreParam::Json* CBaseStoreParam::member(Json& object, const char* key) {
    // The non-const operator[] inserts a null under a missing key and turns a null `object` into
    // an empty object first, which is why readers take the document by non-const reference.
    Json& value = object[key];
    return value.is_null() ? nullptr : &value;
}

void CBaseStoreParam::throwNotNumber(const Json& value) {
    throw Json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

float CBaseStoreParam::readFloat(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
    if (!value.is_number()) throwNotNumber(value);
    return toFloat(value.get<double>());
}

float CBaseStoreParam::toFloat(double value) {
    // Converting a double outside the float's range is undefined behaviour, so it is clamped
    // first: 1e39 gives about 3.4e38. NaN fails both comparisons and stays NaN.
    if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
    if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::max();
    return static_cast<float>(value);
}

void CBaseStoreParam::readText(const Json& value, void* destination, uint32_t length) {
    // Cleared before the decoding, so that a short text leaves zeros after its bytes. The buffer
    // is already cleared when a value that is not a string throws.
    std::memset(destination, 0, length);
    textToBytes(destination, length, value.get<std::string>());
}

float CBaseStoreParam::getFloat(Json& object, const char* key, float fallback) {
    Json* v = member(object, key);
    return v ? readFloat(*v) : fallback;
}

bool CBaseStoreParam::readTextMember(Json& object, const char* key, void* destination, uint32_t length) {
    Json* v = member(object, key);
    if (v) readText(*v, destination, length);
    return v != nullptr;
}

CBaseStoreParam::Json CBaseStoreParam::edidToJson(const tagSOGEDIDInfo& edid) {
    Json object = Json::object();
    object["OGEDIDInfo_freq"] = uint64_t(edid.freq);
    object["OGEDIDInfo_width"] = uint64_t(edid.width);
    object["OGEDIDInfo_height"] = uint64_t(edid.height);
    object["OGEDIDInfo_flag"] = uint64_t(edid.flags);
    std::string data;
    bytesToText(edid.data, sizeof(edid.data), data);
    object["OGEDIDInfo_data"] = data;
    return object;
}

tagSOGEDIDInfo CBaseStoreParam::edidFromJson(Json& object) {
    tagSOGEDIDInfo edid{};
    edid.freq = getInt<uint16_t>(object, "OGEDIDInfo_freq");
    edid.width = getInt<uint16_t>(object, "OGEDIDInfo_width");
    edid.height = getInt<uint16_t>(object, "OGEDIDInfo_height");
    edid.flags = getInt<uint16_t>(object, "OGEDIDInfo_flag");
    readTextMember(object, "OGEDIDInfo_data", edid.data, sizeof(edid.data));
    return edid;
}

bool CBaseStoreParam::readBoardHeader(Json& info, uint16_t& slot, uint8_t& boardType) {
    Json* header = member(info, "boardHeader");
    if (!header) {
        // The same text for input and output boards.
        spdlog::error("can't load input board param");
        return false;
    }
    slot = getInt<uint16_t>(*header, "boardSlot", slot);
    boardType = getEnum<uint8_t>(*header, "boardType", boardType);
    return true;
}

CBaseStoreParam::Json CBaseStoreParam::boardHeaderToJson(uint16_t slot, uint8_t boardType) {
    return Json{{"boardSlot", uint64_t(slot)}, {"boardType", int64_t(boardType)}};
}

void CBaseStoreParam::writeValue(const Json& value, const TextOutput& out) {
    // Text that is not UTF-8 is written with replacement characters, never refused.
    nlohmann::detail::serializer<Json>(out, ' ', Json::error_handler_t::replace).dump(value, false, false, 0);
}

namespace {

// Goes down one path key per level and writes the siblings whole. With the path a, b and the tree
// {"a":{"b":null,"c":1}}, only the null gives way to the section's text.
void writeAlong(const CBaseStoreParam::Json& value, const CBaseStoreParam::SDocumentText& document, size_t depth,
                const CBaseStoreParam::TextOutput& out) {
    if (depth == document.sectionPath.size()) {
        document.writeSection(out);
        return;
    }
    // The path meets a value that has no members: it is written as it is, and writeSection is not
    // called.
    if (!value.is_object()) {
        CBaseStoreParam::writeValue(value, out);
        return;
    }
    // As the serializer writes an object: members in key order, no spaces.
    out->write_character('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out->write_character(',');
        first = false;
        // Written as a string value, so that the serializer quotes and escapes the key.
        CBaseStoreParam::writeValue(CBaseStoreParam::Json(it.key()), out);
        out->write_character(':');
        if (it.key() == document.sectionPath[depth]) {
            writeAlong(it.value(), document, depth + 1, out);
        } else {
            CBaseStoreParam::writeValue(it.value(), out);
        }
    }
    out->write_character('}');
}

}  // namespace

void CBaseStoreParam::writeDocument(const SDocumentText& document, const TextOutput& out) {
    // An empty path would match at depth 0 and replace the whole document by the section, so it
    // counts as having no section.
    if (!document.writeSection || document.sectionPath.empty()) {
        writeValue(document.tree, out);
        return;
    }
    writeAlong(document.tree, document, 0, out);
}
