#pragma once
// The data-block table: for every 16-bit block code its writer and its name.
// A writer fills the answer buffer of a CArmToHostAnswer (through
// CBlockWriter) and returns the number of bytes it wrote; 0 means nothing to
// send. Codes 0 to 0xFFFE all have a writer: their own, or the default writer,
// which logs "detect 0x{:04x}" and writes nothing; 0xFFFF has none.
//
// Thread-safe: the table is built once, on first use from any thread, and is
// only read afterwards, without a lock.
#include <cstddef>
#include <cstdint>
#include <string>

class CArmToHostAnswer;

using DataBlockHandler = uint32_t (*)(CArmToHostAnswer& answer);

// The writer of a block code; null for 0xFFFF.
DataBlockHandler getDataBlockHandler(uint16_t code);
// The block's name, "Unknown Command" without one, "" for 0xFFFF.
std::string getDataBlockName(uint16_t code);

// The answer buffer a block needs, in a read over TCP and in an active
// upload, when the usual 20000 bytes cannot hold its largest answer (a
// screen's custom split lines); 0 for the others.
size_t getDataBlockLongAnswerSize(uint16_t code);

// The writer of codes without one of their own.
uint32_t writeDefaultBlock(CArmToHostAnswer& answer);
