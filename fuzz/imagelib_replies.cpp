// Arbitrary reply texts of the image-library application through the reader
// of command 010100, then the image-library blocks written from what it left
// in the model, in a short and a full buffer. Input: the text itself.
#include <cstdint>
#include <string_view>
#include <vector>

#include "commands/device/ImageLibCommands.h"
#include "core/ModelLock.h"
#include "datablocks/ImageLibBlocks.h"
#include "device/CDeviceSimulatorHelper.h"
#include "fuzz/support/CommandFuzz.h"

namespace {

bool setUp() {
    fuzzsupport::quietOnPrivateRoot();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    zelvo::ModelLock lock(zelvo::modelMutex());
    CImageLibInfo& library = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo();
    library.initImageLibInfo();
    readImageLibReply(std::string_view(reinterpret_cast<const char*>(data), size));
    tagSResolvedUploadBlock images;
    for (uint32_t id : library.getImageLibImageIdList()) images.itemIds.push_back(static_cast<int32_t>(id));
    for (size_t bufferSize : {size_t(100), size_t(2000)}) {
        fuzzsupport::FuzzAnswer answer(bufferSize, images);
        writeImageLibImageNum(answer);
        writeImageLibImageInfo(answer);
        writeImageLibImageThumbnailInfo(answer);
    }
    return 0;
}
