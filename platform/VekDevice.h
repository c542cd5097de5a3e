#pragma once
// The receiving-card library of the device: it turns a receiving-card
// parameter file (".rcvcmd" or ".rcvbp") into the command frames that make the
// cards use it (send) or store it (save). On the device this is the maker's
// closed library; here it is a stand-in with the same calls and descriptors,
// reading a small text format of its own:
//
//   # comment                      ignored, as are blank lines
//   port <n>                       output-port index of the save commands
//   send <hex bytes>               one send command
//   save <delay ms> <hex bytes>    one save command and the wait after it
//
// Hex bytes may be separated by blanks. Like the library, the stand-in
// reports the number of commands and each command's length as the file has
// them, even where they exceed the caller's capacity (it never writes past
// the buffers it was given); callers must bound what they use.
//
// Thread-safe: one loaded file for the process, guarded by a mutex, as the
// library keeps one file for the following request.
#include <cstdint>

#pragma pack(push, 1)
// Descriptor of a send request (28 bytes).
struct tagSVekSendCmdData {
    uint8_t** cmdBuffers;  // cmdCount entries on entry, each 2048 bytes
    int32_t* cmdLengths;   // byte count of each command
    int32_t cmdCount;      // capacity on entry, number of commands on return
    int32_t capacity20;    // 4096 on entry
    int32_t capacity24;    // 4096 on entry
};
static_assert(sizeof(tagSVekSendCmdData) == 28);

// One save command (1560 bytes).
struct tagSVekSaveCmdRecord {
    uint8_t data[1536];
    int32_t length;
    int32_t delayMs;  // wait after the command
    int32_t reserved;  // -1 on entry
    uint8_t unused[4];
    uint8_t zero[8];
};
static_assert(sizeof(tagSVekSaveCmdRecord) == 1560);

// Descriptor of a save request (52 bytes).
struct tagSVekSaveCmdData {
    int32_t field0;     // -1 on entry
    int32_t portIndex;  // -1 on entry; its low 16 bits name the output port on return
    int32_t field8;     // -1 on entry
    uint8_t flag;       // 1 on entry
    uint8_t zero[16];
    uint8_t unused29[3];
    tagSVekSaveCmdRecord* records;  // capacity records
    int32_t cmdCount;               // 4096 on entry, number of commands on return
    uint8_t unused44[4];
    int32_t capacity;  // 4096
};
static_assert(sizeof(tagSVekSaveCmdData) == 52);
#pragma pack(pop)

namespace platform {

// Results of the stand-in (negative is failure, as with the library).
enum EVekResult : int32_t {
    VekOk = 0,
    VekErrorOpen = -1,       // the file does not open
    VekErrorFormat = -2,     // a line the format does not know
    VekErrorNoFile = -3,     // no file loaded
    VekErrorDescriptor = -4  // a descriptor without buffers
};

}  // namespace platform

// Loads one parameter file for the following request.
int32_t VekReceiverRcvParamInitFromFile(const char* path);
// Fills the command list of a send of the loaded file.
int32_t VekReceiverGetSendCMDData(tagSVekSendCmdData* data);
// Fills the command list of a save of the loaded file.
int32_t VekReceiverGetSaveCMDData(tagSVekSaveCmdData* data);
