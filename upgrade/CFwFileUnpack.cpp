#include "upgrade/CFwFileUnpack.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <optional>

#include "core/BoardType.h"
#include "core/Crc32.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "platform/FileIdentity.h"

namespace {

constexpr uint64_t kHeaderSize = sizeof(tagSFwFileHeader);
constexpr uint64_t kCrcSize = 4;
constexpr char kProductMark = '*';
// Nothing in the service reads the introduce text; a longer one is skipped
// past this much so that a package cannot make the reader hold all of it.
constexpr uint64_t kMaxIntroduceText = 64 * 1024;

constexpr uint8_t kMainBoard = 0xF0;
constexpr uint8_t kPreviewBoard = 0xC0;
constexpr uint8_t kPreviewChipClass = 3;
constexpr uint8_t kPreviewChipIdx = 2;
constexpr uint8_t kSizeCheckedClass = 1;

bool readAt(std::istream& in, uint64_t offset, void* out, size_t length) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(length));
    return in.gcount() == static_cast<std::streamsize>(length);
}

bool checkExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.compare(dot, std::string::npos, ".fw") == 0) return true;
    ZELVO_LOG_LIMITED(spdlog::level::err, "Bad extension of upgrade file: {}", path);
    return false;
}

}  // namespace

struct CFwFileUnpack::SParsed {
    uint8_t result = FwCheck_Corrupt;
    std::shared_ptr<const CFwPackageFile> package;  // none when it did not open
    bool settled = false;
    bool haveHeader = false;
    tagSFwFileHeader header{};
    bool haveIntroduce = false;
    tagSFwIntroduceBlock introduceHead{};
    std::string introduceText;
    std::vector<std::shared_ptr<const tagSFwChipBlock>> blocks;
};

namespace {

// Whether the stored CRC matches; none when the check was left because the
// service stops.
std::optional<bool> checkCrc(std::istream& in, uint64_t size) {
    if (size < kCrcSize) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "Upgrade file corrupted");
        return false;
    }
    uint8_t stored[kCrcSize];
    if (!readAt(in, size - kCrcSize, stored, sizeof stored)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "Upgrade file corrupted");
        return false;
    }
    const uint32_t crc = uint32_t(stored[0]) | uint32_t(stored[1]) << 8 | uint32_t(stored[2]) << 16 |
                         uint32_t(stored[3]) << 24;
    // The check of a package of gigabytes ends at a stop, as a failure.
    const std::optional<uint32_t> pass = zelvo::calcStreamRangeCrc32UnlessStopping(in, 0, size - kCrcSize);
    if (!pass) {
        spdlog::warn("CrcCheck left: the service stops");
        return std::nullopt;
    }
    const uint32_t computed = *pass;
    if (crc == computed) return true;
    ZELVO_LOG_LIMITED(spdlog::level::err, "CrcCheck failed, crc:{}, culCrc:{}", crc, computed);
    return false;
}

bool checkProductType(std::istream& in, uint64_t size, tagSFwFileHeader& header) {
    if (size < kHeaderSize || !readAt(in, 0, &header, sizeof header)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "Upgrade file corrupted");
        return false;
    }
    if (header.product[0] == kProductMark) return true;
    const char* text = header.product;
    ZELVO_LOG_LIMITED(spdlog::level::err, "Upgrade file not for this type of processor {}",
                      std::string(text, strnlen(text, sizeof header.product)));
    return false;
}

struct SWalk {
    bool anyValid = false;  // some chip block may be written somewhere
    bool corrupt = false;   // the walk met a block that does not fit the file
};

// Blocks follow the header up to the CRC trailer; every length is tested
// against what is left before the trailer (64-bit, so nothing wraps).
SWalk parseBlocks(std::istream& in, uint64_t size, const std::shared_ptr<const CFwPackageFile>& package,
                  bool& haveIntroduce,
                  tagSFwIntroduceBlock& introduceHead, std::string& introduceText,
                  std::vector<std::shared_ptr<const tagSFwChipBlock>>& blocks) {
    SWalk walk;
    auto corrupt = [&walk] {
        ZELVO_LOG_LIMITED(spdlog::level::err, "Upgrade file corrupted");
        walk.corrupt = true;
    };
    if (size < kHeaderSize + 1 || size - kHeaderSize < 9) {
        corrupt();
        return walk;
    }
    const uint64_t trailer = size - kCrcSize;
    uint64_t offset = kHeaderSize;
    do {
        tagSFwBlockHead head{};
        if (!readAt(in, offset, &head, sizeof head) || head.blockLength > size - offset) {
            corrupt();
            break;
        }
        if (head.blockType == BLOCK_TYPE_INTRODUCE) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "blockType == BLOCK_TYPE_INTRODUCE");
            tagSFwIntroduceBlock intro{};
            if (trailer - offset < sizeof intro || !readAt(in, offset, &intro, sizeof intro) ||
                intro.textLength > trailer - offset - sizeof intro) {
                corrupt();
                break;
            }
            std::string text(std::min<uint64_t>(intro.textLength, kMaxIntroduceText), '\0');
            if (!text.empty() && !readAt(in, offset + sizeof intro, text.data(), text.size())) {
                corrupt();
                break;
            }
            haveIntroduce = true;
            introduceHead = intro;
            introduceText = std::move(text);
            offset += sizeof intro + intro.textLength;
        } else {
            auto block = std::make_shared<tagSFwChipBlock>();
            if (trailer - offset < sizeof block->head || !readAt(in, offset, &block->head, sizeof block->head) ||
                block->head.dataLength > trailer - offset - sizeof block->head) {
                corrupt();
                break;
            }
            block->imageStart = offset + sizeof block->head;
            block->imageEnd = block->imageStart + block->head.dataLength;
            block->package = package;
            offset = block->imageEnd;
            CFwFileUnpack::dumpVersionInfo(*block);
            if (CFwFileUnpack::isProgramFwValid(*block))
                walk.anyValid = true;
            else
                ZELVO_LOG_LIMITED(spdlog::level::err, "Upgrade: blockType {} data not valid", +head.blockType);
            blocks.push_back(std::move(block));
        }
    } while (offset < size && size - offset > 8);
    return walk;
}

}  // namespace

uint8_t chipTypeParse(uint8_t chipTypeCode) {
    switch (chipTypeCode) {
        case 0: return 2;
        case 1: return 1;
        case 2: return 3;
        default:
            ZELVO_LOG_LIMITED(spdlog::level::err, "chipTypeParse unkown type : 0x{:02x}", chipTypeCode);
            return 0;
    }
}

CFwFileUnpack::CFwFileUnpack(CheckResultSink sink) : m_sink(std::move(sink)) {}

CFwFileUnpack::~CFwFileUnpack() = default;

std::optional<uint8_t> CFwFileUnpack::unpackFw(const std::string& path) {
    const uint64_t passesBefore = m_crcPassesEnded.load();
    std::lock_guard<std::mutex> unpacking(m_unpackMutex);
    return unpackLocked(path, passesBefore);
}

std::vector<std::shared_ptr<const tagSFwChipBlock>> CFwFileUnpack::chipBlocksOf(const std::string& path) {
    const uint64_t passesBefore = m_crcPassesEnded.load();
    std::lock_guard<std::mutex> unpacking(m_unpackMutex);
    std::shared_ptr<const CFwPackageFile> package;
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        held = m_package && m_packageSettled && m_path == path;
        package = m_package;
    }
    if (!held) {
        unpackLocked(path, passesBefore);
        return getChipBlockList();
    }
    // The parse holds the file it read open; a package put under the name
    // since is not this one, and the blocks still read the parsed bytes.
    // A write into that very file undoes the parse: its size or write time
    // moved, or its change time, which no writer can put back (a write with
    // the size and write time set back after it). The change time moves also
    // when a package renamed over the file takes its last name: a file no
    // name leads to is told by its size and write time alone.
    const platform::SFileIdentity now = package->currentIdentity();
    const platform::SFileIdentity& parsed = package->identity();
    if (now.size != parsed.size || now.modifiedNs != parsed.modifiedNs ||
        (now.changedNs != parsed.changedNs && package->named())) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} was written since it was parsed, no chip of it is offered",
                          __func__, path);
        return {};
    }
    return getChipBlockList();
}

std::optional<uint8_t> CFwFileUnpack::unpackLocked(const std::string& path, uint64_t passesBefore) {
    // Asked for by hosts, for the same missing file again and again too.
    ZELVO_LOG_LIMITED(spdlog::level::info, "CFwFileUnpack::unpackFw  {}", path);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chipBlocks.clear();
        m_path = path;
        m_package.reset();
        m_packageSettled = false;
    }
    if (!checkExtension(path)) return std::nullopt;
    SParsed parsed;
    parseFwFileBuffer(path, parsed, passesBefore);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (parsed.haveHeader) m_header = parsed.header;
        if (parsed.haveIntroduce) {
            m_introduceHead = parsed.introduceHead;
            m_introduceText = std::move(parsed.introduceText);
        }
        m_chipBlocks = std::move(parsed.blocks);
        // Kept also when the package was refused: it is not read again while unchanged.
        m_package = std::move(parsed.package);
        m_packageSettled = parsed.settled;
    }
    if (m_sink) m_sink(parsed.result);
    return parsed.result;
}

std::optional<bool> CFwFileUnpack::checkCrcOnce(std::istream& in, uint64_t size, const CFwPackageFile& package,
                                                 const SOpened& opened) {
    // The last pass answers for the file while it has the identity that pass
    // read: at once for a request that waited while it ran, after it when no
    // later write could hide from the identity.
    if (m_crcChecked && m_crcChecked->identity == opened.identity &&
        (m_crcChecked->settled || m_crcChecked->pass > opened.passesBefore)) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}: {} unchanged since its CRC was checked", __func__, package.path());
        return m_crcChecked->ok;
    }
    m_crcChecked.reset();
    const std::optional<bool> ok = checkCrc(in, size);
    const uint64_t pass = ++m_crcPassesEnded;
    if (ok && package.currentIdentity() == opened.identity)
        m_crcChecked = SCrcChecked{opened.identity, *ok, opened.identity.showsWritesSince(opened.clockNs), pass};
    return ok;
}

void CFwFileUnpack::parseFwFileBuffer(const std::string& path, SParsed& parsed, uint64_t passesBefore) {
    static constexpr const char* kFunction = "parseFwFileBuffer";
    // Everything below reads the file opened here, never the name again.
    std::shared_ptr<const CFwPackageFile> package = CFwPackageFile::open(path);
    if (!package) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "{} bOpenFile = {}", kFunction, false);
        parsed.result = FwCheck_NotOpened;
        return;
    }
    SOpened opened{platform::fileClockNs(), package->identity(), passesBefore};
    // A file written within the file clock's tick (one just staged) could be
    // written again unseen: the parse is keyed by an identity that shows
    // every write, which costs that tick at most. A pass that ran while this
    // request waited needs no such wait to be shared.
    const bool shared = m_crcChecked && m_crcChecked->identity == opened.identity && m_crcChecked->pass > passesBefore;
    if (!opened.identity.showsWritesSince(opened.clockNs) && !shared) {
        platform::waitForFileClockPast(opened.identity);
        package = CFwPackageFile::open(path);
        if (!package) {
            ZELVO_LOG_LIMITED(spdlog::level::info, "{} bOpenFile = {}", kFunction, false);
            parsed.result = FwCheck_NotOpened;
            return;
        }
        opened = SOpened{platform::fileClockNs(), package->identity(), passesBefore};
    }
    parsed.package = package;
    parsed.settled = opened.identity.showsWritesSince(opened.clockNs);
    CFwPackageStream in(package);
    const uint64_t size = package->size();

    const bool crcOk = checkCrcOnce(in, size, *package, opened).value_or(false);
    // A write during the pass shows in the identity: the parse is not kept as the file's.
    parsed.settled = parsed.settled && package->currentIdentity() == opened.identity;
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} bCrcCheck = {}", kFunction, crcOk);
    if (!crcOk) {
        parsed.result = FwCheck_Corrupt;
        return;
    }
    const bool productOk = checkProductType(in, size, parsed.header);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} bProductType = {}", kFunction, productOk);
    if (!productOk) {
        parsed.result = FwCheck_WrongProduct;
        return;
    }
    parsed.haveHeader = true;
    const SWalk walk = parseBlocks(in, size, package, parsed.haveIntroduce, parsed.introduceHead,
                                   parsed.introduceText, parsed.blocks);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} bProgramType = {}", kFunction, walk.anyValid);
    // A package whose blocks do not fit it, or that carries no chip image,
    // is corrupt: none of its blocks is offered for an upgrade.
    if (walk.corrupt || parsed.blocks.empty()) {
        if (!walk.corrupt) ZELVO_LOG_LIMITED(spdlog::level::err, "Upgrade file corrupted");
        parsed.blocks.clear();
        parsed.result = FwCheck_Corrupt;
        return;
    }
    parsed.result = FwCheck_Accepted;
}

std::vector<std::shared_ptr<const tagSFwChipBlock>> CFwFileUnpack::getChipBlockList() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_chipBlocks;
}

std::string CFwFileUnpack::getPackagePath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_path;
}

std::string CFwFileUnpack::getIntroduceText() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_introduceText;
}

bool CFwFileUnpack::isProgramFwValid(tagSFwChipBlock& block) {
    tagSFwChipBlockHead& head = block.head;
    if (head.dataLength == 0) return true;
    const uint8_t chipClass = chipTypeParse(head.chipTypeCode);
    // The preview board's program travels as a main-board block.
    if (head.boardType == kMainBoard && chipClass == kPreviewChipClass && head.chipIdx == kPreviewChipIdx)
        head.boardType = kPreviewBoard;
    CDeviceSimulatorHelper::ChipVersions installed;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->getChipVersionsByType(head.boardType, chipClass, head.chipIdx,
                                                                     installed);
    }
    if (installed.empty()) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{} 1: can't find chip , boardType={}, chipType={}, chipIdx={}",
                          "isProgramFwValid", +head.boardType, chipClass, +head.chipIdx);
        return true;
    }
    bool valid = false;
    for (const auto& [slot, chip] : installed) {
        const auto& [size, compatibility] = chip;
        uint8_t state = kSlotNotCompatible;
        if (compatibility == head.compatibility)
            state = chipClass != kSizeCheckedClass || size == head.dataLength ? kSlotUpgradeable : kSlotSizeMismatch;
        block.slotStates.emplace(slot, state);
        if (state == kSlotUpgradeable) valid = true;
    }
    return valid;
}

void CFwFileUnpack::dumpVersionInfo(const tagSFwChipBlock& block) {
    const tagSFwChipBlockHead& h = block.head;
    // A package may carry any number of blocks, and a host import it again and again.
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "Version: {}.{} svn: {} type: 0x{:02x} ext: 0x{:04x}, boardType: {:02x} boardIndex: {}, "
                      "chipType: 0x{:02x} chipIndex: {}",
                      +h.versionMajor, +h.versionMinor, +h.svn, +h.imageType, +h.ext, +h.boardType, +h.boardIndex,
                      +h.chipTypeCode, +h.chipIdx);
}
