#pragma once
// Writers of the input binding and input group blocks: the id lists (0x82,
// 0x83) of the whole device, and the contents (0x7a, 0x7b) of the bindings or
// groups the answer names. Records that do not fit end the block; each writer
// runs under the model mutex and returns the bytes it wrote.
#include <cstdint>

class CArmToHostAnswer;

uint32_t writeInputBinding(CArmToHostAnswer& answer);     // 0x7a
uint32_t writeInputGroup(CArmToHostAnswer& answer);       // 0x7b
uint32_t writeInputBindingNum(CArmToHostAnswer& answer);  // 0x82
uint32_t writeInputGroupNum(CArmToHostAnswer& answer);    // 0x83
