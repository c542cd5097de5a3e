// Arbitrary reply texts of the image-library application through the reader
// of command 010100, then the image-library blocks written from what it left
// in the model, in a short and a full buffer. Input: the text itself.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "commands/device/ImageLibCommands.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/ImageLibBlocks.h"
#include "device/CDeviceSimulatorHelper.h"
#include "platform/DeviceRoot.h"

namespace {

bool setUp() {
    spdlog::set_level(spdlog::level::off);
    char dir[] = "/tmp/zelvo-fuzz-XXXXXX";
    if (::mkdtemp(dir)) platform::setDataRootForTesting(dir);
    return true;
}

// An active-upload answer for every image of the library, in a buffer of `size` bytes.
class FuzzAnswer : public CActiveUploadData {
public:
    FuzzAnswer(size_t size, std::vector<int32_t> ids) : CActiveUploadData(resolved(std::move(ids)), 0), m_bytes(size, 0) {
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }

private:
    static tagSResolvedUploadBlock resolved(std::vector<int32_t> ids) {
        tagSResolvedUploadBlock r;
        r.itemIds = std::move(ids);
        return r;
    }
    std::vector<uint8_t> m_bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    zelvo::ModelLock lock(zelvo::modelMutex());
    CImageLibInfo& library = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo();
    library.initImageLibInfo();
    readImageLibReply(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<int32_t> ids;
    for (uint32_t id : library.getImageLibImageIdList()) ids.push_back(static_cast<int32_t>(id));
    for (size_t bufferSize : {size_t(100), size_t(2000)}) {
        FuzzAnswer answer(bufferSize, ids);
        writeImageLibImageNum(answer);
        writeImageLibImageInfo(answer);
        writeImageLibImageThumbnailInfo(answer);
    }
    return 0;
}
