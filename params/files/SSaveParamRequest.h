#pragma once
// One queued save: which part of the model to write (its kind) and the output
// groups and boards concerned. Groups are named by index and boards by slot
// and board type, never by pointer: a save runs seconds after its request,
// when a group may be deleted or a board pulled, and the saver looks each one
// up again. Requests are copied whole and ordered by kind and targets; the
// save thread keeps one request per kind, the targets merged. The monitor
// text is not part of the order. A plain value type.
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/SharedText.h"

enum ESaveParamType : int32_t {
    ESaveParamType_None = 0,
    ESaveParamType_All = 1,
    ESaveParamType_Basic = 2,
    ESaveParamType_Security = 3,
    ESaveParamType_OutputGroup = 4,
    ESaveParamType_AllOutputGroup = 5,
    ESaveParamType_InputBoard = 6,
    ESaveParamType_OutputBoard = 7,
    ESaveParamType_PreviewBoard = 8,
    ESaveParamType_MonitorParams = 9,
};

// A board by its slot and board type.
using SaveBoardKey = std::pair<uint16_t, uint8_t>;

struct SSaveParamRequest {
    ESaveParamType kind = ESaveParamType_None;
    std::vector<uint8_t> outputGroups;
    std::vector<SaveBoardKey> inputBoards;
    std::vector<SaveBoardKey> outputBoards;
    SharedText monitorText;  // the monitoring settings (kinds 1 and 9), shared
    std::chrono::steady_clock::time_point time;  // when it was last posted

    bool sameTargets(const SSaveParamRequest& other) const {
        return kind == other.kind && outputGroups == other.outputGroups && inputBoards == other.inputBoards &&
               outputBoards == other.outputBoards && monitorText == other.monitorText;
    }

    // By kind, then groups, input boards and output boards, each compared
    // element by element (a prefix first).
    friend bool operator<(const SSaveParamRequest& a, const SSaveParamRequest& b) {
        return std::tie(a.kind, a.outputGroups, a.inputBoards, a.outputBoards) <
               std::tie(b.kind, b.outputGroups, b.inputBoards, b.outputBoards);
    }
};
