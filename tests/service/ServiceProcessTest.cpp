#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "commands/device/DeviceCommands.h"
#include "core/CFileUtils.h"
#include "device/CRcvFileManager.h"
#include "platform/ByteWriter.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UDiskPlug.h"
#include "tests/support/UpgradeHost.h"

using namespace std::chrono_literals;

// Generous: the suite runs many sanitizer builds side by side on a loaded machine.
constexpr auto kStartTimeout = 60s;

namespace {

void sendDatagram(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

// Ports named in "createUdpSocket with port: N" lines, in order.
std::vector<int> boundUdpPorts(const std::string& output) {
    std::vector<int> ports;
    std::regex line("createUdpSocket with port: (\\d+)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
        ports.push_back(std::stoi((*it)[1]));
    }
    return ports;
}

TEST(ServiceProcess, RunsOnAPcRootAndStopsCleanlyOnSigint) {
    zelvotest::TempRoot root;
    int hostPort = zelvotest::freePort(SOCK_DGRAM);
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(hostPort)});
    // Two servers log "createUdpSocket with port", in either order; one line says which is the host's.
    hostPort = zelvotest::udpPortOf(zelvo, kStartTimeout);
    ASSERT_GT(hostPort, 0) << zelvo.output();
    EXPECT_EQ(zelvotest::countOccurrences(zelvo.output(), "host UDP port: "), 1u);
    ASSERT_TRUE(zelvo.waitForOutput("main thread enter: ", kStartTimeout));
    // The host listener queues a burst of connections as the web listener does.
    const int tcpPort = zelvotest::tcpPortOf(zelvo, kStartTimeout);
    ASSERT_GT(tcpPort, 0) << zelvo.output();
    EXPECT_EQ(zelvotest::listenBacklogOf(tcpPort), 128);

    // The log channel's server (11968, or the next free port when another
    // service holds it) takes datagrams and does nothing with them. It may
    // bind after the main loop has started.
    int logPort = -1;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (logPort < 0 && std::chrono::steady_clock::now() < deadline) {
        for (int port : boundUdpPorts(zelvo.output())) {
            if (port != hostPort) logPort = port;
        }
        if (logPort < 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(logPort, 11968) << zelvo.output();
    sendDatagram(logPort, "hello");
    ASSERT_TRUE(zelvo.waitForOutput("CUdpServer udpReadCallback  rcv: len=5, ip=127.0.0.1", kStartTimeout));

    // A host datagram reaches the host parser.
    sendDatagram(hostPort, std::string("\x03\x04\x01\x10\x00\x00\x00\x00\x00\x04\x00\xE2\x34\x12\x00\x00", 16));
    ASSERT_TRUE(zelvo.waitForOutput("Failed to create frame: CHostToArmFrame040301", kStartTimeout));
    EXPECT_EQ(zelvo.output().find("udpMessageReceived 5"), std::string::npos);

    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(kStartTimeout), 0);
    std::string out = zelvo.output();
    EXPECT_NE(out.find("Caught an interrupt signal; exiting cleanly in two seconds."), std::string::npos);
    EXPECT_NE(out.find("libevent loop exit:"), std::string::npos);
    EXPECT_NE(out.find("ZelvoService exited!"), std::string::npos);
    EXPECT_LT(out.find("libevent loop exit:"), out.find("ZelvoService exited!"));

    std::string log = zelvotest::readFile(root.at("/data/local/videoProcessor/logs/rotating.log"));
    EXPECT_NE(log.find("default logger log message " + root.at("/data/local/videoProcessor/logs")),
              std::string::npos);
    EXPECT_NE(log.find("ZelvoService started! thread id "), std::string::npos);
    EXPECT_NE(log.find("ZelvoService exited!"), std::string::npos);
}

TEST(ServiceProcess, CommandLineThatDoesNotParseKeepsThePort9099) {
    // "9100 x" is not a valid command line: the host server asks for 9099
    // (or, when another service holds it, the next free port above it).
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {"9100", "x"});
    ASSERT_TRUE(zelvo.waitForOutput("main thread enter: ", kStartTimeout)) << zelvo.output();
    // The host server's bind attempts start at 9099: the port it binds is
    // 9099 or above, never 9100 unless 9099 was taken (then a bind error is logged first).
    const int hostPort = zelvotest::udpPortOf(zelvo, kStartTimeout);
    EXPECT_GE(hostPort, 9099) << zelvo.output();
    EXPECT_LT(hostPort, 11968) << zelvo.output();
    if (hostPort == 9100) EXPECT_NE(zelvo.output().find("udp bind error:"), std::string::npos);
    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(kStartTimeout), 0);
}

TEST(ServiceProcess, RealTimeSchedulingNeverStopsTheService) {
    // With real-time scheduling asked for, the service runs whether or not the
    // privilege is there (without it the failure is only logged).
    zelvotest::TempRoot root;
    ::setenv("ZELVO_REALTIME", "1", 1);
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    ::unsetenv("ZELVO_REALTIME");
    ASSERT_TRUE(zelvo.waitForOutput("main thread enter: ", kStartTimeout)) << zelvo.output();
    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(kStartTimeout), 0);
}

}  // namespace

namespace {

using zelvotest::Bytes;

Bytes fixedName(const std::string& text, size_t width) {
    Bytes b(text.begin(), text.end());
    b.resize(width, 0);
    return b;
}

Bytes joined(const std::vector<Bytes>& frames) {
    Bytes all;
    for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

bool holds(const Bytes& bytes, const Bytes& part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// One kind of job or wait a host can start: the frames that fill it (its
// queue past its bound, or its wait begun) and the line that tells it began.
struct SStopRow {
    const char* kind;
    std::function<std::vector<Bytes>()> frames;
    const char* begun;  // null: handled is enough
};

}  // namespace

// Hosts fill every queue and begin every wait they can, then SIGINT: the
// service exits 0 without waiting for any of them (only for its final save),
// and what it accepted before the stop is there after a restart.
TEST(ServiceProcess, AStopEndsWhateverHostsQueuedAndKeepsWhatWasAccepted) {
    zelvotest::RestartableService service;
    zelvotest::UDiskPlug disk(service.root().path());
    zelvotest::FwChipImage big;
    big.patternSize = 64 * 1024 * 1024;
    ASSERT_TRUE(zelvotest::FwPackageBuilder().chip(big).writeTo(disk.folder() + "/big.fw"));
    disk.mount();
    // Automatic backups an earlier run left, for the backups row to delete
    // (a delete naming no backup is refused at its command).
    for (int i = 0; i < 8; ++i)
        zelvotest::writeFile(service.at("/data/local/videoProcessor/backUpData/autoBackUp/backup_idx" +
                                        std::to_string(40 + i) + ".zip"),
                             "x");
    ASSERT_TRUE(service.start()) << service.output();
    ASSERT_TRUE(service.waitForOutputSince(0, "string match mnt/media_rw", 120s));
    zelvotest::TcpHostClient host = service.connect();
    ASSERT_TRUE(host.connected());
    // The list follows the mount line once the disk was read.
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        return zelvotest::uDiskListNames(zelvotest::readDataBlock(host, 0x6f, 0)) == std::vector<std::string>{"big.fw"};
    })) << service.output();
    const uint8_t lastNetwork[] = {0, 192, 168, 9, 29, 255, 255, 255, 0, 192, 168, 9, 1};

    const std::vector<SStopRow> rows = {
        // Keeps the network settings: the network row's last one must stay.
        {"factory reset", [] { return std::vector<Bytes>{hostframes::command(0x005100, {1, 0, 0, 0})}; },
         "bSaveIp=1"},
        {"network settings",
         [&] {
             std::vector<Bytes> f;
             for (int i = 0; i < 20; ++i) {
                 Bytes p(32, 0);
                 std::copy(std::begin(lastNetwork), std::end(lastNetwork), p.begin());
                 p[4] = static_cast<uint8_t>(10 + i);
                 f.push_back(hostframes::command(0x001000, p));
             }
             return f;
         },
         "the network change joins the one waiting"},
        {"U-disk import", [] { return std::vector<Bytes>{zelvotest::uDiskImportCommand(0)}; },
         "U disk update file path is:"},
        {"backup import", [] { return std::vector<Bytes>{hostframes::command(0x001c01, {4, 0, 0})}; }, nullptr},
        {"clock", [] { return std::vector<Bytes>{hostframes::command(0x001600, {26, 12, 14, 22, 0, 0, 0})}; },
         nullptr},
        {"receiving-card files", [] { return std::vector<Bytes>{hostframes::command(0x008601, {})}; }, nullptr},
        // Every command the device table registers, twice, fields zero.
        {"every device command",
         [] {
             std::vector<Bytes> f;
             for (const SDeviceCommandRow& row : deviceCommandTable()) {
                 if (row.code == 0x005100 || row.code == 0x002004) continue;  // the reset row; a restore
                 for (int i = 0; i < 2; ++i) f.push_back(hostframes::command(row.code, Bytes(row.fields, 0)));
             }
             return f;
         },
         nullptr},
        // Last: each manual backup holds the backup thread in its wait for the
        // image library (a wait of wall-clock time), so what queues behind
        // them still waits when the stop comes, however slow the rows before.
        {"backups and exports",
         [] {
             std::vector<Bytes> f;
             for (int i = 0; i < 9; ++i)
                 f.push_back(hostframes::command(0x002002, fixedName("stop" + std::to_string(i), 32)));
             // Deletes of the automatic backups: the host's share of the queue at its bound.
             for (uint8_t i = 0; i < 8; ++i) f.push_back(hostframes::command(0x002005, {0, 0, 0, 0, uint8_t(40 + i), 0, 0, 0}));
             // An export beyond the bound: refused, it fails at once.
             f.push_back(hostframes::command(0x001c03, {1, 0, 0, 0, 3, 0, 0, 0}));
             return f;
         },
         "requests wait already"},
    };
    size_t rowMark = 0;  // where the row being sent begins in the output
    for (const SStopRow& row : rows) {
        SCOPED_TRACE(row.kind);
        rowMark = service.mark();
        ASSERT_TRUE(host.send(joined(row.frames())));
        if (row.begun) EXPECT_TRUE(service.waitForOutputSince(rowMark, row.begun, 60s)) << row.kind;
    }
    // Every command of the rows handled (jobs may still wait or run).
    zelvotest::exchange(host, hostframes::command(0x00eb00), 120s);
    // Accepted last, from another host: a name that must outlive the stop.
    const Bytes name = fixedName("StopMark-7", 64);
    zelvotest::TcpHostClient other = service.connect();
    zelvotest::exchange(other, hostframes::command(0x001100, name));
    const Bytes named(name.begin(), name.begin() + 10);
    const Bytes basic = zelvotest::readDataBlock(other, 0x60);
    if (!holds(basic, named)) {
        const std::string all = service.output();
        std::string lines;
        for (const char* text : {"SSetDeviceName", "bSaveIp", "resertFactory", "setDeviceName"})
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                lines += all.substr(all.rfind('\n', at) + 1, all.find('\n', at) - all.rfind('\n', at)) + "";
        FAIL() << basic.size() << " bytes in block 0x60\n" << lines << "\n" << all.substr(all.size() > 6000 ? all.size() - 6000 : 0);
    }

    // The stop comes while manual backups still wait: five are accepted on a
    // fresh root, and each one begun holds the thread for seconds.
    const std::regex manualBegun("CParamBackUp/runNextJob request kind 1 start");
    // rowMark: where the backups row, the last, was sent.
    const std::string sinceBackups = service.outputSince(rowMark);
    ASSERT_LT(std::distance(std::sregex_iterator(sinceBackups.begin(), sinceBackups.end(), manualBegun),
                            std::sregex_iterator()),
              5)
        << "every manual backup began before the stop:\n" << sinceBackups;
    const std::string outFile = service.root().path() + "/zelvo.out";
    EXPECT_EQ(service.stop(), 0);
    const std::string out = zelvotest::readFile(outFile);
    const size_t interrupt = out.rfind("Caught an interrupt");
    ASSERT_NE(interrupt, std::string::npos) << out;
    const std::string stopLog = out.substr(interrupt);
    // Nothing queued begins once the stop is asked, however slow the
    // machine: the requests still waiting are dropped, and no backup or
    // export starts (one that ran the queue waited up to 30 s for each).
    EXPECT_NE(stopLog.find("requests not begun are dropped at the stop"), std::string::npos)
        << "the queued requests were not dropped:\n" << stopLog;
    const std::regex begun("CParamBackUp/runNextJob [^\n]* start");
    EXPECT_EQ(std::distance(std::sregex_iterator(stopLog.begin(), stopLog.end(), begun), std::sregex_iterator()), 0)
        << "a queued request began after the stop:\n" << stopLog;
    EXPECT_EQ(out.find("waitTimeoutCnt 29"), std::string::npos) << "an export's wait held on";

    ASSERT_TRUE(service.start()) << service.output();
    zelvotest::TcpHostClient again = service.connect();
    EXPECT_TRUE(holds(zelvotest::readDataBlock(again, 0x60), named))
        << "the name set before the stop is gone:\n" << stopLog;
    EXPECT_TRUE(holds(zelvotest::readDataBlock(again, 0x61), Bytes(std::begin(lastNetwork), std::end(lastNetwork))))
        << "the last network settings are gone";
    EXPECT_EQ(service.stop(), 0);
}

namespace {

namespace fs = std::filesystem;

// The partial copies under the data root: a file written to a temporary name
// beside its target whose writer did not end.
std::vector<std::string> partialCopies(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root + "/data", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        if (name.ends_with(".copying") || name == ".host-import.part" ||
            (name.starts_with(".wr-") && name.ends_with(".part")))
            found.push_back(it->path().string());
    }
    return found;
}

Bytes pictureNotice(uint32_t length, const std::string& name) {
    Bytes p(56, 0);
    p[8] = 1;
    zelvo::putLe32(p, 12, length);
    std::copy(name.begin(), name.end(), p.begin() + 24);
    return p;
}

Bytes pictureChunk(uint32_t offset, const Bytes& data) {
    Bytes p(16, 0);
    zelvo::putLe32(p, 8, offset);
    zelvo::putLe32(p, 12, static_cast<uint32_t>(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// Stops process `pid` while a file it began in `folder`, named with `suffix`,
// is there: a copy held under way at whatever pace it goes. `begin` starts
// the copies once the folder is watched (it may be made by them). A copy that
// ended before the stop took hold lets the process go on to the next one.
bool stopDuringCopy(pid_t pid, const std::string& folder, const std::string& suffix,
                    const std::function<void()>& begin, std::chrono::milliseconds timeout) {
    // The folder as named, without a final slash: its parent is watched too.
    fs::path at = fs::path(folder).lexically_normal();
    if (at.filename().empty()) at = at.parent_path();
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    struct SClose {
        int fd;
        ~SClose() { ::close(fd); }
    } closeAtEnd{fd};
    const int parentWatch = ::inotify_add_watch(fd, at.parent_path().c_str(), IN_CREATE | IN_ONLYDIR);
    int watch = ::inotify_add_watch(fd, at.c_str(), IN_CREATE | IN_ONLYDIR);
    if (parentWatch < 0 && watch < 0) return false;
    begin();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    alignas(inotify_event) char events[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
        const ssize_t n = ::read(fd, events, sizeof events);
        for (ssize_t next = 0; n > 0 && next < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + next);
            next += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len ? event->name : "";
            if (event->wd == parentWatch && watch < 0 && name == at.filename().string()) {
                // A file begun before this watch is missed: the next one is not.
                watch = ::inotify_add_watch(fd, at.c_str(), IN_CREATE | IN_ONLYDIR);
            } else if (watch >= 0 && event->wd == watch && name.ends_with(suffix)) {
                if (!zelvotest::stopProcess(pid)) return false;
                if (fs::exists(at / name)) return true;
                ::kill(pid, SIGCONT);
            }
        }
    }
    return false;
}

// A copy a host or a disk began: what starts it once the service is up and
// holds one under way until the kill.
struct SKilledCopyRow {
    const char* kind;
    std::function<bool(zelvotest::RestartableService&, zelvotest::TcpHostClient&)> holdCopy;
};

}  // namespace

// kill -9 while each kind of copy is under way: the next start removes what
// it left (up to the largest file of its kind), not the next copy of it.
TEST(ServiceProcess, TheCopiesAKilledRunLeftGoAtTheNextStart) {
    zelvotest::RestartableService service;
    zelvotest::UDiskPlug disk(service.root().path());
    // Files of receiving cards are copied one after another: one is under way
    // for most of the import.
    for (int i = 0; i < 8; ++i)
        zelvotest::writeFile(disk.folder() + "/rcvcmd/r" + std::to_string(i) + ".rcvcmd",
                             std::string(24u << 20, 'x'));
    disk.mount();
    const std::vector<SKilledCopyRow> rows = {
        {"receiving-card files",
         [](zelvotest::RestartableService& service, zelvotest::TcpHostClient& host) {
             return stopDuringCopy(
                 service.pid(), service.at(CRcvFileManager::rcvcmdDir()), CFileUtils::kCopyingSuffix,
                 [&] { host.send(hostframes::command(0x008601, {})); }, 120s);
         }},
        {"a picture a host uploads",
         [](zelvotest::RestartableService& service, zelvotest::TcpHostClient& host) {
             host.send(hostframes::command(0x001d01, pictureNotice(8u << 20, "killed.png")));
             // Pieces whose frames stay within the longest a host may send.
             constexpr uint32_t kPiece = 16000;
             for (uint32_t at = 0; at < (1u << 20); at += kPiece)
                 host.send(hostframes::command(0x001d02, pictureChunk(at, Bytes(kPiece, 0x5A))));
             // The upload waits for the rest of the picture: its part stays.
             return zelvotest::waitUntil([&] { return !partialCopies(service.root().path()).empty(); }, 120s);
         }},
    };
    for (const SKilledCopyRow& row : rows) {
        SCOPED_TRACE(row.kind);
        ASSERT_TRUE(service.start()) << service.output();
        ASSERT_TRUE(service.waitForOutputSince(0, "m_rcvFileNameInUdisk size = ", 120s)) << service.output();
        zelvotest::TcpHostClient host = service.connect();
        ASSERT_TRUE(host.connected());
        ASSERT_TRUE(row.holdCopy(service, host)) << service.output();
        service.kill();
        const size_t left = partialCopies(service.root().path()).size();
        ASSERT_GT(left, 0u) << service.output();
        ASSERT_TRUE(service.start()) << service.output();
        // The picture library names its folder a moment after the start.
        EXPECT_TRUE(zelvotest::waitUntil([&] { return partialCopies(service.root().path()).empty(); }, 60s))
            << left << " partial copies before the start, still there: "
            << testing::PrintToString(partialCopies(service.root().path()));
        EXPECT_EQ(service.stop(), 0);
    }
}
