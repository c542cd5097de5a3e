/*
 * Packs flash commands into checksummed frames for the microcontrollers' serial lines, and carries
 * out the flash commands a host sends. A host command either goes on as a low-level upgrade frame
 * or is served by a virtual flash, whose address ranges stand for two files. There an erase opens
 * a transfer, pages must then arrive in order into a temporary file, and a check over exactly
 * those bytes renames it over the real one. Each range has its own transfer state, and m_mutex is
 * held for the whole of each virtual command.
 */
#include "upgrade/CFlashOperation.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "core/Crc32.h"
#include "core/FileUtils.h"
#include "fpga/FlashFrames.h"
#include "platform/DeviceRoot.h"
#include "platform/ShellRunner.h"

namespace {

constexpr uint8_t kMcuFlashFrameType = 6;
constexpr uint8_t kFlashReadReplyType = 7;
constexpr size_t kMcuFrameHead = 8;

// Addresses below 0x500000 are offsets into the executable. Project offsets count from 0xA00000,
// so 0xA00100 is byte 0x100 of that file. The gap between the two belongs to neither.
constexpr uint32_t kExecutableEnd = 0x500000;
constexpr uint32_t kProjectBase = 0xA00000;
constexpr uint32_t kProjectEnd = 0xB00000;
constexpr const char* kExecutable = "/system/bin/mirsent";
// Lies in the same directory as its target, as the project's temporary file does, so the final
// rename replaces the old file without copying.
constexpr const char* kExecutableTemp = "/system/bin/mirsentTemp";
constexpr const char* kProject = "/data/local/OmbrelProject";
constexpr const char* kProjectTemp = "/data/local/OmbrelProjectTemp";
// The executable must not be writable by anyone but its owner; the project
// file is data.
constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kProjectMode = 0644;

// Puts an 8-byte head before the body, with the total size low byte first in bytes 3 and 4: a body
// of 256 gives 264, so 0x08 and 0x01. A null or too long body gives an empty vector, which
// sendMcuFlashFrame drops without sending.
std::vector<uint8_t> buildFlashFrame(uint8_t type, size_t length, const uint8_t* body) {
    if (!body || length > kMaxMcuFlashCommand) return {};
    std::vector<uint8_t> frame(kMcuFrameHead + length, 0);
    frame[0] = type;
    const size_t total = frame.size();
    frame[3] = static_cast<uint8_t>(total);
    frame[4] = static_cast<uint8_t>(total >> 8);
    std::copy(body, body + length, frame.begin() + kMcuFrameHead);
    uint8_t sum = 0;
    for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
    // Byte 7 is still zero while the sum is taken, and its top bit is then set, so just seven bits
    // of the sum count. Type 6 with four zero bytes sums to 6 + 12 = 0x12 and is stored as 0x92.
    frame[7] = static_cast<uint8_t>(sum | 0x80);
    return frame;
}

// Who sent a virtual-flash command, for the log: the link and its peer bytes.
std::string describeRequester(int32_t channelType, uint16_t hostSerial, const FrameWrapperPtr& source) {
    std::string peer;
    if (source) {
        for (uint8_t b : source->peer) peer += fmt::format("{:02x}", b);
    }
    return fmt::format("channel {} serial {} descriptor {} peer {}", channelType, hostSerial,
                       source ? source->descriptor : 0, peer);
}

void sendMcuFlashFrame(const char* operation, int32_t channelType, int32_t controlType, size_t length,
                       const uint8_t* command) {
    const std::vector<uint8_t> bytes = buildMcuFlashFrame(length, command);
    if (bytes.empty()) return;
    FrameWrapperPtr frame = makeFrameWrapper(true);
    frame->assignData(bytes.data(), bytes.size());
    frame->channelType = channelType;
    frame->controlType = controlType;
    spdlog::debug("{} operation: {}", operation, frameWrapperToString(frame));
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->sendRawFrame(frame);
}

}  // namespace

// Sub-commands without a counterpart give 0, among them EraseA and the 1024-byte read and write.
uint8_t lowUpgradeSubCommand(uint8_t subCommand) {
    switch (subCommand) {
        case FlashSub_CrcCheck: return 135;
        case FlashSub_Erase: return 50;
        case FlashSub_Read256: return 86;
        case FlashSub_Write256: return 134;
        default: return 0;
    }
}

std::vector<uint8_t> buildMcuFlashFrame(size_t length, const uint8_t* command) {
    return buildFlashFrame(kMcuFlashFrameType, length, command);
}

std::vector<uint8_t> buildFlashReadReply(size_t length, const uint8_t* data) {
    return buildFlashFrame(kFlashReadReplyType, length, data);
}

CFlashOperation* CFlashOperation::getInstance() {
    static CFlashOperation instance;
    return &instance;
}

void CFlashOperation::OpFrontPanelFlash(size_t length, const uint8_t* command) {
    sendMcuFlashFrame("OpFrontPanelFlash", FrameChannelType_ATFM_UART, FrameControlType_UPGRADE_ATFA_RS232, length,
                      command);
}

void CFlashOperation::OpPowerBoardFlash(size_t length, const uint8_t* command) {
    sendMcuFlashFrame("OpPowerBoardFlash", FrameChannelType_ATPower_UART, FrameControlType_UPGRADE_ATPower_UART,
                      length, command);
}

// Has the same control type as the front panel's frames; the channel type alone tells the two
// apart.
void CFlashOperation::OpMainArmBoardFlash(size_t length, const uint8_t* command) {
    sendMcuFlashFrame("OpMainArmBoardFlash", FrameChannelType_ATMMC_UART, FrameControlType_UPGRADE_ATFA_RS232,
                      length, command);
}

void CFlashOperation::dealHostFlashCommand(size_t length, std::span<const uint8_t> payload, int32_t channelType,
                                           uint16_t hostSerial, const FrameWrapperPtr& source) {
    // A payload shorter than the command leaves the remaining fields zero, and a longer one is
    // cut. The length parameter is just logged. Commands whose chip type field is neither 3 nor 4
    // end here without effect.
    if (payload.empty()) return;
    tagSFlashCommand command{};
    std::memcpy(&command, payload.data(), std::min(payload.size(), sizeof command));
    spdlog::debug("CFlashOperation/{}: operation {} of {} bytes from {}", __func__, command.subCommand, length,
                  describeRequester(channelType, hostSerial, source));
    if (command.chipTypeField == 3) {
        const uint8_t sub = command.subCommand;
        const bool paced = sub == FlashSub_CrcCheck || sub == FlashSub_Write256;
        // The data size follows from the sub-command, not from the command's length, which for a
        // CRC check is the range to check. An erase thus goes out with no data and no interval, a
        // page with 256 bytes and 10.
        size_t dataLength = 0;
        if (sub == FlashSub_Write256) dataLength = 256;
        if (sub == FlashSub_CrcCheck) dataLength = 4;
        sLowUpgrade(command.slot, command.boardType, 1, command.chipIdx, lowUpgradeSubCommand(sub), command.address,
                    command.length, dataLength ? command.data : nullptr, dataLength, paced ? 10 : 0);
        return;
    }
    if (command.chipTypeField == 4) opMainArmBoardVirtualFlash(command, channelType, hostSerial, source);
}

// The sum is taken in 64 bits because it could wrap in 32: 0xFFFFFF00 + 0x200 would become 0x100
// and pass as executable. A page at 0x4FFF00 ends exactly at 0x500000 and still fits, while one at
// 0x4FFF80 reaches past it and belongs to no range.
CFlashOperation::VirtualRange CFlashOperation::rangeOf(uint32_t address, uint32_t length) {
    const uint64_t end = uint64_t{address} + length;
    if (end <= kExecutableEnd) return VirtualRange::Executable;
    if (address >= kProjectBase && end <= kProjectEnd) return VirtualRange::Project;
    return VirtualRange::None;
}

// Gives the project's transfer for None as well, so callers must rule None out first, as the erase
// and write paths do.
CFlashOperation::VirtualFlashTransfer& CFlashOperation::transferOf(VirtualRange range) {
    return range == VirtualRange::Executable ? m_executable : m_project;
}

void CFlashOperation::opMainArmBoardVirtualFlash(const tagSFlashCommand& command, int32_t channelType,
                                                 uint16_t hostSerial, const FrameWrapperPtr& source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const VirtualRange range = rangeOf(command.address, command.length);
    switch (command.subCommand) {
        case FlashSub_EraseA:
        case FlashSub_Erase:
            eraseVirtual(range, channelType, hostSerial, source);
            break;
        case FlashSub_Write256:
            if (command.length == 256 && range != VirtualRange::None) writeVirtual(range, command, 256);
            break;
        case FlashSub_Write1024:
            if (command.length == 1024 && range != VirtualRange::None) writeVirtual(range, command, 1024);
            break;
        case FlashSub_Read256:
            // Reads are answered for the project file alone; a read in the executable's range gets
            // no reply.
            if (range == VirtualRange::Project) readVirtual(command, 256, channelType, source);
            break;
        case FlashSub_Read1024:
            if (range == VirtualRange::Project) readVirtual(command, 1024, channelType, source);
            break;
        case FlashSub_CrcCheck:
            checkVirtual(command, channelType, hostSerial, source);
            break;
        default:
            break;
    }
}

// Starts a transfer, or restarts one, for the whole range whatever length the command names. Just
// the temporary file is removed, so the installed file stays in place until a check passes. For
// the executable the root mount becomes writable first and stays so until checkVirtual() turns it
// back.
void CFlashOperation::eraseVirtual(VirtualRange range, int32_t channelType, uint16_t hostSerial,
                                   const FrameWrapperPtr& source) {
    if (range == VirtualRange::None) return;
    const bool executable = range == VirtualRange::Executable;
    spdlog::info("CFlashOperation/opMainArmBoardVirtualFlash: erase of the {} asked by {}",
                 executable ? "executable" : "project file", describeRequester(channelType, hostSerial, source));
    if (executable) {
        platform::runCommand("mount -o rw,remount /");
        platform::runCommand("sync");
    }
    zelvo::removeRegularFile(platform::devicePath(executable ? kExecutableTemp : kProjectTemp));
    transferOf(range) = VirtualFlashTransfer{true, false, 0};
}

void CFlashOperation::writeVirtual(VirtualRange range, const tagSFlashCommand& command, size_t pageSize) {
    VirtualFlashTransfer& transfer = transferOf(range);
    const bool executable = range == VirtualRange::Executable;
    // The caller has checked the range, so the subtraction cannot go below zero. With pages at
    // 0xA00000 and 0xA00100 written, the next offset must be 0x200; a second page at 0xA00100
    // gives 0x100 and breaks the transfer.
    const uint64_t offset = executable ? command.address : command.address - kProjectBase;
    if (!transfer.open || transfer.broken || offset != transfer.nextOffset) {
        // A lost, repeated or reordered page would leave a file whose check
        // could still pass by chance over the wrong bytes: refuse it and fail
        // the transfer.
        if (!transfer.broken)
            spdlog::warn("CFlashOperation/opMainArmBoardVirtualFlash: page at 0x{:x} refused, expected 0x{:x}{}",
                         uint32_t{command.address}, transfer.nextOffset, transfer.open ? "" : " after an erase");
        if (transfer.open) transfer.broken = true;
        return;
    }
    const std::string path = platform::devicePath(executable ? kExecutableTemp : kProjectTemp);
    if (!zelvo::writeFileAt(path, command.data, pageSize, offset)) {
        spdlog::info("open {} error", path);
        transfer.broken = true;
        return;
    }
    ::chmod(path.c_str(), executable ? kExecutableMode : kProjectMode);
    // Moves on after a successful write alone, by the page's own size, so 256-byte and 1024-byte
    // pages can be mixed in one transfer.
    transfer.nextOffset += pageSize;
}

// Reads the installed project file, not the temporary one, so pages of a running transfer do not
// show. If the read fails, no reply is sent.
void CFlashOperation::readVirtual(const tagSFlashCommand& command, size_t pageSize, int32_t channelType,
                                  const FrameWrapperPtr& source) {
    const std::string path = platform::devicePath(kProject);
    std::vector<uint8_t> page(pageSize, 0);
    if (!zelvo::readFileRange(path, page.data(), page.size(), command.address - kProjectBase)) {
        spdlog::info("open {} error", path);
        return;
    }
    const std::vector<uint8_t> bytes = buildFlashReadReply(page.size(), page.data());
    FrameWrapperPtr reply = makeFrameWrapper(true);
    reply->assignData(bytes.data(), bytes.size());
    reply->channelType = channelType;
    if (source) {
        reply->descriptor = source->descriptor;
        std::memcpy(reply->peer, source->peer, sizeof reply->peer);
        reply->controlType = source->controlType;
    }
    reply->debug = "flash read-back";
    CFrameDispatcher* dispatcher = isApplicationCreated() ? getFrameDispatcher() : nullptr;
    if (dispatcher) dispatcher->sendRawFrame(reply);
}

// Ends the transfer whatever the outcome: a failed check removes the temporary file, and the state
// is reset, so the host must begin again with an erase.
void CFlashOperation::checkVirtual(const tagSFlashCommand& command, int32_t channelType, uint16_t hostSerial,
                                   const FrameWrapperPtr& source) {
    const bool executable = uint64_t{command.address} + command.length <= kExecutableEnd;
    VirtualFlashTransfer& transfer = executable ? m_executable : m_project;
    const std::string temp = platform::devicePath(executable ? kExecutableTemp : kProjectTemp);
    uint32_t expected = 0;
    std::memcpy(&expected, command.data, sizeof expected);

    // Only a check over exactly the bytes written since the erase may move
    // them into place: a shorter one would install bytes nobody checked.
    const uint32_t base = executable ? 0 : kProjectBase;
    // After four pages of 256 bytes the check must name the range's base address and a length of
    // 1024; 1000 would be refused, even if the image itself is that long.
    const bool coversWritten = transfer.open && !transfer.broken && command.length > 0 &&
                               command.address == base && command.length == transfer.nextOffset;
    // Becomes true just when the file's size and CRC both agree. The CRC comes as an optional, and
    // an empty one equals no number, so a pass cut short counts as a failed check.
    bool match = false;
    std::ifstream file(temp, std::ios::binary);
    if (!file) {
        spdlog::info("open {} error", temp);
    } else if (!coversWritten) {
        spdlog::warn("CFlashOperation/opMainArmBoardVirtualFlash: check of 0x{:x} bytes at 0x{:x} does not cover "
                     "the 0x{:x} bytes written",
                     uint32_t{command.length}, uint32_t{command.address}, transfer.nextOffset);
    } else {
        // A CRC of its own for each check: transfers of the two ranges may interleave.
        match = zelvo::getFileSize(temp) == int64_t{command.length} &&
                zelvo::calcStreamRangeCrc32UnlessStopping(file, 0, command.length) == expected;
    }
    file.close();

    const std::string target = platform::devicePath(executable ? kExecutable : kProject);
    if (match) {
        // The data must reach the disk before the rename does; otherwise a power cut could leave
        // the real name on a file with missing contents.
        zelvo::fsyncFile(temp);
        ::chmod(temp.c_str(), executable ? kExecutableMode : kProjectMode);
        if (!zelvo::renameFile(temp, target)) std::perror("rename");
    } else {
        zelvo::removeRegularFile(temp);
    }
    spdlog::info("CFlashOperation/opMainArmBoardVirtualFlash: check of the {} {} asked by {}",
                 executable ? "executable" : "project file", match ? "passed" : "failed",
                 describeRequester(channelType, hostSerial, source));
    transfer = VirtualFlashTransfer{};
    // The system partition goes back to read-only whatever the check gave.
    if (executable) {
        platform::runCommand("mount -o ro,remount /");
        platform::runCommand("sync");
    }
}
