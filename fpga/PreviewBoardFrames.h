#pragma once
// Frames to the preview board's application, the TCP peer registered as
// client type 7: its origin layout (sub-command 0x01), its internal-source
// layout (0x20), its display settings (0x0d) and its source list (0x06).
// A message is cut into chunks of at most 1400 data bytes, each behind a
// 32-byte header (first word 0x00FA, checksum at byte 7), and goes out on
// channel type 12 to that peer's connection.
//
// The senders do nothing without a usable preview board or without the peer.
// Any thread; each takes the model lock while it reads the model.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

void sendPreviewBoardFrame01();
void sendPreviewBoardFrame20();
void sendPreviewBoardFrame0d();
void sendPreviewBoardSourceInfo();

// A message cut into chunks of whole records.
struct SPreviewChunks {
    uint32_t totalSize = 0;
    std::vector<std::vector<uint8_t>> chunks;
};

// Chunks of `unit` x floor(1400 / unit) bytes and a last one with the rest;
// always at least one (empty) chunk. A unit of 0 or above 1400 gives one
// chunk of the whole message.
SPreviewChunks splitPreviewData(const uint8_t* data, uint32_t size, uint16_t unit);
// One wrapper per chunk: header and chunk, addressed to the preview peer.
std::vector<FrameWrapperPtr> framingHeader(uint8_t subCommand, uint16_t unit, const SPreviewChunks& chunks);
// Copies of the wrappers to the preview peer's connection, in order.
void sendToPreviewBoard(const std::vector<FrameWrapperPtr>& frames);
