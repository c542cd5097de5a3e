#pragma once
// Shared names of the output path: frames are always held by shared pointers,
// and the LAN thread and the parallel frame keep them per (board type, chip
// index) and slot, both keys ascending as unsigned numbers.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <utility>

class COutputBaseFrame;
class CBaseOutputThread;

using OutputFramePtr = std::shared_ptr<COutputBaseFrame>;
using OutputFrameList = std::list<OutputFramePtr>;
// slot -> frames queued for it, oldest first
using OutputSlotMap = std::map<uint16_t, OutputFrameList>;
// (board type, chip index) -> slots
using OutputGroupKey = std::pair<uint8_t, uint8_t>;
using OutputPendingMap = std::map<OutputGroupKey, OutputSlotMap>;

// The pacing step of the output threads and frames (microseconds).
inline constexpr int64_t kOutputStepUs = 200;

// Slot of a frame addressed to every slot of its board.
inline constexpr uint16_t kAllSlots = 0xFFFF;
