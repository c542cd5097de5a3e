/*
 * Carries out erase, write and check commands from two wire formats on a backing file, and keeps
 * the outcome in one byte of status bits. Both entry points match slot, board type and index, take
 * the mutex, and pass to the same private erase, write and check, which rely on that lock being
 * held. The return value tells whether the command was recognised and complete; a failed erase or
 * check shows in the status bits instead. The file is opened by the first command that needs it.
 * Chip descriptions are also converted from and to JSON here.
 */
#include "platform/EmulatedFlashChip.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include "platform/DeviceRoot.h"

namespace platform {
namespace {

// A low-level upgrade frame (after the LAN header).
constexpr uint8_t kParamFrame = 1;
constexpr size_t kCommandAt = 16;
constexpr uint8_t kLowUpgrade = 0x06;
constexpr size_t kSubCommandAt = 17;
constexpr size_t kAddressAt = 18;
constexpr uint8_t kErase = 50;
constexpr size_t kEraseLengthAt = 31;
constexpr uint8_t kWrite = 134;
constexpr size_t kPageAt = 22;
constexpr size_t kPageBytes = 256;
constexpr uint8_t kCheck = 135;
// Shares offset 22 with the page of a write: what stands there depends on the sub-command.
constexpr size_t kCheckLengthAt = 22;
constexpr size_t kCheckCrcAt = 26;

// A microcontroller's flash command (the command of a type-6 frame).
constexpr size_t kMcuBoardTypeAt = 2;
constexpr size_t kMcuChipIdxAt = 7;
constexpr size_t kMcuSubCommandAt = 14;
constexpr size_t kMcuAddressAt = 15;
constexpr size_t kMcuLengthAt = 19;
// A write has its data here, a check its expected CRC.
constexpr size_t kMcuDataAt = 23;
constexpr uint8_t kMcuCheck = 4;
constexpr uint8_t kMcuEraseA = 33;
constexpr uint8_t kMcuErase = 36;
constexpr uint8_t kMcuWrite256 = 133;
constexpr uint8_t kMcuWrite1024 = 134;

// Needs four readable bytes, lowest first: E8 03 00 00 gives 1000. Each byte is widened before its
// shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A missing key and a value that cannot be converted both give the fallback, so one bad value does
// not stop the list from loading.
template <typename T>
T jsonValue(const nlohmann::json& j, const char* key, T fallback) {
    if (!j.contains(key)) return fallback;
    try {
        return j.at(key).get<T>();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

}  // namespace

std::vector<SFlashChipConfig> flashChipsOf(const nlohmann::json& list) {
    std::vector<SFlashChipConfig> chips;
    if (!list.is_array()) return chips;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        SFlashChipConfig c;
        // Read as 32 bits, then cut to the field's width: 65537 becomes slot 1.
        c.slot = static_cast<uint16_t>(jsonValue<uint32_t>(entry, "slot", 0) & 0xFFFF);
        c.boardType = static_cast<uint8_t>(jsonValue<uint32_t>(entry, "boardType", 0));
        c.chipClass = static_cast<uint8_t>(jsonValue<uint32_t>(entry, "class", 1));
        c.index = static_cast<uint8_t>(jsonValue<uint32_t>(entry, "index", 0));
        c.compat = static_cast<uint8_t>(jsonValue<uint32_t>(entry, "compat", 1));
        c.size = jsonValue<uint32_t>(entry, "size", 0);
        c.address = jsonValue<uint32_t>(entry, "address", 0);
        c.eraseFails = jsonValue<bool>(entry, "eraseFails", false);
        c.checkNeverFinishes = jsonValue<bool>(entry, "checkNeverFinishes", false);
        c.checkFails = jsonValue<bool>(entry, "checkFails", false);
        chips.push_back(c);
    }
    return chips;
}

// The three fault switches are left out, so a chip read back from this JSON has them off.
nlohmann::json flashChipJson(const SFlashChipConfig& c) {
    return {{"slot", c.slot},       {"boardType", c.boardType}, {"class", c.chipClass},
            {"index", c.index},     {"compat", c.compat},       {"size", c.size},
            {"address", c.address}};
}

EmulatedFlashChip::EmulatedFlashChip(const SFlashChipConfig& config) : m_config(config) {}

EmulatedFlashChip::~EmulatedFlashChip() {
    if (m_fd >= 0) ::close(m_fd);
}

// Slot 0, board type 1, class 1 and index 0 give "0-1-1-0.bin". Chips that agree in all four
// values share one file.
std::string EmulatedFlashChip::flashFile(const SFlashChipConfig& c) {
    return dataRoot() + "/platform/flash/" + std::to_string(c.slot) + "-" + std::to_string(c.boardType) + "-" +
           std::to_string(c.chipClass) + "-" + std::to_string(c.index) + ".bin";
}

// Call with the mutex held. A failed open leaves m_fd at -1, so the next command tries again. A
// directory that could not be made shows up as a failed open, and without O_TRUNC the earlier
// contents stay.
bool EmulatedFlashChip::openFlash() {
    if (m_fd >= 0) return true;
    const std::string path = flashFile(m_config);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) spdlog::warn("{}: cannot open {}", "EmulatedFlashChip", path);
    return m_fd >= 0;
}

uint8_t EmulatedFlashChip::stateByte() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

bool EmulatedFlashChip::takeLowUpgradeFrame(const uint8_t* p, size_t size) {
    // At least 31 bytes are required, which covers the address and both check fields; erase and
    // write reach further and test the size again below.
    if (!p || size <= kCheckCrcAt + 4 || p[0] != kParamFrame || p[kCommandAt] != kLowUpgrade) return false;
    const uint16_t slot = static_cast<uint16_t>(p[1] | p[2] << 8);
    // Slot 0xFFFF matches a chip in any slot, but board type and index must still agree.
    if (slot != 0xFFFF && slot != m_config.slot) return false;
    if (p[6] != m_config.boardType || p[7] != m_config.index) return false;
    const uint64_t address = le32(p + kAddressAt);
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (p[kSubCommandAt]) {
        case kErase:
            if (size < kEraseLengthAt + 4) return false;
            erase(address, le32(p + kEraseLengthAt));
            return true;
        case kWrite:
            if (size < kPageAt + kPageBytes) return false;
            write(address, p + kPageAt, kPageBytes);
            return true;
        case kCheck:
            check(address, le32(p + kCheckLengthAt), le32(p + kCheckCrcAt));
            return true;
        default:
            return false;
    }
}

bool EmulatedFlashChip::takeMcuFlashCommand(const uint8_t* c, size_t size, bool& answered) {
    answered = false;
    if (!c || size < kMcuDataAt) return false;
    const uint16_t slot = static_cast<uint16_t>(c[0] | c[1] << 8);
    if (slot != 0xFFFF && slot != m_config.slot) return false;
    if (c[kMcuBoardTypeAt] != m_config.boardType || c[kMcuChipIdxAt] != m_config.index) return false;
    const uint64_t address = le32(c + kMcuAddressAt);
    const uint32_t length = le32(c + kMcuLengthAt);
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (c[kMcuSubCommandAt]) {
        case kMcuErase:
        case kMcuEraseA:
            erase(address, length);
            answered = true;
            return true;
        case kMcuWrite256:
        case kMcuWrite1024: {
            const size_t page = c[kMcuSubCommandAt] == kMcuWrite256 ? 256 : 1024;
            // The smallest of three limits wins: a 256-byte write that states length 1000 and
            // carries 300 bytes stores 256. The last limit keeps the read inside the command.
            write(address, c + kMcuDataAt, std::min({size_t{length}, page, size - kMcuDataAt}));
            return true;
        }
        case kMcuCheck:
            if (size < kMcuDataAt + 4) return false;
            check(address, length, le32(c + kMcuDataAt));
            answered = true;
            return true;
        default:
            return false;
    }
}

uint8_t EmulatedFlashChip::mcuStateFlags() const {
    const uint8_t s = stateByte();
    // Only the erase bit moves between the two layouts: 0x15 becomes 0x05 | 0x08 = 0x0D.
    return static_cast<uint8_t>((s & (kCheckPassed | kCheckFinished)) | ((s & kEraseDone) ? kMcuEraseDone : 0));
}

void EmulatedFlashChip::erase(uint64_t address, uint64_t length) {
    // Clears the results of earlier commands first, so each early return below reads as an erase
    // that is not done.
    m_state = 0;
    if (m_config.eraseFails) return;
    // The sum is made in 64 bits, so two 32-bit values from a command cannot wrap round and slip
    // under the limit.
    if (address + length > kFlashLimit || !openFlash()) return;
    // Written in blocks of at most 64 KiB to bound memory: 150000 bytes go out as 65536, 65536 and
    // 18928.
    const std::vector<uint8_t> ones(std::min<uint64_t>(length, 1 << 16), 0xFF);
    for (uint64_t done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(ones.size(), length - done));
        if (::pwrite(m_fd, ones.data(), n, static_cast<off_t>(address + done)) != static_cast<ssize_t>(n)) return;
        done += n;
    }
    m_state = kEraseDone;
}

void EmulatedFlashChip::write(uint64_t address, const uint8_t* data, size_t length) {
    if (address + length > kFlashLimit || !openFlash()) return;
    if (::pwrite(m_fd, data, length, static_cast<off_t>(address)) != static_cast<ssize_t>(length))
        spdlog::warn("{}: write at {} failed", "EmulatedFlashChip", address);
}

void EmulatedFlashChip::check(uint64_t address, uint64_t length, uint32_t crc) {
    // Erase done is kept; just the two check bits start afresh.
    m_state &= static_cast<uint8_t>(~(kCheckFinished | kCheckPassed));
    if (m_config.checkNeverFinishes) return;
    // Set before the range is looked at, so a refused or unreadable range ends as finished but not
    // passed.
    m_state |= kCheckFinished;
    // The extra 4 leaves room for the second attempt below, which reads the same length starting 4
    // bytes later.
    if (m_config.checkFails || address + length + 4 > kFlashLimit || !openFlash()) return;
    auto crcOf = [&](uint64_t from) {
        uLong value = crc32(0L, Z_NULL, 0);
        std::vector<uint8_t> buffer(1 << 16);
        for (uint64_t done = 0; done < length;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
            const ssize_t got = ::pread(m_fd, buffer.data(), want, static_cast<off_t>(from + done));
            // The complement differs from the expected CRC in every bit, so the comparison must
            // fail.
            if (got <= 0) return ~uint32_t(crc);  // short flash: never a match
            value = crc32(value, buffer.data(), static_cast<uInt>(got));
            done += static_cast<uint64_t>(got);
        }
        return static_cast<uint32_t>(value);
    };
    uint8_t head[4] = {};
    // With E8 03 00 00 at the address and a check length of 1000, the CRC may also match over the
    // 1000 bytes after those four.
    const bool lengthFirst = ::pread(m_fd, head, 4, static_cast<off_t>(address)) == 4 && le32(head) == length;
    if (crcOf(address) == crc || (lengthFirst && crcOf(address + 4) == crc)) m_state |= kCheckPassed;
}

}  // namespace platform
