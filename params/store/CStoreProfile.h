#pragma once
// Mapper of the "profile" document, which marks a set of parameter files as a
// parameter package of this processor. It holds no model data: saving writes
// three fixed values, loading only tests them (processor type 42 in 8 bits
// and the file type "paramFile") and changes nothing.
#include "params/store/CBaseStoreParam.h"

class CStoreProfile : public CBaseStoreParam {
public:
    static constexpr uint8_t kProcessorType = 42;

    void saveParam(Json& document) override;
    // The apply returns true only for a profile of this processor.
    Apply stageParam(Json& document) override;
};
