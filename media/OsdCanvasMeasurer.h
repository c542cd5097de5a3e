#pragma once
// How large an OSD comes out when drawn: the size the drawing engine
// configures from an OSD record (a picture OSD takes its display size; a text
// OSD is as long as its text, or as the display when the custom display size
// bit asks for at least that, and as wide as the display across), before the
// engine's 65500-pixel cut, so a caller can refuse what cannot be drawn. The
// subtitle commands measure through this one interface before they accept
// settings, and ask it first what font the measure must load (a measure
// that loads one runs off the parser).
//
// The measurer in place draws nothing: it configures a CSkia from the record
// and reads its text area. Tests may install a fixed one. Thread-safe: the
// measurer is swapped under a mutex and shared with callers still using the
// old one.
#include <cstdint>
#include <memory>

#include "device/COGOsdInfo.h"

struct SOsdCanvasSize {
    uint64_t width = 0;
    uint64_t height = 0;
};

class IOsdCanvasMeasurer {
public:
    virtual ~IOsdCanvasMeasurer() = default;
    virtual SOsdCanvasSize canvasSize(const COGOsdInfo& osd) = 0;
    // Bytes of font file the measure of `osd` reads and parses before it can
    // lay the text out: 0 when its font is loaded.
    virtual uint64_t fontBytesToLoad(const COGOsdInfo& osd) { return 0; }
};

// The drawing engine's measure.
class COsdTextMeasurer : public IOsdCanvasMeasurer {
public:
    SOsdCanvasSize canvasSize(const COGOsdInfo& osd) override;
    uint64_t fontBytesToLoad(const COGOsdInfo& osd) override;
};

// The measurer in use (the drawing engine's until another is installed).
std::shared_ptr<IOsdCanvasMeasurer> osdCanvasMeasurer();
// Installs `measurer`; null puts the drawing engine's back.
void setOsdCanvasMeasurer(std::shared_ptr<IOsdCanvasMeasurer> measurer);

// The canvas size of `osd` as drawn.
SOsdCanvasSize measureOsdCanvas(const COGOsdInfo& osd);
// What measuring `osd` reads and parses first (IOsdCanvasMeasurer::fontBytesToLoad).
uint64_t osdFontBytesToLoad(const COGOsdInfo& osd);
