#pragma once
// The image-library commands of the host (001d01-001d13) and the replies of
// the image-library application (010100).
#include <string_view>

#include "commands/device/DeviceCommands.h"

namespace devicecmd {

std::list<FrameWrapperPtr> imageLibImportNotice(CHostToArmBaseFrame& command);  // 001d01
std::list<FrameWrapperPtr> imageLibImport(CHostToArmBaseFrame& command);        // 001d02
std::list<FrameWrapperPtr> imageLibImageRemark(CHostToArmBaseFrame& command);   // 001d10
std::list<FrameWrapperPtr> imageLibImageName(CHostToArmBaseFrame& command);     // 001d11
std::list<FrameWrapperPtr> imageLibDeleteImage(CHostToArmBaseFrame& command);   // 001d12
std::list<FrameWrapperPtr> imageLibClear(CHostToArmBaseFrame& command);         // 001d13
std::list<FrameWrapperPtr> imageLibReply(CHostToArmBaseFrame& command);         // 010100

}  // namespace devicecmd

// Reads one reply text of the image-library application into the model's
// image-library state. Never throws; takes the model lock.
void readImageLibReply(std::string_view text);
