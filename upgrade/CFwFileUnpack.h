#pragma once
// The reader of ".fw" firmware packages: a 304-byte header, blocks one after
// the other (introduce texts and chip images, each behind its own head) and a
// CRC-32 of everything before the last four bytes. `CFwFileUnpack` checks the
// CRC and the product byte, walks the blocks and keeps the head of every chip
// image together with the slots of this device it may be written to. The
// check result (0 accepted, 1 not opened, 2 corrupt, 5 not for this device)
// goes to the sink given at construction.
//
// Every length in a package is checked against the file before it is used:
// a block that does not fit ends the walk as corrupt, and nothing is read or
// kept past the CRC trailer. The package is opened once a parse and read
// only through that open file, which its chip blocks hold (`CFwPackageFile`):
// an upgrade writes the bytes of the package it was matched against,
// whatever is unpacked or staged meanwhile.
// A parse keeps the identity the file had when it was opened (device,
// inode, size, times): `chipBlocksOf` answers from the last parse of a path
// without reading a byte, and gives no block once that file was written
// in place. The CRC check reads the whole
// package: its outcome is kept for the file checked last and reused while
// that file keeps its identity, so a host repeating the import of an
// unchanged package has it read once; requests that waited while a check
// ran share its outcome.
// Thread-safe: one unpack at a time; the getters may be called meanwhile.
// The validity check takes the model lock: do not unpack while holding it.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileIdentity.h"
#include "upgrade/FwPackageFile.h"

#pragma pack(push, 1)
// Only the product text at byte 21 is read.
struct tagSFwFileHeader {
    uint8_t head[21];
    char product[283];
};
static_assert(sizeof(tagSFwFileHeader) == 304);

struct tagSFwBlockHead {
    uint32_t blockLength;  // only bounds-tested: at most the bytes to the end of the file
    uint8_t reserved0;
    uint8_t blockType;  // 2 introduce text, anything else a chip image
    uint8_t reserved1[2];
};
static_assert(sizeof(tagSFwBlockHead) == 8);

struct tagSFwIntroduceBlock {
    tagSFwBlockHead head;
    uint8_t reserved0[16];
    uint32_t textLength;  // bytes of text after this 268-byte head
    uint8_t reserved1[240];
};
static_assert(sizeof(tagSFwIntroduceBlock) == 268);

struct tagSFwChipBlockHead {
    tagSFwBlockHead head;
    uint16_t versionMajor;
    uint16_t versionMinor;
    uint8_t compatibility;  // compared with the installed chip's code
    uint8_t imageType;
    uint8_t reserved0[140];
    uint16_t ext;
    uint32_t dataLength;  // bytes of image after this 572-byte head
    uint8_t reserved1[392];
    uint8_t boardType;
    uint8_t boardIndex;
    uint8_t chipTypeCode;  // chipTypeParse gives the class
    uint8_t chipIdx;
    uint16_t svn;
    uint8_t reserved2[14];
};
static_assert(sizeof(tagSFwChipBlockHead) == 572);
#pragma pack(pop)

inline constexpr uint8_t BLOCK_TYPE_INTRODUCE = 2;

// Slot states of a chip block.
inline constexpr uint8_t kSlotUpgradeable = 0;
inline constexpr uint8_t kSlotSizeMismatch = 4;
inline constexpr uint8_t kSlotNotCompatible = 6;

// One chip image of a package: its head and where its bytes lie in the
// package it was read from, which it holds open.
struct tagSFwChipBlock {
    tagSFwChipBlockHead head{};
    uint64_t imageStart = 0;  // file offset of the first image byte
    uint64_t imageEnd = 0;    // one past the last
    std::shared_ptr<const CFwPackageFile> package;
    std::map<uint16_t, uint8_t> slotStates;  // slot -> kSlot* state
};

// Check results of a package.
enum EFwCheckResult : uint8_t {
    FwCheck_Accepted = 0,
    FwCheck_NotOpened = 1,
    FwCheck_Corrupt = 2,
    FwCheck_WrongProduct = 5,
};

// Chip type code -> chip class: 0 -> 2, 1 -> 1, 2 -> 3, anything else 0 (logged).
uint8_t chipTypeParse(uint8_t chipTypeCode);

class CFwUnpackBase {
public:
    virtual ~CFwUnpackBase() = default;
    // The check result of the pass; none when the file was not taken.
    virtual std::optional<uint8_t> unpackFw(const std::string& path) = 0;
};

class CFwFileUnpack : public CFwUnpackBase {
public:
    using CheckResultSink = std::function<void(uint8_t)>;

    explicit CFwFileUnpack(CheckResultSink sink = {});
    ~CFwFileUnpack() override;

    // Forgets the previous package, then checks the extension (exactly ".fw";
    // anything else is logged, leaves the check result alone and gives none)
    // and parses; the check result, as given to the sink.
    std::optional<uint8_t> unpackFw(const std::string& path) override;

    // The chip blocks of the last package, in file order.
    std::vector<std::shared_ptr<const tagSFwChipBlock>> getChipBlockList() const;
    // The chip blocks of the package `path` names: when the last parse was
    // of that path, its blocks, read from the file it opened, whatever was
    // put under the name since (no byte read; none when that file was
    // written since the parse); else of a parse of it now, as unpackFw.
    std::vector<std::shared_ptr<const tagSFwChipBlock>> chipBlocksOf(const std::string& path);
    // The path last given to unpackFw ("" before the first).
    std::string getPackagePath() const;
    // The text of the last introduce block read.
    std::string getIntroduceText() const;

    // Fills the block's slot states from the chips fitted in the device; true
    // when it may be written somewhere (or there is nothing to compare with).
    static bool isProgramFwValid(tagSFwChipBlock& block);
    static void dumpVersionInfo(const tagSFwChipBlock& block);

private:
    struct SParsed;
    // Under m_unpackMutex. `passesBefore`: the CRC passes ended when the request came.
    std::optional<uint8_t> unpackLocked(const std::string& path, uint64_t passesBefore);
    void parseFwFileBuffer(const std::string& path, SParsed& parsed, uint64_t passesBefore);
    // The package as it was opened.
    struct SOpened {
        int64_t clockNs;  // platform::fileClockNs() at the open
        platform::SFileIdentity identity;
        uint64_t passesBefore;
    };
    std::optional<bool> checkCrcOnce(std::istream& in, uint64_t size, const CFwPackageFile& package,
                                     const SOpened& opened);

    // The outcome of the last CRC pass and the file it read; `settled` when
    // any later write would show in the identity (the clock had moved past
    // the file's times when the pass began).
    struct SCrcChecked {
        platform::SFileIdentity identity;
        bool ok;
        bool settled;
        uint64_t pass;
    };

    CheckResultSink m_sink;
    std::mutex m_unpackMutex;  // one unpack at a time
    std::optional<SCrcChecked> m_crcChecked;  // under m_unpackMutex
    std::atomic<uint64_t> m_crcPassesEnded{0};
    mutable std::mutex m_mutex;
    std::string m_path;
    // The file the last parse opened; `m_packageSettled` when a write since
    // shows in its identity.
    std::shared_ptr<const CFwPackageFile> m_package;
    bool m_packageSettled = false;
    tagSFwFileHeader m_header{};
    tagSFwIntroduceBlock m_introduceHead{};
    std::string m_introduceText;
    std::vector<std::shared_ptr<const tagSFwChipBlock>> m_chipBlocks;
};
