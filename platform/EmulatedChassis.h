#pragma once
// The chassis behind the emulated FPGA: a description of the boards it holds,
// and the board and status reports (frame type 0x0a) the FPGA sends about
// them. Once attached, every board-detection request the service writes to the
// emulated FPGA (parameter command 0x09, part index in payload byte 18) is
// answered with that part of a report built from the description (and, for
// the FPGA's layer records, from the windows written to the emulated FPGA),
// so a PC run sees its boards appear, change and go as on the device.
//
// The description lives in "<data root>/platform/chassis.json" and is read
// again whenever the file changes (an inotify watch on its folder says when;
// without inotify the file's time and size are looked at on every request),
// and the report is built again only then; when the file is absent the default chassis
// is written there: a main board with one input board (input section, slot
// 16, one HDMI port with a 1080p60 signal) and one LED output board (fiber
// section, slot 24, 6 fiber ports of 2 net ports: the 12 net ports a board's
// brightness frame carries), a front panel and a preview board. A file that
// does not parse keeps the previous description.
//
// As on the device, the FPGA reports one block per board and the service reads
// the main board's block, which carries the input and fiber sections: the
// sections are present exactly when the main board is ("present" of
// "mainBoard"); pulling the main board pulls them with it. The front panel and
// the preview board get blocks of their own.
//
// Description keys (all optional; the default chassis fills what is missing):
//   mainBoard.present, mainBoard.inputSlots.first/last,
//   mainBoard.outputSlots.first/last, mainBoard.activeOutputKind (0 net-port,
//   1 fiber), mainBoard.inputBoard.ports[] {type, index, signal, width, height,
//   frameRateHz}, mainBoard.ledOutputBoard {fiberPorts, netPortsPerFiber,
//   linked}, frontPanel.present, previewBoard.present,
//   mainBoard.temperatureC (degrees; the FPGA temperature of the main board),
//   mainBoard.autoBright (0-65535: low byte switch, high byte level),
//   mainBoard.fpgaLayers[] (up to 12, by record index) {backup}: the FPGA
//   switched that layer to its backup input (the layer records follow the
//   windows the service writes, platform/FpgaLayerRecords.h; other keys of
//   an entry are not read),
//   mainBoard.lowDelay {frameCount, effectLayer, condition},
//   reportParts (1-3): the parts a report comes in; the board blocks are
//   spread over them, the main board's in the first (default 1),
//   silent (default false): the FPGA answers no board detection, as one
//   still taking its configuration at power-on; no report comes, so the
//   service's power-on clock does not start while it is set,
//   flashChips[] {slot, boardType, class, index, compat, size, address,
//   eraseFails, checkNeverFinishes, checkFails}: the flash chips
//   (platform/EmulatedFlashChip.h); by default one per upgradable chip: the
//   FPGA (class 1) of the main board and the preview board and the front
//   panel's microcontroller (class 2), at address 0. A board's block reports
//   its class-1 chip: compatibility code (byte 20), size (bytes 12-14:
//   size >> 16, then the low byte), erase and check state (byte 17) and
//   version address (bytes 21-24). Low-level upgrade frames on the raw
//   Ethernet link reach the chips.
// Once attached, the front panel's microcontroller answers on the
// front-panel line (platform/EmulatedMcuLine.h) while "frontPanel" is
// present, with the chip of slot 0xF8; the main board's microcontroller
// answers on the cascade line when "flashChips" holds a class-2 chip of slot
// 0xF0 (not by default: the cascade line then counts as linked). A line
// whose fixed path holds a node (a test's pseudo-terminal) is left to it.
// The input section carries no HDR or colour bytes: those come with the IP
// input reports, not with this one.
// Port types 0x22 and 0x12 go in the first two port entries of the input
// section, 0x11, 0x20 and 0x23 in the last two (the kinds the section has).
//
// Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/EmulatedFlashChip.h"
#include "platform/EmulatedMcuLine.h"
#include "platform/FpgaLayerRecords.h"

namespace platform {

// Erase and check state bytes of the flash chips, by slot and board type.
using FlashChipStates = std::map<std::pair<uint16_t, uint8_t>, uint8_t>;

// A report part: header, the given board blocks one after another (their
// 16-bit length fields are filled in) and the check byte at the end of the
// first block. Blocks must be at least 2 bytes long.
std::vector<uint8_t> buildStatusPart(uint8_t partCount, uint8_t partIndex,
                                     const std::vector<std::vector<uint8_t>>& blocks);

// The temperature word of a board header for `celsius`: the reading the
// service converts back to within 0.13 degrees, from 0 up never into another
// whole degree; clamped to what the 12-bit reading holds (-273.15 to 230.70).
uint16_t fpgaTemperatureWord(double celsius);

// The default chassis, as written to a missing description file.
nlohmann::json defaultChassisDescription();

// The layers a description says the FPGA switched to their backup input.
FpgaLayerSwitches fpgaLayerSwitches(const nlohmann::json& description);

// The blocks (main board first) and the one-part report of a description
// and the FPGA's layer records; missing keys take the default chassis'
// values.
std::vector<std::vector<uint8_t>> chassisBoardBlocks(const nlohmann::json& description,
                                                     const FlashChipStates& chipStates = {},
                                                     const FpgaLayerRecords& layers = {});
std::vector<std::vector<uint8_t>> buildStatusReport(const nlohmann::json& description,
                                                    const FlashChipStates& chipStates = {},
                                                    const FpgaLayerRecords& layers = {});

class EmulatedChassis {
public:
    static EmulatedChassis& instance();

    // Answers the emulated FPGA's board-detection requests from now on
    // (takes the emulated FPGA's frame hook), and starts the microcontrollers
    // on their serial lines.
    void attach();
    void detach();
    // The microcontroller at a line's fixed path while attached, else null.
    EmulatedMcuLine* mcuLine(const std::string& fixedPath);

    // The description file under the data root.
    static std::string descriptionFile();

    // The description in use (the file's, read again when it changed).
    nlohmann::json description();
    // Replaces the description until the file changes again (tests).
    void setDescription(const nlohmann::json& description);

    // The part with `partIndex` of the current report (the index wraps at the
    // part count).
    std::vector<uint8_t> reportPart(uint16_t partIndex);

    uint64_t reportsDelivered() const;
    // The flash chips of the current description.
    std::vector<SFlashChipConfig> flashChips();

private:
    EmulatedChassis() = default;
    ~EmulatedChassis();
    void refreshLocked();
    // What the folder's watch saw happen to the file since the last look:
    // nothing, a change (read it again), or unknown (no watch, or a new one:
    // compare the file's time and size).
    enum class EFileNews { None, Changed, Unknown };
    EFileNews takeFileNewsLocked(const std::string& path);
    void dropWatchLocked();
    void onFrameWritten(const std::vector<uint8_t>& frame);
    void onLanFrame(const std::vector<uint8_t>& frame);
    void syncFlashChipsLocked();
    // What the microcontroller of a board section is now: present, and its
    // chip (slot and board type; chipClass -1 any class).
    EmulatedMcuLine::SState mcuState(const char* board, uint16_t slot, uint8_t boardType, int chipClass);
    void stopMcuLines();

    mutable std::mutex m_mutex;
    nlohmann::json m_description;
    std::vector<std::vector<uint8_t>> m_report;  // built from m_description; empty until asked for
    FpgaLayerRecords m_reportLayers{};           // the layer records m_report carries
    bool m_loaded = false;
    int64_t m_fileStamp = -1;  // modification time (ns) of the file read last; -1 none
    uint64_t m_fileSize = 0;
    uint64_t m_delivered = 0;
    int m_inotify = -1;        // -2: inotify unavailable
    int m_watch = -1;          // watch of m_watchedFolder; -1 none
    std::string m_watchedFolder;
    // The description file's path split into folder and name, kept while the
    // path stays the same (asked on every detection frame).
    std::string m_newsPath, m_newsFolder, m_newsName;
    std::vector<std::unique_ptr<EmulatedFlashChip>> m_flashChips;

    std::mutex m_lineMutex;  // the lines' threads take m_mutex: never held together
    std::vector<std::unique_ptr<EmulatedMcuLine>> m_mcuLines;
};

}  // namespace platform
