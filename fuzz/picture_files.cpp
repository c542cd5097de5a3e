// Arbitrary bytes as a picture file a host uploaded, through the JPEG and PNG
// decoders at full size and reduced for a thumbnail. Nothing may crash; a
// picture that is decoded keeps within the pixel cap, has the size its header
// gives (or the reduction of it) and as many pixels as it claims.
#include <cstdint>
#include <string>

#include "fuzz/support/FuzzFiles.h"
#include "platform/PictureFiles.h"

namespace {

using fuzzfiles::require;

void requireWhole(const picturefiles::SDecodedPicture& picture) {
    require(picture.width > 0 && picture.height > 0);
    require(uint64_t{picture.width} * picture.height <= picturefiles::kMaxDecodedPixels);
    require(picture.rgba.size() == size_t{picture.width} * picture.height * 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzzfiles::scratchFile("picture");
    fuzzfiles::writeInput(path, data, size);
    uint32_t width = 0, height = 0;
    const bool sized = picturefiles::readPictureFileSize(path, width, height);
    picturefiles::SDecodedPicture full;
    if (picturefiles::decodePictureFile(path, full)) {
        requireWhole(full);
        require(sized && full.width == width && full.height == height);
    } else {
        require(full.rgba.empty());
    }
    picturefiles::SDecodedPicture thumbnail;
    if (picturefiles::decodePictureFileFor(path, 320, 180, thumbnail)) {
        requireWhole(thumbnail);
        require(sized && thumbnail.width <= width && thumbnail.height <= height);
    }
    return 0;
}
