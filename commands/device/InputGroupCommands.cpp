// Input groups (named sets of inputs) and input bindings (inputs arranged in
// rows and columns into one picture): add, delete, set the members or the
// arrangement, rename. Changes are saved with the basic parameters and
// reported as blocks 0x83 and 0x7b (groups) or 0x82 and 0x7a (bindings).
// Member and port entries are stored as they come; the frame carries every
// entry it counts (its row's list).
#include <spdlog/spdlog.h>

#include <cstring>

#include "commands/device/DeviceSettingHandlers.h"
#include "commands/device/DeviceSettingSupport.h"
#include "device/DataBlockCodes.h"
#include "device/CBasicData.h"
#include "device/StorageBudget.h"
#include "protocol/HostAnswerResult.h"

using namespace devicecmd::setting;

namespace {

// Width of a name field in the requests; it also sets the payload length of the two rename
// commands.
constexpr size_t kNameSize = 32;

CBasicData& processorParam() { return helper().getProcessorParam(); }

// Whether "basicParam" may grow by `delta` bytes (the storage budget; logged
// when not).
bool basicFits(const CHostToArmBaseFrame& command, int64_t delta) {
    // Callers ask this before they touch the model, so a refusal leaves the groups and bindings as
    // they were. A negative delta stands for a shrinking document.
    return storagebudget::admit(command.getClassName(),
                                storagebudget::documentChange(storagebudget::basicDocumentBytes(processorParam()), delta));
}

int64_t recordsDelta(size_t before, size_t after, uint64_t bytes) {
    // Both counts are made signed before the subtraction, since size_t would wrap when a list
    // shrinks: from 5 entries to 2 at 10 bytes each gives -30.
    return (int64_t(after) - int64_t(before)) * int64_t(bytes);
}

// Entries are copied byte for byte, so Entry must be trivially copyable and laid out exactly as in
// the frame; adding a field to it changes the wire format. The length copied is that of bytes,
// which counts on copyPayload returning no more than was asked for.
template <typename Entry>
std::vector<Entry> readGroupEntries(const CHostToArmBaseFrame& command, size_t offset, uint8_t count) {
    const auto bytes = command.copyPayload(size_t{count} * sizeof(Entry), offset);
    std::vector<Entry> entries(count);
    // Skipped for an empty list, where data() may be null and memcpy must not be given a null
    // pointer.
    if (count) std::memcpy(entries.data(), bytes.data(), bytes.size());
    return entries;
}

tagSInputGroupInfo membersOf(const CHostToArmBaseFrame& command, size_t offset, uint8_t count) {
    // Only members is filled; the other fields stay at their zero-initialised values, so the
    // result suits setInputGroupMembers and is no complete group.
    tagSInputGroupInfo group{};
    group.members = readGroupEntries<tagSVideoId>(command, offset, count);
    return group;
}

// The arrangement fields from `at`: w, h, iw, ih, rows, columns; then the ports.
tagSInputBindInfo arrangementOf(const CHostToArmBaseFrame& command, const std::vector<uint8_t>& p, size_t at,
                                size_t portsAt, uint8_t portCount) {
    tagSInputBindInfo bind{};
    // The fields take 20 bytes: four of 4 bytes, then two of 2. With at = 38 they end at 58, and
    // with at = 7 at 27, which are the offsets where addInputBind and setInputBindInfo start their
    // ports. The name is not set here.
    bind.w = u32At(p, at);
    bind.h = u32At(p, at + 4);
    bind.iw = u32At(p, at + 8);
    bind.ih = u32At(p, at + 12);
    bind.row = u16At(p, at + 16);
    bind.column = u16At(p, at + 18);
    bind.ports = readGroupEntries<tagSInputBindPortInfo>(command, portsAt, portCount);
    return bind;
}

// False (logged) when no input group (or binding) has that id.
bool hasInputGroup(const CHostToArmBaseFrame& command, uint8_t id) {
    // The lookup serves only as an existence test; the group it fetches is dropped.
    tagSInputGroupInfo group{};
    if (processorParam().getInputGroup(id, group)) return true;
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: no input group {}: refused", command.getClassName(), +id));
    return false;
}
bool hasInputBind(const CHostToArmBaseFrame& command, uint8_t id) {
    tagSInputBindInfo bind{};
    if (processorParam().getInputBind(id, bind)) return true;
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: no input binding {}: refused", command.getClassName(), +id));
    return false;
}

// Every id from 1 to 255 is taken: refused, no room (12).
std::list<FrameWrapperPtr> noRoom(const CHostToArmBaseFrame& command, const char* what) {
    // Builds the answer only; the caller returns it at once, before any name or member is written.
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: 255 {} held, no more are added: refused", command.getClassName(), what));
    return command.answeredWith(HostAnswer_ResourceExceed);
}

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> addInputGroup(CHostToArmBaseFrame& command) {
    // Fixed part of 40 bytes: the member count in byte 1 and the name in bytes 8 to 39. The
    // members follow from byte 40.
    const auto p = command.copyPayload(40, 0);
    dumpRequest(command);
    const tagSInputGroupInfo members = membersOf(command, 40, p[1]);
    // Charges the new group and its members together: three members cost one kInputGroupBytes plus
    // three kInputGroupMemberBytes. Asking before addInputGroup keeps a refused request from
    // leaving an empty group behind.
    if (!basicFits(command, recordsDelta(0, 1, storagebudget::kInputGroupBytes) +
                                recordsDelta(0, members.members.size(), storagebudget::kInputGroupMemberBytes)))
        return storageRefusal(command);
    uint8_t id = 0;
    // Picks the id and hands it back by reference; the setters below need it.
    if (!processorParam().addInputGroup(id)) return noRoom(command, "input groups");
    // A new group is a change, named and filled or not.
    processorParam().setInputGroupName(id, p.data() + 8);
    processorParam().setInputGroupMembers(id, members);
    // The number of groups changes as well as their content, so both blocks are reported.
    command.saveBasicParamAndUploadBlocks({DB_InputGroupNum, DB_InputGroup});
    return {};
}

std::list<FrameWrapperPtr> deleteInputGroup(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(4, 0);
    dumpRequest(command);
    if (!hasInputGroup(command, p[0])) return command.answeredWith(HostAnswer_InvalidParam);
    // Only the number block is reported here, and nothing is saved when the model reports no
    // deletion.
    if (processorParam().deleteInputGroup(p[0])) command.saveBasicParamAndUploadBlocks({DB_InputGroupNum});
    return {};
}

std::list<FrameWrapperPtr> setInputGroupMembers(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(8, 0);
    dumpRequest(command);
    if (!hasInputGroup(command, p[0])) return command.answeredWith(HostAnswer_InvalidParam);
    // The count is in byte 1 as in addInputGroup, but the entries start at byte 8 because this
    // request carries no name.
    const tagSInputGroupInfo members = membersOf(command, 8, p[1]);
    tagSInputGroupInfo current;
    processorParam().getInputGroup(p[0], current);
    // Only the difference is charged, because the new list replaces the old one: going from 10
    // members to 4 passes minus six member sizes.
    if (!basicFits(command, recordsDelta(current.members.size(), members.members.size(),
                                         storagebudget::kInputGroupMemberBytes)))
        return storageRefusal(command);
    // The setter returns whether anything changed; resending the same members causes neither a
    // save nor a report.
    if (processorParam().setInputGroupMembers(p[0], members))
        command.saveBasicParamAndUploadBlocks({DB_InputGroup});
    return {};
}

std::list<FrameWrapperPtr> setInputGroupName(CHostToArmBaseFrame& command) {
    // The id is in byte 0 and the name starts at byte 4, 36 bytes in all.
    const auto p = command.copyPayload(4 + kNameSize, 0);
    dumpRequest(command);
    if (!hasInputGroup(command, p[0])) return command.answeredWith(HostAnswer_InvalidParam);
    if (processorParam().setInputGroupName(p[0], p.data() + 4)) command.saveBasicParamAndUploadBlocks({DB_InputGroup});
    return {};
}

std::list<FrameWrapperPtr> addInputBind(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(58, 0);
    dumpRequest(command);
    // In this request byte 0 is the port count, not an id. The name takes bytes 1 to 32, the
    // arrangement starts at byte 38 and the ports at byte 58.
    const tagSInputBindInfo arrangement = arrangementOf(command, p, 38, 58, p[0]);
    // As with a new group, the binding and its ports are charged in one request to the budget,
    // before an id is taken.
    if (!basicFits(command, recordsDelta(0, 1, storagebudget::kInputBindBytes) +
                                recordsDelta(0, arrangement.ports.size(), storagebudget::kInputBindPortBytes)))
        return storageRefusal(command);
    uint8_t id = 0;
    if (!processorParam().addInputBind(id)) return noRoom(command, "input bindings");
    // A new binding is a change, named and arranged or not.
    processorParam().setInputBindName(id, p.data() + 1);
    // Must follow addInputBind, which supplies the id; the name and the arrangement go in through
    // separate setters.
    processorParam().setInputBindInfo(id, arrangement);
    command.saveBasicParamAndUploadBlocks({DB_InputBindingNum, DB_InputBinding});
    return {};
}

std::list<FrameWrapperPtr> deleteInputBind(CHostToArmBaseFrame& command) {
    // The request is the id alone, one byte.
    const auto p = command.copyPayload(1, 0);
    dumpRequest(command);
    if (!hasInputBind(command, p[0])) return command.answeredWith(HostAnswer_InvalidParam);
    if (processorParam().deleteInputBind(p[0])) command.saveBasicParamAndUploadBlocks({DB_InputBindingNum});
    return {};
}

std::list<FrameWrapperPtr> setInputBindInfo(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(27, 0);
    dumpRequest(command);
    if (!hasInputBind(command, p[0])) return command.answeredWith(HostAnswer_InvalidParam);
    // Unlike in addInputBind, byte 0 is the binding id and byte 1 the port count; the arrangement
    // starts at byte 7 and the ports at byte 27.
    const tagSInputBindInfo arrangement = arrangementOf(command, p, 7, 27, p[1]);
    tagSInputBindInfo current;
    processorParam().getInputBind(p[0], current);
    // The binding already exists, so only the difference in ports counts; the other arrangement
    // fields do not enter the sum.
    if (!basicFits(command, recordsDelta(current.ports.size(), arrangement.ports.size(),
                                         storagebudget::kInputBindPortBytes)))
        return storageRefusal(command);
    if (processorParam().setInputBindInfo(p[0], arrangement))
        command.saveBasicParamAndUploadBlocks({DB_InputBinding});
    return {};
}

std::list<FrameWrapperPtr> setInputBindName(CHostToArmBaseFrame& command) {
    // The name follows the id directly at byte 1, without the gap that setInputGroupName has.
    const auto p = command.copyPayload(1 + kNameSize, 0);
    dumpRequest(command);
    if (!hasInputBind(command, p[0])) return command.answeredWith(HostAnswer_InvalidParam);
    if (processorParam().setInputBindName(p[0], p.data() + 1)) command.saveBasicParamAndUploadBlocks({DB_InputBinding});
    return {};
}

}  // namespace devicecmd
