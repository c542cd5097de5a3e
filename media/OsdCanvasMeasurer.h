#pragma once
// How large an OSD comes out when drawn: the canvas size the drawing engine
// configures from an OSD record (a picture OSD takes its display size; a
// text OSD is as long as its text, or as the display when the custom display
// size bit asks for at least that, and as wide as the display across). The
// subtitle commands measure through this one interface before they accept
// settings.
//
// No drawing engine is built yet, so the measurer in place is a stand-in
// (COsdCanvasEstimate) that estimates text length from the font pixel size;
// tests install a fixed measurer. Thread-safe: the measurer is swapped under
// a mutex and shared with callers still using the old one.
#include <cstdint>
#include <memory>
#include <string>

#include "device/COGOsdInfo.h"

struct SOsdCanvasSize {
    uint64_t width = 0;
    uint64_t height = 0;
};

class IOsdCanvasMeasurer {
public:
    virtual ~IOsdCanvasMeasurer() = default;
    // `fontFile` is the font the text is drawn with ("" the default face).
    virtual SOsdCanvasSize canvasSize(const COGOsdInfo& osd, const std::string& fontFile) = 0;
};

// The stand-in: every character advances by the font pixel size (half of it
// for a single-byte character), plus the record's character spacing.
class COsdCanvasEstimate : public IOsdCanvasMeasurer {
public:
    SOsdCanvasSize canvasSize(const COGOsdInfo& osd, const std::string& fontFile) override;
};

// The measurer in use (the stand-in until another is installed).
std::shared_ptr<IOsdCanvasMeasurer> osdCanvasMeasurer();
// Installs `measurer`; null puts the stand-in back.
void setOsdCanvasMeasurer(std::shared_ptr<IOsdCanvasMeasurer> measurer);

// The canvas size of `osd` as drawn: its font resolved, then measured.
SOsdCanvasSize measureOsdCanvas(const COGOsdInfo& osd);

// The font file of a face name: the system font directory's file of that
// name when it is a regular file, else the web font directory's. A face
// name that is not a plain file name (empty, a path, "." or "..", control
// bytes) gives "": the default face, so a host cannot have any other file
// opened as a font.
std::string osdFontFilePath(const std::string& faceName, const std::string& systemFontDir,
                            const std::string& webFontDir);
