// The TCP host server and the main loop, end to end: the real `zelvo` on a
// temporary root, driven over real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include <signal.h>

#include "core/CLibevent.h"
#include "tests/params/files/StatePayloads.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;
using namespace std::chrono_literals;

namespace {

const Bytes kHeartbeatAnswer = hexBytes("99 99 00 08 00 00 00 00");  // the heartbeat comes back as it was

// A host frame of an unregistered command that asks for no answer, whose
// length field says `length`; `actual` bytes long (default: `length`).
Bytes hostFrame(std::size_t length, std::size_t actual = 0) {
    Bytes b(actual ? actual : length, 0x00);
    b[0] = 0x03;
    b[1] = 0x04;
    b[2] = 0x01;
    b[3] = static_cast<std::uint8_t>(length & 0xFF);
    b[4] = static_cast<std::uint8_t>(length >> 8);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

// The descriptors a process holds open.
std::size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    std::size_t open = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++open;
    return open;
}

// What a process holds open, for a failure's message: sockets and pipes
// counted, anything else by name.
std::string openDescriptorKinds(pid_t pid) {
    std::map<std::string, std::size_t> kinds;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code linkError;
        std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
        if (const auto bracket = target.find(":["); bracket != std::string::npos) target.resize(bracket);
        ++kinds[target];
    }
    std::string text;
    for (const auto& [kind, count] : kinds) text += " " + kind + " x" + std::to_string(count);
    return text;
}

// The descriptors of `pid` that are TCP sockets on its local `port` (the
// listener and the connections it accepted): other descriptors come and go
// with the service's own work (a start-up still loading, a listener opened
// late) and say nothing of the host connections.
std::size_t socketsOnPort(pid_t pid, int port) {
    std::set<std::string> inodes;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::istringstream lines(readFile("/proc/" + std::to_string(pid) + table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                inodes.insert("socket:[" + inode + "]");
        }
    }
    std::size_t open = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code linkError;
        if (inodes.count(std::filesystem::read_symlink(it->path(), linkError).string())) ++open;
    }
    return open;
}

// A command with its answer asked for, under `serial`.
Bytes answered(std::uint32_t code, const Bytes& payload, std::uint16_t serial = 0x0201) {
    hostframes::Header h;
    h.mainType = static_cast<std::uint16_t>(code >> 8);
    h.subCmd = static_cast<std::uint8_t>(code);
    h.serial = serial;
    return hostframes::frame(h, payload);
}

// Names screen 0 (the one a fresh device has) `name`.
Bytes renameScreen0(const std::string& name) {
    Bytes p(65, 0);
    std::copy(name.begin(), name.end(), p.begin() + 1);
    return hostframes::command(0x100c03, p);
}

// A read of screen 0's name (block 0x38 of the one screen the request names).
Bytes screen0NameRequest() {
    Bytes request = blockReadRequest(0x38, 1);
    request[35] = 0;
    return request;
}

// Screen 0's name record as text: a name ends in a zero byte.
std::string screenNames(TcpHostClient& host) {
    const Bytes block = readDataBlock(host, screen0NameRequest());
    return std::string(block.begin(), block.end());
}

bool screen0Named(TcpHostClient& host, const std::string& name) {
    return screenNames(host).find(name + std::string(1, '\0')) != std::string::npos;
}

// Deletes screen `group`, which a fresh device does not have, asking for the
// answer under a serial of the group's own: its refusal tells that it ran.
Bytes deleteMissingScreen(std::uint8_t group) {
    return answered(0x100c02, {group}, static_cast<std::uint16_t>(0x5000 + group));
}

// What a connection got back until the answer of `group`'s delete came: the
// groups whose deletes were answered, in order, and the heartbeats answered.
// A connection answers its commands in the order they ran, so a command
// before that delete that ran is in the list.
struct SReplies {
    std::vector<int> groups;
    int heartbeats = 0;
    bool complete = false;
};
SReplies repliesUntilAnswerOf(TcpHostClient& host, std::uint8_t group) {
    SReplies got;
    constexpr std::size_t kAnswer = 36;
    while (!got.complete) {
        const Bytes head = host.receive(8, 30s);
        if (head.size() < 8) break;
        if (head == kHeartbeatAnswer) {
            ++got.heartbeats;
            continue;
        }
        const Bytes rest = host.receive(kAnswer - 8, 30s);
        if (head[0] != 0xEF || rest.size() < kAnswer - 8) break;
        const int answered = (rest[0] | rest[1] << 8) - 0x5000;  // bytes 8-9 of the answer
        got.groups.push_back(answered);
        got.complete = answered == group;
    }
    return got;
}

class HostServer : public ::testing::Test {
protected:
    void SetUp() override {
        udpPort = freePort(SOCK_DGRAM);
        process = std::make_unique<ZelvoProcess>(root.path(), std::vector<std::string>{std::to_string(udpPort)});
        tcpPort = tcpPortOf(*process);
        ASSERT_GT(tcpPort, 0) << process->output();
        ASSERT_TRUE(process->waitForOutput("main thread enter: ", 30s)) << process->output();
    }

    TempRoot root;
    std::unique_ptr<ZelvoProcess> process;
    int tcpPort = -1;
    int udpPort = -1;
};

}  // namespace

TEST_F(HostServer, AnswersHeartbeatsAndCutsFramesAroundThem) {
    TcpHostClient client(tcpPort);
    ASSERT_TRUE(client.connected());

    // The four bytes after 99 99 00 08 are taken with the heartbeat.
    ASSERT_TRUE(client.send(hexBytes("99 99 00 08 11 22 33 44")));
    EXPECT_EQ(client.receive(8), kHeartbeatAnswer);
    EXPECT_TRUE(client.receiveFor(200ms).empty());

    // A 262-byte AA 44 block vanishes; only the heartbeat behind it is answered.
    Bytes block(262, 0x5A);
    block[0] = 0xAA;
    block[1] = 0x44;
    ASSERT_TRUE(client.send(cat({block, kHeartbeat})));
    EXPECT_EQ(client.receive(8), kHeartbeatAnswer);
    EXPECT_TRUE(client.receiveFor(200ms).empty());

    // Two frames in one write are cut at their lengths, so the heartbeat behind them is seen.
    ASSERT_TRUE(client.send(cat({hostFrame(16), hostFrame(40), kHeartbeat})));
    EXPECT_EQ(client.receive(8), kHeartbeatAnswer);

    // A frame split over two writes well within a second is joined: the
    // rest goes once the service read the start alone, not after a guess.
    const Bytes frame = hostFrame(16);
    ASSERT_TRUE(client.send(Bytes(frame.begin(), frame.begin() + 10)));
    ASSERT_TRUE(waitUntil([&] { return unreadBytesOf(tcpPort, client.localPort()) == 0; }));
    ASSERT_TRUE(client.send(cat({Bytes(frame.begin() + 10, frame.end()), kHeartbeat})));
    EXPECT_EQ(client.receive(8), kHeartbeatAnswer);
    EXPECT_TRUE(client.receiveFor(200ms).empty());
}

TEST_F(HostServer, AFrameLengthOutOfRangeEndsTheConnectionAndNothingAfterItRuns) {
    // A whole command hides behind each bad length: at byte 16,384 of the
    // stream behind a length of 16,484, right after the 16 bytes of the
    // others, with a heartbeat behind it. The whole command sent before the
    // bad length in the same write still runs. Each names screen 0 (a name
    // of its case): the name a read finds tells which ran.
    ASSERT_TRUE(process->waitForOutput("setDeviceParamReady ready", 180s)) << process->output();
    TcpHostClient reader(tcpPort);
    ASSERT_TRUE(reader.connected());
    const std::vector<std::size_t> lengths = {16484, 16385, 15, 0};
    for (std::size_t length : lengths) {
        SCOPED_TRACE(length);
        const std::string before = "before-" + std::to_string(length), hidden = "hidden-" + std::to_string(length);
        TcpHostClient client(tcpPort);
        ASSERT_TRUE(client.connected());
        const Bytes head = hostFrame(length, length > 16384 ? 16384 : 16);
        ASSERT_TRUE(client.send(cat({renameScreen0(before), head, renameScreen0(hidden), kHeartbeat})));
        EXPECT_TRUE(client.closedByPeer(10s));
        // What another host sends afterwards runs, and finds the name the
        // command before the bad length gave; the hidden one never ran.
        EXPECT_TRUE(waitUntil([&] { return screen0Named(reader, before); }, 60s))
            << "the command before the bad length was lost";
        EXPECT_EQ(screenNames(reader).find(hidden), std::string::npos) << "the hidden command ran";
    }
    // The first close is logged with its length; those within the same
    // second of it are held back by the line's limit, and none names a
    // length that was not sent.
    EXPECT_TRUE(process->waitForOutput("frame length 16484 outside 16..16384: connection closed"));
    const std::string out = process->output();
    constexpr std::string_view kLength = "frame length ";
    for (auto at = out.find(kLength); at != std::string::npos; at = out.find(kLength, at + 1)) {
        const std::size_t named = std::stoul(out.substr(at + kLength.size(), 8));
        EXPECT_NE(std::find(lengths.begin(), lengths.end(), named), lengths.end()) << named;
    }
    // The largest legal frame is accepted whole.
    TcpHostClient client(tcpPort);
    ASSERT_TRUE(client.send(cat({hostFrame(16384), kHeartbeat})));
    EXPECT_EQ(client.receive(8), kHeartbeatAnswer);
}

TEST_F(HostServer, DropsAPartialFrameOlderThanASecond) {
    // A real host goes on with the rest of the frame after a stall: the
    // stale frame is dropped whole, and what follows it is served.
    TcpHostClient client(tcpPort);
    const Bytes frame = deleteMissingScreen(170);
    ASSERT_TRUE(client.send(Bytes(frame.begin(), frame.begin() + 10)));
    // The rest goes once the service dropped the start, however late a
    // loaded machine reads it.
    ASSERT_TRUE(process->waitForOutput("tcpReadCallBack tcp rcv overtime: ")) << process->output();
    ASSERT_TRUE(client.send(cat({Bytes(frame.begin() + 10, frame.end()), deleteMissingScreen(171), kHeartbeat})));
    const SReplies got = repliesUntilAnswerOf(client, 171);
    EXPECT_TRUE(got.complete) << process->output();
    EXPECT_EQ(got.groups, std::vector<int>{171}) << "the stale frame ran";
    if (got.heartbeats == 0) EXPECT_EQ(client.receive(8), kHeartbeatAnswer);
    EXPECT_TRUE(process->waitForOutput("tcpReadCallBack tcp rcv overtime: ")) << process->output();
}

TEST_F(HostServer, TheRestOfAStalledPieceIsSkippedOrTheConnectionCloses) {
    // Each row stalls in another place of a piece, each on its own
    // connection, one after another. A piece whose start states its length
    // is dropped whole as its rest comes, and the frame behind it runs; a
    // start too short to state it leaves the stream uncuttable: closed.
    const Bytes hidden = deleteMissingScreen(180);
    Bytes carrier = hostFrame(20 + hidden.size() + 20);
    std::copy(hidden.begin(), hidden.end(), carrier.begin() + 20);
    Bytes block(262, 0x00);
    block[0] = 0xAA;
    block[1] = 0x44;
    std::copy(hidden.begin(), hidden.end(), block.begin() + 40);
    const Bytes beat = hexBytes("99 99 00 08 11 22 33 44");
    struct SCase {
        const char* where;
        Bytes piece;
        std::size_t sentFirst;
        const char* closedLine;  // null: served on
    };
    const std::vector<SCase> cases = {
        {"in the data, a command hidden there", carrier, 20, nullptr},
        {"in the length field", carrier, 4, "stalled, too few to tell its length: connection closed"},
        {"after a length no frame has", hostFrame(15, 16), 6, "frame length 15 outside 16..16384: connection closed"},
        {"in a heartbeat", beat, 5, nullptr},
        {"in a skipped block, a command hidden there", block, 10, nullptr},
    };
    // Names screen 0 as a reader would find it if a command sent after a
    // close ran.
    ASSERT_TRUE(process->waitForOutput("setDeviceParamReady ready", 180s)) << process->output();
    TcpHostClient reader(tcpPort);
    std::vector<TcpHostClient> clients;
    // The next row stalls once the last one's stall was logged: a second
    // apart, so the line's limit lets each one's line out.
    for (const auto& each : cases) {
        clients.emplace_back(tcpPort);
        ASSERT_TRUE(clients.back().send(Bytes(each.piece.begin(), each.piece.begin() + each.sentFirst))) << each.where;
        ASSERT_TRUE(process->waitForLines("tcpReadCallBack tcp rcv overtime: ", clients.size())) << each.where;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].where);
        const SCase& each = cases[i];
        const Bytes rest(each.piece.begin() + each.sentFirst, each.piece.end());
        if (each.closedLine) {
            const std::string after = "after-close-" + std::to_string(i);
            clients[i].send(cat({rest, renameScreen0(after), kHeartbeat}));
            EXPECT_TRUE(clients[i].closedByPeer(10s));
            EXPECT_TRUE(process->waitForOutput(each.closedLine)) << process->output();
            EXPECT_FALSE(screen0Named(reader, after)) << "a command after the close ran";
            continue;
        }
        // The delete behind the piece is the first command answered: one
        // hidden in the piece would have run, and been answered, before it.
        const auto next = static_cast<std::uint8_t>(190 + i);
        clients[i].send(cat({rest, deleteMissingScreen(next), kHeartbeat}));
        SReplies got = repliesUntilAnswerOf(clients[i], next);
        EXPECT_TRUE(got.complete) << process->output();
        EXPECT_EQ(got.groups, std::vector<int>{next}) << "data bytes of a stalled piece ran";
        // Only the heartbeat behind the piece is answered, never one stalled.
        EXPECT_LE(got.heartbeats, 1);
        if (got.heartbeats == 0) EXPECT_EQ(clients[i].receive(8), kHeartbeatAnswer);
    }
    EXPECT_TRUE(clients[3].receiveFor(200ms).empty()) << "the stalled heartbeat was answered";
    EXPECT_TRUE(process->waitForOutput("tcpReadCallBack tcp rcv overtime: ")) << process->output();
}

TEST_F(HostServer, TheRestOfAFrameThatStalledPastASecondNeverRunsAsCommands) {
    // A frame whose data bytes hold a whole command (as a quick-file piece or
    // an FPGA debug frame may), its first 20 bytes sent, then the rest after
    // a stall: the rest is that frame's tail, not new frames.
    const Bytes hidden = deleteMissingScreen(177);
    Bytes carrier = hostFrame(20 + hidden.size() + 20);
    std::copy(hidden.begin(), hidden.end(), carrier.begin() + 20);
    TcpHostClient client(tcpPort);
    ASSERT_TRUE(client.send(Bytes(carrier.begin(), carrier.begin() + 20)));
    ASSERT_TRUE(process->waitForOutput("tcpReadCallBack tcp rcv overtime: ")) << process->output();
    ASSERT_TRUE(client.send(Bytes(carrier.begin() + 20, carrier.end())));

    // The command behind the frame is the first answered: the hidden one,
    // had it run, would have been answered before it.
    ASSERT_TRUE(client.send(cat({deleteMissingScreen(178), kHeartbeat})));
    const SReplies got = repliesUntilAnswerOf(client, 178);
    EXPECT_TRUE(got.complete) << process->output();
    EXPECT_EQ(got.groups, std::vector<int>{178}) << "data bytes of a stalled frame ran as a command";
}

TEST_F(HostServer, CommandsTakenBeforeAConnectionEndsAreAnswered) {
    // A host that stops sending (nc -q) still reads; one whose stream lost
    // its framing still gets the answers of the frames before: the
    // connection closes once they are written.
    const auto refusedDelete = [](std::uint8_t group, std::uint16_t serial) {
        hostframes::Header h;
        h.mainType = 0x100c;
        h.subCmd = 0x02;
        h.serial = serial;
        return hostframes::frame(h, {group});
    };
    struct SCase {
        const char* how;
        Bytes sent;
        bool finishSending;
        std::uint16_t serial;  // of the answer; 0: any answer
    };
    const std::vector<SCase> cases = {
        {"a refused command, then a length no frame has", cat({refusedDelete(160, 0x4321), hostFrame(0, 16)}), false,
         0x4321},
        {"a refused command, then the host stops sending", refusedDelete(161, 0x4322), true, 0x4322},
        {"a request, then the host stops sending", kNetworkStateRequest, true, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.how);
        TcpHostClient client(tcpPort, TcpHostClient::Heartbeat::Off);
        ASSERT_TRUE(client.send(each.sent));
        if (each.finishSending) client.finishSending();
        const Bytes answer = client.receive(4096, 20s);
        ASSERT_GE(answer.size(), 10u) << "no answer before the close";
        if (each.serial) {
            EXPECT_EQ(answer[0], 0xEF);
            EXPECT_EQ(answer[8] | answer[9] << 8, each.serial);
        }
        EXPECT_TRUE(client.closedByPeer(10s));
    }
}

TEST_F(HostServer, TurnsAwayConnectionsAboveTheLimitAndFreesClosedOnes) {
    // The image-library stand-in of a PC root holds one of the 256 places.
    ASSERT_TRUE(process->waitForOutput("ImageLibStandIn: connected to port")) << process->output();
    constexpr int kHostPlaces = 255;
    std::vector<TcpHostClient> clients;
    for (int i = 0; i < 300; ++i) {
        // Spread over addresses: one address holds at most 64.
        clients.emplace_back();
        ASSERT_TRUE(clients.back().connect(tcpPort, "", spreadLoopbackAddress(static_cast<std::size_t>(i)))) << i;
        if (i < kHostPlaces) {
            // Up to the 256th connection, every one is served.
            ASSERT_TRUE(clients.back().send(kHeartbeat)) << i;
            // The earlier ones heartbeat on their own meanwhile.
            ASSERT_EQ(clients.back().receive(8), kHeartbeatAnswer) << i;
        } else {
            EXPECT_TRUE(clients.back().closedByPeer()) << i;
        }
    }
    EXPECT_TRUE(process->waitForOutput("The connection has reached the upper limit"));

    const std::size_t openBefore = socketsOnPort(process->pid(), tcpPort);
    const std::size_t allBefore = openDescriptors(process->pid());
    const std::string kindsBefore = openDescriptorKinds(process->pid());
    for (auto& c : clients) c.close();
    // Each closed connection's descriptor goes at once, before any other
    // connection comes (their end lines are let out one a second).
    ASSERT_TRUE(waitUntil([&] { return socketsOnPort(process->pid(), tcpPort) + kHostPlaces <= openBefore; }))
        << socketsOnPort(process->pid(), tcpPort) << " host sockets open, " << openBefore << " before; "
        << openDescriptors(process->pid()) << " descriptors open, " << allBefore << " before:"
        << openDescriptorKinds(process->pid()) << ", before:" << kindsBefore << "\n" << process->output();
    EXPECT_TRUE(process->waitForOutput("End connection"));
    TcpHostClient next(tcpPort);
    ASSERT_TRUE(next.send(kHeartbeat));
    EXPECT_EQ(next.receive(8), kHeartbeatAnswer);
}

TEST_F(HostServer, AHostThatAsksOnANewConnectionEachTimeIsNeverTurnedAway) {
    // Each connection asks, reads its answer and closes at once, many times
    // the places one address holds: those that ended make room.
    const std::string address = "127.0.0.7";
    for (int i = 0; i < 3 * 64; ++i) {
        TcpHostClient client;
        ASSERT_TRUE(client.connect(tcpPort, "", address, TcpHostClient::Heartbeat::Off)) << i;
        ASSERT_TRUE(client.send(kNetworkStateRequest)) << i;
        ASSERT_EQ(client.receive(kNetworkStateAnswerSize, 30s).size(), kNetworkStateAnswerSize) << i << " turned away";
    }
    EXPECT_EQ(process->output().find("a connection from " + address + " turned away"), std::string::npos);
}

TEST_F(HostServer, OneAddressHoldsAtMost64ConnectionsAndOthersAreStillServed) {
    const std::string crowded = "127.0.0.5";
    std::vector<TcpHostClient> clients;
    for (int i = 0; i < 70; ++i) {
        clients.emplace_back();
        ASSERT_TRUE(clients.back().connect(tcpPort, "", crowded)) << i;
        if (i < 64) {
            ASSERT_TRUE(clients.back().send(kHeartbeat)) << i;
            ASSERT_EQ(clients.back().receive(8), kHeartbeatAnswer) << i;
        } else {
            EXPECT_TRUE(clients.back().closedByPeer()) << i;
        }
    }
    ASSERT_TRUE(process->waitForOutput("a connection from 127.0.0.5 turned away, it holds 64 already"));
    // Six turned away within far less than a second: not a line each.
    EXPECT_LT(countOf(process->output(), "a connection from 127.0.0.5 turned away"), 6u);

    // Another address is served, and so is this one once it holds fewer.
    TcpHostClient other;
    ASSERT_TRUE(other.connect(tcpPort, "", "127.0.0.6"));
    ASSERT_TRUE(other.send(kHeartbeat));
    EXPECT_EQ(other.receive(8), kHeartbeatAnswer);
    clients.front().close();
    TcpHostClient again;
    ASSERT_TRUE(waitUntil([&] {
        if (!again.connect(tcpPort, "", crowded) || !again.send(kHeartbeat)) return false;
        return again.receive(8, 2s) == kHeartbeatAnswer;
    }));
}

TEST_F(HostServer, AHostThatClosesItsConnectionsAndConnectsAgainAtOnceIsServed) {
    // Its 64 closes reach the service's kernel while the loop is busy (the
    // service is stopped meanwhile), and the loop comes to them only after it
    // took the new connection, which was there first: ends not yet read
    // count as ended.
    const std::string address = "127.0.0.9";
    std::vector<TcpHostClient> clients;
    for (std::size_t i = 0; i < CLibevent::kMaxTcpClientsPerAddress; ++i) {
        clients.emplace_back();
        ASSERT_TRUE(clients.back().connect(tcpPort, "", address)) << i;
        ASSERT_TRUE(clients.back().send(kHeartbeat)) << i;
        ASSERT_EQ(clients.back().receive(8), kHeartbeatAnswer) << i;
    }
    ASSERT_TRUE(stopProcess(process->pid()));
    TcpHostClient again;
    const bool connected = again.connect(tcpPort, "", address);
    for (auto& c : clients) c.close();
    ::kill(process->pid(), SIGCONT);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(again.send(kHeartbeat));
    EXPECT_EQ(again.receive(8, 30s), kHeartbeatAnswer) << "turned away";
    EXPECT_EQ(process->output().find("a connection from " + address + " turned away"), std::string::npos);
}

TEST_F(HostServer, AHostThatClosesBehindItsFramesAndReconnectsAtOnceIsServedAndItsFramesRun) {
    // While another host keeps the loop busy making and deleting a screen,
    // a host closes every connection of its address right behind frames the
    // service has not read yet and connects again at once. The service is
    // stopped meanwhile, so the loop takes the newcomers before it reads the
    // closes: connections whose peer closed hold no place, and what they sent
    // still runs. Those on their way out keep their sockets up to a bound of
    // their own: past it one of them gives its place to a newcomer (its
    // answers no longer go, its frames still run), and nothing they sent is
    // lost.
    ASSERT_TRUE(process->waitForOutput("setDeviceParamReady ready", 180s)) << process->output();
    TcpHostClient busy(tcpPort);
    std::atomic<bool> calm{false};
    std::atomic<int> churned{0};
    // Its answers wait behind the closed hosts' frames, for as long as the service's log still grows.
    const auto working = [&] { return uint64_t(process->outputSize()); };
    JoiningThread churn(
        [&] {
            for (std::uint16_t serial = 1; !calm; ++serial) {
                const Bytes make = answered(0x100c01, statepayloads::newScreen(9999), serial);
                const Bytes made = immediateAnswerTo(zelvotest::exchange(busy, make, working), make);
                if (calm) return;
                if (made.size() < 24 || (made[20] | made[21] << 8) != 0) {
                    ADD_FAILURE() << "the busy host's screen was not made";
                    return;
                }
                zelvotest::exchange(busy, answered(0x100c02, {made[22]}, serial), working);
                ++churned;
            }
        },
        [&] {
            calm = true;
            busy.shutdown();
        });
    ASSERT_TRUE(waitUntil([&] { return churned > 0; })) << process->output();

    // A closed host's frames make screens, each behind a rename: their names
    // tell that all it sent ran. A host that shut its sending side and
    // still reads hears every frame answered, in order.
    enum class EEnd { Close, HalfClose };
    struct SRow {
        const char* name;
        std::string address;
        EEnd end;
        std::size_t queued;     // more that connect, send and end before the loop takes them
        std::size_t newcomers;  // connect once the others ended
        bool served;
        // Half-closed hosts that may hear no answer: their places went to newcomers.
        std::size_t unanswered = 0;
    };
    constexpr std::size_t kPlaces = CLibevent::kMaxTcpClientsPerAddress;
    const SRow rows[] = {
        {"every place closed behind its frames, as many reconnect", "127.0.0.66", EEnd::Close, 0, kPlaces, true},
        {"past the bound of those on their way out, each still reading", "127.0.0.67", EEnd::HalfClose,
         CLibevent::kMaxEndingTcpClientsPerAddress, 1, true, 1},
    };
    std::set<std::string> made;
    int screen = 1000;
    const auto allMade = [&] {
        TcpHostClient reader(tcpPort);
        std::set<std::string> missing = made;
        for (std::size_t i = 1; i <= std::min<std::size_t>(254, made.size() + 3) && !missing.empty(); ++i) {
            Bytes request = blockReadRequest(0x38, 1);
            request[35] = static_cast<std::uint8_t>(i);
            const Bytes block = readDataBlock(reader, request);
            const std::string text(block.begin(), block.end());
            std::erase_if(missing,
                          [&](const std::string& name) { return text.find(name + '\0') != std::string::npos; });
        }
        return missing.empty();
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The connections that end, and the refused delete each sends.
        std::vector<TcpHostClient> ending(kPlaces + row.queued);
        std::vector<Bytes> asked(ending.size());
        for (std::size_t i = 0; i < kPlaces; ++i) {
            // They beat as hosts do until they end: making them all takes
            // longer than a silence is let last on a loaded machine.
            ASSERT_TRUE(ending[i].connect(tcpPort, "", row.address));
            ASSERT_TRUE(ending[i].send(kHeartbeat));
            ASSERT_EQ(ending[i].receive(8), kHeartbeatAnswer);
        }
        const auto endAfterFrames = [&](std::size_t i) {
            TcpHostClient& c = ending[i];
            if (row.end == EEnd::Close) {
                made.insert("screen " + std::to_string(screen));
                const bool sent = c.send(cat({renameScreen0("storm " + std::to_string(screen)),
                                              hostframes::command(0x100c01, statepayloads::newScreen(screen))}));
                ++screen;
                c.close();
                return sent;
            }
            asked[i] = answered(0x100c02, {250}, static_cast<std::uint16_t>(0x6000 + i));
            const bool sent = c.send(cat({asked[i], kNetworkStateRequest}));
            c.finishSending();
            return sent;
        };
        std::vector<TcpHostClient> newcomers(row.newcomers);
        {
            ASSERT_TRUE(stopProcess(process->pid()));
            struct SGoOn {
                pid_t pid;
                ~SGoOn() { ::kill(pid, SIGCONT); }
            } goOn{process->pid()};
            for (std::size_t i = kPlaces; i < ending.size(); ++i) {
                ASSERT_TRUE(ending[i].connect(tcpPort, "", row.address, TcpHostClient::Heartbeat::Off)) << i;
                ASSERT_TRUE(endAfterFrames(i)) << i;
            }
            for (std::size_t i = 0; i < kPlaces; ++i) ASSERT_TRUE(endAfterFrames(i)) << i;
            for (TcpHostClient& c : newcomers) ASSERT_TRUE(c.connect(tcpPort, "", row.address));
        }
        const std::string refused = "a connection from " + row.address + " turned away";
        if (row.served) {
            for (TcpHostClient& c : newcomers) EXPECT_TRUE(heartbeat(c)) << "turned away";
            EXPECT_EQ(process->output().find(refused), std::string::npos);
            if (row.unanswered > 0)
                EXPECT_TRUE(process->waitForOutput("a connection from " + row.address + " taken in the place of"));
        } else {
            for (TcpHostClient& c : newcomers) EXPECT_TRUE(c.closedByPeer());
            EXPECT_TRUE(process->waitForOutput(refused)) << process->output();
            // Another address is served meanwhile.
            TcpHostClient other(tcpPort);
            EXPECT_TRUE(heartbeat(other));
        }
        if (row.end == EEnd::Close)
            EXPECT_TRUE(waitUntilBeatingWhileProgressing(allMade, working, {})) << "frames sent before a close were lost";
        std::size_t unanswered = 0;
        for (std::size_t i = 0; i < ending.size() && row.end == EEnd::HalfClose; ++i) {
            // One whose place went to a newcomer is closed with nothing.
            const Bytes got = ending[i].receive(36 + kNetworkStateAnswerSize, 60s);
            if (got.empty()) {
                ++unanswered;
            } else {
                EXPECT_FALSE(immediateAnswerTo(got, asked[i]).empty()) << i << ": an answer cut";
                EXPECT_NE(networkStateAt(got), std::string::npos) << i;
            }
            EXPECT_TRUE(ending[i].closedByPeer()) << i;
        }
        EXPECT_LE(unanswered, row.unanswered) << "half-closed hosts heard nothing, more than the places given";
        // Once the ended ones ran and the newcomers left, the address is
        // served again.
        for (TcpHostClient& c : newcomers) c.close();
        TcpHostClient again;
        EXPECT_TRUE(waitUntil([&] {
            return again.connect(tcpPort, "", row.address) && again.send(kHeartbeat) &&
                   again.receive(8, 2s) == kHeartbeatAnswer;
        }));
    }
    calm = true;
    churn.join();
    EXPECT_EQ(process->output().find("not run"), std::string::npos) << process->output();
    EXPECT_EQ(process->output().find("unread: dropped"), std::string::npos) << process->output();
}

// A silent host is closed; the test clients, which heartbeat as hosts do
// while they wait, are not, and never return the echoes of their own
// heartbeats; one that sent a part of a frame sends none after it.
TEST_F(HostServer, ClosesASilentConnectionWhenItTimesOut) {
    TcpHostClient silent(tcpPort, TcpHostClient::Heartbeat::Off);
    TcpHostClient beating(tcpPort);
    TcpHostClient partial(tcpPort);
    ASSERT_TRUE(silent.connected() && beating.connected() && partial.connected());
    ASSERT_TRUE(partial.send(Bytes(kNetworkStateRequest.begin(), kNetworkStateRequest.begin() + 10)));
    const auto timedOut = [&](const TcpHostClient& client) {
        return "source:255, info:ip: 127.0.0.1 port: " + std::to_string(client.localPort()) +
               " heartbeat package callBack time_out...";
    };
    // The close tells, not the line: the time-out line is paced with every
    // other connection's, and the image library's own silent connection
    // may time out in the same second.
    ASSERT_TRUE(silent.closedByPeer(60s)) << process->output();
    // Nothing it sends now is answered or run.
    silent.send(cat({kHeartbeat, kNetworkStateRequest}));
    EXPECT_TRUE(silent.receiveFor(300ms).empty());
    EXPECT_EQ(process->output().find("STcpClientContext is unable"), std::string::npos);

    EXPECT_GE(beating.heartbeatsSent(), 2u);
    EXPECT_EQ(process->output().find(timedOut(beating)), std::string::npos);
    EXPECT_TRUE(exchange(beating, kNetworkStateRequest).empty()) << "an echo of its own heartbeats came back";
    EXPECT_EQ(partial.heartbeatsSent(), 0u) << "a heartbeat would have cut the frame";
}

TEST_F(HostServer, BytesReceivedWhileTheServiceWasBusyAreNotDroppedAsStale) {
    TcpHostClient client(tcpPort);
    ASSERT_TRUE(client.connected());
    // The heartbeat's answer shows that the service has read the frame's head too.
    const Bytes& frame = kNetworkStateRequest;
    ASSERT_TRUE(client.send(cat({kHeartbeat, Bytes(frame.begin(), frame.begin() + 10)})));
    ASSERT_EQ(client.receive(8), kHeartbeatAnswer);
    // The rest comes at once, but the service cannot take it for well over
    // a second (as when it handles earlier frames of a long burst).
    ASSERT_EQ(::kill(process->pid(), SIGSTOP), 0);
    ASSERT_TRUE(client.send(Bytes(frame.begin() + 10, frame.end())));
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(::kill(process->pid(), SIGCONT), 0);
    const Bytes answer = client.receive(kNetworkStateAnswerSize);
    EXPECT_EQ(networkStateAt(answer), 0u) << "the frame was dropped";
    EXPECT_EQ(process->output().find("tcp rcv overtime"), std::string::npos);
}

// The host speaks in time, but the service cannot run to hear it (a busy
// or stopped process) until past its silence time-out: once it goes on, the
// bytes waiting for it count, however late the loop comes to them.
TEST_F(HostServer, AHostHeardWhileTheServiceCouldNotRunIsNotClosedAsSilent) {
    TcpHostClient host(tcpPort, TcpHostClient::Heartbeat::Off);
    ASSERT_TRUE(host.send(kHeartbeat));
    ASSERT_EQ(host.receive(8), kHeartbeatAnswer);
    ASSERT_TRUE(stopProcess(process->pid()));
    ASSERT_TRUE(host.send(kHeartbeat));
    // The time-out itself is what is tried: the service stays stopped past it.
    std::this_thread::sleep_for(std::chrono::seconds(CLibevent::kHeartbeatSeconds + 1));
    ASSERT_EQ(::kill(process->pid(), SIGCONT), 0);
    EXPECT_EQ(host.receive(8), kHeartbeatAnswer) << "closed as silent";
    EXPECT_TRUE(exchange(host, kNetworkStateRequest).empty());
    EXPECT_EQ(process->output().find("port: " + std::to_string(host.localPort()) + " heartbeat package callBack"),
              std::string::npos);
}

TEST_F(HostServer, AHeartbeatElsewhereIsAnsweredBetweenTheCommandsOfALongBurst) {
    ASSERT_TRUE(process->waitForOutput("setDeviceParamReady ready", 180s)) << process->output();
    TcpHostClient busy(tcpPort);
    TcpHostClient other(tcpPort);
    ASSERT_TRUE(busy.connected() && other.connected());
    // Both arrive while the service cannot take them: once it goes on it
    // sees the long burst first, then the other connection. Each step of the
    // burst names screen 0 after its place, then deletes a screen that is not
    // there asking for an answer: the answers tell the burst's order, the
    // name the other connection reads tells how much of it ran before.
    constexpr int kCount = 200;
    Bytes burst;
    for (int i = 0; i < kCount; ++i) {
        const Bytes frames = cat({renameScreen0("burst-" + std::to_string(i)),
                                  answered(0x100c02, {250}, static_cast<std::uint16_t>(i))});
        burst.insert(burst.end(), frames.begin(), frames.end());
        // A heartbeat within the burst is answered in its turn too.
        if (i == kCount / 2) burst.insert(burst.end(), kHeartbeat.begin(), kHeartbeat.end());
    }
    ASSERT_TRUE(stopProcess(process->pid()));
    ASSERT_TRUE(busy.send(burst));
    ASSERT_TRUE(other.send(cat({kHeartbeat, screen0NameRequest()})));
    ASSERT_EQ(::kill(process->pid(), SIGCONT), 0);

    EXPECT_EQ(other.receive(8), kHeartbeatAnswer);
    const Bytes read = other.receive(8);
    ASSERT_EQ(read.size(), 8u);
    ASSERT_EQ(read[0], 0xF1);
    const Bytes names = other.receive((read[3] | read[4] << 8) - 8u);
    // The burst runs whole and in its order; its heartbeat is answered
    // (when read, before the commands around it run)...
    constexpr std::size_t kAnswer = 36;
    const Bytes answers = busy.receive(kCount * kAnswer + kHeartbeatAnswer.size(), 60s);
    ASSERT_EQ(answers.size(), kCount * kAnswer + kHeartbeatAnswer.size());
    std::size_t at = 0, heartbeats = 0;
    for (int i = 0; i < kCount; ++i) {
        if (Bytes(answers.begin() + at, answers.begin() + at + 8) == kHeartbeatAnswer) {
            ++heartbeats;
            at += kHeartbeatAnswer.size();
        }
        ASSERT_EQ(answers[at], 0xEF) << "answer " << i;
        EXPECT_EQ(answers[at + 8] | answers[at + 9] << 8, i) << "step " << i << " of the burst out of order";
        EXPECT_NE(answers[at + 20] | answers[at + 21] << 8, 0) << "step " << i << ": a missing screen deleted";
        at += kAnswer;
    }
    if (at < answers.size()) {
        EXPECT_EQ(Bytes(answers.begin() + at, answers.end()), kHeartbeatAnswer);
        ++heartbeats;
    }
    EXPECT_EQ(heartbeats, 1u);
    EXPECT_TRUE(screen0Named(other, "burst-" + std::to_string(kCount - 1)));
    // ...while the other connection waits no longer than one turn of it:
    // its read finds screen 0 named by a step within the first turn (step j
    // names it after 2j + 1 frames of the burst ran).
    const std::string text(names.begin(), names.end());
    const auto named = text.find("burst-");
    if (named != std::string::npos) {
        EXPECT_LE(2 * std::stoul(text.substr(named + 6, 4)) + 1, CLibevent::kTcpFramesPerTurn) << text.substr(named, 10);
    }
}

TEST_F(HostServer, AHeartbeatBehindMoreThanTheBufferHoldsIsAnsweredBeforeTheFramesAheadOfItRun) {
    ASSERT_TRUE(process->waitForOutput("setDeviceParamReady ready", 180s)) << process->output();
    TcpHostClient host(tcpPort, TcpHostClient::Heartbeat::Off);
    ASSERT_TRUE(host.connected());
    // Answered deletes of a screen that is not there queue no work, so the
    // host is never held: its frames only wait for their turns. Four
    // buffers' worth of them, then a heartbeat, in one write.
    const std::size_t frameSize = answered(0x100c02, {250}).size();
    const std::size_t count = 4 * STcpClientContext::kReceiveBufferSize / frameSize;
    Bytes burst;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes frame = answered(0x100c02, {250}, static_cast<std::uint16_t>(i));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    burst.insert(burst.end(), kHeartbeat.begin(), kHeartbeat.end());
    ASSERT_TRUE(host.send(burst));

    constexpr std::size_t kAnswer = 36;
    const Bytes answers = host.receive(count * kAnswer + kHeartbeatAnswer.size(), 120s);
    ASSERT_EQ(answers.size(), count * kAnswer + kHeartbeatAnswer.size());
    std::size_t at = 0, before = 0;
    while (at < answers.size() && Bytes(answers.begin() + at, answers.begin() + at + 8) != kHeartbeatAnswer) {
        ASSERT_EQ(answers[at], 0xEF) << "answer " << before;
        at += kAnswer;
        ++before;
    }
    // Cut in turn, it would come after all but the last buffer's frames ran.
    EXPECT_LT(before, count / 2) << "the heartbeat waited for " << before << " of the " << count << " frames before it";
}

TEST_F(HostServer, StopsOnSigintWithConnectionsOpenAndStatusZero) {
    // Open connections, one holding half a frame and one already closed by
    // its peer, are all freed at loop end (a leak or a late use fails the
    // sanitised run).
    TcpHostClient holding(tcpPort);
    TcpHostClient idle(tcpPort);
    TcpHostClient gone(tcpPort);
    const Bytes frame = hostFrame(64);
    ASSERT_TRUE(holding.send(Bytes(frame.begin(), frame.begin() + 20)));
    ASSERT_TRUE(idle.send(kHeartbeat));
    ASSERT_EQ(idle.receive(8), kHeartbeatAnswer);
    gone.close();
    ASSERT_TRUE(process->waitForOutput("End connection"));

    process->signal(SIGINT);
    EXPECT_EQ(process->waitExit(), 0);
    const std::string out = process->output();
    const auto caught = out.find("Caught an interrupt signal; exiting cleanly in two seconds.");
    const auto loopExit = out.find("libevent loop exit:");
    const auto exited = out.find("ZelvoService exited!");
    ASSERT_NE(caught, std::string::npos) << out;
    ASSERT_NE(loopExit, std::string::npos) << out;
    ASSERT_NE(exited, std::string::npos) << out;
    EXPECT_LT(caught, loopExit);
    EXPECT_LT(loopExit, exited);
    EXPECT_TRUE(holding.closedByPeer());
    EXPECT_TRUE(idle.closedByPeer());
}

TEST(HostServerPort, MovesUpwardWhenTheFirstPortIsTaken) {
    // Hold 9999 if nobody else does; either way it is taken while the service starts.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(9999);
    const bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(holder, 1) == 0;

    TempRoot root;
    ZelvoProcess process(root.path(), {std::to_string(freePort(SOCK_DGRAM))});
    const int port = tcpPortOf(process);
    ::close(holder);
    ASSERT_GT(port, 0) << process.output();
    if (held) {
        EXPECT_GT(port, 9999);
    }
    TcpHostClient client(port);
    ASSERT_TRUE(client.send(kHeartbeat));
    EXPECT_EQ(client.receive(8), kHeartbeatAnswer);
}
