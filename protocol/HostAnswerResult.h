#pragma once
// Result codes of the immediate answer (host_answer_immediately), shared by
// every command group.
#include <cstdint>

enum EHostAnswerResult : uint32_t {
    HostAnswer_Success = 0,
    HostAnswer_InvalidParam = 10,       // "invalid param!"; also a frame shorter than its fields
    HostAnswer_WorkModeRefused = 11,    // a preset load in bypass mode
    HostAnswer_ResourceExceed = 12,     // "resource exceed!"
    HostAnswer_Busy = 13,               // "busy!", and a UDP command the device's backlog cannot take now
    HostAnswer_ResourceBelowMin = 15,   // "resource exceed min limit!"
};
