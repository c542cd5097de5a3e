#pragma once
// The host command classes of the output groups: main types 0x1000-0x10FF,
// 183 classes from "CHostToArmFrame100200" to "CHostToArmFrame10b501". All
// derive CHostToArmFrame10 and are registered before main from one table,
// one row per code: the payload size copied before the handler runs, whether
// the whole request is dumped at debug level, the row's log line and the
// handler. A row without a handler is a command the device accepts and
// ignores (nothing read, logged or answered); a row whose family is not
// built yet logs one warning and does nothing else.
//
// A handler runs on the thread that parsed its frame, with the model lock
// held (the parser takes it). One command object serves every request of its
// class, so a handler keeps nothing between requests: everything comes from
// the request handed to it and from the model.
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <vector>

#include "protocol/HostGroupFrames.h"

struct SOutputGroupCommandRow;

// One request as a handler sees it: the command object (request, serial,
// answer flag, save-and-upload services) and the first `size` payload bytes,
// zero-filled where the request is shorter.
struct SOutputGroupRequest {
    CHostToArmFrame10& command;
    const SOutputGroupCommandRow& row;
    std::vector<uint8_t> payload;

    std::string className() const { return command.getClassName(); }
    // The payload bytes the request carries (after the header).
    size_t payloadLength() const;
};

using OutputGroupCommandHandler = std::list<FrameWrapperPtr> (*)(SOutputGroupRequest& request);

struct SOutputGroupCommandRow {
    uint32_t code;                      // main type << 8 | sub-command, e.g. 0x102714
    uint32_t size;                      // payload bytes copied before the handler runs
    bool dump;                          // the request is logged in rows of 16 bytes first
    const char* logLine;                // the row's header log line, or null
    OutputGroupCommandHandler handler;  // null: accepted, does nothing
};

// Every registered command, in code order.
std::span<const SOutputGroupCommandRow> outputGroupCommandTable();
