// Arbitrary input video commands (group 0x04) through the host parser and
// their handlers, on a chassis of a mosaic input board and an IP input board,
// then every input-board block written from what they left in the model.
// Input: one byte picks the command (its index among the group's codes), one
// byte the header flags' long-header bit, then the payload (any length).
#include <cstdint>
#include <vector>

#include "commands/device/DeviceCommands.h"
#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "fuzz/support/CommandFuzz.h"

namespace {

constexpr uint16_t kInputBlocks[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0c,
                                     0x0d, 0x0f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25};

std::vector<uint32_t> g_codes;
std::vector<CSubBoardSimulator*> g_boards;

bool setUp() {
    fuzzsupport::quietOnPrivateRoot();
    for (const SDeviceCommandRow& row : deviceCommandTable())
        if (row.code >> 16 == 0x04) g_codes.push_back(row.code);
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    auto* video = static_cast<CInputBoardSimulator*>(
        sim->createSubBoard(16, 16, 0x18, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
    video->setDisabled(0);
    video->addInputPort(0x22, 0, 0);
    video->addInputPort(0x25, 1, 1);
    auto* ip = static_cast<CInputBoardSimulator*>(
        sim->createSubBoard(17, 17, 0x24, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
    ip->setDisabled(0);
    ip->addInputPort(0x24, 0, 0);
    g_boards = {video, ip};
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    fuzzsupport::runCommandCase({data, size}, {g_codes, 0x01, 0x34, kInputBlocks, 32, 3}, [](auto) {
        tagSResolvedUploadBlock boards;
        boards.inputBoards = g_boards;
        return boards;
    });
    return 0;
}
