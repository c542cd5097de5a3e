// The six net-port groups: the switch that enables them, their names, which
// net ports belong to them and their brightness. A change is saved with the
// basic parameters and reported as block 0x69; brightness and membership also
// go to the LED output boards.
#include <spdlog/spdlog.h>

#include <functional>
#include <vector>

#include "commands/device/DeviceSettingHandlers.h"
#include "commands/device/DeviceSettingSupport.h"
#include "core/LogRateLimit.h"
#include "device/DataBlockCodes.h"
#include "device/CBasicData.h"
#include "fpga/PictureFrames.h"

using namespace devicecmd::setting;

namespace {

// The list sizes below follow from this limit: 2 + 6 * 34 = 206 for texts and 2 + 6 * 4 = 26 for
// brightness. Change them together, or entries would be read past the end of the copied list.
constexpr size_t kMaxGroups = 6;
constexpr size_t kTextListSize = 206;   // count, then six entries of index and 32 bytes
constexpr size_t kBrightListSize = 26;  // count, then six entries of index and brightness
constexpr size_t kTextEntrySize = 34;
constexpr size_t kBrightEntrySize = 4;

// Reads the count and at most six entries; logs the count as the hosts expect.
template <typename Entry>
std::vector<Entry> readEntries(CHostToArmBaseFrame& command, size_t listSize, size_t entrySize, uint16_t& count,
                               const std::function<Entry(const std::vector<uint8_t>&, size_t)>& entryAt) {
    const auto p = command.copyPayload(listSize, 0);
    // The caller gets the count as sent, not the limited one, so that countAccepted can still turn
    // it down. With a count of 9, six entries are read and logged, and then the request changes
    // nothing.
    count = u16At(p, 0);
    if (count > kMaxGroups)
        ZELVO_LOG_LIMITED(spdlog::level::err, "over netport group cnt, max cnt {}, current cnt={}", kMaxGroups, count);
    dumpRequest(command);
    ZELVO_LOG_LIMITED(spdlog::level::info, "groupCnt={}", count);
    std::vector<Entry> entries;
    // Entry n starts behind the two count bytes: the third text entry is at 2 + 34 * 2 = 70.
    for (size_t n = 0; n < std::min<size_t>(count, kMaxGroups); ++n) entries.push_back(entryAt(p, 2 + entrySize * n));
    return entries;
}

tagSNetportGroupTextEntry textEntryAt(const std::vector<uint8_t>& p, size_t at) {
    tagSNetportGroupTextEntry e{};
    e.index = u16At(p, at);
    // Copies the whole field, including bytes after a zero, because the same entry also carries
    // group contents. With 32 bytes of text the last entry starts at 172 and ends at 206, exactly
    // the end of the list.
    std::copy(p.begin() + static_cast<long>(at + 2), p.begin() + static_cast<long>(at + 2 + sizeof e.text), e.text);
    return e;
}

tagSNetportGroupBrightEntry brightEntryAt(const std::vector<uint8_t>& p, size_t at) {
    return {u16At(p, at), u16At(p, at + 2)};
}

// A count outside 1..6 changes nothing.
bool countAccepted(uint16_t count) { return count >= 1 && count <= kMaxGroups; }

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> enableNetportGroup(CHostToArmBaseFrame& command) {
    // The copy is filled with zeros, so a request without payload reads as 0.
    const uint8_t enable = command.copyPayload(1, 0)[0];
    dumpRequest(command);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SEnableNetportGroup enable={}", command.getClassName(), +enable);
    if (!helper().getProcessorParam().setNetportGroupEnable(enable)) return {};
    // Sent only after the setter has stored the new switch, and not at all when the switch is
    // unchanged.
    sendNetportBright();
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SEnableNetportGroup enable={} bChange : {}", command.getClassName(),
                      +enable, 1);
    command.saveBasicAndOutputBoardParamAndUploadBlocks({DB_NetportGroup});
    return {};
}

std::list<FrameWrapperPtr> setNetportGroupNames(CHostToArmBaseFrame& command) {
    uint16_t count = 0;
    const auto entries = readEntries<tagSNetportGroupTextEntry>(command, kTextListSize, kTextEntrySize, count,
                                                                 textEntryAt);
    for (const auto& e : entries) ZELVO_LOG_LIMITED(spdlog::level::info, "groupIdx={},str={}", +e.index, textOf(e.text,
                                                    sizeof e.text));
    // The count is tested first, so a refused list never reaches the setter. Names are saved with
    // the basic parameters alone; nothing goes to the output boards.
    if (!countAccepted(count) || !helper().getProcessorParam().setNetportGroupNames(entries)) return {};
    command.saveBasicParamAndUploadBlocks({DB_NetportGroup});
    return {};
}

// Uses the entry layout of the names, but the 32 bytes are not text here, so they are logged as
// hex rows.
std::list<FrameWrapperPtr> setNetportGroupContents(CHostToArmBaseFrame& command) {
    uint16_t count = 0;
    const auto entries = readEntries<tagSNetportGroupTextEntry>(command, kTextListSize, kTextEntrySize, count,
                                                                 textEntryAt);
    for (const auto& e : entries) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "groupIdx={}", +e.index);
        zelvo::logFrameHexRows(std::span<const uint8_t>(e.text, sizeof e.text));
    }
    if (!countAccepted(count) || !helper().getProcessorParam().setNetportGroupContents(entries)) return {};
    // Membership affects the brightness of the net ports, so that is sent again once the new
    // contents are stored.
    sendNetportBright();
    command.saveBasicAndOutputBoardParamAndUploadBlocks({DB_NetportGroup});
    return {};
}

std::list<FrameWrapperPtr> setNetportGroupBrightness(CHostToArmBaseFrame& command) {
    uint16_t count = 0;
    const auto entries = readEntries<tagSNetportGroupBrightEntry>(command, kBrightListSize, kBrightEntrySize, count,
                                                                   brightEntryAt);
    for (const auto& e : entries) ZELVO_LOG_LIMITED(spdlog::level::info, "groupIdx={},bright={}", +e.index, +e.bright);
    // A list that changes nothing ends here as well, so repeating the same brightness neither
    // sends to the boards nor saves.
    if (!countAccepted(count) || !helper().getProcessorParam().setNetportGroupBrightness(entries)) return {};
    sendNetportBright();
    command.saveBasicAndOutputBoardParamAndUploadBlocks({DB_NetportGroup});
    return {};
}

}  // namespace devicecmd
