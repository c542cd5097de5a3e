/*
 * Answers board-detection requests as the chassis described in a JSON file would, and keeps the
 * emulated flash chips and microcontroller lines that go with it. attach() hooks the emulated
 * FPGA: a detect frame passes through onFrameWritten to reportPart, which refreshes the
 * description, rebuilds the cached report if needed and gives one part for delivery. LAN upgrade
 * frames go to the chips, and one that a chip takes drops that cache. m_mutex guards description,
 * report and chips, m_lineMutex the lines; methods ending in Locked expect the caller to hold
 * m_mutex.
 */
#include "platform/EmulatedChassis.h"

#include <spdlog/spdlog.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ByteWriter.h"
#include "platform/DeviceRoot.h"
#include "platform/EmulatedFpga.h"
#include "platform/FileStamp.h"

namespace platform {
namespace {

constexpr uint8_t kReportFirstByte = 2;
constexpr uint8_t kStatusReportType = 0x0a;
constexpr uint8_t kDetectAllBoards = 0x09;
constexpr size_t kParamCommandOffset = 16;
constexpr size_t kParamPartIndexOffset = 18;
constexpr size_t kHeaderBytes = 24;
constexpr size_t kMaxPartData = 3432;

constexpr uint16_t kMainBoardSlot = 0xF0;
constexpr uint8_t kMainBoardType = 0xF0;
constexpr uint16_t kFrontPanelSlot = 0xF8;
// The serial lines of the microcontrollers.
constexpr const char* kFrontPanelLine = "/dev/ttyS6";
constexpr const char* kCascadeLine = "/dev/ttyS0";
// Header, first summary (32-49), fiber section (50-67), input section
// (68-768), second summary (769-1002), check byte.
constexpr size_t kMainBlockLength = 1004;
constexpr size_t kFiberSection = 50;
constexpr size_t kInputSection = 68;
constexpr size_t kSecondSummary = 769;
// Port entries of the input section (block offsets): two of the first kind,
// two of the second.
constexpr size_t kFirstKindEntries[2] = {kInputSection, kInputSection + 96};
constexpr size_t kSecondKindEntries[2] = {kInputSection + 393, kInputSection + 489};
constexpr size_t kSmallBlockLength = 33;
constexpr double kFpgaClockHz = 125000000.0;
constexpr size_t kMaxWaitingReports = 4;
// Temperature word of the board header: conversion selector 01 (bits 13-14)
// over a 12-bit sensor reading.
constexpr uint16_t kTemperatureSelector = 0x2000;
constexpr uint16_t kMaxTemperatureReading = 0x0FFF;
constexpr double kDefaultTemperatureC = 45.0;
// The FPGA layer records of the main board's answer: six at answer offset 98,
// six at 182, 7 bytes each.
constexpr size_t kFpgaLayerRecordBytes = 7;
constexpr size_t kLanHeaderBytes = 32;
// The chip fields of a board block's header.
constexpr size_t kChipSizeHigh = 12;
constexpr size_t kChipSizeLow = 14;
constexpr size_t kChipState = 17;
constexpr size_t kChipCompat = 20;
constexpr size_t kChipAddress = 21;
constexpr uint32_t kDefaultChipSize = 0x01000000;  // the version bytes a board header carries by default

// Block byte of a main-board answer offset: the answer carries block bytes
// 32-49 as they are and the second summary from answer offset 50 on.
constexpr size_t blockByteOfAnswer(size_t answerOffset) {
    // Answer offset 98, the first layer record, becomes 98 - 50 + 769 = block byte 817, and offset
    // 182 becomes 901.
    return answerOffset < 50 ? answerOffset : answerOffset - 50 + kSecondSummary;
}

// A reading in 1/100 degree, computed as the FPGA documentation does (single
// precision, then rounded), which is how the service converts it.
int32_t readingHundredths(uint16_t reading) {
    // Reading 2586 gives 45.03 degrees and so 4503. fpgaTemperatureWord chooses its reading with
    // this same rounding, so a change here moves the values it picks.
    return static_cast<int32_t>((503.975f * float(reading) / 4096.0f - 273.15f) * 100.0f + 0.5f);
}

// Division in C++ rounds towards zero; this rounds down, so -50 hundredths fall into degree -1, as
// std::floor puts them, and not into degree 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The frame period in FPGA clock ticks: 60 Hz gives 125000000 / 60 = 2083333. A rate of zero or
// below gives 0 instead of a division by zero.
uint32_t periodOf(double hz) { return hz > 0 ? static_cast<uint32_t>(std::lround(kFpgaClockHz / hz)) : 0; }

// Values of `patch` replace those of `base`, key by key.
nlohmann::json merged(nlohmann::json base, const nlohmann::json& patch) {
    // Only objects are merged member by member; an array or plain value in the patch replaces the
    // base whole, so a file that lists one flash chip has just that one. A null in the patch keeps
    // the base value. A key the base lacks is first created as null and then takes the patch's
    // value.
    if (patch.is_object() && base.is_object()) {
        for (auto it = patch.begin(); it != patch.end(); ++it) base[it.key()] = merged(base[it.key()], it.value());
        return base;
    }
    return patch.is_null() ? base : patch;
}

template <typename T>
T value(const nlohmann::json& j, const char* key, T fallback) {
    // A missing key, a parent that is no object and a value of the wrong type all give the
    // fallback, so a mistyped entry read through here does not end the report with an exception.
    if (!j.is_object() || !j.contains(key)) return fallback;
    try {
        return j.at(key).get<T>();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

// Integer value of `key` limited to [0, max]; `fallback` when absent or not a number.
uint32_t bounded(const nlohmann::json& j, const char* key, uint32_t max, uint32_t fallback = 0) {
    // Read as a double so that numbers out of range are clamped rather than wrapped: with max
    // 0xFF, 300 becomes 255 and -5 becomes 0.
    const double v = value<double>(j, key, fallback);
    return static_cast<uint32_t>(std::clamp(v, 0.0, double(max)));
}

std::vector<uint8_t> boardHeader(size_t length, uint16_t slot, uint8_t boardType, bool present,
                                 double temperatureC = kDefaultTemperatureC) {
    // Bytes 0 and 1 stay zero here, because buildStatusPart writes the block's length there. Bytes
    // 12-13 and 20 are defaults that chassisBoardBlocks replaces when the description has a
    // class-1 chip for the board.
    std::vector<uint8_t> block(length, 0);
    zelvo::putLe16(block, 2, slot);
    block[4] = present ? 1 : 0;
    block[8] = boardType;
    block[10] = 1;  // chip version fields
    zelvo::putLe16(block, 12, 0x0100);
    zelvo::putLe16(block, 18, fpgaTemperatureWord(temperatureC));
    block[20] = 1;
    return block;
}

void fillInputSection(std::vector<uint8_t>& block, const nlohmann::json& inputBoard) {
    const nlohmann::json ports = inputBoard.is_object() && inputBoard.contains("ports") ? inputBoard["ports"]
                                                                                         : nlohmann::json::array();
    // Places go in the order of the description, two for each kind, so a third port of one kind is
    // warned about and not counted. `count` therefore tells the entries filled, not the ports
    // described.
    size_t first = 0, second = 0, count = 0;
    for (const auto& port : ports) {
        const auto type = value<unsigned>(port, "type", 0);
        const auto index = value<unsigned>(port, "index", 0);
        const bool signal = value<bool>(port, "signal", false);
        const auto width = value<unsigned>(port, "width", 0);
        const auto height = value<unsigned>(port, "height", 0);
        const uint32_t period = signal ? periodOf(value<double>(port, "frameRateHz", 0.0)) : 0;
        if ((type == 0x22 || type == 0x12) && first < 2) {
            // The default port lands in the entry at 68: type 0x22 in byte 77, signal 1 in 79,
            // period 2083333 in 80-83, height 1080 in 88-89 and width 1920 in 90-91. Without a
            // signal the last three read 0 while type and index stay.
            const size_t e = kFirstKindEntries[first++];
            block[e + 9] = static_cast<uint8_t>(type);
            block[e + 10] = static_cast<uint8_t>(index);
            block[e + 11] = signal ? 1 : 0;
            zelvo::putLe32(block, e + 12, period);
            zelvo::putLe16(block, e + 20, signal ? height : 0);
            zelvo::putLe16(block, e + 22, signal ? width : 0);
        } else if ((type == 0x11 || type == 0x20 || type == 0x23) && second < 2) {
            const size_t e = kSecondKindEntries[second++];
            block[e + 0] = static_cast<uint8_t>(type);
            block[e + 1] = static_cast<uint8_t>(index);
            block[e + 2] = signal ? 1 : 0;
            zelvo::putLe32(block, e + 3, period);
            zelvo::putLe16(block, e + 11, signal ? height : 0);
            zelvo::putLe16(block, e + 13, signal ? width : 0);
        } else {
            spdlog::warn("{}: input port of type 0x{:02x} has no place in the input section", "EmulatedChassis",
                         type);
            continue;
        }
        ++count;
    }
    // The count shares its byte with the start of the first entry, whose
    // port type and index come later in it.
    block[kInputSection] = static_cast<uint8_t>(count);
}

void fillFiberSection(std::vector<uint8_t>& block, const nlohmann::json& led) {
    // Six fibers fill the section exactly: the last pair lies at 50 + 6 + 2 * 5 = 66 and 67, just
    // before the input section at 68. Eight net ports are the most the one-byte mask below can
    // hold; two give 0x03.
    const auto fibers = std::min(value<unsigned>(led, "fiberPorts", 0), 6u);
    const auto netPorts = std::min(value<unsigned>(led, "netPortsPerFiber", 0), 8u);
    const bool linked = value<bool>(led, "linked", false);
    block[kFiberSection] = static_cast<uint8_t>(fibers);
    block[kFiberSection + 4] = static_cast<uint8_t>(netPorts);
    for (unsigned i = 0; i < fibers; ++i) {
        block[kFiberSection + 6 + 2 * i] = linked ? 1 : 0;
        block[kFiberSection + 7 + 2 * i] = linked ? static_cast<uint8_t>((1u << netPorts) - 1) : 0;
    }
}

void fillFpgaLayers(std::vector<uint8_t>& block, const FpgaLayerRecords& layers) {
    for (size_t i = 0; i < layers.size(); ++i) {
        const SFpgaLayerRecord& layer = layers[i];
        const size_t answerOffset = i < 6 ? 98 + kFpgaLayerRecordBytes * i : 182 + kFpgaLayerRecordBytes * (i - 6);
        const size_t at = blockByteOfAnswer(answerOffset);
        // Flags, FPGA slot, FPGA index, a byte not used, video type and index.
        block[at] = layer.flags;
        zelvo::putLe16(block, at + 1, layer.fpgaSlot);
        block[at + 3] = layer.fpgaIdx;
        block[at + 5] = layer.videoType;
        block[at + 6] = layer.videoIdx;
    }
}

std::vector<uint8_t> mainBoardBlock(const nlohmann::json& main, const FpgaLayerRecords& layers) {
    auto block = boardHeader(kMainBlockLength, kMainBoardSlot, kMainBoardType, value<bool>(main, "present", true),
                             value<double>(main, "temperatureC", kDefaultTemperatureC));
    const nlohmann::json in = value<nlohmann::json>(main, "inputSlots", {});
    const nlohmann::json out = value<nlohmann::json>(main, "outputSlots", {});
    const auto inFirst = value<unsigned>(in, "first", 16), inLast = value<unsigned>(in, "last", 16);
    const auto outFirst = value<unsigned>(out, "first", 24), outLast = value<unsigned>(out, "last", 24);
    zelvo::putLe16(block, 32, 6);                   // reported count
    // The two groups count differently. With the default slots 16-16 and 24-24, the words from
    // byte 34 on read 0, 16, 15 for the input boards and 1, 24, 24 for the output boards.
    zelvo::putLe16(block, 34, inLast - inFirst);    // input board count - 1
    zelvo::putLe16(block, 36, inFirst);
    zelvo::putLe16(block, 38, inLast - 1);          // last input slot - 1, as the FPGA sends it
    zelvo::putLe16(block, 40, outLast - outFirst + 1);
    zelvo::putLe16(block, 42, outFirst);
    zelvo::putLe16(block, 44, outLast);
    block[46] = 1;  // state byte
    zelvo::putLe16(block, 47, bounded(main, "autoBright", 0xFFFF));  // low byte switch, high byte level
    block[49] = value<unsigned>(main, "activeOutputKind", 1) & 1;
    fillFiberSection(block, value<nlohmann::json>(main, "ledOutputBoard", {}));
    fillInputSection(block, value<nlohmann::json>(main, "inputBoard", {}));
    // Second summary: a 60 Hz output and FPGA vsync, the low-delay state and
    // the FPGA layers.
    block[blockByteOfAnswer(50)] = 1;  // vsync multiple
    zelvo::putLe32(block, blockByteOfAnswer(51), periodOf(60.0));
    block[blockByteOfAnswer(55)] = 1;  // sync flag
    zelvo::putLe32(block, blockByteOfAnswer(56), periodOf(60.0));
    const nlohmann::json lowDelay = value<nlohmann::json>(main, "lowDelay", {});
    block[blockByteOfAnswer(60)] = static_cast<uint8_t>(bounded(lowDelay, "frameCount", 0xFF));
    block[blockByteOfAnswer(62)] = static_cast<uint8_t>(bounded(lowDelay, "effectLayer", 0xFF));
    block[blockByteOfAnswer(63)] = static_cast<uint8_t>(bounded(lowDelay, "condition", 0xFF));
    fillFpgaLayers(block, layers);
    return block;
}

// What may change the description file: written and closed, renamed over or
// away, deleted, touched; and the folder itself going away.
constexpr uint32_t kWatchedEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

// The inverse of readingHundredths, with the selector bits added. Example: 25 degrees is reading
// 2423.18; 2423 reads 24.98 and is the nearer, but it lies in degree 24, so 2424 (25.10) is taken
// and the word is 0x2978. For 45 degrees the nearer one, 2586, already reads 45.03 and gives
// 0x2A1A. NaN counts as the default temperature, since casting it to an integer would be
// undefined.
uint16_t fpgaTemperatureWord(double celsius) {
    // One step of the reading is about 0.123 degrees. Of the readings either
    // side of the value the nearer is taken, unless it falls into another
    // whole degree than the value: the fan steps cut at whole degrees, so 25
    // must read at least 25.00 and 24.99 below it.
    if (std::isnan(celsius)) celsius = kDefaultTemperatureC;
    const double exact = std::clamp((celsius + 273.15) * 4096.0 / 503.975, 0.0, double(kMaxTemperatureReading));
    const auto below = static_cast<uint16_t>(std::floor(exact));
    const auto above = static_cast<uint16_t>(std::min<int>(below + 1, kMaxTemperatureReading));
    const double wanted = std::clamp(celsius, -273.15, 1e6) * 100.0;
    const int64_t degree = static_cast<int64_t>(std::floor(wanted / 100.0));
    auto sameDegree = [&](uint16_t r) { return floorDiv(readingHundredths(r), 100) == degree; };
    auto distance = [&](uint16_t r) { return std::abs(readingHundredths(r) - wanted); };
    uint16_t pick = distance(above) < distance(below) ? above : below;
    const uint16_t other = pick == above ? below : above;
    if (!sameDegree(pick) && sameDegree(other)) pick = other;
    return static_cast<uint16_t>(kTemperatureSelector | pick);
}

// Lays the blocks behind a 24-byte header and fills in three kinds of length: bytes 14-15 count
// what follows the first 16 bytes, 22-23 the block data, and each block's first two bytes its own
// size. The default boards give 1004 + 33 + 33 = 1070 data bytes, a part of 1094 and 1078 at byte
// 14. Whoever builds a block must leave its length bytes free, and the last byte of a part's first
// block too.
std::vector<uint8_t> buildStatusPart(uint8_t partCount, uint8_t partIndex,
                                     const std::vector<std::vector<uint8_t>>& blocks) {
    size_t dataLength = 0;
    for (const auto& b : blocks) dataLength += b.size();
    std::vector<uint8_t> part(kHeaderBytes + dataLength, 0);
    part[0] = kReportFirstByte;
    zelvo::putLe16(part, 1, kMainBoardSlot);
    zelvo::putLe16(part, 14, static_cast<uint16_t>(part.size() - 16));
    part[16] = kStatusReportType;
    part[17] = partCount;
    part[18] = partIndex;
    zelvo::putLe16(part, 22, static_cast<uint16_t>(dataLength));
    size_t at = kHeaderBytes;
    for (const auto& b : blocks) {
        std::copy(b.begin(), b.end(), part.begin() + static_cast<std::ptrdiff_t>(at));
        if (b.size() >= 2) zelvo::putLe16(part, at, static_cast<uint16_t>(b.size()));
        at += b.size();
    }
    // Must come last, since the sum covers the header and the lengths written above. It leaves out
    // byte 0 and stops before the first block's last byte: with the main board in front, bytes 1
    // to 1026 are summed into byte 1027. Later blocks are not summed.
    if (!blocks.empty() && blocks.front().size() >= 2) {
        const size_t checkByte = kHeaderBytes + blocks.front().size() - 1;
        uint8_t sum = 0;
        for (size_t i = 1; i < checkByte; ++i) sum = static_cast<uint8_t>(sum + part[i]);
        part[checkByte] = sum;
    }
    return part;
}

// Used twice: refreshLocked writes it out when there is no file, and the report, chip and line
// code merges the description over it, so keys missing from a file read as given here.
nlohmann::json defaultChassisDescription() {
    return {
        {"mainBoard",
         {{"present", true},
          {"inputSlots", {{"first", 16}, {"last", 16}}},
          {"outputSlots", {{"first", 24}, {"last", 24}}},
          {"activeOutputKind", 1},
          {"temperatureC", kDefaultTemperatureC},
          {"autoBright", 0},
          {"lowDelay", {{"frameCount", 0}, {"effectLayer", 0}, {"condition", 0}}},
          {"fpgaLayers", nlohmann::json::array()},
          {"inputBoard",
           {{"ports",
             {{{"type", 0x22}, {"index", 0}, {"signal", true}, {"width", 1920}, {"height", 1080},
               {"frameRateHz", 60.0}}}}}},
          // 12 net ports: as many as a board's brightness frame and a
          // screen's default layout have places for.
          {"ledOutputBoard", {{"fiberPorts", 6}, {"netPortsPerFiber", 2}, {"linked", true}}}}},
        {"frontPanel", {{"present", true}}},
        {"previewBoard", {{"present", true}}},
        {"flashChips",
         {flashChipJson({.slot = kMainBoardSlot, .boardType = kMainBoardType, .size = kDefaultChipSize}),
          flashChipJson({.slot = 0xF8, .boardType = 0xF8, .chipClass = 2, .size = kDefaultChipSize}),
          flashChipJson({.slot = 0xC0, .boardType = 0xC0, .size = kDefaultChipSize})}},
    };
}

// The position in the list is the layer's number; a layer not listed, or listed without "backup",
// is off. reportPart passes the result to the emulated FPGA, which returns the layer records for
// the report.
FpgaLayerSwitches fpgaLayerSwitches(const nlohmann::json& description) {
    FpgaLayerSwitches out{};
    const nlohmann::json main = value<nlohmann::json>(description, "mainBoard", {});
    const nlohmann::json layers = value<nlohmann::json>(main, "fpgaLayers", nlohmann::json::array());
    if (!layers.is_array()) return out;
    if (layers.size() > out.size())
        spdlog::warn("{}: {} FPGA layers described, the main board reports the first {}", "EmulatedChassis",
                     layers.size(), out.size());
    for (size_t i = 0; i < layers.size() && i < out.size(); ++i) out[i] = value<bool>(layers[i], "backup", false);
    return out;
}

std::vector<std::vector<uint8_t>> chassisBoardBlocks(const nlohmann::json& description,
                                                     const FlashChipStates& chipStates,
                                                     const FpgaLayerRecords& layers) {
    const nlohmann::json d = merged(defaultChassisDescription(), description);
    std::vector<std::vector<uint8_t>> blocks;
    blocks.push_back(mainBoardBlock(d["mainBoard"], layers));
    blocks.push_back(boardHeader(kSmallBlockLength, 0xF8, 0xF8, value<bool>(d["frontPanel"], "present", true)));
    blocks.push_back(boardHeader(kSmallBlockLength, 0xC0, 0xC0, value<bool>(d["previewBoard"], "present", true)));
    // A board's block reports its FPGA, the class-1 chip.
    for (const SFlashChipConfig& chip : flashChipsOf(d["flashChips"])) {
        if (chip.chipClass != 1) continue;
        // Chips and blocks are matched by slot and board type; a chip whose pair no block has
        // changes nothing in the report.
        for (auto& block : blocks) {
            if ((block[2] | block[3] << 8) != chip.slot || block[8] != chip.boardType) continue;
            // The header has no place for bits 8-15 of the size: 0x00123456 puts 0x0012 in bytes
            // 12-13 and 0x56 in byte 14, and so reads as 0x00120056.
            if ((chip.size & 0xFF00) != 0)
                spdlog::warn("{}: a chip size of {} bytes is reported as {}", "EmulatedChassis", chip.size,
                             chip.size & 0xFFFF00FFu);
            zelvo::putLe16(block, kChipSizeHigh, chip.size >> 16);
            block[kChipSizeLow] = static_cast<uint8_t>(chip.size);
            block[kChipCompat] = chip.compat;
            zelvo::putLe32(block, kChipAddress, chip.address);
            const auto state = chipStates.find({chip.slot, chip.boardType});
            block[kChipState] = state == chipStates.end() ? 0 : state->second;
        }
    }
    return blocks;
}

std::vector<std::vector<uint8_t>> buildStatusReport(const nlohmann::json& description,
                                                    const FlashChipStates& chipStates,
                                                    const FpgaLayerRecords& layers) {
    const auto blocks = chassisBoardBlocks(description, chipStates, layers);
    // Blocks go into parts of at most 3432 data bytes, the main board first;
    // "reportParts" asks for more parts (a block never spans two, so at most
    // one part per block).
    const size_t wanted = std::clamp<size_t>(bounded(description, "reportParts", 0xFF, 1), 1, blocks.size());
    // Rounded up, so that only the byte limit can lead to more parts than wanted: three blocks in
    // two parts give 2 a part, which makes parts of 2 and 1.
    const size_t perPart = (blocks.size() + wanted - 1) / wanted;
    std::vector<std::vector<std::vector<uint8_t>>> parts(1);
    size_t used = 0;
    for (const auto& b : blocks) {
        if ((used + b.size() > kMaxPartData || parts.back().size() >= perPart) && !parts.back().empty()) {
            parts.emplace_back();
            used = 0;
        }
        parts.back().push_back(b);
        used += b.size();
    }
    std::vector<std::vector<uint8_t>> out;
    // Built in a second pass because each header carries the total number of parts, known only
    // once all blocks are placed.
    for (size_t i = 0; i < parts.size(); ++i)
        out.push_back(buildStatusPart(static_cast<uint8_t>(parts.size()), static_cast<uint8_t>(i), parts[i]));
    return out;
}

EmulatedChassis& EmulatedChassis::instance() {
    static EmulatedChassis chassis;
    return chassis;
}

std::string EmulatedChassis::descriptionFile() { return dataRoot() + "/platform/chassis.json"; }

void EmulatedChassis::attach() {
    {
        // Held for this block only: mcuState, called further down, takes the same mutex, which is
        // not recursive.
        std::lock_guard<std::mutex> lock(m_mutex);
        refreshLocked();
        syncFlashChipsLocked();
    }
    EmulatedFpga::instance().setFrameHook([this](const EmulatedFpga::Frame& frame) {
        if (frame.link == EmulatedFpga::Link::Spi) onFrameWritten(frame.bytes);
        else onLanFrame(frame.bytes);
    });
    spdlog::info("{}: the emulated FPGA reports the chassis of {}", "EmulatedChassis", descriptionFile());

    stopMcuLines();
    std::vector<std::unique_ptr<EmulatedMcuLine>> lines;
    lines.push_back(std::make_unique<EmulatedMcuLine>(
        kFrontPanelLine, EmulatedMcuLine::kFrontPanelReport,
        [this] { return mcuState("frontPanel", kFrontPanelSlot, kFrontPanelSlot, -1); }));
    // Decided once here: this line is made only if the description lists a class-2 chip for the
    // main board at this moment, and a later edit takes a new attach to add or remove it. The
    // front panel's line needs no chip and accepts one of whatever class (-1).
    if (mcuState("mainBoard", kMainBoardSlot, kMainBoardType, 2).chip)
        lines.push_back(std::make_unique<EmulatedMcuLine>(
            kCascadeLine, EmulatedMcuLine::kMainBoardMcuReport,
            [this] { return mcuState("mainBoard", kMainBoardSlot, kMainBoardType, 2); }));
    for (auto& line : lines) line->start();
    std::lock_guard<std::mutex> lock(m_lineMutex);
    m_mcuLines = std::move(lines);
}

void EmulatedChassis::detach() {
    // Unhooked first, so that frames written from now on no longer ask for reports while the lines
    // are being stopped.
    EmulatedFpga::instance().setFrameHook(nullptr);
    stopMcuLines();
}

void EmulatedChassis::stopMcuLines() {
    // Lines are moved out under the lock and destroyed after it is released, so that a caller of
    // mcuLine is not held up by the joins. The caller must not hold m_mutex either: a line's
    // thread waiting for it in mcuState could not finish, and the join would not end.
    std::vector<std::unique_ptr<EmulatedMcuLine>> lines;
    {
        std::lock_guard<std::mutex> lock(m_lineMutex);
        lines.swap(m_mcuLines);
    }
    lines.clear();  // joins their threads
}

// The pointer stays owned by the chassis and is valid only until the next attach or detach; null
// when no line has this path.
EmulatedMcuLine* EmulatedChassis::mcuLine(const std::string& fixedPath) {
    std::lock_guard<std::mutex> lock(m_lineMutex);
    for (const auto& line : m_mcuLines)
        if (line->fixedPath() == fixedPath) return line.get();
    return nullptr;
}

// The lines get this as their callback; each call refreshes the description first, so an edit of
// the file reaches them without a new attach. The first chip that fits wins, a negative chipClass
// fits any class, and `chip` stays unset when none does.
EmulatedMcuLine::SState EmulatedChassis::mcuState(const char* board, uint16_t slot, uint8_t boardType,
                                                  int chipClass) {
    std::lock_guard<std::mutex> lock(m_mutex);
    refreshLocked();
    const nlohmann::json d = merged(defaultChassisDescription(), m_description);
    EmulatedMcuLine::SState state;
    state.present = value<bool>(d[board], "present", true);
    for (const SFlashChipConfig& chip : flashChipsOf(d["flashChips"])) {
        if (chip.slot != slot || chip.boardType != boardType || (chipClass >= 0 && chip.chipClass != chipClass))
            continue;
        state.chip = chip;
        break;
    }
    return state;
}

EmulatedChassis::~EmulatedChassis() {
    stopMcuLines();
    if (m_inotify >= 0) ::close(m_inotify);
}

void EmulatedChassis::dropWatchLocked() {
    // The kernel follows a removal with an IN_IGNORED event; m_watch is -1 or a newer watch by the
    // time that is read, so takeFileNewsLocked skips it.
    if (m_watch >= 0) ::inotify_rm_watch(m_inotify, m_watch);
    m_watch = -1;
}

// Drains the inotify queue and tells what it means for the file: None when a standing watch saw
// nothing, Changed when the file or its folder was touched, Unknown when there was no watch and
// the caller must compare time and size. m_inotify is -1 before the first try and -2 after a
// failed one, so the failure is logged once.
EmulatedChassis::EFileNews EmulatedChassis::takeFileNewsLocked(const std::string& path) {
    if (m_inotify == -1) {
        m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_inotify < 0) {
            spdlog::warn("{}: no inotify ({}); the description file is looked at on every request",
                         "EmulatedChassis", std::strerror(errno));
            m_inotify = -2;
        }
    }
    if (m_inotify < 0) return EFileNews::Unknown;

    if (path != m_newsPath) {
        const std::filesystem::path file(path);
        m_newsFolder = file.parent_path().string();
        m_newsName = file.filename().string();
        m_newsPath = path;
    }
    const std::string& folder = m_newsFolder;
    const std::string& name = m_newsName;
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Tested before the watch number, since an overflow event carries wd -1. Events were
            // lost, so a change is assumed.
            if (event->mask & IN_Q_OVERFLOW) {
                changed = true;
            } else if (event->wd != m_watch) {
                // An earlier folder's watch.
            } else if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                // The folder went: watch it again once it is back.
                changed = true;
                // A folder that was only renamed is still watched under its new name, so the watch
                // is removed by hand; after IN_IGNORED the kernel has already done so.
                if (!(event->mask & IN_IGNORED)) dropWatchLocked();
                m_watch = -1;
            } else if (event->len > 0 && name == event->name) {
                changed = true;
            }
        }
    }
    if (m_watch >= 0 && folder == m_watchedFolder) return changed ? EFileNews::Changed : EFileNews::None;

    // A new data root, or a folder not watched yet: what happened before the
    // watch went unseen.
    dropWatchLocked();
    // While the folder does not exist this gives -1, so the next call tries again and the answer
    // stays Unknown until then.
    m_watch = ::inotify_add_watch(m_inotify, folder.c_str(), kWatchedEvents);
    m_watchedFolder = folder;
    return changed ? EFileNews::Changed : EFileNews::Unknown;
}

// Brings m_description in line with the file. No news returns at once; otherwise time and size
// decide whether the text is parsed again. A missing file is written from the defaults, and text
// that does not parse leaves the last good description in force. Each replacement clears m_report,
// which makes reportPart build a new one.
void EmulatedChassis::refreshLocked() {
    const std::string path = descriptionFile();
    const EFileNews news = takeFileNewsLocked(path);
    if (news == EFileNews::None && m_loaded) return;
    uint64_t size = 0;
    const int64_t stamp = fileStamp(path, size);
    if (stamp < 0) {
        // Holds for a first load and for a file that has vanished. If the write below fails,
        // m_fileStamp stays negative, and later calls neither retry it nor reset the description.
        if (m_fileStamp >= 0 || !m_loaded) {
            m_description = defaultChassisDescription();
            m_report.clear();
            m_loaded = true;
            m_fileStamp = -1;
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
            std::ofstream(path) << m_description.dump(2) << '\n';
            m_fileStamp = fileStamp(path, m_fileSize);
            // Watched from now on (the folder may be new); the news of this
            // write are taken with it.
            takeFileNewsLocked(path);
        }
        return;
    }
    // Without news from the watch, the same time and size stand for the same
    // file (an edit within one tick of the file clock may keep both).
    if (m_loaded && news != EFileNews::Changed && stamp == m_fileStamp && size == m_fileSize) return;
    // Recorded before parsing, so a broken file is parsed and warned about once and not on each
    // request; the next edit brings it back here.
    m_fileStamp = stamp;
    m_fileSize = size;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        m_description = nlohmann::json::parse(text.str());
        m_report.clear();
        m_loaded = true;
        spdlog::info("{}: chassis description read from {}", "EmulatedChassis", path);
    } catch (const nlohmann::json::exception& e) {
        spdlog::warn("{}: {} does not parse ({}); the chassis stays as it was", "EmulatedChassis", path, e.what());
        if (!m_loaded) {
            m_description = defaultChassisDescription();
            m_report.clear();
            m_loaded = true;
        }
    }
}

nlohmann::json EmulatedChassis::description() {
    std::lock_guard<std::mutex> lock(m_mutex);
    refreshLocked();
    return m_description;
}

void EmulatedChassis::setDescription(const nlohmann::json& description) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes up waiting file news first, so that they do not replace the given description on the
    // next call. That description is kept in memory only and holds until the file changes.
    refreshLocked();
    m_description = description;
    m_report.clear();
    m_loaded = true;
}

std::vector<uint8_t> EmulatedChassis::reportPart(uint16_t partIndex) {
    std::lock_guard<std::mutex> lock(m_mutex);
    refreshLocked();
    // The layer records follow the windows the service wrote since.
    const FpgaLayerRecords layers = EmulatedFpga::instance().layerRecords(fpgaLayerSwitches(m_description));
    // An empty m_report marks a change in the description or the chips. The layer records are
    // compared as well, because they change without passing through here.
    if (m_report.empty() || layers != m_reportLayers) {
        syncFlashChipsLocked();
        FlashChipStates states;
        for (const auto& chip : m_flashChips)
            states[{chip->config().slot, chip->config().boardType}] = chip->stateByte();
        m_report = buildStatusReport(m_description, states, layers);
        m_reportLayers = layers;
    }
    // Part numbers wrap round: with a single part, index 5 gives part 0. A report has at least one
    // part, so the divisor is not 0.
    return m_report[partIndex % m_report.size()];
}

void EmulatedChassis::syncFlashChipsLocked() {
    const nlohmann::json d = merged(defaultChassisDescription(), m_description);
    const std::vector<SFlashChipConfig> wanted = flashChipsOf(d["flashChips"]);
    // Chips hold state of their own, so they are kept while the list is equal in content and
    // order; one difference replaces them all, and each starts anew.
    bool same = wanted.size() == m_flashChips.size();
    for (size_t i = 0; same && i < wanted.size(); ++i) same = m_flashChips[i]->config() == wanted[i];
    if (same) return;
    m_flashChips.clear();
    for (const SFlashChipConfig& config : wanted) m_flashChips.push_back(std::make_unique<EmulatedFlashChip>(config));
}

std::vector<SFlashChipConfig> EmulatedChassis::flashChips() {
    std::lock_guard<std::mutex> lock(m_mutex);
    refreshLocked();
    syncFlashChipsLocked();
    std::vector<SFlashChipConfig> out;
    for (const auto& chip : m_flashChips) out.push_back(chip->config());
    return out;
}

void EmulatedChassis::onLanFrame(const std::vector<uint8_t>& frame) {
    // Only low-level upgrade frames (command byte 16 of the payload) concern the chips.
    constexpr size_t kCommandByte = kLanHeaderBytes + 16;
    constexpr uint8_t kLowUpgrade = 0x06;
    // The command byte lies at 32 + 16 = 48, so a frame needs at least 49 bytes to be looked at.
    if (frame.size() <= kCommandByte || frame[kCommandByte] != kLowUpgrade) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each chip is offered the frame, since |= does not stop at the first one that takes it.
    bool taken = false;
    for (const auto& chip : m_flashChips)
        taken |= chip->takeLowUpgradeFrame(frame.data() + kLanHeaderBytes, frame.size() - kLanHeaderBytes);
    // The next report shows the chips' new state.
    if (taken) m_report.clear();
}

uint64_t EmulatedChassis::reportsDelivered() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delivered;
}

void EmulatedChassis::onFrameWritten(const std::vector<uint8_t>& frame) {
    // A request has at least 19 bytes, with 1 in byte 0 and 0x09 in byte 16; byte 18 names the
    // part wanted.
    if (frame.size() <= kParamPartIndexOffset || frame[0] != 1 || frame[kParamCommandOffset] != kDetectAllBoards)
        return;
    // The FPGA answers a request at a time: while earlier answers wait to be
    // read, a new request is not answered.
    if (EmulatedFpga::instance().heldReports() >= kMaxWaitingReports) return;
    {
        // Held for this check alone: reportPart locks m_mutex itself, and the delivery to the FPGA
        // runs without it.
        std::lock_guard<std::mutex> lock(m_mutex);
        refreshLocked();
        // An FPGA still taking its configuration at power-on answers nothing.
        if (value<bool>(m_description, "silent", false)) return;
    }
    EmulatedFpga::instance().deliverReport(reportPart(frame[kParamPartIndexOffset]));
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_delivered;
}

}  // namespace platform
