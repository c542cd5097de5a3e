// Arbitrary device-state commands (login, time, chip versions, USB, audio,
// brightness, factory reset, parameter push, readiness probe, flash packets,
// heartbeat; backups, file notices, quick files, receiving-card and upgrade
// files, flash operations, pass-through, FPGA debug and receiving-card data;
// processor-wide settings: net-port groups, input groups and bindings, device
// EDID, working modes, preview display, input hot backup) through the host
// parser and their handlers, then the operation status, file and parameter
// blocks written from what they left in the model, in short buffers.
// Input: one byte picks the command, one byte the header flags (long header,
// AES) and the answer size, then the payload (any length).
#include <cstdint>
#include <vector>

#include "fuzz/support/CommandFuzz.h"

namespace {

constexpr uint32_t kCodes[] = {0x000200, 0x000600, 0x001200, 0x001300, 0x001400, 0x001600, 0x004100, 0x004200,
                               0x004601, 0x004c01, 0x004c02, 0x005100, 0x005200, 0x005600, 0x999900,
                               // files, backups, flash and pass-through (indexes 15 on)
                               0x000801, 0x000802, 0x000803, 0x000804, 0x001c01, 0x001c03, 0x001c04, 0x001c05,
                               0x002001, 0x002002, 0x002003, 0x002004, 0x002005, 0x002101, 0x008601, 0x008602,
                               0x008603, 0x008604, 0x009e01, 0x009e05, 0x009e07, 0x00a101, 0x00a102, 0x00a104,
                               0x00a901, 0x00a903, 0x00cb00, 0x00cd00,
                               // processor-wide settings (indexes 45 on)
                               0x005700, 0x005800, 0x005900, 0x005a00, 0x005f01, 0x005f02, 0x005f03, 0x005f04,
                               0x006200, 0x006311, 0x006500, 0x006601, 0x006602, 0x006603, 0x006604, 0x006801,
                               0x006802, 0x006a01, 0x006a02, 0x006a03, 0x006a04, 0x006a05, 0x005c00, 0x008140};
constexpr uint16_t kBlocks[] = {0x6d, 0x6e, 0x6f, 0x80, 0x89, 0x8a, 0x73, 0x78, 0x79, 0x84, 0x8d, 0x8e, 0x8f,
                                // processor-wide settings
                                0x69, 0x6b, 0x71, 0x7a, 0x7b, 0x7e, 0x82, 0x83, 0x88, 0x8b};

bool setUp() {
    fuzzsupport::quietOnPrivateRoot();
    return true;
}

// The operation, U-disk and receiving-card kinds the blocks report.
tagSResolvedUploadBlock kinds(uint8_t kind) {
    tagSResolvedUploadBlock r;
    r.processId = kind;
    r.uDiskFileKind = kind & 1;
    r.rcvFileKind = kind & 3;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    // Flags: long header, answer, AES.
    fuzzsupport::runCommandCase({data, size}, {kCodes, 0x0D, 0x34, kBlocks, 8, 2},
                                [](std::span<const uint8_t> input) { return kinds(input.back()); });
    return 0;
}
