#pragma once
// Mapper of the "previewBoardParam" document: the preview board's echo and
// web-play switches and, per video output port, what it shows and which
// preset it previews. Applies only while the device has a usable preview
// board, through the board's and ports' setters.
#include "params/store/CBaseStoreParam.h"

class CStorePreviewBoardParam : public CBaseStoreParam {
public:
    void saveParam(Json& document) override;
    Apply stageParam(Json& document) override;
};
