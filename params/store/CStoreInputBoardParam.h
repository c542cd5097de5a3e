#pragma once
// Mapper of one video input board's document: per input port the video
// settings of its CVideoSource (name, EDID, brightness and colour, control
// bytes, clip, input network, mosaic) and, for an IP input board, its net-port
// decode method and IP-camera joint configurations. A load builds each port's
// source afresh from the port type's defaults and the document, then replaces
// the live source whole. The board loaded is the one the document's header
// names, whatever slot and type the mapper was made for. Each port's settings
// carry its index ("videoIdx") and go back to that port; a package written
// before the index was kept gives them to the port of their place in the list.
#include "params/store/CBaseStoreParam.h"

class CStoreInputBoardParam : public CBaseStoreParam {
public:
    CStoreInputBoardParam(uint16_t slot, uint8_t boardType) : m_slot(slot), m_boardType(boardType) {}
    void saveParam(Json& document) override;
    Apply stageParam(Json& document) override;

    uint16_t getSlot() const { return m_slot; }
    uint8_t getBoardType() const { return m_boardType; }

private:
    uint16_t m_slot;
    uint8_t m_boardType;
};
