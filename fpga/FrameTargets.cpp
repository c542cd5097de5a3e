/*
 * Supplies the shared lookups and number encodings that frame builders use to address output
 * groups and input boards and to squeeze values into single bytes.
 */
#include "fpga/FrameTargets.h"

#include <algorithm>
#include <cmath>

#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"

SParamFrameTarget groupFrameTarget(const COutputGroup* group, bool fpgaIndex) {
    SParamFrameTarget target;
    if (group) {
        target.groupFlag = 1;
        target.groupIdx = fpgaIndex ? group->getFpgaGroupIdx() : group->getGroupIdx();
    }
    return target;
}

std::vector<CInputBoardSimulator*> inputBoardsOf(uint16_t slot, uint8_t boardType) {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    if (slot == kAllBoardsSlot) return sim->getInputBoardList(true);
    if (CInputBoardSimulator* board = sim->getInputBoard(slot, boardType, true)) return {board};
    return {};
}

bool isAnySenderTestModeOn() {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    if (!helper) return false;
    // Null entries in the group list are skipped, and one measuring group is enough to stop the
    // search.
    for (const COutputGroup* group : helper->getOutputGroups())
        if (group && group->isMeasuringColorSpace()) return true;
    return false;
}

uint8_t clampToByte(double x) {
    // Written as a negated comparison so that NaN also gives 0; the cast below would be undefined
    // for it.
    if (!(x > 0)) return 0;
    return static_cast<uint8_t>(std::min(x, 255.0));
}

uint8_t encodeGammaByte(double x) {
    const float fraction = static_cast<float>(x / 10000.0);
    // The 0.5 rounds, as the cast truncates: 5000 gives 193.25 + 0.5, so 193, while 10000 gives
    // 255.5 and is held at 255.
    return clampToByte(255.0 * std::pow(static_cast<double>(fraction), 0.4) + 0.5);
}
