// Arbitrary bytes as the front panel's "logo.bmp", through the BMP reader and
// the converter to the panel's image. Nothing may crash; a picture that is
// accepted stays within the logo's bounds and its image has the size its
// head claims.
#include <cstdint>
#include <string>

#include "fuzz/support/FuzzFiles.h"
#include "upgrade/BmpReader.h"

using fuzzfiles::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzzfiles::scratchFile("logo.bmp");
    fuzzfiles::writeInput(path, data, size);
    tagSBmpImage image;
    if (!readBmpFile(image, path)) {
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
