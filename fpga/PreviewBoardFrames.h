#pragma once
// Frames to the preview board's application: its origin layout (sub-command
// 0x01), its internal-source layout (0x20), its output's display settings
// (0x0d) and its source list (0x06). Each
// does nothing without a usable preview board. Any thread.
void sendPreviewBoardFrame01();
void sendPreviewBoardFrame20();
void sendPreviewBoardFrame0d();
void sendPreviewBoardSourceInfo();
