#pragma once
// What a backup package the service wrote holds, as a host's test reads it:
// its documents parsed, group 0's name; and the fields of the backup
// commands (names, file keys).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/HostClient.h"

namespace zelvotest {

// `head` followed by `name` in a zero-filled field of `width` bytes.
Bytes withName(Bytes head, const std::string& name, size_t width);
// A stored file's key (type, then id) as the backup commands take it.
Bytes fileKey(uint8_t type, uint32_t id);
// Every value of `key` anywhere in the document.
void collect(const nlohmann::json& value, const std::string& key, std::vector<nlohmann::json>& found);
// The documents of a package whose file name holds `part`, parsed; with
// `folder`, only those in a folder whose name starts with it. `scratch` is
// emptied and used to unpack.
std::vector<nlohmann::json> documentsOf(const std::string& package, const std::string& scratch,
                                        const std::string& part, const std::string& folder = {});
// A name as a document holds it (the store's text form), as its text.
std::string storedName(const nlohmann::json& text);
// Group 0's name as its output-group document in the package (in the
// group's own folder, "og0_pos<position>") holds it.
std::string groupNameIn(const std::string& package, const std::string& scratch);

}  // namespace zelvotest
