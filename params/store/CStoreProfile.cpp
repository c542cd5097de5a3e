/*
 * Writes a fixed identity record and, on loading, turns the comparison with it into the result of
 * the apply; the version is written but not compared.
 */
#include "params/store/CStoreProfile.h"

void CStoreProfile::saveParam(Json& document) {
    document.clear();
    Json profile = Json::object();
    profile["processorType"] = int64_t(kProcessorType);
    profile["fileType"] = "paramFile";
    profile["version"] = "1.0";
    document["profile"] = std::move(profile);
}

CBaseStoreParam::Apply CStoreProfile::stageParam(Json& document) {
    if (document.is_null()) return notApplied();
    Json* profile = member(document, "profile");
    if (!profile) return notApplied();
    const uint8_t processorType = getInt<uint8_t>(*profile, "processorType");
    Json* fileType = member(*profile, "fileType");
    // A missing file type becomes an empty string, which fails the test below; one that is not
    // text throws here, before there is an apply to run.
    const std::string type = fileType ? fileType->get<std::string>() : std::string();
    const bool ours = processorType == kProcessorType && type == "paramFile";
    return [ours] { return ours; };
}
