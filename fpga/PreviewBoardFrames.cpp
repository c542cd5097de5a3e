#include "fpga/PreviewBoardFrames.h"

#include <spdlog/spdlog.h>

// The frame builders of the preview board come with the rest of the FPGA
// control subsystem; until then the refresh requests are only logged.
void sendPreviewBoardFrame01() { spdlog::debug("{}: preview layout not sent", __func__); }

void sendPreviewBoardFrame20() { spdlog::debug("{}: preview internal layout not sent", __func__); }

void sendPreviewBoardFrame0d() { spdlog::debug("{}: preview display settings not sent", __func__); }

void sendPreviewBoardSourceInfo() { spdlog::debug("{}: preview source list not sent", __func__); }
