// Arbitrary EDID records through the input EDID builder. Input: port type,
// EDID type code, physical-address value and custom-product-type byte, then
// the 266-byte record (shorter inputs are padded with zeros). Unless the
// record carries a complete EDID, which must come out unchanged, the result
// must be a valid 256-byte EDID: header, checksums, and either one extension
// block or 128 zero bytes.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/CVideoSource.h"
#include "fpga/BuildInputEdid.h"

namespace {

uint8_t sum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return static_cast<uint8_t>(s);
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    uint8_t head[4] = {};
    std::memcpy(head, data, size < 4 ? size : 4);
    tagSOGEDIDInfo record;
    std::memset(&record, 0, sizeof record);
    if (size > 4) std::memcpy(&record, data + 4, size - 4 < sizeof record ? size - 4 : sizeof record);

    uint8_t out[kEdidSize];
    check(BuildInputEdid(head[0], head[2], head[1], &record, out, head[3]));
    if (((record.flags >> 12) & 3) == 2) {
        check(std::memcmp(out, record.data, kEdidSize) == 0);
        return 0;
    }
    static const uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    check(std::memcmp(out, kHeader, 8) == 0);
    check(sum(out, kEdidBlockSize) == 0);
    if (out[126] == 1) {
        check(out[128] == 0x02 || out[128] == 0x70);
        check(sum(out + kEdidBlockSize, kEdidBlockSize) == 0);
    } else {
        check(out[126] == 0);
        for (size_t i = kEdidBlockSize; i < kEdidSize; ++i) check(out[i] == 0);
    }
    return 0;
}
