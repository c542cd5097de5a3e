#include "upgrade/CWEBUpgrade.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/FileUtils.h"
#include "params/files/CBaseLoadParam.h"
#include "platform/DeviceRoot.h"
#include "upgrade/AppArchive.h"

namespace {

constexpr const char* kWebDir = "/data/local/web/";
constexpr const char* kWebZip = "/data/local/web/webUpdate.zip";
constexpr const char* kWebPackage = "/data/local/web/package";
// Unpacked and checked here, then renamed to the package folder.
constexpr const char* kWebUnpack = "/data/local/web/package.unpack";
constexpr const char* kInstalledConfig = "/system/web/jetty/webapps/ROOT/global.config";

// The file as JSON; discarded (no exception) when not JSON. `opened` false
// when it cannot be read, or is larger than a settings document may be
// (logged): the package came from a host, and parsing takes ten times its size.
nlohmann::json readConfigFile(const std::string& path, bool& opened) {
    std::string text;
    opened = readTextFile(path, text);
    if (!opened) return nlohmann::json::value_t::discarded;
    return nlohmann::json::parse(text, nullptr, false);
}

// The ZIP held only the folder "package" and what lies below it.
bool onlyPackageFolder(const std::string& dir) {
    std::error_code ec;
    bool sawPackage = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().filename() != "package" || !entry.is_directory()) return false;
        sawPackage = true;
    }
    return !ec && sawPackage;
}

}  // namespace

CWEBUpgrade::CWEBUpgrade(std::vector<tagSUpgradeChip> chips, std::shared_ptr<const tagSFwChipBlock> block,
                         uint16_t hostSerial, const tagSRequesterLink& requester, CEventCreator* creator)
    : CFwUpgradeBase(std::move(chips), std::move(block), hostSerial, requester, creator) {
    spdlog::debug("CWEBUpgrade constructed");
}

void CWEBUpgrade::lockIO(bool lock) { spdlog::info("CWEBUpgrade lockIO: {}", lock); }

void CWEBUpgrade::upgrade() {
    const std::string path = extractUpgradeFile();
    if (!path.empty()) upgradeZip(path);
}

std::string CWEBUpgrade::extractUpgradeFile() {
    const std::string zip = platform::devicePath(kWebZip);
    zelvo::removeRegularFile(zip);
    zelvo::makeDirs(platform::devicePath(kWebDir));
    if (!copyImageTo(zip)) {
        // The host would otherwise see this chip running for ever.
        spdlog::error("Failed to open files");
        finishWithResult(2);
        return {};
    }
    return zip;
}

bool CWEBUpgrade::upgradeZip(const std::string& path) {
    spdlog::info("upgradeZip : {}", path);
    const std::string unpackDir = platform::devicePath(kWebUnpack);
    const std::string packageDir = platform::devicePath(kWebPackage);
    uint8_t result = 3;
    runWithSimulatedProgress([&] {
        if (!appupgrade::unpackZip(path, unpackDir) || !onlyPackageFolder(unpackDir)) {
            spdlog::error("unzip webUpgrade file failed");
            return;
        }
        spdlog::info("unzip webUpgrade file success");
        const std::string unpacked = zelvo::joinPath(unpackDir, "package");
        zelvo::removePath(packageDir);
        if (!zelvo::renameFile(unpacked, packageDir)) {
            spdlog::error("web package is not exist");
            return;
        }
        if (!zelvo::isRegularFile(zelvo::joinPath(packageDir, "global.config")) ||
            !zelvo::isRegularFile(zelvo::joinPath(packageDir, "upgrade.config")) ||
            !zelvo::isRegularFile(zelvo::joinPath(packageDir, "upgrade.sh"))) {
            spdlog::error("web package is not complete");
            return;
        }
        if (!compareProductType()) {
            spdlog::error("deviceType error");
            result = 2;
        } else if (renewWebVersionInfo()) {
            result = 0;
        } else {
            spdlog::error("version error");
            result = 2;
        }
    });
    zelvo::removePath(unpackDir);
    finishWithResult(result);
    if (result == 0)
        spdlog::info("CWebFwUpgrade upgrade succeed");
    else
        spdlog::error("CWebFwUpgrade upgrade failed, result {}", result);
    return true;
}

bool CWEBUpgrade::compareProductType() {
    spdlog::info("compareProductType");
    bool opened = false;
    const nlohmann::json config =
        readConfigFile(zelvo::joinPath(platform::devicePath(kWebPackage), "upgrade.config"), opened);
    if (!opened) return false;
    if (!config.is_object() || !config.contains("deviceType") || config["deviceType"].is_null()) {
        spdlog::error("can't find deviceType");
        return false;
    }
    const nlohmann::json& type = config["deviceType"];
    if (!type.is_number_unsigned()) {
        spdlog::error("error type of deviceType");
        return false;
    }
    const uint64_t value = type.get<uint64_t>();
    if (value == kDeviceType) return true;
    spdlog::error("deviceType error deviceType:{}", static_cast<uint32_t>(value));
    return false;
}

bool CWEBUpgrade::renewWebVersionInfo() {
    spdlog::info("renewWebVersionInfo");
    const std::string newPath = zelvo::joinPath(platform::devicePath(kWebPackage), "global.config");
    bool newOpened = false;
    bool installedOpened = false;
    nlohmann::json merged = readConfigFile(newPath, newOpened);
    const nlohmann::json installed = readConfigFile(platform::devicePath(kInstalledConfig), installedOpened);
    if (!newOpened || !installedOpened || merged.is_discarded() || installed.is_discarded() ||
        !installed.is_object() || merged.is_array())
        return false;
    if (!merged.is_object()) merged = nlohmann::json::object();
    // Installed members the new settings lack are carried over whole (no
    // value is narrowed or dropped); true and false become 1 and 0, as the
    // web interface reads them.
    for (const auto& [name, value] : installed.items()) {
        if (merged.contains(name)) continue;
        switch (value.type()) {
            case nlohmann::json::value_t::string: spdlog::info("Json::stringValue"); break;
            case nlohmann::json::value_t::number_unsigned: spdlog::info("Json::uintValue"); break;
            case nlohmann::json::value_t::number_integer: spdlog::info("Json::intValue"); break;
            case nlohmann::json::value_t::number_float: spdlog::info("Json::realValue"); break;
            case nlohmann::json::value_t::boolean: spdlog::info("Json::booleanValue"); break;
            case nlohmann::json::value_t::array: spdlog::info("Json::arrayValue"); break;
            case nlohmann::json::value_t::object: spdlog::info("Json::objectValue"); break;
            default: spdlog::info("Json::nullValue"); break;
        }
        merged[name] = value.is_boolean() ? nlohmann::json(value.get<bool>() ? 1 : 0) : value;
    }
    std::ofstream out(newPath, std::ios::binary | std::ios::trunc);
    if (!out) {
        spdlog::error("open error\n");
        return false;
    }
    out << merged.dump();
    out.close();
    return !out.fail();
}
