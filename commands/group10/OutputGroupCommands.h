#pragma once
// The host command classes of the output groups: main types 0x1000-0x10FF,
// 183 classes from "CHostToArmFrame100200" to "CHostToArmFrame10b501". All
// derive CHostToArmFrame10 and are registered before main from one table,
// one row per code: the payload size copied before the handler runs (the
// command's fixed record), whether the whole request is dumped at debug level,
// the row's log line, the handler and, for a command with a list, what the
// list needs, and whether it is served before the device is ready (all but
// the text measure wait for the power-on load, answered busy until then). A
// frame shorter than its record and list is refused before the handler runs
// (CHostToArmBaseFrame::process). A row without a handler is a command the
// device accepts and ignores (nothing read, logged or answered); a row whose
// family is not built yet logs one warning and does nothing else.
//
// A handler runs on the thread that parsed its frame, with the model lock
// held (the parser takes it); a subtitle measure that must load its font
// goes on as a job (OsdCommands.h). One command object serves every request of its
// class, so a handler keeps nothing between requests: everything comes from
// the request handed to it and from the model.
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "protocol/HostAnswerResult.h"
#include "protocol/HostGroupFrames.h"
#include "protocol/PayloadFields.h"

struct SOutputGroupCommandRow;

// One request as a handler sees it: the command object (request, serial,
// answer flag, save-and-upload services) and the first `size` payload bytes
// (the frame carries them all, and its list).
struct SOutputGroupRequest {
    CHostToArmFrame10& command;
    const SOutputGroupCommandRow& row;
    std::vector<uint8_t> payload;

    std::string className() const { return command.getClassName(); }
    // The row's log line at info level: the same line again within a second
    // (a host repeating one command) is held back and counted.
    template <typename... Args>
    void logLine(Args&&... args) const {
        logCommandLine(className(), fmt::format(fmt::runtime(rowLogLine()), std::forward<Args>(args)...));
    }
    const char* rowLogLine() const;
    // Limited by the command: some rows' lines begin with their values.
    static void logCommandLine(const std::string& command, const std::string& text);
    // The payload bytes the request carries (after the header).
    size_t payloadLength() const;
};

using OutputGroupCommandHandler = std::list<FrameWrapperPtr> (*)(SOutputGroupRequest& request);

// What a row's record names that its screen must hold, or a field with a
// range; a request naming nothing held, or a value out of the range, is
// refused with result 10 and changes nothing. A layer list and an area list
// name their items by the leading 32-bit id of each sub-block after the
// 24-byte header (a list naming some held items acts on those); a scalar id
// (an OSD or background slot, a mode) or a ranged value (a direction, a
// count, a canvas side, a sub-frame, a switch only a double canvas has) is
// `width` little-endian bytes at `offset`, and all its bytes 0xEE lie past
// every range.
// Preset, SceneGroup and OsdSlot are scalar ids of those items.
enum class EScreenItem : uint8_t { None, LayerList, AreaList, Id, Value, Preset, SceneGroup, OsdSlot };
struct SScreenItemField {
    EScreenItem kind = EScreenItem::None;
    uint8_t offset = 0;
    uint8_t width = 0;
};

struct SOutputGroupCommandRow {
    uint32_t code;                      // main type << 8 | sub-command, e.g. 0x102714
    uint32_t size;                      // payload bytes copied before the handler runs
    bool dump;                          // the request is logged in rows of 16 bytes first
    const char* logLine;                // the row's header log line, or null
    OutputGroupCommandHandler handler;  // null: accepted, does nothing
    // The bytes the payload's list needs, from payload offset 0; null: no list.
    payloadfields::PayloadNeed list = nullptr;
    // Run before the device is ready too: the handler reads and changes no
    // screen. The others with a handler are answered busy until the power-on
    // load has applied (CHostToArmBaseFrame::needsLoadedModel).
    bool servedBeforeReady = false;
    SScreenItemField ids = {};  // the record's field naming something held, if any
    payloadfields::SKeptTexts kept = {};  // the record's texts the device keeps, if any
};

// Whether a row's command waits for the device to be ready.
constexpr bool needsLoadedModel(const SOutputGroupCommandRow& row) { return row.handler && !row.servedBeforeReady; }

// The payload bytes a row's fields need in this payload: none for a row
// without a handler, else its record and its list.
uint64_t payloadFieldsOf(const SOutputGroupCommandRow& row, std::span<const uint8_t> payload);

// Every registered command, in code order.
std::span<const SOutputGroupCommandRow> outputGroupCommandTable();
