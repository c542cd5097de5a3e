/*
 * Copies the chip's image out as a ZIP, unpacks it beside the staged web package, checks it and
 * merges the installed settings into it there, and then commits it by a staged install. upgrade()
 * runs the copy first and the rest only if that gave a path. The two steps share the paths below
 * and nothing else, and whichever step ends the run sends its single final result.
 */
#include "upgrade/CWEBUpgrade.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/FileUtils.h"
#include "params/files/CBaseLoadParam.h"
#include "platform/DeviceRoot.h"
#include "upgrade/AppArchive.h"
#include "upgrade/StagedInstall.h"

namespace {

constexpr const char* kWebDir = "/data/local/web/";
constexpr const char* kWebZip = "/data/local/web/webUpdate.zip";
// A sibling of the unpack and new folders, so a rename between them need not leave the file
// system.
constexpr const char* kWebPackage = "/data/local/web/package";
// Unpacked and checked here, then renamed to the package folder.
constexpr const char* kWebUnpack = "/data/local/web/package.unpack";
constexpr const char* kInstalledConfig = "/system/web/jetty/webapps/ROOT/global.config";

// The package, committed here before it replaces the staged one.
constexpr const char* kWebNew = "/data/local/web/package.new";
// A settings file of the web package: parsed, it takes ten times its size.
constexpr uint64_t kMaxConfigBytes = 1u << 20;

// One set of paths for both the commit and the completion at start; if the two differed, an
// install cut short would be looked for in the wrong place.
upgradestage::SStagedInstall webPackageInstall() {
    return {"CWEBUpgrade", platform::devicePath(kWebNew), platform::devicePath(kWebPackage), {},
            platform::devicePath(kWebUnpack)};
}

// The file as JSON; discarded (no exception) when not JSON. `opened` false
// when it cannot be read, or is larger than kMaxConfigBytes (logged): the
// package came from a host.
nlohmann::json readConfigFile(const std::string& path, bool& opened) {
    std::string text;
    opened = readTextFile(path, text, kMaxConfigBytes);
    if (!opened) return nlohmann::json::value_t::discarded;
    return nlohmann::json::parse(text, nullptr, false);
}

// The ZIP held only the folder "package" and what lies below it.
bool onlyPackageFolder(const std::string& dir) {
    std::error_code ec;
    bool sawPackage = false;
    // With an error code, a folder that cannot be opened gives an empty loop and the error is
    // caught at the end. An empty folder is refused too, as sawPackage stays false.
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

void CWEBUpgrade::completeStage() { upgradestage::completeStagedInstall(webPackageInstall()); }

// Only logs; this override holds no input or output back.
void CWEBUpgrade::lockIO(bool lock) { spdlog::info("CWEBUpgrade lockIO: {}", lock); }

void CWEBUpgrade::upgrade() {
    const std::string path = extractUpgradeFile();
    // An empty path means the failure was already reported, so a second report must not follow.
    if (!path.empty()) upgradeZip(path);
}

std::string CWEBUpgrade::extractUpgradeFile() {
    const std::string zip = platform::devicePath(kWebZip);
    // An earlier run's ZIP is removed before the copy, because upgradeZip itself clears only the
    // unpack folder.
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
    // Stands until a later step changes it, so the early returns below and a failed commit all
    // report 3.
    uint8_t result = 3;
    // The work writes `result` by reference and it is read right after this call, so the call must
    // not return before the work has ended.
    runWithSimulatedProgress([&] {
        if (!appupgrade::unpackZip(path, unpackDir) || !onlyPackageFolder(unpackDir)) {
            spdlog::error("unzip webUpgrade file failed");
            return;
        }
        spdlog::info("unzip webUpgrade file success");
        // Checked where it was unpacked: a refused package never touches the staged one.
        const std::string unpacked = zelvo::joinPath(unpackDir, "package");
        // The two config files are read by the steps that follow; upgrade.sh only has to be
        // present.
        if (!zelvo::isRegularFile(zelvo::joinPath(unpacked, "global.config")) ||
            !zelvo::isRegularFile(zelvo::joinPath(unpacked, "upgrade.config")) ||
            !zelvo::isRegularFile(zelvo::joinPath(unpacked, "upgrade.sh"))) {
            spdlog::error("web package is not complete");
            return;
        }
        // The order matters: the merge rewrites the unpacked global.config, so it has to come
        // after the type check and before the commit, which puts the merged folder in place.
        if (!compareProductType(unpacked)) {
            spdlog::error("deviceType error");
            result = 2;
        } else if (!renewWebVersionInfo(unpacked)) {
            spdlog::error("version error");
            result = 2;
        } else if (upgradestage::commitStagedInstall(unpacked, webPackageInstall())) {
            result = 0;
        } else {
            spdlog::error("web package is not exist");
        }
    });
    zelvo::removePath(unpackDir);
    finishWithResult(result);
    if (result == 0)
        spdlog::info("CWebFwUpgrade upgrade succeed");
    else
        spdlog::error("CWebFwUpgrade upgrade failed, result {}", result);
    // True after a failed upgrade as well; the outcome travels through finishWithResult, and
    // upgrade() ignores this value.
    return true;
}

bool CWEBUpgrade::compareProductType(const std::string& packageDir) {
    spdlog::info("compareProductType");
    bool opened = false;
    const nlohmann::json config = readConfigFile(zelvo::joinPath(packageDir, "upgrade.config"), opened);
    if (!opened) return false;
    // Text that is not JSON comes back discarded, which is no object, so it ends here too. The key
    // must be known to exist before the const operator[] below, which does not insert a missing
    // one.
    if (!config.is_object() || !config.contains("deviceType") || config["deviceType"].is_null()) {
        spdlog::error("can't find deviceType");
        return false;
    }
    const nlohmann::json& type = config["deviceType"];
    // Only a non-negative integer passes: 131114 does, while "131114" in quotes, 131114.0 and -1
    // do not.
    if (!type.is_number_unsigned()) {
        spdlog::error("error type of deviceType");
        return false;
    }
    const uint64_t value = type.get<uint64_t>();
    // Compared at 64 bits: 4295098410, which is 2^32 + 131114, is refused here but would match if
    // it were cut to 32 bits first.
    if (value == kDeviceType) return true;
    spdlog::error("deviceType error deviceType:{}", static_cast<uint32_t>(value));
    return false;
}

bool CWEBUpgrade::renewWebVersionInfo(const std::string& packageDir) {
    spdlog::info("renewWebVersionInfo");
    const std::string newPath = zelvo::joinPath(packageDir, "global.config");
    bool newOpened = false;
    bool installedOpened = false;
    nlohmann::json merged = readConfigFile(newPath, newOpened);
    const nlohmann::json installed = readConfigFile(platform::devicePath(kInstalledConfig), installedOpened);
    // Without a readable installed object there is nothing to carry over, and the package is
    // refused. A package file holding an array is refused as well, while a lone number, string or
    // null is replaced by an empty object below.
    if (!newOpened || !installedOpened || merged.is_discarded() || installed.is_discarded() ||
        !installed.is_object() || merged.is_array())
        return false;
    if (!merged.is_object()) merged = nlohmann::json::object();
    // Installed members the new settings lack are carried over whole (no
    // value is narrowed or dropped); true and false become 1 and 0, as the
    // web interface reads them.
    for (const auto& [name, value] : installed.items()) {
        // The package's value wins, by top-level name only: installed {"a":1,"b":true} and new
        // {"a":5} give {"a":5,"b":1}. An object present in both is not merged member by member.
        if (merged.contains(name)) continue;
        // Chooses the log text only; the copy below does not depend on it.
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
    // Closed before the test, so that buffered data failing to reach the file at close also counts
    // as a failure.
    out.close();
    return !out.fail();
}
