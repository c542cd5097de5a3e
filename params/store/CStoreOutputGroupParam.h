#pragma once
// Mapper of one output group's "ogParam" document: canvas and port joint,
// output-port areas, name, EDID, layers, colour and image quality, split
// lines, precise colour, HDR and the timing and effect sections. A load
// applies every section to a temporary group first and then assigns that
// group to the live one whole, so a document with a type error never reaches
// the live group. The side-file directory is where the group's OSD, logo,
// background and quick files lie beside the document.
#include <string>

#include "params/store/CBaseStoreParam.h"

class COutputGroup;

class CStoreOutputGroupParam : public CBaseStoreParam {
public:
    CStoreOutputGroupParam(int32_t groupIdx, std::string sideDir)
        : m_groupIdx(static_cast<uint8_t>(groupIdx)), m_sideDir(std::move(sideDir)) {}
    void saveParam(Json& document) override;
    // The apply returns false for a null document or "outputGroupInfo";
    // true once applied (the group made when missing).
    Apply stageParam(Json& document) override;

    uint8_t getGroupIdx() const { return m_groupIdx; }
    const std::string& getSideDir() const { return m_sideDir; }

private:
    static bool applyGroup(const COutputGroup& loaded, uint8_t groupIdx, uint8_t screenType, uint8_t canvasType);

    uint8_t m_groupIdx;
    std::string m_sideDir;
};
