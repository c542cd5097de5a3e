#pragma once
// Mapper of one output board's document: per video output the brightness and
// area ("videoInfo"), or per net port of an LED board (net-port or fiber) the
// area, backup flag and receiving-card layout ("portInfo"). The board loaded
// is the one the document's header names, whatever slot and type the mapper
// was made for.
#include "params/store/CBaseStoreParam.h"

class CStoreOutputBoardParam : public CBaseStoreParam {
public:
    CStoreOutputBoardParam(uint16_t slot, uint8_t boardType) : m_slot(slot), m_boardType(boardType) {}
    void saveParam(Json& document) override;
    // False only for a null document, a null "outputBoardInfo" or header.
    bool loadParam(Json& document) override;

    uint16_t getSlot() const { return m_slot; }
    uint8_t getBoardType() const { return m_boardType; }

private:
    void saveVideoLayout(Json& info);
    void saveLedLayout(Json& info);
    void loadVideoInfo(Json& info);
    void loadPortInfo(Json& info);

    uint16_t m_slot;
    uint8_t m_boardType;
};
