// Arbitrary bytes as a ".fw" firmware package, parsed by the upgrade file
// manager's reader and listed as block 0x6e lists its chips. A first byte
// with bit 0 set makes the last four bytes the right CRC-32 and bit 1 puts
// the product mark at byte 21, so that mutations reach the block walk.
// Nothing may crash, and what is kept must lie inside the file: every image
// ends before the CRC trailer, and an accepted package has a chip block.
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ByteWriter.h"
#include "fuzz/support/FuzzFiles.h"
#include "platform/DeviceRoot.h"
#include "upgrade/CFwFileUnpack.h"
#include "upgrade/CUpgradeFileManager.h"

namespace {

// The data root of this process, made on first use.
const std::string& fuzzRoot() {
    static const std::string root = [] {
        spdlog::set_level(spdlog::level::off);
        char dir[] = "/tmp/zelvo-fuzz-XXXXXX";
        if (::mkdtemp(dir)) platform::setDataRootForTesting(dir);
        return platform::dataRoot();
    }();
    return root;
}

using fuzzfiles::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> package(data + 1, data + size);
    if ((data[0] & 2) && package.size() > 21) package[21] = '*';
    if ((data[0] & 1) && package.size() >= 4) {
        const uLong crc = crc32(0L, package.data(), static_cast<uInt>(package.size() - 4));
        zelvo::putLe32(package, package.size() - 4, static_cast<uint32_t>(crc));
    }
    const std::string path = fuzzRoot() + "/input.fw";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(package.data()), std::streamsize(package.size()));

    static const auto files = CUpgradeFileManager::make();
    auto* manager = static_cast<CUpgradeFileManager*>(files.get());
    require(manager->parseUpgradeFile(path).has_value());
    const uint8_t result = manager->getFwCheckResult();
    require(result == FwCheck_Accepted || result == FwCheck_NotOpened || result == FwCheck_Corrupt ||
            result == FwCheck_WrongProduct);
    const auto blocks = manager->getChipBlocks(path);
    if (result == FwCheck_Accepted) require(!blocks.empty());
    if (result != FwCheck_Accepted) require(blocks.empty());
    for (const auto& block : blocks) {
        require(block->imageStart <= block->imageEnd);
        require(package.size() >= 4 && block->imageEnd <= package.size() - 4);
    }
    (void)manager->getUpgradeChipList();
    return 0;
}
