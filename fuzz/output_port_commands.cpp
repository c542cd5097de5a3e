// Arbitrary output-port commands (group 0x0B) through the host parser and
// their handlers, on a chassis of a net-port board (the active LED kind), a
// fiber board and the preview board, then every output-board, preview-board
// and board record block written from what they left in the model.
// Input: one byte picks the command (its index among the group's codes), one
// byte the header flags' long-header bit and the answer buffer's size, then
// the payload (any length).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "commands/device/DeviceCommands.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/DataBlockTable.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CPreviewBoardSimulator.h"
#include "protocol/CHtaParser.h"
#include "protocol/FrameChecksum.h"

namespace {

constexpr uint16_t kBlocks[] = {0x6a, 0x8c, 0x90, 0x94, 0x9c, 0xa0, 0xa1, 0xa2, 0xf0, 0xf1, 0x3cb, 0x10cb};

std::vector<uint32_t> g_codes;
std::vector<CSubBoardSimulator*> g_boards;
CPreviewBoardSimulator* g_preview = nullptr;

bool setUp() {
    spdlog::set_level(spdlog::level::off);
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

class FuzzAnswer : public CActiveUploadData {
public:
    explicit FuzzAnswer(size_t size) : CActiveUploadData(resolved(), 0), m_bytes(size, 0) {
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }

private:
    static tagSResolvedUploadBlock resolved() {
        tagSResolvedUploadBlock r;
        r.videoOutputBoards = g_boards;
        r.fiberBoards = g_boards;
        r.ledOutputBoards = g_boards;
        r.subBoards = g_boards;
        if (g_preview) r.previewBoards = {g_preview};
        return r;
    }
    std::vector<uint8_t> m_bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 2) return 0;
    const uint32_t code = g_codes[data[0] % g_codes.size()];
    const bool longHeader = data[1] & 1;
    const size_t header = longHeader ? 48 : 16;
    const size_t payload = std::min<size_t>(size - 2, 0xFFFF - header);

    std::vector<uint8_t> frame(header + payload, 0);
    frame[0] = static_cast<uint8_t>(code >> 8);
    frame[1] = static_cast<uint8_t>(code >> 16);
    frame[2] = static_cast<uint8_t>(code);
    frame[3] = static_cast<uint8_t>(frame.size());
    frame[4] = static_cast<uint8_t>(frame.size() >> 8);
    frame[9] = longHeader ? 1 : 0;
    frame[12] = 0x35;
    std::copy(data + 2, data + 2 + payload, frame.begin() + static_cast<long>(header));
    frame[11] = static_cast<uint8_t>(0x80 | (calcChecksum(frame.data(), 0, static_cast<int>(frame.size())) & 0x7F));

    auto wrapper = makeFrameWrapper();
    wrapper->channelType = FrameChannelType_HTA_LAN;
    wrapper->assignData(frame.data(), frame.size());
    CHtaParser::getInstance()->parse(wrapper);

    zelvo::ModelLock lock(zelvo::modelMutex());
    for (uint16_t block : kBlocks) {
        FuzzAnswer answer(32 + (size_t{data[1]} << 3));
        getDataBlockHandler(block)(answer);
    }
    return 0;
}
