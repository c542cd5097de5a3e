// Arbitrary bytes as the front panel's "logo.bmp", through the BMP reader and
// the converter to the panel's image. Nothing may crash; a picture that is
// accepted stays within the logo's bounds and its image has the size its
// head claims.
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "upgrade/BmpReader.h"

namespace {

const std::string& logoPath() {
    static const std::string path = [] {
        char dir[] = "/tmp/zelvo-fuzz-XXXXXX";
        return std::string(::mkdtemp(dir) ? dir : "/tmp") + "/logo.bmp";
    }();
    return path;
}

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(logoPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    tagSBmpImage image;
    if (!readBmpFile(image, logoPath())) {
        require(image.pixels.empty());
        return 0;
    }
    require(image.width > 0 && image.height > 0);
    require(uint64_t{image.width} * image.height <= kMaxLogoPixels);
    require(image.pixels.size() == size_t{image.width} * image.height * 4);
    const auto logo = makeLogoImage(image);
    require(logo.size() == kLogoImageHead + size_t{image.width} * image.height * 2);
    require((logo[4] | logo[5] << 8) == static_cast<int>(image.width));
    return 0;
}
