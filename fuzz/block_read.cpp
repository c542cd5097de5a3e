// Arbitrary block-read requests against a small device model, run through
// the service's data-block table: the request names a block of the table (or,
// with bit 7 of the mode byte, a probe that asks every question a writer may
// ask and answers with as many bytes as the request says, sometimes more than
// the buffer holds). Counts, entry sizes and lengths are read within the
// request, and the answer is framed whole or in parts. Input: one mode byte
// (bit 0 long header, bit 6 long answer, bit 7 the probe, bit 5 one of the
// device blocks 0x60-0x67 by the low bits of the request's code), then the
// payload after the header.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ModelLock.h"
#include "datablocks/DataBlockTable.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CSubBoardSimulator.h"
#include "device/COGOsdInfo.h"
#include "device/COutputGroup.h"
#include "device/CIpcListData.h"
#include "device/CBasicData.h"
#include "device/CImageLibInfo.h"
#include "device/OutputGroupRecords.h"
#include "protocol/CHostToArmFrame000100.h"

namespace {

constexpr uint16_t kEveryQuestion = 0xA5F0;

uint32_t askEverything(CArmToHostAnswer& a) {
    size_t sum = 0;
    sum += a.getInputBoards().size() + a.getOutputBoards().size() + a.getPreviewBoards().size();
    sum += a.getFobOr5GobBoards().size() + a.getNetportBoards().size() + a.getSubBoards().size();
    std::map<uint8_t, std::map<uint32_t, tagSOGOutputPortArea>> areas;
    a.getOutputGroupPortRanges(areas);
    std::map<uint8_t, std::unordered_map<uint32_t, tagSOGLayerInfo>> layers;
    a.getOutputGroupLayers(layers);
    sum += areas.size() + layers.size() + a.getOutputGroups().size();
    std::vector<uint32_t> ids;
    a.getOutputGroupItemIds(ids);
    uint8_t groupIdx = 0;
    std::vector<tagSOGPresetSceneGroup> sceneGroups;
    a.getOutputGroupSceneGroups(groupIdx, sceneGroups);
    sum += ids.size() + sceneGroups.size() + a.getOutputGroupLayerKeys().size() + a.getPresetSceneKeys().size();
    std::vector<std::pair<uint8_t, COGOsdInfo>> osds;
    a.getOsdInfos(osds);
    sum += osds.size() + a.getImageLibImageInfos().size() + a.getImageLibThumbnailRequest()[11];
    sum += a.getImageLibImageThumbnailIds().size();
    std::map<uint8_t, std::vector<uint32_t>> items;
    sum += a.getOutputGroupItemList(items) + items.size();
    std::vector<uint8_t> processIds;
    a.getProcessIds(processIds);
    sum += processIds.size() + a.getUDiskFileKind() + a.getRcvFileKind();
    sum += a.getInputBindings().size() + a.getInputGroups().size() + a.getIpcInfos().size();
    std::vector<tagSIpcInfo> cameras;
    a.getIpcBoardInfos(cameras);
    std::vector<tagSIpcJointConfig> joints;
    a.getIpcJointConfigs(joints);
    sum += cameras.size() + joints.size() + a.getHostSerial() + a.getRequester().peer[0];
    (void)a.getOutputGroupQuickFile();

    // Answer with as many bytes as the request's first payload bytes say,
    // sometimes more than the buffer holds.
    auto request = a.requestPayload();
    auto buffer = a.answerBuffer();
    uint32_t length = 0;
    std::memcpy(&length, request.data(), std::min<size_t>(request.size(), 2));
    length &= 0x7FFF;
    std::memset(buffer.data(), static_cast<int>(sum & 0xFF), std::min<size_t>(length, buffer.size()));
    return length;
}

bool setUp() {
    spdlog::set_level(spdlog::level::off);
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    sim->createSubBoard(16, 16, 0x11, 0, 4, 1, 0, 0)->setDisabled(0);
    sim->createSubBoard(17, 17, 0x24, 0, 4, 1, 0, 0)->setDisabled(0);
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    helper->setDeviceParamReady(true);
    for (uint8_t idx : {uint8_t{0}, uint8_t{2}}) {
        COutputGroup* group = helper->addOutputGroup(idx, 1, 0);
        group->resetOsdList();
        group->resetBackgroundList();
        for (uint32_t id = 0; id < 14; ++id) {
            tagSOGOutputPortArea area{};
            area.id = id;
            group->addOutputPortArea(area, true);
        }
        std::vector<tagSOGLayerInfo> list(5);
        for (uint32_t i = 0; i < list.size(); ++i) list[i].layerId = i;
        group->setOGLayers(list);
    }
    return true;
}

}  // namespace

// The probe is looked up before the service's table; every other code is the table's.
extern "C" bool zelvoTestDataBlockOverride(uint16_t code, DataBlockHandler* writer, const char** name) {
    if (code != kEveryQuestion) return false;
    if (writer) *writer = askEverything;
    if (name) *name = "every question";
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const size_t header = (mode & 0x01) ? 48 : 16;
    std::vector<uint8_t> frame(header, 0);
    frame[0] = 0x01;
    frame[9] = mode & 0x41;
    frame.insert(frame.end(), data + 1, data + size);
    if ((mode & 0x80) && frame.size() >= header + 8) {
        frame[header + 6] = static_cast<uint8_t>(kEveryQuestion);
        frame[header + 7] = static_cast<uint8_t>(kEveryQuestion >> 8);
    } else if ((mode & 0x20) && frame.size() >= header + 8) {
        frame[header + 6] = static_cast<uint8_t>(0x60 | (frame[header + 6] & 0x07));
        frame[header + 7] = 0;
    }
    frame[3] = static_cast<uint8_t>(frame.size());
    frame[4] = static_cast<uint8_t>(frame.size() >> 8);

    static CHostToArmFrame000100 command;
    zelvo::ModelLock lock(zelvo::modelMutex());  // as the parser holds it
    auto wrapper = makeFrameWrapper();
    wrapper->channelType = FrameChannelType_HTA_LAN;
    wrapper->assignData(frame.data(), frame.size());
    command.setData(wrapper);
    size_t total = 0;
    for (const auto& answer : command.localProcess()) total += static_cast<size_t>(answer->bufferSize);
    (void)total;
    return 0;
}
