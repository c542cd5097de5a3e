// Arbitrary payloads for every output-group command (group 0x10) through the
// host parser and their handlers, on a default group 0 with its nine layers,
// OSD and background slots. The group's parameter batch stays open, so the
// codes a command pushes are stored instead of running the FPGA builders
// (fuzzed on their own). Input: one byte picks the command (its index in the
// table), one mode byte (bit 0 long header, bit 1 a double-canvas partner,
// bit 2 the canvas locked), then the payload (any length).
#include <cstdint>
#include <vector>

#include "commands/group10/OutputGroupCommands.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "fuzz/support/CommandFuzz.h"

namespace {

bool setUp() {
    fuzzsupport::quietOnPrivateRoot();
    return true;
}

// Group 0 (and group 1 as its partner) fresh for every input.
void resetGroups(uint8_t mode) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    for (uint8_t idx : {uint8_t(0), uint8_t(1)})
        if (helper->getOutputGroup(idx)) helper->deleteOutputGroup(idx);
    for (uint8_t idx = 0; idx < ((mode & 2) ? 2 : 1); ++idx) {
        COutputGroup* g = helper->addOutputGroup(idx, 1, idx == 0 ? 1 : 0);
        g->resetOGLayers(true);
        g->resetOsdList();
        g->resetBackgroundList();
        g->setParamDeferred(true);
    }
    if (mode & 2) {
        COutputGroup* g = helper->getOutputGroup(0);
        g->setDoubleCanvasValid(1);
        g->setDoubleCanvasMapCanvas(1);
        if (mode & 4) {
            g->setDoubleCanvasCanvasMode(1);
            g->lockCanvas(1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 2) return 0;
    const auto table = outputGroupCommandTable();
    const uint32_t code = table[data[0] % table.size()].code;
    const uint8_t mode = data[1];
    resetGroups(mode);

    fuzzsupport::parseHostFrame(
        fuzzsupport::hostCommandFrame(code, static_cast<uint8_t>((mode & 1) | 0x04), 0x34, {data + 2, size - 2}));
    return 0;
}
