#pragma once
// Device-wide input settings to the FPGA: the input hot-backup pairs (0x52),
// the mosaic input splice (0x53), the audio source of each master group (0xC2)
// and the audio volume (0xC1). All frames go to the main board over raw
// Ethernet. Builders ending in _ex return wrappers; the senders send their
// list at once. Any thread; each takes the model lock.
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

// One frame per non-null group.
std::vector<FrameWrapperPtr> setInputVideoHotBackup_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setInputVideoSplice_ex(const std::vector<COutputGroup*>& groups);
// One frame per master group whose source could be resolved; records the
// source applied in the basic parameters.
std::vector<FrameWrapperPtr> setAuidoChoice_ex();
std::vector<FrameWrapperPtr> setAuidoVolume_ex();
void sendAudioChoice();
void sendAudioVolume();
