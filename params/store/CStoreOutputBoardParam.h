#pragma once
// Mapper of one output board's document: per video output the brightness and
// area ("videoInfo"), or per net port of an LED board (net-port or fiber) the
// area, backup flag and receiving-card layout ("portInfo"). The board loaded
// is the one the document's header names, whatever slot and type the mapper
// was made for. A board that is out is saved all the same: it keeps its
// settings until it is plugged back and loads this document.
#include <optional>
#include <vector>

#include "device/COutputPortSimulator.h"
#include "params/store/CBaseStoreParam.h"

class CStoreOutputBoardParam : public CBaseStoreParam {
public:
    CStoreOutputBoardParam(uint16_t slot, uint8_t boardType) : m_slot(slot), m_boardType(boardType) {}
    void saveParam(Json& document) override;
    // The apply returns false only for a null document, a null
    // "outputBoardInfo" or header.
    Apply stageParam(Json& document) override;

    uint16_t getSlot() const { return m_slot; }
    uint8_t getBoardType() const { return m_boardType; }

    // What a document holds for the board, read before it is applied.
    struct SStaged {
        struct Area {
            uint32_t x, y, width, height;
        };
        struct Video {
            uint8_t videoType = 0;
            uint16_t bright = 0;
            Area area{};
        };
        struct Netport {
            uint16_t portIdx = 0;
            Area area{};
            uint8_t backup = 0;
            tagSRcvCardLayout layout{};
            std::optional<uint16_t> bright;  // absent in documents of before it was kept
        };
        uint16_t slot = 0;
        uint8_t boardType = 0;
        bool hasVideos = false, hasPorts = false;
        std::vector<Video> videos;
        std::vector<Netport> ports;
    };

private:
    void saveVideoLayout(Json& info);
    void saveLedLayout(Json& info);
    static void stageVideoInfo(Json& info, SStaged& staged);
    static void stagePortInfo(Json& info, SStaged& staged);
    static void applyVideoInfo(const SStaged& staged);
    static void applyPortInfo(const SStaged& staged);

    uint16_t m_slot;
    uint8_t m_boardType;
};
