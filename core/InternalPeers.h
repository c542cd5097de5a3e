#pragma once
// The addresses an internal peer (the preview-board and image-library
// applications, which run on the device) may connect from: loopback, or one
// listed, comma-separated, in the "persist.zelvo.internalpeers" setting. The
// setting is read when the main loop starts (or at the first question
// before), not on every question.
// Thread-safety: any thread.
#include <string>

namespace zelvo {

bool isInternalPeerAddress(const std::string& address);
// Reads the setting again.
void loadInternalPeers();

}  // namespace zelvo
