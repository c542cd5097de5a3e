#pragma once
// Input hot-backup, mosaic splice and audio frames.
//
// Not built yet: the builders give no frames and the senders send nothing,
// so SetParamToFpga already calls every one of them in its place.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

std::vector<FrameWrapperPtr> setInputVideoHotBackup_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setInputVideoSplice_ex(const std::vector<COutputGroup*>& groups);
void sendAudioChoice();
void sendAudioVolume();
