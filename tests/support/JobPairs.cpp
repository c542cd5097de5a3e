#include "tests/support/JobPairs.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "core/FileUtils.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/BackupPackages.h"
#include "tests/support/TestSupport.h"

namespace jobpairs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<SRigKind> kRigKinds = {
    {EJobKind::BackupImport, nullptr},
    {EJobKind::FirmwareImport, "needs a firmware package; raced against chip selections by StagedPackageService"},
    {EJobKind::LogoImport, "stages the front-panel logo only; raced by the upgrade suites"},
    {EJobKind::UDiskImport, "needs a U disk plugged; raced against selections by UpgradeFileManagerTest"},
    {EJobKind::Restore, nullptr},
    {EJobKind::ManualBackup, nullptr},
    {EJobKind::AutoBackup, "started by the schedule, not by a host; the same package writer as the manual backup"},
    {EJobKind::Export, nullptr},
    {EJobKind::ChipUpgrade, "needs staged chips; raced against imports by StagedPackageService"},
    {EJobKind::RcvImport, "needs a U disk; its own turn is raced by RcvFileService"},
    {EJobKind::RcvSend, "needs receiving cards; its own turn is raced by RcvFileService"},
    {EJobKind::RcvSave, "needs receiving cards; its own turn is raced by RcvFileService"},
    {EJobKind::RcvDelete, "its own turn is raced by RcvFileService"},
    {EJobKind::BackupRename, nullptr},
    {EJobKind::BackupDelete, nullptr},
    {EJobKind::PictureUpload, "the image library's window; raced against thumbnail reads by ImageLibUploadTurns"},
    {EJobKind::ThumbnailRead, "the image library's window; raced against uploads by ImageLibUploadTurns"},
    {EJobKind::FrontPanelUpgrade, "needs a front panel; imports refuse to stage while it runs (UpgradeFileManagerTest)"},
    {EJobKind::StartupLoad, "needs a restart; raced against every host command by StartupLoadWindow"},
};

namespace {

constexpr const char* kBase = "PairBase";
constexpr const char* kImported = "PairImported";
constexpr const char* kStored = "PairStored";

Bytes hostCommand(uint16_t mainType, uint8_t subCmd, const Bytes& payload, uint16_t serial) {
    hostframes::Header header;
    header.mainType = mainType;
    header.subCmd = subCmd;
    header.flags = 0x04;  // answer asked
    header.serial = serial;
    return hostframes::frame(header, payload);
}

int answerResult(const Bytes& got, const Bytes& request) {
    const Bytes answer = zelvotest::immediateAnswerTo(got, request);
    return answer.size() == 36 ? answer[20] | answer[21] << 8 : -1;
}

// Taken: answered done, or not answered (the backup thread does not answer
// the requests it takes).
bool accepted(int answer) { return answer == 0 || answer == -1; }

bool busyFlag(const Bytes& basic, int id) { return basic.size() >= 252 && (basic[248 + id / 8] >> (id % 8)) & 1; }

unsigned statesOf(EJobKind kind) { return jobKind(kind).states; }

// The idx of a stored backup's file name ("<name>_idx<idx>.zip"); -1 if none.
int idxOf(const std::string& file) {
    const size_t at = file.rfind("_idx");
    if (at == std::string::npos || !file.ends_with(".zip")) return -1;
    return std::atoi(file.c_str() + at + 4);
}

std::vector<std::string> sortedFiles(const std::string& dir) {
    std::vector<std::string> files = zelvo::listRegularFiles(dir);
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<EJobKind> kindNamed(const std::string& name) {
    for (const SJobKind& k : kJobKinds)
        if (name == k.name) return k.kind;
    return std::nullopt;
}

}  // namespace

std::vector<EJobKind> pairKinds() {
    std::vector<EJobKind> kinds;
    for (const SRigKind& k : kRigKinds)
        if (!k.leftOut) kinds.push_back(k.kind);
    return kinds;
}

std::string SPair::text() const {
    return std::string(jobKind(first).name) + "," + jobKind(second).name + "," + std::to_string(offsetMs) +
           (behind ? ",behind" : "");
}

std::optional<SPair> SPair::parse(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    if (parts.size() < 3) return std::nullopt;
    const auto first = kindNamed(parts[0]), second = kindNamed(parts[1]);
    const std::vector<EJobKind> known = pairKinds();
    // Only kinds a pair starts: the others have no starter here.
    for (const auto& kind : {first, second})
        if (!kind || std::find(known.begin(), known.end(), *kind) == known.end()) return std::nullopt;
    SPair pair{*first, *second, std::atoi(parts[2].c_str()), parts.size() > 3 && parts[3] == "behind"};
    return pair;
}

std::string SEndState::text() const {
    std::string s = "group 0 \"" + group + "\"; backups [";
    for (const auto& b : backups) s += " " + b;
    s += " ]; exported [";
    for (const auto& e : exported) s += " " + e;
    s += std::string(" ]; package ") + (packageLeft ? "left" : "taken");
    for (int h = 0; h < 2; ++h)
        if (!records[h].empty()) s += "; host " + std::to_string(h) + " reads " + records[h];
    return s;
}

struct Rig::SRun {
    size_t mark = 0;
    EJobKind kinds[2] = {};
    bool started[2] = {false, false};
    int answers[2] = {-1, -1};
    Clock::time_point sent[2];
    Bytes requests[2], got[2];  // what each host sent, and what came back for it
    int idx = -1;  // the stored backup's
    bool placed = false;
};

Rig::Rig() = default;
Rig::~Rig() = default;

bool Rig::start() {
    m_service = std::make_unique<zelvotest::RunningService>();
    if (!m_service->ready()) {
        m_failure = "the service did not start:\n" + m_service->zelvo.output();
        return false;
    }
    const int port = m_service->tcpPort();
    // Hosts of their own addresses: each its own record and share of the
    // backup thread's queue.
    if (!m_hosts[0].connect(port, "", "127.0.0.6") || !m_hosts[1].connect(port, "", "127.0.0.7") ||
        !m_keeper.connect(port, "", "127.0.0.8")) {
        m_failure = "no host connection";
        return false;
    }
    m_scratch = m_service->rootPath() + "/scratch";
    m_manualDir = m_service->root.at("/data/local/videoProcessor/backUpData/manualBackUp");
    m_webImport = m_service->root.at("/data/local/web/backupData/import");
    m_exportDir = m_service->root.at("/data/local/masterControl/backupData/export");
    m_package = m_service->rootPath() + "/imported.zip";
    // The package imports bring: the service's own backup of a model whose
    // group 0 is named kImported.
    zelvotest::exchange(m_keeper, hostCommand(0x1070, 0x00, zelvotest::withName({0}, kImported, 64), ++m_serial));
    const Bytes request = hostCommand(0x0020, 0x02, zelvotest::withName({}, "imported", 32), ++m_serial);
    if (answerResult(zelvotest::exchange(m_keeper, request), request) != 0) {
        m_failure = "the backup of the import package was not taken";
        return false;
    }
    std::string made;
    if (!zelvotest::waitUntil(
            [&] {
                for (const std::string& file : sortedFiles(m_manualDir))
                    if (file.starts_with("imported_idx")) made = m_manualDir + "/" + file;
                return !made.empty() && !busyFlag(zelvotest::readDataBlock(m_keeper, 0x60), 10);
            },
            120s)) {
        m_failure = "the import package was not stored:\n" + m_service->zelvo.output();
        return false;
    }
    fs::copy_file(made, m_package);
    if (zelvotest::groupNameIn(m_package, m_scratch) != kImported) {
        m_failure = "the import package holds another group name";
        return false;
    }
    return reset(m_failure);
}

std::string Rig::recordOf(int host, EJobKind kind) {
    const uint16_t code = kind == EJobKind::BackupImport ? 0x78 : kind == EJobKind::Export ? 0x79 : 0;
    if (!code) return {};
    const Bytes block = zelvotest::readDataBlock(m_hosts[host], code);
    if (block.size() < 25) return "(none)";
    auto u16 = [&](size_t at) { return std::to_string(block[at] | block[at + 1] << 8); };
    std::string r = "(" + std::to_string(block[20]) + ", " + u16(21) + ", " + u16(23);
    if (code == 0x78 && block.size() >= 33) r += ", " + u16(29) + ", " + u16(31);
    return r + ")";
}

int Rig::storedIdx() {
    for (const std::string& file : sortedFiles(m_manualDir))
        if (file.starts_with("stored_idx")) return idxOf(file);
    return -1;
}

bool Rig::reset(std::string& why) {
    auto idle = [&] {
        return zelvotest::waitUntil(
            [&] {
                const Bytes basic = zelvotest::readDataBlock(m_keeper, 0x60);
                return zelvotest::noDeviceJobBusy(basic) && !busyFlag(basic, 10) && !busyFlag(basic, 15);
            },
            120s);
    };
    auto send = [&](uint16_t mainType, uint8_t sub, const Bytes& payload) {
        const Bytes request = hostCommand(mainType, sub, payload, ++m_serial);
        return answerResult(zelvotest::exchange(m_keeper, request), request);
    };
    if (!idle()) {
        why = "the device stayed busy:\n" + m_service->zelvo.output();
        return false;
    }
    for (const std::string& file : sortedFiles(m_manualDir)) {
        const int idx = idxOf(file);
        if (idx < 0) continue;
        if (file.starts_with("renamed_idx")) {
            send(0x0020, 0x03, zelvotest::withName(zelvotest::fileKey(1, idx), "stored", 32));
            if (!zelvotest::waitUntil([&] { return storedIdx() == idx; }, 60s)) {
                why = "the renamed backup was not renamed back";
                return false;
            }
        } else if (!file.starts_with("stored_idx")) {
            send(0x0020, 0x05, zelvotest::fileKey(1, idx));
            const std::string path = m_manualDir + "/" + file;
            if (!zelvotest::waitUntil([&] { return !zelvo::isRegularFile(path); }, 60s)) {
                why = "the backup " + file + " was not deleted";
                return false;
            }
        }
    }
    if (storedIdx() < 0) {
        send(0x1070, 0x00, zelvotest::withName({0}, kStored, 64));
        send(0x0020, 0x02, zelvotest::withName({}, "stored", 32));
        if (!zelvotest::waitUntil([&] { return storedIdx() >= 0; }, 120s) || !idle()) {
            why = "the stored backup was not made:\n" + m_service->zelvo.output();
            return false;
        }
        m_lastMark = Clock::now();
    }
    std::error_code ec;
    for (const std::string& file : zelvo::listRegularFiles(m_exportDir)) fs::remove(m_exportDir + "/" + file, ec);
    fs::remove(m_webImport + "/backup.zip", ec);
    send(0x1070, 0x00, zelvotest::withName({0}, kBase, 64));
    // The turn's marks are limited to one a second per kind and mark: the
    // next run's are all told.
    std::this_thread::sleep_until(m_lastMark + 1200ms);
    return true;
}

bool Rig::startJob(SRun& run, int host, EJobKind kind, std::string& why) {
    Bytes request;
    const int idx = run.idx;
    switch (kind) {
        case EJobKind::BackupImport:
            if (!run.placed) {
                zelvo::makeDirs(m_webImport);
                fs::copy_file(m_package, m_webImport + "/backup.zip", fs::copy_options::overwrite_existing);
                run.placed = true;
            }
            request = hostCommand(0x001c, 0x01, {4, 0, 0}, ++m_serial);
            break;
        case EJobKind::ManualBackup:
            request = hostCommand(0x0020, 0x02, zelvotest::withName({}, "pair" + std::to_string(host), 32), ++m_serial);
            break;
        case EJobKind::Restore: request = hostCommand(0x0020, 0x04, zelvotest::fileKey(1, idx), ++m_serial); break;
        case EJobKind::Export: request = hostCommand(0x001c, 0x03, zelvotest::fileKey(1, idx), ++m_serial); break;
        case EJobKind::BackupDelete: request = hostCommand(0x0020, 0x05, zelvotest::fileKey(1, idx), ++m_serial); break;
        case EJobKind::BackupRename:
            request = hostCommand(0x0020, 0x03, zelvotest::withName(zelvotest::fileKey(1, idx), "renamed", 32),
                                  ++m_serial);
            break;
        default: why = std::string("no starter for the ") + jobKind(kind).name; return false;
    }
    run.kinds[host] = kind;
    run.started[host] = true;
    run.sent[host] = Clock::now();
    run.requests[host] = request;
    run.got[host] = zelvotest::exchange(m_hosts[host], request);
    // No answer (-1): the backup thread's requests that it takes are not
    // answered; their end tells.
    run.answers[host] = answerResult(run.got[host], request);
    return true;
}

bool Rig::waitEnded(SRun& run, std::string& why) {
    for (int h = 0; h < 2; ++h) {
        if (!run.started[h] || !accepted(run.answers[h])) continue;
        const EJobKind kind = run.kinds[h];
        std::function<bool()> ended;
        switch (kind) {
            case EJobKind::BackupImport:
                ended = [&, h] {
                    const Bytes b = zelvotest::readDataBlock(m_hosts[h], 0x78);
                    if (b.size() < 33 || b[20] != 4) return false;
                    const int processing = b[29] | b[30] << 8, transfer = b[21] | b[22] << 8;
                    return processing != 255 || (transfer != 255 && transfer != 0);
                };
                break;
            case EJobKind::Export:
                ended = [&, h] {
                    const Bytes b = zelvotest::readDataBlock(m_hosts[h], 0x79);
                    return b.size() >= 25 && b[20] == 4 && (b[21] | b[22] << 8) != 255;
                };
                break;
            case EJobKind::ManualBackup:
                ended = [&, h] {
                    for (const std::string& file : sortedFiles(m_manualDir))
                        if (file.starts_with("pair" + std::to_string(h) + "_idx")) return true;
                    return false;
                };
                break;
            case EJobKind::Restore:
                ended = [&] { return !busyFlag(zelvotest::readDataBlock(m_keeper, 0x60), 15); };
                break;
            case EJobKind::BackupDelete:
                ended = [&] {
                    for (const std::string& file : sortedFiles(m_manualDir))
                        if (idxOf(file) == run.idx) return false;
                    return true;
                };
                break;
            case EJobKind::BackupRename:
                ended = [&] {
                    for (const std::string& file : sortedFiles(m_manualDir))
                        if (idxOf(file) == run.idx) return file.starts_with("renamed_");
                    return true;  // deleted first
                };
                break;
            default: ended = [] { return true; };
        }
        if (!zelvotest::waitUntil(ended, 120s)) {
            why = std::string("the ") + jobKind(kind).name + " of host " + std::to_string(h) +
                  " answered 0 never ended";
            return false;
        }
    }
    // Over once every turn taken is given back, too (a host may be told its
    // end a moment before), and the device is idle.
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const bool idle = zelvotest::waitUntil(
        [&] {
            const std::string out = m_service->zelvo.output().substr(run.mark);
            if (count(out, " gives back its turn") < count(out, " takes its turn")) return false;
            const Bytes basic = zelvotest::readDataBlock(m_keeper, 0x60);
            return zelvotest::noDeviceJobBusy(basic) && !busyFlag(basic, 10) && !busyFlag(basic, 15);
        },
        120s);
    m_lastMark = Clock::now();
    if (!idle) why = "the device stayed busy after the jobs";
    return idle;
}

SEndState Rig::endState(const SRun& run) {
    SEndState end;
    Bytes request = zelvotest::blockReadRequest(0x38, 1);
    request[35] = 0;
    const Bytes block = zelvotest::readDataBlock(m_keeper, request);
    const std::string text(block.begin(), block.end());
    end.group = "<other>";
    for (const char* name : {kBase, kImported, kStored})
        if (text.find(std::string(name) + '\0') != std::string::npos) end.group = name;
    // A new backup's idx is the device's next, whichever run made it: told
    // apart from the stored backup's only.
    for (const std::string& file : sortedFiles(m_manualDir)) {
        const int idx = idxOf(file);
        const std::string name = idx < 0 ? file
                                         : file.substr(0, file.rfind("_idx")) + (idx == run.idx ? "_idx(stored)" : "_idx(new)");
        end.backups.push_back(name + ": " + zelvotest::groupNameIn(m_manualDir + "/" + file, m_scratch));
    }
    std::sort(end.backups.begin(), end.backups.end());
    for (const std::string& file : sortedFiles(m_exportDir))
        end.exported.push_back(file + ": " + zelvotest::groupNameIn(m_exportDir + "/" + file, m_scratch));
    end.packageLeft = zelvo::isRegularFile(m_webImport + "/backup.zip");
    for (int h = 0; h < 2; ++h)
        if (run.started[h]) end.records[h] = recordOf(h, run.kinds[h]);
    return end;
}

std::string Rig::marksFault(const SRun& run, size_t mark, const SEndState& end) const {
    const std::string out = m_service->zelvo.output().substr(mark);
    std::vector<EJobKind> held, took;
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("job ");
        if (at == std::string::npos) continue;
        for (const SJobKind& k : kJobKinds) {
            const std::string head = std::string("job ") + k.name + " ";
            if (line.compare(at, head.size(), head) != 0) continue;
            if (line.find(" takes its turn", at) != std::string::npos) {
                for (EJobKind other : held)
                    if (statesOf(other) & k.states)
                        return std::string("the ") + k.name + " took its turn while the " + jobKind(other).name +
                               " held a state of it:\n" + line;
                held.push_back(k.kind);
                took.push_back(k.kind);
            } else if (line.find(" gives back its turn", at) != std::string::npos) {
                const auto it = std::find(held.begin(), held.end(), k.kind);
                if (it != held.end()) held.erase(it);
            }
        }
    }
    for (int h = 0; h < 2; ++h) {
        if (!run.started[h] || !accepted(run.answers[h]) || statesOf(run.kinds[h]) == 0) continue;
        // A job with a record is told done there; one refused when its turn
        // came took none.
        if (!end.records[h].empty() && !end.records[h].starts_with("(4, 0, 10000")) continue;
        if (std::find(took.begin(), took.end(), run.kinds[h]) == took.end())
            return std::string("the ") + jobKind(run.kinds[h]).name + " of host " + std::to_string(h) +
                   " was answered done but never took its turn";
    }
    return {};
}

bool Rig::runSerial(EJobKind first, EJobKind second, bool secondFirst, SEndState& end, std::string& why) {
    if (!reset(why)) return false;
    SRun run;
    run.mark = m_service->zelvo.output().size();
    run.idx = storedIdx();
    for (int step = 0; step < 2; ++step) {
        const int host = (step == 0) == !secondFirst ? 0 : 1;
        if (!startJob(run, host, host == 0 ? first : second, why)) return false;
        SRun alone = run;
        alone.started[1 - host] = false;
        if (!waitEnded(alone, why)) return false;
        run.answers[host] = alone.answers[host];
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.sent[host]).count());
        int& held = m_heldMs[run.kinds[host]];
        held = std::max(held, ms);
    }
    end = endState(run);
    why = marksFault(run, run.mark, end);
    if (!why.empty()) why = "serial run: " + why;
    return why.empty();
}

bool Rig::runAlone(int host, EJobKind kind, SEndState& end, std::string& why) {
    if (!reset(why)) return false;
    SRun run;
    run.mark = m_service->zelvo.output().size();
    run.idx = storedIdx();
    if (!startJob(run, host, kind, why) || !waitEnded(run, why)) return false;
    end = endState(run);
    why = marksFault(run, run.mark, end);
    return why.empty();
}

std::string Rig::check(SPair& pair) {
    std::string why;
    const auto key = std::make_pair(pair.first, pair.second);
    if (!m_serials.count(key)) {
        std::pair<SEndState, SEndState> serial;
        if (!runSerial(pair.first, pair.second, false, serial.first, why) ||
            !runSerial(pair.first, pair.second, true, serial.second, why))
            return why;
        m_serials[key] = serial;
    }
    const auto& [firstThenSecond, secondThenFirst] = m_serials[key];
    if (pair.permille >= 0) pair.offsetMs = pair.permille * m_heldMs[pair.first] / 1000;
    if (!reset(why)) return why;
    SRun run;
    run.mark = m_service->zelvo.output().size();
    run.idx = storedIdx();
    if (!startJob(run, 0, pair.first, why)) return why;
    if (!pair.behind) {
        // Into the first job's held part: from its take of the turn.
        const std::string take = std::string("job ") + jobKind(pair.first).name + " takes its turn";
        if (statesOf(pair.first) && accepted(run.answers[0]) &&
            !zelvotest::waitUntil(
                [&] { return m_service->zelvo.output().find(take, run.mark) != std::string::npos; }, 60s))
            return "the first job never took its turn (\"" + take + "\" not logged)";
        std::this_thread::sleep_for(std::chrono::milliseconds(pair.offsetMs));
    }
    if (!startJob(run, 1, pair.second, why)) return why;
    if (!waitEnded(run, why)) return why;
    const SEndState end = endState(run);
    if (std::string fault = marksFault(run, run.mark, end); !fault.empty()) return fault;
    for (int h = 0; h < 2; ++h) {
        if (accepted(run.answers[h])) continue;
        if (run.answers[h] != 13)
            return "host " + std::to_string(h) + "'s " + jobKind(run.kinds[h]).name + " answered " +
                   std::to_string(run.answers[h]) + " (0 or none alone, or 13 while the other job runs)";
        // Refused busy: the other job's state alone, and the refused host
        // reads its own failure where its kind has a record.
        SEndState alone;
        const int other = 1 - h;
        if (!accepted(run.answers[other])) return "both jobs refused";
        if (!runAlone(other, run.kinds[other], alone, why)) return "alone run: " + why;
        SEndState seen = end;
        if (!seen.records[h].empty() && seen.records[h].find(", 14") == std::string::npos)
            return "host " + std::to_string(h) + " was refused but reads " + seen.records[h] +
                   ", not its own failure";
        seen.records[h].clear();
        if (!(seen == alone))
            return "host " + std::to_string(h) + " refused; the end state\n  " + end.text() +
                   "\nis not the other job's alone:\n  " + alone.text();
        return {};
    }
    if (end == firstThenSecond || end == secondThenFirst) return {};
    return "the end state\n  " + end.text() + "\nis neither serial order:\n  first then second: " +
           firstThenSecond.text() + "\n  second then first: " + secondThenFirst.text();
}

std::vector<SPair> Rig::draw(uint64_t seed, bool anyPairs) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
    std::vector<EJobKind> kinds = pairKinds();
    std::vector<SPair> pairs;
    auto offset = [&](SPair& p) {
        p.behind = rng() % 5 == 0;
        p.permille = p.behind ? 0 : static_cast<int>(rng() % 1000);
    };
    if (anyPairs) {
        SPair p{kinds[rng() % kinds.size()], kinds[rng() % kinds.size()]};
        offset(p);
        pairs.push_back(p);
        return pairs;
    }
    std::shuffle(kinds.begin(), kinds.end(), rng);
    if (kinds.size() % 2) kinds.push_back(kinds[rng() % (kinds.size() - 1)]);
    for (size_t i = 0; i + 1 < kinds.size(); i += 2) {
        SPair p{kinds[i], kinds[i + 1]};
        offset(p);
        pairs.push_back(p);
    }
    return pairs;
}

}  // namespace jobpairs
