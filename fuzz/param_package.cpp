// Arbitrary bytes as a parameter package: unpacked, checked and (when every
// check passes) loaded. A first byte with bit 0 set signs whatever the bytes
// unpack to (file CRC names and profile MD5 made right), so the loaders meet
// arbitrary documents too. Each input starts from a fresh chassis with the
// default output group; nothing may crash or escape the load directory.
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/CConfigure.h"
#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/CLoadAllParam.h"

namespace fs = std::filesystem;

namespace {

std::string g_root;

bool setUp() {
    spdlog::set_level(spdlog::level::off);
    char root[] = "/tmp/zelvo-fuzz-XXXXXX";
    if (mkdtemp(root)) {
        g_root = root;
        setenv("ZELVO_ROOT", root, 1);
    }
    return true;
}

// Gives every JSON file its own CRC name and the tree a fresh profile.
void signTree(const std::string& tree) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || !it->is_regular_file(ec)) continue;
        const std::string path = it->path().string();
        const std::string name = it->path().filename().string();
        if (name.find("json") == std::string::npos || name.find("profile") != std::string::npos) continue;
        const auto cut = name.find("_crc");
        const std::string bare = name.substr(0, cut == std::string::npos ? name.find("json") : cut);
        const std::string signedPath = it->path().parent_path().string() + "/" + bare + "_crc" +
                                       std::to_string(COpProcessorParamFile::calcFileCrc32(path)) + ".json";
        if (signedPath != path) fs::rename(path, signedPath, ec);
    }
    SSaveParamRequest none;
    CSaveArchiveOnly(none, tree).saveProfile();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setUp();
    (void)ready;
    if (size < 1) return 0;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator::resetInstanceForTesting();
        CDeviceSimulator::getInstance();
        CDeviceSimulatorHelper::getInstance()->initDefaultOutputGroups();
    }

    const std::string package = g_root + "/input_idx1.zip";
    std::ofstream(package, std::ios::binary).write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    if (data[0] & 1) {
        const std::string tree = g_root + "/signed";
        zelvo::removeDir(tree);
        if (CZipHelper().unzipToFolder(package, tree)) {
            signTree(tree);
            zelvo::removePath(package);
            CZipHelper().zipFolder(tree, package);
        }
        zelvo::removeDir(tree);
    }
    CLoadAllParam loader;
    loader.setPackage(package, g_root + "/load");
    loader.loadParam();
    return 0;
}
