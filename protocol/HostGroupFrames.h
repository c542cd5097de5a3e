#pragma once
// The five group bases of the host command classes. A command class derives
// from the base of its group (main type high byte) and overrides only
// localProcess: group 0x00 (also 0x0101 and the heartbeat 0x9999), 0x01
// (registered, no command of its own), 0x04, 0x0b and 0x10. The bases add
// the save-and-upload services their groups use.
#include <cstdint>
#include <set>
#include <vector>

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
    // group's batch is open, stores them as its deferred set (replacing the
    // set stored before; they go out when the batch ends).
    static void setParamToFpgaOrDefer(COutputGroup& group, const std::set<EFpgaParamType>& types);

    void saveAllOutputGroupsAndUploadBlocks(uint8_t group);
    void saveAllOutputGroupsAndUpload();
    // Queues the upload even for an empty block list.
    void uploadOutputGroupBlocks(uint8_t group, const std::vector<uint16_t>& blocks);
};
