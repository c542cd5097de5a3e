#pragma once
// The front panel's font library and start-up logo: each is an area of the
// panel microcontroller's flash, erased, written page by page and checked
// with the panel's flash commands on the front-panel line. The hosts follow
// the progress in block 0x8a under work status 7 (font) or 8 (logo). While
// one runs the panel is locked and output is restricted.
// upgrade() runs once on a worker pool thread and sleeps there between
// commands (the upgrade clock); percent and result go through the base.
#include <cstdint>
#include <string>
#include <vector>

#include "upgrade/CFwUpgradeBase.h"

class CFrontPanelFlashUpgrade : public CFwUpgradeBase {
public:
    static constexpr uint32_t kStateRunning = 255;
    static constexpr uint32_t kStateDone = 0x27100000;
    static constexpr uint32_t kStateEraseFailed = 0x27100001;
    static constexpr uint32_t kStateFailed = 0x27100002;

    CFrontPanelFlashUpgrade(std::string path, uint16_t hostSerial, const tagSRequesterLink& requester,
                            CEventCreator* creator);

    void lockIO(bool lock) override;
    void logoOrFontLibFlashClean(uint32_t address, int32_t workStatus);
    void logoOrFontLibFlashWrite(uint32_t address, const uint8_t* data, size_t length, int32_t workStatus);
    void logoOrFontLibFlashCrcCheck(uint32_t address, uint32_t length, uint32_t crc, int32_t workStatus);
    void sendFlashCommand(uint8_t subCommand, uint32_t address, uint32_t length, const uint8_t* data, uint32_t crc);
    const std::string& path() const { return m_path; }

protected:
    // Erase, write and check of a whole image under a work status.
    void flashImage(uint32_t address, const std::vector<uint8_t>& image, int32_t workStatus);
    // True when the file is there; otherwise refused.
    bool fileExists(int32_t workStatus);
    // Ends a run refused before the erase: the panel unlocked, result 2, the
    // final failed state reported.
    void refuse(int32_t workStatus);
    bool panelUsable() const;
    bool panelStepDone(uint8_t step) const;
    void setState(int32_t workStatus, uint32_t state);
    void uploadState(int32_t workStatus);

    std::string m_path;
};

class CFrontPanelFontUpgrade : public CFrontPanelFlashUpgrade {
public:
    static constexpr uint32_t kAddress = 0x00100000;
    static constexpr int32_t kWorkStatus = 7;
    CFrontPanelFontUpgrade(std::string path, uint16_t hostSerial, const tagSRequesterLink& requester,
                           CEventCreator* creator);
    void upgrade() override;
    bool isFrontPanelFlashing() override { return true; }
    bool readUpgradeFile(std::vector<uint8_t>& buffer, size_t& length) const;
};

class CFrontPanelLogoUpgrade : public CFrontPanelFlashUpgrade {
public:
    static constexpr uint32_t kAddress = 0x00500000;
    static constexpr int32_t kWorkStatus = 8;
    using CFrontPanelFlashUpgrade::CFrontPanelFlashUpgrade;
    void upgrade() override;
    bool isFrontPanelFlashing() override { return true; }
    bool checkLogoFile() const;
};

// Stages the font library the system partition carries as the font
// upgrader's file; false when the system has none. Only that file changes:
// whatever else is staged stays.
bool copyDefaultFontFile();
