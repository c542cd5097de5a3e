#pragma once
// The jobs that read or replace the device model as a whole or the staged
// update files, or run the device's one import or export, take turns. Each
// kind of job names the states it holds (kJobKinds, the registry of the
// device's job kinds, also of those that take turns of their own); a job
// holds them all from its start to its end, and one that needs
// a state another job holds waits in line, in the order it asked, or is
// refused (tryTake): it never reads or writes that state half done. A later
// job passes an earlier one in line only when they share no state, and a job
// takes its states all at once, so no two jobs wait for each other.
// The import/export state is busy id DeviceWork_UDiskImport itself (the
// device's one import or export at a time): a job that claims that flag on
// its own holds the state as well, and hosts see it in the busy flags.
//
// Each job that holds states says so in the log when it takes them and when
// it gives them back ("job <kind> takes its turn", "job <kind> gives back
// its turn"), a line each at most once a second per kind and mark.
//
// Thread-safety: everything may be called from any thread. A wait (take)
// lets go of the model lock meanwhile: the holder may need it to end.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "device/RequesterLink.h"

class CDeviceSimulatorHelper;

// What a job may hold, one bit each.
enum EJobState : unsigned {
    JobState_Model = 1u << 0,         // the model as a whole: read by a backup, replaced by a restore or an import
    JobState_StagedFiles = 1u << 1,   // the update folder's staged firmware package and logo, read by chip upgrades
    JobState_ImportExport = 1u << 2,  // the device's one import or export (busy id DeviceWork_UDiskImport)
};

enum class EJobKind : uint8_t {
    BackupImport,    // 001c01 type 4: a backup package loaded into the running device
    FirmwareImport,  // 001c01 type 0: a firmware package staged and checked
    LogoImport,      // 001c01 type 2: a front-panel logo staged
    UDiskImport,     // a package or system image copied from a U disk
    Restore,         // 002004: a stored backup loaded into the running device
    ManualBackup,    // 002002, while it writes the model's documents
    AutoBackup,      // the schedule's backup, while it writes the model's documents
    Export,          // 001c03: a stored backup handed to the web server's folder
    ChipUpgrade,     // chips written from the staged package
    RcvImport,       // the U disk's receiving-card files copied into the device
    RcvSend,         // a receiving-card file sent to the cards
    RcvSave,         // a receiving-card file sent to the cards and saved in them
    RcvDelete,       // a receiving-card file of the device deleted
    BackupRename,    // 002003: a stored backup renamed, on the backup thread
    BackupDelete,    // 002005: a stored backup deleted, on the backup thread
    PictureUpload,   // 001d01: a picture sent into the image library, in its upload window
    ThumbnailRead,   // block 0cb1: a picture's thumbnail read, on the pool
    FrontPanelUpgrade,  // 00a104: the front panel's logo or typeface written from the update folder
    StartupLoad,     // the saved model loaded at power-on
};

struct SJobKind {
    EJobKind kind;
    const char* name;   // as the logs call it
    unsigned states;    // EJobState bits
    uint32_t command;   // the host command that starts it (main type << 8 | sub-command); 0: none
    bool namesFile;     // its command's payload is the 16-bit id of a receiving-card file
};

// Every kind of job, with what it holds and the command that starts it. The
// kinds that hold none of these states take turns of their own: the
// receiving-card jobs (CRcvFileManager runs one import, and one send or
// save, at a time); the backup thread's renames and deletes (its one request
// at a time, a backup or restore among them); a picture upload (the image
// library's one upload window, which a thumbnail read neither waits for nor
// ends); a thumbnail read (it holds its own picture against a delete); a
// front-panel upgrade (it reads its file whole when it starts, and imports
// refuse to stage a file while it runs); the start-up load (a host's
// command that needs the model is answered busy until it has applied).
inline constexpr SJobKind kJobKinds[] = {
    {EJobKind::BackupImport, "backup import", JobState_Model | JobState_ImportExport, 0x001c01, false},
    {EJobKind::FirmwareImport, "firmware import", JobState_StagedFiles | JobState_ImportExport, 0x001c01, false},
    {EJobKind::LogoImport, "logo import", JobState_StagedFiles | JobState_ImportExport, 0x001c01, false},
    {EJobKind::UDiskImport, "U-disk import", JobState_StagedFiles | JobState_ImportExport, 0x00a101, false},
    {EJobKind::Restore, "restore", JobState_Model, 0x002004, false},
    {EJobKind::ManualBackup, "manual backup", JobState_Model, 0x002002, false},
    {EJobKind::AutoBackup, "automatic backup", JobState_Model, 0, false},
    {EJobKind::Export, "export", JobState_ImportExport, 0x001c03, false},
    {EJobKind::ChipUpgrade, "chip upgrade", JobState_StagedFiles, 0x00a102, false},
    {EJobKind::RcvImport, "receiving-card import", 0, 0x008601, false},
    {EJobKind::RcvSend, "receiving-card send", 0, 0x008602, true},
    {EJobKind::RcvSave, "receiving-card save", 0, 0x008603, true},
    {EJobKind::RcvDelete, "receiving-card delete", 0, 0x008604, true},
    {EJobKind::BackupRename, "backup rename", 0, 0x002003, false},
    {EJobKind::BackupDelete, "backup delete", 0, 0x002005, false},
    {EJobKind::PictureUpload, "picture upload", 0, 0x001d01, false},
    {EJobKind::ThumbnailRead, "thumbnail read", 0, 0, false},
    {EJobKind::FrontPanelUpgrade, "front-panel upgrade", 0, 0x00a104, false},
    {EJobKind::StartupLoad, "start-up load", 0, 0, false},
};

const SJobKind& jobKind(EJobKind kind);

class JobTurn {
public:
    // The states of one job while it lives; empty when the job did not get
    // them. Move-only; gives them back when it goes (or at release()).
    class Claim {
    public:
        Claim() = default;
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { release(); }

        explicit operator bool() const { return m_id != 0; }
        EJobKind kind() const { return m_kind; }
        void release();

    private:
        friend class JobTurn;
        Claim(JobTurn* turn, uint64_t id, EJobKind kind) : m_turn(turn), m_id(id), m_kind(kind) {}
        JobTurn* m_turn = nullptr;
        uint64_t m_id = 0;
        EJobKind m_kind = EJobKind::BackupImport;
    };

    // The one turn of the process.
    static JobTurn& instance();

    // Now or never: the states of `kind` when none is held and no job in
    // line waits for one of them; an empty claim otherwise.
    Claim tryTake(EJobKind kind);
    // Waits in line on the calling thread until the states are free. Empty
    // when the service stops meanwhile or `giveUp` says so (asked whenever
    // the turn changes hands and at wakeWaiters()).
    Claim take(EJobKind kind, const std::function<bool()>& giveUp = {});
    // Takes a place in line now and runs `start` with the claim once its
    // turn comes: at once, on the calling thread, when the states are free,
    // or later on the thread that frees them. `start` must not wait (it posts
    // the job that holds the claim). At a stop of the service the ones still
    // in line run with an empty claim.
    void whenTurn(EJobKind kind, std::function<void(Claim)> start);
    // A host's job: as whenTurn, but a host has at most one job of a kind
    // waiting in line. While one waits, a further one is not queued (false;
    // `start` is not run), so one host's repeats never stack the line ahead
    // of another host's jobs: those wait for the job running and at most one
    // job of a kind per host ahead of them.
    bool whenTurnFor(EJobKind kind, const tagSRequesterLink& host, std::function<void(Claim)> start);
    // Whether `host` has a job of `kind` waiting in line now (a command
    // asks before it writes anything for a job it may not queue).
    bool hostWaits(EJobKind kind, const tagSRequesterLink& host) const;

    // The kinds holding one of `states` now, and those waiting for one,
    // oldest first (refusals' logs, tests).
    std::vector<EJobKind> holders(unsigned states) const;
    std::vector<EJobKind> waiting(unsigned states) const;

    // Has every waiter ask its give-up condition again.
    void wakeWaiters();
    // From CDeviceSimulatorHelper::setWorkBusy: busy id `id` was cleared; a
    // job waiting for the state it stands for may go.
    void onBusyCleared(CDeviceSimulatorHelper& helper, int32_t id);

private:
    struct SEntry;
    struct SHeld {
        uint64_t id;
        EJobKind kind;
        unsigned states;
    };
    JobTurn();
    static void stopWake();
    static void mark(EJobKind kind, bool takes);
    bool hostWaitsLocked(EJobKind kind, const tagSRequesterLink& host) const;
    void queue(const std::shared_ptr<SEntry>& entry);
    // Grants, in line order, what may go now; the starts granted or dropped
    // are added to m_ready. Under m_mutex.
    void grantLocked(CDeviceSimulatorHelper& helper);
    bool takeStatesLocked(CDeviceSimulatorHelper& helper, const SEntry& entry);
    void release(uint64_t id);
    // Runs the starts of m_ready, outside m_mutex, once per thread at a time.
    void runReady();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SHeld> m_held;
    std::deque<std::shared_ptr<SEntry>> m_line;
    std::vector<std::pair<std::shared_ptr<SEntry>, Claim>> m_ready;
    uint64_t m_nextId = 1;
};
