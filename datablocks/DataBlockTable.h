#pragma once
// The data-block writers by 16-bit block code. A writer fills the answer
// buffer of a CArmToHostAnswer and returns the number of bytes it wrote. Every
// code from 0 to 0xFFFE has a writer: one registered for it, or the default
// writer, which writes nothing and logs "detect 0x{:04x}" at debug level;
// code 0xFFFF has none. Names of blocks come with their writers.
//
// Thread-safe: writers register at start-up (or in tests) and are looked up
// from any thread.
#include <cstdint>
#include <functional>
#include <string>

class CArmToHostAnswer;

using DataBlockHandler = std::function<uint32_t(CArmToHostAnswer& answer)>;

// The writer of a block code; empty for 0xFFFF.
DataBlockHandler getDataBlockHandler(uint16_t code);
// The block's name, "Unknown Command" without one, "" for 0xFFFF.
std::string getDataBlockName(uint16_t code);

// Registers (or, with an empty handler, removes) the writer and name of a
// code; 0xFFFF is refused. False when refused.
bool registerDataBlockHandler(uint16_t code, std::string name, DataBlockHandler handler);
