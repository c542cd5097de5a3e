#pragma once
// Two hosts' jobs raced in pairs on the real service, for the property that
// jobs sharing state take turns. The kinds come from the device's job
// registry (device/JobTurn.h kJobKinds): each kind has a starter here
// (kRigKinds; a kind the registry gains without one fails the registry
// test). A pair runs three ways from one base
// state: the first host's job then the second's, the other way round, and
// both at once, the second started at a drawn offset into the first's held
// part (after the first's "takes its turn" mark, for a kind that holds
// states) or right behind it. The oracle: the end state of the race (group
// 0's name, the stored backups and what each holds, the exported files, the
// imported package left or taken, the staged firmware package, the emulated
// FPGA's flash and the chip list, the image library's pictures, the
// automatic backups, each host's own progress record or what it heard) equals
// one of the two serial orders; a job refused with busy (13), or told
// refused in its record, leaves the other job's state alone and its host
// reads its own failure. And the
// turn's own marks: no job takes a state another job holds, and a job told
// done of a kind that holds states took its turn.
//
// Used by tests/params/files/JobPairsTest.cpp and bench/job_pairs.cpp. One
// thread at a time.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/JobTurn.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/UDiskPlug.h"

namespace jobpairs {

using zelvotest::Bytes;

// A kind of the registry as the rig starts it. The start-up load (a start of
// the service held before its load) only ever comes first: the other job of
// its pair comes in its window; a start behind a job would end that job.
struct SRigKind {
    EJobKind kind;
    bool firstOnly = false;
};
extern const std::vector<SRigKind> kRigKinds;

// The block of the record a host reads of a job of `kind` it started: its
// own file-progress record (0x78; 0x79 for an export, the same record
// without its processing half), or 0 for a kind that writes none (its host
// reads a busy flag, one of the device's own records, or its answer).
uint16_t senderRecordBlock(EJobKind kind);

// A picture upload as a host writes it: the notice of `file` named `name`
// (its answer asked), the file in pieces of 1000 bytes and the last piece
// with the file's CRC (or `crc` in its place), in one write whose first
// frame is the notice. Serials from ++serial on.
Bytes pictureUploadWrite(const std::string& name, const Bytes& file, uint16_t& serial,
                         std::optional<uint32_t> crc = {});
// The kinds a pair can start, in registry order.
std::vector<EJobKind> pairKinds();
bool firstOnly(EJobKind kind);

// One race: host 0 starts `first`; host 1 starts `second` `offsetMs` after
// the first took its turn (its send, for a kind that takes none; or right
// behind its send when `behind`). A drawn pair gives the offset as
// thousandths of the first job's run as the serial runs measured it.
struct SPair {
    EJobKind first = EJobKind::BackupImport;
    EJobKind second = EJobKind::BackupImport;
    int offsetMs = 0;
    bool behind = false;
    int permille = -1;  // drawn: the offset's share of the first job's run; -1: offsetMs as given
    std::string text() const;
    // "first,second,offset[,behind]" as text() prints it, kinds by name.
    static std::optional<SPair> parse(const std::string& text);
    // Several such joined by ';', to run one after the other on one service
    // (a fault that shows only after other pairs ran).
    static std::optional<std::vector<SPair>> parseList(const std::string& text);
};

// The end state of a run.
struct SEndState {
    std::string group;                   // group 0's name
    std::vector<std::string> backups;    // stored manual backups: "file: group held"
    std::vector<std::string> exported;   // the export folder: "file: group held"
    bool packageLeft = false;            // the imported package still in the web folder
    std::string staged;                  // the staged firmware package: "old", "next", "neither" or "none"
    std::string flash;                   // the FPGA's range of the emulated flash: "erased", "old", "next", "neither"
    std::string logo;                    // the staged front-panel logo: "old", "next", "neither" or "none"
    std::string panel;                   // the logo in the front panel's flash: "erased", "old", "next", "neither"
    std::vector<std::string> rcvFiles;   // the device's receiving-card files (block 0x8f kind 2)
    std::vector<std::string> pictures;   // the image library's pictures: "file: old", "next" or "neither"
    std::vector<std::string> autoBackups;  // the automatic backups: the group each holds
    int offered = -1;                    // the chip list's FPGA version (block 0x6e); -1: not listed
    std::string records[2];              // each host's own record of its job's kind, or what it heard
                                         // ("" for a kind with neither)
    bool operator==(const SEndState&) const = default;
    std::string text() const;
};

class Rig {
public:
    Rig();
    ~Rig();
    // The service and the base state (an import package, a stored backup);
    // false with the reason in failure().
    bool start();
    const std::string& failure() const { return m_failure; }

    // The pair raced once, against its serial orders (run once per pair of
    // kinds and kept while the base state they ran from stays): empty when
    // the property holds, else what differs.
    std::string check(SPair& pair);

    // Pairs drawn from `seed`: the kinds shuffled and taken two by two (every
    // kind in a pair once), or with `anyPairs` each kind drawn freely; the
    // offsets drawn into the first job's held part as the serial runs
    // measured it. Only kinds of `among` (all the rig starts when empty).
    std::vector<SPair> draw(uint64_t seed, bool anyPairs, std::vector<EJobKind> among = {});
    // `count` pairs drawn from `seed` of `kind` against as many other kinds
    // the rig starts (each once while they last), at drawn offsets.
    std::vector<SPair> drawWith(uint64_t seed, EJobKind kind, size_t count);

private:
    struct SRun;
    bool runSerial(EJobKind first, EJobKind second, bool secondFirst, SEndState& end, std::string& why);
    bool runAlone(int host, EJobKind kind, SEndState& end, std::string& why);
    // The base state; with `staged`, the old firmware package and logo
    // staged through the web folder as the service stages them, and the
    // FPGA's range erased; with `rcv`, the U disk's receiving-card files
    // imported.
    bool reset(std::string& why, bool staged, bool rcv);
    // The pair's serial orders, run from the base state a reset leaves now.
    bool runSerials(const SPair& pair, std::string& why);
    bool stageOld(std::string& why);
    std::string stagedName();
    std::string flashName();
    std::string logoName();
    std::string panelName();
    // The base state's receiving-card files, imported from the U disk when
    // the device lacks them.
    bool importRcvFiles(std::string& why);
    int rcvFileId(const std::string& name);
    static void putWebFile(const std::string& from, const std::string& to);
    // The picture `file` uploaded under the base picture's name by `host`
    // (2: the keeper) as a host sends it: its notice, pieces and CRC in one
    // write. The notice's request.
    Bytes uploadPicture(int host, const Bytes& file, Bytes& write);
    std::string pictureName(const std::string& file);
    // The service started again, held before its load; the hosts connected
    // again.
    bool restartHeld(std::string& why);
    bool connectHosts();
    // The schedule of automatic backups: one due in a few seconds, or none.
    Bytes scheduleCommand(bool due);
    bool startJob(SRun& run, int host, EJobKind kind, std::string& why);
    bool waitEnded(SRun& run, std::string& why);
    SEndState endState(const SRun& run);
    std::string marksFault(const SRun& run, size_t mark, const SEndState& end) const;
    std::string recordOf(int host, EJobKind kind);
    int storedIdx();
    bool waitMarkQuiet();

    struct SFirmware {
        uint64_t size = 0;
        Bytes trailer;  // the package's CRC: which package a staged file is
        Bytes image;    // the FPGA's image
        int version = 0;
    };
    std::unique_ptr<zelvotest::UDiskPlug> m_disk;  // goes after the service
    std::unique_ptr<zelvotest::RestartableService> m_service;
    SFirmware m_oldFw, m_nextFw;
    Bytes m_oldPicture, m_nextPicture;
    Bytes m_oldLogo, m_nextLogo;    // the BMP files
    Bytes m_oldPanel, m_nextPanel;  // the panel's image of each
    std::string m_panelFile;        // the front panel's emulated flash
    zelvotest::TcpHostClient m_hosts[2];
    zelvotest::TcpHostClient m_keeper;  // resets the base state
    std::string m_failure, m_package, m_scratch, m_manualDir, m_webImport, m_exportDir;
    std::string m_staged, m_webFirmware, m_flashFile, m_stagedLogo, m_webLogo, m_originDir, m_autoDir;
    uint16_t m_serial = 0x5000;
    // The serial orders of a pair, and the base state they ran from: a
    // reset restores the staged files and the receiving-card files only for
    // the pairs that touch them, so others run from what the runs before
    // left there.
    struct SSerials {
        SEndState firstThenSecond, secondThenFirst;
        std::string base;
    };
    std::map<std::pair<EJobKind, EJobKind>, SSerials> m_serials;
    std::string m_resetBase;  // the base state the last reset left
    std::map<EJobKind, int> m_heldMs;  // the longest held part (or run) seen of a kind
    std::chrono::steady_clock::time_point m_lastMark{};
};

}  // namespace jobpairs
