// Arbitrary output-port commands (group 0x0B) through the host parser and
// their handlers, on a chassis of a net-port board (the active LED kind), a
// fiber board and the preview board, then every output-board, preview-board
// and board record block written from what they left in the model.
// Input: one byte picks the command (its index among the group's codes), one
// byte the header flags' long-header bit and the answer buffer's size, then
// the payload (any length).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "commands/device/DeviceCommands.h"
#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CPreviewBoardSimulator.h"
#include "fuzz/support/CommandFuzz.h"

namespace {

constexpr uint16_t kBlocks[] = {0x6a, 0x8c, 0x90, 0x94, 0x9c, 0xa0, 0xa1, 0xa2, 0xf0, 0xf1, 0x3cb, 0x10cb};

std::vector<uint32_t> g_codes;
std::vector<CSubBoardSimulator*> g_boards;
CPreviewBoardSimulator* g_preview = nullptr;

bool setUp() {
    fuzzsupport::quietOnPrivateRoot();
    for (const SDeviceCommandRow& row : deviceCommandTable())
        if (row.code >> 16 == 0x0b) g_codes.push_back(row.code);
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    helper->getProcessorParam().setActiveOutputBoardKind(0);
    auto* net = static_cast<CNetportBoardSimulator*>(
        sim->createSubBoard(0x18, 0x18, Board_RJ45x20Netport, 0, EBoardSet_VideoOutputBoard, 1, 0, 0));
    net->setDisabled(0);
    for (uint8_t i = 0; i < 12; ++i) net->addNetport(0x82, i, 0, i);
    auto* fiber = static_cast<CFiberBoardSimulator*>(
        sim->createSubBoard(0x19, 0x19, Board_FIBERx6_2x1GOUT, 0, EBoardSet_VideoOutputBoard, 1, 0, 0));
    fiber->setDisabled(0);
    for (uint8_t i = 0; i < 6; ++i)
        fiber->addFiberPort(0x81, i, i, static_cast<uint8_t>(4 * i), static_cast<uint16_t>(4 * i),
                            static_cast<uint16_t>(4 * i), 4);
    COutputGroup* group = helper->getOutputGroup(0);
    if (!group) group = helper->addOutputGroup(0, 1, 0);
    for (COutputPortSimulator* port : net->getOutputPorts()) port->setOutputGroup(group);
    g_preview = sim->getPreviewBoard(true);
    g_boards = {net, fiber, g_preview};
    return true;
}

// The fixture's boards, as every block of the family reads them.
tagSResolvedUploadBlock fixtureBoards() {
    tagSResolvedUploadBlock r;
    r.videoOutputBoards = g_boards;
    r.fiberBoards = g_boards;
    r.ledOutputBoards = g_boards;
    r.subBoards = g_boards;
    if (g_preview) r.previewBoards = {g_preview};
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    fuzzsupport::runCommandCase({data, size}, {g_codes, 0x01, 0x35, kBlocks, 32, 3},
                                [](auto) { return fixtureBoards(); });
    return 0;
}
