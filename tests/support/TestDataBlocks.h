#pragma once
// Writers of a test's own, answered before the service's data-block table for
// their codes while a ScopedDataBlock lives. Only test programs link this; the
// service's table cannot be changed.
#include <cstdint>
#include <string>

#include "datablocks/DataBlockTable.h"

namespace zelvotest {

class ScopedDataBlock {
public:
    ScopedDataBlock(uint16_t code, std::string name, DataBlockHandler writer);
    ~ScopedDataBlock();
    ScopedDataBlock(const ScopedDataBlock&) = delete;
    ScopedDataBlock& operator=(const ScopedDataBlock&) = delete;

private:
    uint16_t m_code;
};

}  // namespace zelvotest
