#include "platform/EmulatedChassis.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/DeviceRoot.h"
#include "platform/EmulatedFpga.h"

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
// 45 degrees as the FPGA's 12-bit sensor reading (conversion selector 01).
constexpr uint16_t kTemperatureWord = 0x2000 | 2586;

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

uint32_t periodOf(double hz) { return hz > 0 ? static_cast<uint32_t>(std::lround(kFpgaClockHz / hz)) : 0; }

// Values of `patch` replace those of `base`, key by key.
nlohmann::json merged(nlohmann::json base, const nlohmann::json& patch) {
    if (patch.is_object() && base.is_object()) {
        for (auto it = patch.begin(); it != patch.end(); ++it) base[it.key()] = merged(base[it.key()], it.value());
        return base;
    }
    return patch.is_null() ? base : patch;
}

template <typename T>
T value(const nlohmann::json& j, const char* key, T fallback) {
    if (!j.is_object() || !j.contains(key)) return fallback;
    try {
        return j.at(key).get<T>();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

std::vector<uint8_t> boardHeader(size_t length, uint16_t slot, uint8_t boardType, bool present) {
    std::vector<uint8_t> block(length, 0);
    put16(block, 2, slot);
    block[4] = present ? 1 : 0;
    block[8] = boardType;
    block[10] = 1;  // chip version fields
    put16(block, 12, 0x0100);
    put16(block, 18, kTemperatureWord);
    block[20] = 1;
    return block;
}

void fillInputSection(std::vector<uint8_t>& block, const nlohmann::json& inputBoard) {
    const nlohmann::json ports = inputBoard.is_object() && inputBoard.contains("ports") ? inputBoard["ports"]
                                                                                         : nlohmann::json::array();
    size_t first = 0, second = 0, count = 0;
    for (const auto& port : ports) {
        const auto type = value<unsigned>(port, "type", 0);
        const auto index = value<unsigned>(port, "index", 0);
        const bool signal = value<bool>(port, "signal", false);
        const auto width = value<unsigned>(port, "width", 0);
        const auto height = value<unsigned>(port, "height", 0);
        const uint32_t period = signal ? periodOf(value<double>(port, "frameRateHz", 0.0)) : 0;
        if ((type == 0x22 || type == 0x12) && first < 2) {
            const size_t e = kFirstKindEntries[first++];
            block[e + 9] = static_cast<uint8_t>(type);
            block[e + 10] = static_cast<uint8_t>(index);
            block[e + 11] = signal ? 1 : 0;
            put32(block, e + 12, period);
            put16(block, e + 20, signal ? height : 0);
            put16(block, e + 22, signal ? width : 0);
        } else if ((type == 0x11 || type == 0x20 || type == 0x23) && second < 2) {
            const size_t e = kSecondKindEntries[second++];
            block[e + 0] = static_cast<uint8_t>(type);
            block[e + 1] = static_cast<uint8_t>(index);
            block[e + 2] = signal ? 1 : 0;
            put32(block, e + 3, period);
            put16(block, e + 11, signal ? height : 0);
            put16(block, e + 13, signal ? width : 0);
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

std::vector<uint8_t> mainBoardBlock(const nlohmann::json& main) {
    auto block = boardHeader(kMainBlockLength, kMainBoardSlot, kMainBoardType, value<bool>(main, "present", true));
    const nlohmann::json in = value<nlohmann::json>(main, "inputSlots", {});
    const nlohmann::json out = value<nlohmann::json>(main, "outputSlots", {});
    const auto inFirst = value<unsigned>(in, "first", 16), inLast = value<unsigned>(in, "last", 16);
    const auto outFirst = value<unsigned>(out, "first", 24), outLast = value<unsigned>(out, "last", 24);
    put16(block, 32, 6);                   // reported count
    put16(block, 34, inLast - inFirst);    // input board count - 1
    put16(block, 36, inFirst);
    put16(block, 38, inLast);
    put16(block, 40, outLast - outFirst + 1);
    put16(block, 42, outFirst);
    put16(block, 44, outLast);
    block[46] = 1;  // state byte
    block[49] = value<unsigned>(main, "activeOutputKind", 1) & 1;
    fillFiberSection(block, value<nlohmann::json>(main, "ledOutputBoard", {}));
    fillInputSection(block, value<nlohmann::json>(main, "inputBoard", {}));
    // Second summary (answer offset o at block byte o + 719): a 60 Hz output
    // and FPGA vsync.
    const size_t s = kSecondSummary - 50;
    block[s + 50] = 1;  // vsync multiple
    put32(block, s + 51, periodOf(60.0));
    block[s + 55] = 1;  // sync flag
    put32(block, s + 56, periodOf(60.0));
    return block;
}

int64_t fileStamp(const std::string& path, uint64_t& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    size = static_cast<uint64_t>(st.st_size);
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::vector<uint8_t> buildStatusPart(uint8_t partCount, uint8_t partIndex,
                                     const std::vector<std::vector<uint8_t>>& blocks) {
    size_t dataLength = 0;
    for (const auto& b : blocks) dataLength += b.size();
    std::vector<uint8_t> part(kHeaderBytes + dataLength, 0);
    part[0] = kReportFirstByte;
    put16(part, 1, kMainBoardSlot);
    put16(part, 14, static_cast<uint32_t>(part.size() - 16));
    part[16] = kStatusReportType;
    part[17] = partCount;
    part[18] = partIndex;
    put16(part, 22, static_cast<uint32_t>(dataLength));
    size_t at = kHeaderBytes;
    for (const auto& b : blocks) {
        std::copy(b.begin(), b.end(), part.begin() + static_cast<std::ptrdiff_t>(at));
        if (b.size() >= 2) put16(part, at, static_cast<uint32_t>(b.size()));
        at += b.size();
    }
    if (!blocks.empty() && blocks.front().size() >= 2) {
        const size_t checkByte = kHeaderBytes + blocks.front().size() - 1;
        uint8_t sum = 0;
        for (size_t i = 1; i < checkByte; ++i) sum = static_cast<uint8_t>(sum + part[i]);
        part[checkByte] = sum;
    }
    return part;
}

nlohmann::json defaultChassisDescription() {
    return {
        {"mainBoard",
         {{"present", true},
          {"inputSlots", {{"first", 16}, {"last", 16}}},
          {"outputSlots", {{"first", 24}, {"last", 24}}},
          {"activeOutputKind", 1},
          {"inputBoard",
           {{"ports",
             {{{"type", 0x22}, {"index", 0}, {"signal", true}, {"width", 1920}, {"height", 1080},
               {"frameRateHz", 60.0}}}}}},
          {"ledOutputBoard", {{"fiberPorts", 6}, {"netPortsPerFiber", 4}, {"linked", true}}}}},
        {"frontPanel", {{"present", true}}},
        {"previewBoard", {{"present", true}}},
    };
}

std::vector<std::vector<uint8_t>> chassisBoardBlocks(const nlohmann::json& description) {
    const nlohmann::json d = merged(defaultChassisDescription(), description);
    std::vector<std::vector<uint8_t>> blocks;
    blocks.push_back(mainBoardBlock(d["mainBoard"]));
    blocks.push_back(boardHeader(kSmallBlockLength, 0xF8, 0xF8, value<bool>(d["frontPanel"], "present", true)));
    blocks.push_back(boardHeader(kSmallBlockLength, 0xC0, 0xC0, value<bool>(d["previewBoard"], "present", true)));
    return blocks;
}

std::vector<std::vector<uint8_t>> buildStatusReport(const nlohmann::json& description) {
    const auto blocks = chassisBoardBlocks(description);
    // Blocks go into parts of at most 3432 data bytes, the main board first.
    std::vector<std::vector<std::vector<uint8_t>>> parts(1);
    size_t used = 0;
    for (const auto& b : blocks) {
        if (used + b.size() > kMaxPartData && !parts.back().empty()) {
            parts.emplace_back();
            used = 0;
        }
        parts.back().push_back(b);
        used += b.size();
    }
    std::vector<std::vector<uint8_t>> out;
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
        std::lock_guard<std::mutex> lock(m_mutex);
        refreshLocked();
    }
    EmulatedFpga::instance().setFrameHook([this](const EmulatedFpga::Frame& frame) {
        if (frame.link == EmulatedFpga::Link::Spi) onFrameWritten(frame.bytes);
    });
    spdlog::info("{}: the emulated FPGA reports the chassis of {}", "EmulatedChassis", descriptionFile());
}

void EmulatedChassis::detach() { EmulatedFpga::instance().setFrameHook(nullptr); }

void EmulatedChassis::refreshLocked() {
    const std::string path = descriptionFile();
    uint64_t size = 0;
    const int64_t stamp = fileStamp(path, size);
    if (stamp < 0) {
        if (m_fileStamp >= 0 || !m_loaded) {
            m_description = defaultChassisDescription();
            m_loaded = true;
            m_fileStamp = -1;
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
            std::ofstream(path) << m_description.dump(2) << '\n';
            m_fileStamp = fileStamp(path, m_fileSize);
        }
        return;
    }
    if (m_loaded && stamp == m_fileStamp && size == m_fileSize) return;
    m_fileStamp = stamp;
    m_fileSize = size;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        m_description = nlohmann::json::parse(text.str());
        m_loaded = true;
        spdlog::info("{}: chassis description read from {}", "EmulatedChassis", path);
    } catch (const nlohmann::json::exception& e) {
        spdlog::warn("{}: {} does not parse ({}); the chassis stays as it was", "EmulatedChassis", path, e.what());
        if (!m_loaded) {
            m_description = defaultChassisDescription();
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
    refreshLocked();
    m_description = description;
    m_loaded = true;
}

std::vector<uint8_t> EmulatedChassis::reportPart(uint16_t partIndex) {
    const auto parts = buildStatusReport(description());
    return parts[partIndex % parts.size()];
}

uint64_t EmulatedChassis::reportsDelivered() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delivered;
}

void EmulatedChassis::onFrameWritten(const std::vector<uint8_t>& frame) {
    if (frame.size() <= kParamPartIndexOffset || frame[0] != 1 || frame[kParamCommandOffset] != kDetectAllBoards)
        return;
    // The FPGA answers a request at a time: while earlier answers wait to be
    // read, a new request is not answered.
    if (EmulatedFpga::instance().heldReports() >= kMaxWaitingReports) return;
    EmulatedFpga::instance().deliverReport(reportPart(frame[kParamPartIndexOffset]));
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_delivered;
}

}  // namespace platform
