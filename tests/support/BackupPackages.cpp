/*
 * Unpacks a backup package into a scratch folder, parses the JSON documents chosen by file and
 * folder name, and searches them for a key at any depth to find a group's stored name. Two small
 * helpers build byte fields for commands.
 */
#include "tests/support/BackupPackages.h"

#include <cstring>
#include <filesystem>

#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "params/store/CBaseStoreParam.h"
#include "tests/support/TestSupport.h"

namespace zelvotest {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Copying at most width - 1 characters keeps a terminating zero: a 20-character name in a 16-byte
// field is cut to 15. The width must be at least 1, or the subtraction wraps.
Bytes withName(Bytes head, const std::string& name, size_t width) {
    Bytes field(width, 0);
    name.copy(reinterpret_cast<char*>(field.data()), width - 1);
    head.insert(head.end(), field.begin(), field.end());
    return head;
}

// The id is little-endian: type 2 with id 0x01020304 gives 02 00 00 00 04 03 02 01.
Bytes fileKey(uint8_t type, uint32_t id) {
    return {type, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
}

void collect(const Json& value, const std::string& key, std::vector<Json>& found) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == key) found.push_back(it.value());
            // A matching value is searched as well, so nested uses of the key are found after the
            // outer one.
            collect(it.value(), key, found);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) collect(item, key, found);
    }
}

std::vector<Json> documentsOf(const std::string& package, const std::string& scratch, const std::string& part,
                              const std::string& folder) {
    // Files left by an earlier package would otherwise be read as this one's.
    zelvo::removeDir(scratch);
    std::vector<Json> documents;
    if (!CZipHelper().unzipToFolder(package, scratch)) return documents;
    for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
        const std::string name = entry.path().filename().string();
        if (!folder.empty() && !entry.path().parent_path().filename().string().starts_with(folder)) continue;
        // Text that fails to parse is kept as a discarded value instead of throwing; collect finds
        // nothing in it.
        if (entry.is_regular_file() && name.find(part) != std::string::npos && name.find(".json") != std::string::npos)
            documents.push_back(Json::parse(readFile(entry.path().string()), nullptr, false));
    }
    return documents;
}

std::string storedName(const Json& text) {
    uint8_t bytes[64] = {};
    CBaseStoreParam::textToBytes(bytes, sizeof bytes, text.get<std::string>());
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), 64));
}

std::string groupNameIn(const std::string& package, const std::string& scratch) {
    for (const Json& document : documentsOf(package, scratch, "ogParam", "og0_pos")) {
        std::vector<Json> names;
        collect(document, "OGName_name", names);
        for (const Json& text : names)
            if (text.is_string()) return storedName(text);
    }
    // Reached when unpacking fails, no document matches or no name is a string.
    return "<no group name>";
}

}  // namespace zelvotest
