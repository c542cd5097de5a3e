#include "fpga/HotBackupFrames.h"

std::vector<FrameWrapperPtr> setInputVideoHotBackup_ex(const std::vector<COutputGroup*>&) { return {}; }

std::vector<FrameWrapperPtr> setInputVideoSplice_ex(const std::vector<COutputGroup*>&) { return {}; }

void sendAudioChoice() {}

void sendAudioVolume() {}
