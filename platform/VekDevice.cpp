/*
 * Parses a small text file into lists of command frames and copies them into descriptors the
 * caller supplies. A load replaces the one shared g_file under the mutex, and both request
 * functions read it under the same mutex, failing with VekErrorNoFile until a load has succeeded.
 * They clip what they copy to the caller's room but report the full counts and lengths.
 */
#include "platform/VekDevice.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct SCommand {
    std::vector<uint8_t> bytes;
    int32_t delayMs = 0;
};

struct SLoadedFile {
    bool loaded = false;
    // Keeps this value when the file has no port line.
    int32_t portIndex = 0xFFFF;
    std::vector<SCommand> sendCommands;
    std::vector<SCommand> saveCommands;
};

std::mutex g_vekMutex;
SLoadedFile g_file;

// Joins the words before pairing digits, so "0A 1 B" gives the bytes 0A 1B. An odd number of
// digits or a character that is not hex fails; no digits at all gives an empty command. The digit
// test also keeps stoul from throwing.
bool parseHex(std::istringstream& in, std::vector<uint8_t>& out) {
    std::string digits;
    std::string word;
    while (in >> word) digits += word;
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
            return false;
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// Stops at the first bad line. A later port line replaces an earlier one, and '#' starts a comment
// only as the first non-blank character: "send 01 # x" is a format error.
int32_t parseFile(std::istream& file, SLoadedFile& out) {
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        std::string keyword;
        if (!(in >> keyword) || keyword[0] == '#') continue;
        SCommand command;
        if (keyword == "port") {
            long port = 0;
            if (!(in >> port)) return platform::VekErrorFormat;
            out.portIndex = static_cast<int32_t>(port);
        } else if (keyword == "send") {
            if (!parseHex(in, command.bytes)) return platform::VekErrorFormat;
            out.sendCommands.push_back(std::move(command));
        } else if (keyword == "save") {
            long delay = 0;
            if (!(in >> delay) || !parseHex(in, command.bytes)) return platform::VekErrorFormat;
            command.delayMs = static_cast<int32_t>(delay);
            out.saveCommands.push_back(std::move(command));
        } else {
            return platform::VekErrorFormat;
        }
    }
    return platform::VekOk;
}

}  // namespace

int32_t VekReceiverRcvParamInitFromFile(const char* path) {
    if (!path) return platform::VekErrorOpen;
    std::ifstream file(path);
    if (!file) return platform::VekErrorOpen;
    SLoadedFile parsed;
    const int32_t result = parseFile(file, parsed);
    // The file is read and parsed before the lock is taken, so slow reading does not hold up the
    // other calls.
    std::lock_guard<std::mutex> lock(g_vekMutex);
    // Cleared before the result is looked at, so a format error leaves nothing loaded. A file that
    // does not open returns earlier and leaves the previous one in place.
    g_file = {};
    if (result < 0) return result;
    parsed.loaded = true;
    g_file = std::move(parsed);
    return platform::VekOk;
}

int32_t VekReceiverGetSendCMDData(tagSVekSendCmdData* data) {
    if (!data || !data->cmdBuffers || !data->cmdLengths || data->cmdCount < 0) return platform::VekErrorDescriptor;
    std::lock_guard<std::mutex> lock(g_vekMutex);
    if (!g_file.loaded) return platform::VekErrorNoFile;
    const size_t capacity = static_cast<size_t>(data->cmdCount);
    for (size_t i = 0; i < g_file.sendCommands.size() && i < capacity; ++i) {
        const auto& bytes = g_file.sendCommands[i].bytes;
        // cmdLengths[i] is the buffer's room on entry and the command's full length on return.
        // With room 4 and a 6-byte command, 4 bytes are copied and 6 is reported, so set the
        // lengths again before each call. A negative length counts as no room.
        const size_t room = static_cast<size_t>(std::max(data->cmdLengths[i], 0));
        if (data->cmdBuffers[i]) std::memcpy(data->cmdBuffers[i], bytes.data(), std::min(room, bytes.size()));
        data->cmdLengths[i] = static_cast<int32_t>(bytes.size());
    }
    // Not clipped: with capacity 2 and five commands, two entries are filled and 5 is returned.
    // The capacity had to be read from this field first.
    data->cmdCount = static_cast<int32_t>(g_file.sendCommands.size());
    return platform::VekOk;
}

int32_t VekReceiverGetSaveCMDData(tagSVekSaveCmdData* data) {
    if (!data || !data->records || data->capacity < 0) return platform::VekErrorDescriptor;
    std::lock_guard<std::mutex> lock(g_vekMutex);
    if (!g_file.loaded) return platform::VekErrorNoFile;
    const size_t capacity = static_cast<size_t>(data->capacity);
    for (size_t i = 0; i < g_file.saveCommands.size() && i < capacity; ++i) {
        const SCommand& command = g_file.saveCommands[i];
        tagSVekSaveCmdRecord& record = data->records[i];
        // A 1600-byte command copies 1536 bytes yet reports 1600. After a shorter command the rest
        // of the record's data keeps its old contents.
        std::memcpy(record.data, command.bytes.data(), std::min(sizeof record.data, command.bytes.size()));
        record.length = static_cast<int32_t>(command.bytes.size());
        record.delayMs = command.delayMs;
    }
    // Output only here, unlike in the send request; the room comes from the separate capacity
    // field.
    data->cmdCount = static_cast<int32_t>(g_file.saveCommands.size());
    data->portIndex = g_file.portIndex;
    return platform::VekOk;
}
