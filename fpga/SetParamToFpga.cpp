#include "fpga/SetParamToFpga.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/ModelLock.h"
#include "device/COutputGroup.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "fpga/FpgaParamFrame.h"

namespace {

constexpr uint8_t kEnableScreen = 0x81;
constexpr size_t kEnableScreenPayload = 20;

// Only the groups still in the model: a host command may delete one while
// the push sleeps.
std::vector<COutputGroup*> stillInModel(const std::vector<COutputGroup*>& groups) {
    const std::vector<COutputGroup*> current = CDeviceSimulatorHelper::getInstance()->getOutputGroups();
    std::vector<COutputGroup*> kept;
    for (COutputGroup* group : groups) {
        if (group && std::find(current.begin(), current.end(), group) != current.end()) kept.push_back(group);
    }
    return kept;
}

}  // namespace

void SetParamToFpga(const std::set<EFpgaParamType>& types, const std::vector<COutputGroup*>& groups, int32_t,
                    int withoutVsync) {
    spdlog::debug("{}: {} parameter types for {} groups (vsync {}); no frame builders yet", "SetParamToFpga",
                  types.size(), groups.size(), withoutVsync ? "off" : "on");
}

const std::set<EFpgaParamType>& getPowerOnParamTypes() {
    static const std::set<EFpgaParamType>* types = [] {
        static constexpr uint8_t kCodes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 13, 15, 16, 17, 18, 19,
                                             20, 21, 22, 23, 25, 26, 27, 28, 30, 31, 32, 40, 41, 42, 43, 44, 45,
                                             50, 51, 52, 53, 54, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65};
        auto* set = new std::set<EFpgaParamType>;
        for (uint8_t code : kCodes) set->insert(static_cast<EFpgaParamType>(code));
        return set;
    }();
    return *types;
}

void pushAllParamToFpga(std::vector<COutputGroup*> groups) {
    sendFrameList(setInvalidFrame());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    zelvo::ModelLock lock(zelvo::modelMutex());
    SetParamToFpga(getPowerOnParamTypes(), stillInModel(groups), 0, 0);
}

std::vector<FrameWrapperPtr> enableScreen_ex(const std::vector<COutputGroup*>& groups) {
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        if (!group) continue;
        tagSFrame frame;
        SParamFrameTarget target;
        target.groupFlag = 1;
        target.groupIdx = group->getGroupIdx();
        initParamFrame(frame, target, kEnableScreen, kEnableScreenPayload, 0);
        putPayloadU8(frame, 17, group->getScreenCtrl().screenEnable);
        putPayloadU16(frame, 18, group->getBlackFadeTime());
        frames.push_back(sendSFrameWrapper_ex(frame, "enableScreen_ex"));
    }
    return frames;
}

void sendEnableScreen(const std::vector<COutputGroup*>& groups) {
    std::vector<FrameWrapperPtr> frames;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const std::vector<COutputGroup*> kept = stillInModel(groups);
        for (auto&& part : {setBatchStart_ex(kept), enableScreen_ex(kept), setBatchEnd_ex(kept)})
            frames.insert(frames.end(), part.begin(), part.end());
    }
    sendFrameList(frames);
}
