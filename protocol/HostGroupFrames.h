#pragma once
// The five group bases of the host command classes. A command class derives
// from the base of its group (main type high byte) and overrides only
// localProcess: group 0x00 (also 0x0101 and the heartbeat 0x9999), 0x01
// (registered, no command of its own), 0x04, 0x0b and 0x10. The bases add
// the save-and-upload services their groups use.
#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "core/STcpClientContext.h"
#include "device/OutputGroupRecords.h"

#include "protocol/CHostToArmBaseFrame.h"

class CHostToArmFrame00 : public CHostToArmBaseFrame {
public:
    using CHostToArmBaseFrame::CHostToArmBaseFrame;

    void uploadBlocksForItems(const std::vector<uint16_t>& blocks, const std::vector<uint32_t>& imageIds);
    void saveSecurityParamAndUploadBlocks(const std::vector<uint16_t>& blocks);
    void uploadPreviewBoardBlocks(uint16_t slot, uint8_t boardType, const std::vector<uint16_t>& blocks);
    void savePreviewBoardParamAndUploadBlocks(uint16_t slot, uint8_t boardType, const std::vector<uint16_t>& blocks);
};

class CHostToArmFrame01 : public CHostToArmBaseFrame {
public:
    using CHostToArmBaseFrame::CHostToArmBaseFrame;
};

class CHostToArmFrame04 : public CHostToArmBaseFrame {
public:
    using CHostToArmBaseFrame::CHostToArmBaseFrame;
};

class CHostToArmFrame0b : public CHostToArmBaseFrame {
public:
    using CHostToArmBaseFrame::CHostToArmBaseFrame;
};

class COutputGroup;

class CHostToArmFrame10 : public CHostToArmBaseFrame {
public:
    using CHostToArmBaseFrame::CHostToArmBaseFrame;

    // Pushes the parameter types of `group` to the FPGA now, or, while the
    // group's batch is open, adds them to its deferred set: every command of
    // the batch reaches the FPGA when the batch ends.
    static void setParamToFpgaOrDefer(COutputGroup& group, const std::set<EFpgaParamType>& types);

    // Parameter batch of one group. Opening defers the group's pushes;
    // `owner` is the host connection that opened it (kNoTcpClient for UDP).
    // A batch that no command has used (opened or pushed into) for
    // kBatchIdle is closed by a timer thread, logged.
    static constexpr std::chrono::seconds kBatchIdle{10};
    static void beginParamBatch(COutputGroup& group, TcpClientHandle owner);
    // Closes the batch and pushes what it deferred in one SetParamToFpga
    // call, also when nothing was deferred or the batch was not open.
    static void endParamBatch(COutputGroup& group);
    // A host that leaves cannot close its batches any more: they are closed
    // for it. Takes the model lock.
    static void endParamBatchesOf(TcpClientHandle owner);

    void saveAllOutputGroupsAndUploadBlocks(uint8_t group);
    void saveAllOutputGroupsAndUpload();
    // Queues the upload even for an empty block list.
    void uploadOutputGroupBlocks(uint8_t group, const std::vector<uint16_t>& blocks);
};
