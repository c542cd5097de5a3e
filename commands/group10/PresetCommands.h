#pragma once
// The preset-scene commands of an output group (codes 100200-100712) and its
// scene groups (100801-100806): loading a preset, naming, flags and colour,
// capturing, deleting and emptying, order, the cyclic record, and the scene
// groups the cyclic preset thread plays. Only a preset load that is refused
// answers the host; every change reaches it through the active upload. Rows
// of the table in OutputGroupCommands.cpp.
#include "commands/group10/OutputGroupCommands.h"

namespace group10 {

std::list<FrameWrapperPtr> loadPresetScene(SOutputGroupRequest& request);           // 100200
std::list<FrameWrapperPtr> setPresetSceneName(SOutputGroupRequest& request);        // 100300
std::list<FrameWrapperPtr> deletePresetScene(SOutputGroupRequest& request);         // 100400
std::list<FrameWrapperPtr> setLoadColorAndBright(SOutputGroupRequest& request);     // 100500
std::list<FrameWrapperPtr> setCyclicMode(SOutputGroupRequest& request);             // 100601
std::list<FrameWrapperPtr> enableCyclic(SOutputGroupRequest& request);              // 100602
std::list<FrameWrapperPtr> setCyclicInterval(SOutputGroupRequest& request);         // 100603
std::list<FrameWrapperPtr> setCyclicList(SOutputGroupRequest& request);             // 100604
std::list<FrameWrapperPtr> lookUpGroupOnly(SOutputGroupRequest& request);           // 100701, 100704
std::list<FrameWrapperPtr> movePresetScene(SOutputGroupRequest& request);           // 100702
std::list<FrameWrapperPtr> loadPresetSceneByIdx(SOutputGroupRequest& request);      // 100703
std::list<FrameWrapperPtr> replacePresetScene(SOutputGroupRequest& request);        // 100705
std::list<FrameWrapperPtr> emptyPresetScene(SOutputGroupRequest& request);          // 100706
std::list<FrameWrapperPtr> emptyPresetScenes(SOutputGroupRequest& request);         // 100707
std::list<FrameWrapperPtr> setPresetSceneColor(SOutputGroupRequest& request);       // 100708
std::list<FrameWrapperPtr> resetPresetSceneSort(SOutputGroupRequest& request);      // 100712

std::list<FrameWrapperPtr> newSceneGroup(SOutputGroupRequest& request);             // 100801
std::list<FrameWrapperPtr> deleteSceneGroup(SOutputGroupRequest& request);          // 100802
std::list<FrameWrapperPtr> enableSceneGroupPolling(SOutputGroupRequest& request);   // 100803
std::list<FrameWrapperPtr> setSceneGroupIntervals(SOutputGroupRequest& request);    // 100804
std::list<FrameWrapperPtr> setSceneGroupName(SOutputGroupRequest& request);         // 100805
std::list<FrameWrapperPtr> setSceneGroupPresets(SOutputGroupRequest& request);      // 100806

}  // namespace group10
