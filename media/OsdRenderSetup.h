#pragma once
// Turns an OSD record of an output group into the settings of a drawing
// object: text, font file (the system font folder first, then the web font
// folder), colours, effects, direction, alignment, font size, character
// spacing and canvas size; and derives the smaller record an OSD thumbnail is
// drawn from. Works on the caller's own drawing object and record copy: no
// locks, safe on any thread.
#include <cstdint>
#include <memory>

#include "device/COGOsdInfo.h"
#include "platform/CSkia.h"

// Configures `skia` from `osd`; an empty pointer does nothing. A picture OSD
// only sets the canvas and text area to its display size.
void configSkiaByOsdInfo(const COGOsdInfo& osd, const std::shared_ptr<CSkia>& skia);

// Sets the font file of a text OSD on `skia`, as configSkiaByOsdInfo does.
void setOsdFontFile(const SOsdTextParam& text, CSkia& skia);

// A copy of `osd` whose display is shrunk as a thumbnail shows it: as if the
// output group (groupWidth x groupHeight) were 200 pixels high (400 wide for a
// column), the text never under 60 pixels across and never enlarged.
COGOsdInfo makeThumbnailOsdInfo(const COGOsdInfo& osd, uint32_t groupWidth, uint32_t groupHeight);
