#pragma once
// Every data block a host can read, read the way a host reads it: the codes
// the data-block table serves, each asked for every board, output group and
// listed item it can name (the lists read first from the list blocks), over a
// TCP connection of its own. Two snapshots, before and after something, are
// compared key by key ("0x38 group 2", "0x47 group 0 item 5").
//
// Codes the caller leaves out (blocks that are live by nature) are not read.
// A served code that none of the shapes below knows is reported, so a block
// added to the table cannot go unread.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/HostClient.h"

namespace zelvotest {

// A host connection that reads whole answers: every exchange ends with the
// network-state answer, so a request that is answered by nothing costs no
// time-out. Nothing else may be sent on it (it is never registered for
// the active uploads).
class BlockReadLink {
public:
    bool connect(int port) { return m_host.connect(port); }
    bool connected() const { return m_host.connected(); }
    void close() { m_host.close(); }
    // The block of the read of `code` with `args` from payload byte 18 on:
    // the body of its answer (8-byte frame header off), empty when none came.
    // False when the link broke or an answer was malformed.
    bool read(uint16_t code, const Bytes& args, Bytes& block,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The two halves of `read`, for reads sent ahead of their answers:
    // answers come back in the order the reads were sent.
    bool send(uint16_t code, const Bytes& args);
    bool receive(Bytes& block, std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    TcpHostClient m_host;
};

// The block read of `code`, `args` from payload byte 18 on.
Bytes blockReadWith(uint16_t code, const Bytes& args);

using BlockSnapshot = std::map<std::string, Bytes>;

struct SSnapshotResult {
    BlockSnapshot blocks;
    std::vector<uint16_t> unknownCodes;  // served, but no shape knows how to ask for them
    bool linkFailed = false;
};

// Reads every block the table serves, but the codes in `leftOut`.
SSnapshotResult readEveryBlock(BlockReadLink& link, const std::set<uint16_t>& leftOut);

// The codes the service's data-block table has a writer of its own for.
std::vector<uint16_t> servedBlockCodes();

// The keys whose blocks differ, with the first bytes where they do; at most
// `shown` of them in full. Empty when the snapshots are the same.
std::string describeDifferences(const BlockSnapshot& before, const BlockSnapshot& after, size_t shown = 12);

}  // namespace zelvotest
