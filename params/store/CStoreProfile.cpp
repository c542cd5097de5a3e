#include "params/store/CStoreProfile.h"

void CStoreProfile::saveParam(Json& document) {
    document.clear();
    Json profile = Json::object();
    profile["processorType"] = int64_t(kProcessorType);
    profile["fileType"] = "paramFile";
    profile["version"] = "1.0";
    document["profile"] = std::move(profile);
}

bool CStoreProfile::loadParam(Json& document) {
    if (document.is_null()) return false;
    Json* profile = member(document, "profile");
    if (!profile) return false;
    const uint8_t processorType = getInt<uint8_t>(*profile, "processorType");
    Json* fileType = member(*profile, "fileType");
    const std::string type = fileType ? fileType->get<std::string>() : std::string();
    return processorType == kProcessorType && type == "paramFile";
}
