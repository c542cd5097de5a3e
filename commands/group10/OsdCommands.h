#pragma once
// The OSD commands of an output group (codes 103001-103021: subtitle checks
// and settings, name, size, scroll, lock, opacity, clearing a slot, binding a
// logo picture) and its backgrounds (104003-104010: clearing, solid colours,
// binding a picture). Drawing and loading pictures is posted as a background
// job; the busy kind of that job is claimed here, in the step that tests it,
// and released by the job. A subtitle command (10300c, 10300d) whose font
// must first be read and parsed runs from its measure on as a pool job
// charged to its host (core/Backlog.h), which sends its answer. Rows of the
// table in OutputGroupCommands.cpp.
#include "commands/group10/OutputGroupCommands.h"

namespace group10 {

std::list<FrameWrapperPtr> checkSubtitleText(SOutputGroupRequest& request);     // 103001
std::list<FrameWrapperPtr> checkNewSubtitle(SOutputGroupRequest& request);      // 103002
std::list<FrameWrapperPtr> setOsdName(SOutputGroupRequest& request);            // 103003
std::list<FrameWrapperPtr> logOsdCommand(SOutputGroupRequest& request);         // 103004, 103006, 103007, 10300a
std::list<FrameWrapperPtr> setOsdDisplaySize(SOutputGroupRequest& request);     // 103005
std::list<FrameWrapperPtr> setOsdScroll(SOutputGroupRequest& request);          // 103008
std::list<FrameWrapperPtr> setOsdPosLock(SOutputGroupRequest& request);         // 10300b
std::list<FrameWrapperPtr> setSubtitle(SOutputGroupRequest& request);           // 10300c
std::list<FrameWrapperPtr> measureSubtitle(SOutputGroupRequest& request);       // 10300d
std::list<FrameWrapperPtr> setOsdOpacity(SOutputGroupRequest& request);         // 103010
std::list<FrameWrapperPtr> deleteOsdResource(SOutputGroupRequest& request);     // 103020
std::list<FrameWrapperPtr> loadOsdLogo(SOutputGroupRequest& request);           // 103021

std::list<FrameWrapperPtr> logBackgroundCommand(SOutputGroupRequest& request);  // 104003, 104006, 104007, 10400d
std::list<FrameWrapperPtr> deleteBackground(SOutputGroupRequest& request);      // 104008
std::list<FrameWrapperPtr> setSolidBackground(SOutputGroupRequest& request);    // 10400e
std::list<FrameWrapperPtr> loadBackgroundImage(SOutputGroupRequest& request);   // 104010

}  // namespace group10
