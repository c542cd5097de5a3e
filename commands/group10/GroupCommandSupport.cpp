/*
 * Gives handlers a group's double-canvas partner and lets them pause and refresh the cyclic preset
 * thread around a change.
 */
#include "commands/group10/GroupCommandSupport.h"

#include "core/CApplication.h"
#include "core/CThreadManager.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/COutputGroup.h"

namespace group10 {
namespace {

CLoadPresetSceneCyclicallyThread* cyclicThread() {
    // The application is checked before its thread manager is asked for. If the application, the
    // manager or the thread is absent the result is null, and pausing and refreshing then do
    // nothing.
    if (!isApplicationCreated()) return nullptr;
    CThreadManager* threads = getThreadManager();
    return threads ? threads->getPresetCyclicThread() : nullptr;
}

}  // namespace

COutputGroup* pairedGroupOf(const COutputGroup& group) {
    uint8_t idx = 0;
    if (!group.getDoubleCanvasMapCanvas(idx)) return nullptr;
    COutputGroup* partner = CDeviceSimulatorHelper::getInstance()->getOutputGroup(idx);
    return partner == &group ? nullptr : partner;
}

void pauseCyclicPresets() {
    if (CLoadPresetSceneCyclicallyThread* cyclic = cyclicThread()) cyclic->pending();
}

void refreshCyclicPresets() {
    if (CLoadPresetSceneCyclicallyThread* cyclic = cyclicThread()) cyclic->refreshCycleState();
}

}  // namespace group10
