// The event-driven HTTP server over raw sockets: the header bound at its
// edges (bytes and fields, never a close without an answer), body lengths
// that disagree, "100 Continue" only for a body that will be taken, the
// memory budget shared by bodies being received and replies not yet read,
// replies made as they are sent, the release of freed memory once a flood
// of connections ebbed, a burst of connections taken a slice per pass, and
// a newcomer with a head taking a silent connection's place when all are held,
// and a body behind its pace giving way when the places or the budget are.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/EventHttpServer.h"
#include "core/MemoryRelease.h"
#include "tests/support/HostClient.h"
#include "tests/support/HostileClients.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/TestSupport.h"

namespace {

using zelvo::EventHttpServer;
using zelvo::HttpMemoryBudget;
using zelvo::SHttpReply;
using zelvo::SHttpRequest;
using zelvotest::rawHttpExchange;
using zelvotest::rawHttpStatus;

// Larger than what the kernel takes into a socket's buffers for a client
// that does not read.
constexpr size_t kBigReply = 8 * 1024 * 1024;
constexpr size_t kMadeReply = 1024 * 1024;
// An HTTP client sends nothing but its requests: a host's heartbeat would
// end a body that a case keeps one byte short.
constexpr auto kHttpClient = zelvotest::TcpHostClient::Heartbeat::Off;

// A server whose routes are "/small" (a short reply), "/big" (kBigReply
// bytes held whole), "/made" (kBigReply bytes made as they are sent), a POST
// to "/upload" (its body's length) and any other POST (its body echoed),
// with a budget of its own.
class EventHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        limits.budget = budget;
        start();
    }
    void start() {
        ASSERT_TRUE(server.start("127.0.0.1", 0, limits, [](SHttpRequest&& request, EventHttpServer::Responder respond) {
            SHttpReply reply;
            if (request.method == "POST") {
                reply.body = request.path == "/upload" ? std::to_string(request.body.size()) : request.body;
            } else if (request.path == "/big") {
                reply.body.assign(kBigReply, 'b');
            } else if (request.path == "/made") {
                reply.producedSize = kMadeReply;
                reply.producer = [](uint64_t offset, char* out, size_t max) -> ssize_t {
                    const size_t count = std::min<uint64_t>(max, kMadeReply - offset);
                    for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
                    return static_cast<ssize_t>(count);
                };
            } else {
                reply.body = "small";
            }
            respond(std::move(reply));
        }));
        port = server.port();
    }
    // A GET whose request line and headers are `total` bytes in all, with
    // `fields` header fields.
    static std::string getOfSize(size_t total, size_t fields) {
        std::string head = "GET /small HTTP/1.1\r\nHost: a\r\n";
        for (size_t i = 2; i < fields; ++i) head += "h" + std::to_string(i) + ":v\r\n";
        const std::string pad = "X-Pad: ";
        if (head.size() + pad.size() + 4 > total) return {};
        return head + pad + std::string(total - head.size() - pad.size() - 4, 'a') + "\r\n\r\n";
    }
    std::string post(size_t length, const std::string& extraHeaders, const std::string& body) const {
        return "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n" +
               extraHeaders + "\r\n" + body;
    }

    std::shared_ptr<HttpMemoryBudget> budget = std::make_shared<HttpMemoryBudget>(2 * kBigReply);
    EventHttpServer::SLimits limits;
    EventHttpServer server;
    int port = 0;
};

TEST_F(EventHttpServerTest, HeadsUpToTheBoundAreServedAndPastItAre431NeverASilentClose) {
    struct Case {
        size_t bytes;
        size_t fields;
        int status;
    } cases[] = {
        {200, 2, 200},
        {16383, 2, 200},
        {16384, 2, 200},
        {8000, 256, 200},
        {3962, 200, 200},   // many short fields
        {16385, 2, 431},
        {16385, 256, 431},
        {8000, 257, 431},   // one field too many
        {16384, 256, 431},  // the fields' records would not fit beside the bytes
        {16384, 1500, 431},
        {40000, 2, 431},
        {1024 * 1024, 2, 431},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(std::to_string(one.bytes) + " bytes, " + std::to_string(one.fields) + " fields");
        const std::string request = getOfSize(one.bytes, one.fields);
        ASSERT_EQ(request.size(), one.bytes);
        EXPECT_EQ(rawHttpStatus(rawHttpExchange(port, request)), one.status);
    }
    // Every size around the bound is answered: taken up to it, 431 past it.
    for (size_t bytes = 16300; bytes <= 16500; bytes += 4) {
        const int status = rawHttpStatus(rawHttpExchange(port, getOfSize(bytes, 20)));
        EXPECT_EQ(status, bytes <= 16384 ? 200 : 431) << bytes << " bytes";
    }
    // Where many fields or a long cookie header fill the connection's memory
    // beside the bytes, the answer turns from 200 to 431, never to silence.
    auto sweep = [&](const std::string& label, auto request, size_t from, size_t to, size_t step) {
        int last = 200;
        for (size_t n = from; n <= to; n += step) {
            const int status = rawHttpStatus(rawHttpExchange(port, request(n)));
            EXPECT_TRUE(status == 200 || status == 431) << label << " " << n << ": " << status;
            EXPECT_FALSE(last == 431 && status == 200) << label << " " << n;
            last = status;
        }
        EXPECT_EQ(last, 431) << label;
    };
    sweep("bytes with 250 fields", [](size_t n) { return getOfSize(n, 250); }, 13000, 16384, 16);
    sweep("cookie bytes", [](size_t n) {
        return "GET /small HTTP/1.1\r\nHost: a\r\nCookie: c=" + std::string(n, 'v') + "\r\n\r\n";
    }, 12000, 16300, 16);
    // Query arguments and cookies count as fields.
    std::string manyArguments = "GET /small?";
    for (int i = 0; i < 300; ++i) manyArguments += "a=1&";
    EXPECT_EQ(rawHttpStatus(rawHttpExchange(port, manyArguments + " HTTP/1.1\r\nHost: a\r\n\r\n")), 431);
    std::string manyCookies = "GET /small HTTP/1.1\r\nHost: a\r\nCookie: ";
    for (int i = 0; i < 300; ++i) manyCookies += "c=1; ";
    EXPECT_EQ(rawHttpStatus(rawHttpExchange(port, manyCookies + "\r\n\r\n")), 431);
}

TEST_F(EventHttpServerTest, BodyLengthsThatDisagreeAre400BeforeTheBodyIsRead) {
    struct Case {
        const char* name;
        std::string lengths;
        int status;
    } cases[] = {
        {"one length", "Content-Length: 5\r\n", 200},
        {"the same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", 200},
        {"two lengths", "Content-Length: 5\r\nContent-Length: 3\r\n", 400},
        {"two lengths, the longer first", "Content-Length: 3\r\nContent-Length: 5\r\n", 400},
        {"a list", "Content-Length: 5, 3\r\n", 400},
        {"no number", "Content-Length: five\r\n", 400},
        {"a sign", "Content-Length: +5\r\n", 400},
        {"a space after the number", "Content-Length: 5 \r\n", 400},
        {"a tab after the number", "Content-Length: 5\t\r\n", 400},
        {"spaces before the number", "Content-Length:   5\r\n", 200},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        const std::string reply =
            rawHttpExchange(port, "POST /echo HTTP/1.1\r\nHost: a\r\n" + one.lengths + "\r\nhelloPOST /x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(rawHttpStatus(reply), one.status) << reply;
        if (one.status == 200) EXPECT_EQ(reply.substr(reply.size() - 5), "hello");
        // The connection ends with the reply: nothing sent behind the body runs.
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
    }
}

TEST_F(EventHttpServerTest, HundredContinueOnlyForABodyThatWillBeTaken) {
    const std::string taken = rawHttpExchange(port, post(5, "Expect: 100-continue\r\n", "hello"));
    EXPECT_EQ(taken.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", 0), 0u) << taken;
    // Refused at its headers: the answer at once, and no "100 Continue".
    const std::string tooLarge = rawHttpExchange(port, post(limits.maxBodyBytes + 1, "Expect: 100-continue\r\n", ""));
    EXPECT_EQ(rawHttpStatus(tooLarge), 413) << tooLarge;
    // Without the expectation the body goes by unkept, then the answer.
    const std::string unasked =
        rawHttpExchange(port, post(limits.maxBodyBytes + 1, "", std::string(limits.maxBodyBytes + 1, 'x')));
    EXPECT_EQ(rawHttpStatus(unasked), 413) << unasked;
}

// Bodies being received hold the budget from their headers on: a body it
// cannot take gets 503 with Retry-After at once, unread; a request without a
// body still goes; the budget is whole again once the clients left.
TEST_F(EventHttpServerTest, BodiesBeyondTheBudgetAre503AndOthersAreServed) {
    // The bodies wait while the budget fills, which a loaded machine can
    // stretch past the body time: ended bodies would free what this counts.
    // Nor may they give way as stalled bodies.
    server.stop();
    limits.bodyTime = std::chrono::minutes(10);
    limits.bodyStallTime = std::chrono::minutes(10);
    start();
    constexpr size_t kBody = 60 * 1024;
    std::vector<std::unique_ptr<zelvotest::TcpHostClient>> waiting;
    // Each states its body and sends all of it but one byte, then waits,
    // until one is turned away. A client is in once its connection's memory
    // and its body are both held: two in at once could each be refused for
    // the other's connection memory, and leave room behind them.
    const size_t pool = 2 * limits.maxHeaderBytes;
    const std::string head = post(kBody, "", std::string(kBody - 1, 'x'));
    std::string refused;
    while (refused.empty() && waiting.size() < 1000) {
        const size_t before = budget->used();
        auto client = std::make_unique<zelvotest::TcpHostClient>();
        ASSERT_TRUE(client->connect(port, "", zelvotest::spreadLoopbackAddress(waiting.size()), kHttpClient));
        client->send(zelvotest::Bytes(head.begin(), head.end()));
        ASSERT_TRUE(zelvotest::waitUntil(
            [&] {
                const zelvotest::Bytes got = client->receiveFor(std::chrono::milliseconds(1));
                refused.append(got.begin(), got.end());
                return budget->used() == before + pool + kBody || !refused.empty();
            },
            std::chrono::seconds(30)))
            << budget->used() - before;
        waiting.push_back(std::move(client));
    }
    EXPECT_GT(waiting.size(), 100u);
    EXPECT_EQ(rawHttpStatus(refused), 503) << refused;
    EXPECT_NE(refused.find("Retry-After: 2\r\n"), std::string::npos) << refused;
    EXPECT_LE(budget->used(), budget->limit());
    // Asked with "100 Continue": refused at once, and the body never asked for.
    const std::string expecting = rawHttpExchange(port, post(kBody, "Expect: 100-continue\r\n", ""));
    EXPECT_EQ(rawHttpStatus(expecting), 503) << expecting << "(" << budget->used() << " held)";
    EXPECT_EQ(expecting.find("100 Continue"), std::string::npos) << expecting;
    EXPECT_EQ(rawHttpStatus(rawHttpExchange(port, "GET /small HTTP/1.1\r\nHost: a\r\n\r\n")), 200);
    waiting.clear();
    EXPECT_TRUE(zelvotest::waitUntil([&] { return budget->used() == 0; }, std::chrono::seconds(30))) << budget->used();
    // With the budget free again, a body goes.
    EXPECT_EQ(rawHttpStatus(rawHttpExchange(port, post(5, "", "hello"))), 200);
}

// Replies not yet read hold the budget: a reply made as it is sent holds a
// block, not its size; a large one held whole that the budget cannot take
// is replaced by 503; a small one always goes.
TEST_F(EventHttpServerTest, RepliesNotReadHoldTheBudgetAndLargeOnesBeyondItAre503) {
    auto ask = [&](const std::string& path) {
        auto client = std::make_unique<zelvotest::TcpHostClient>();
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
        EXPECT_TRUE(client->connect(port, "", kHttpClient) &&
                    client->send(zelvotest::Bytes(request.begin(), request.end())));
        return client;
    };
    auto statusOf = [](zelvotest::TcpHostClient& client) {
        const zelvotest::Bytes line = client.receive(12, std::chrono::seconds(30));
        return rawHttpStatus(std::string(line.begin(), line.end()));
    };
    // Each connection the library holds counts its memory too.
    const size_t pool = 2 * limits.maxHeaderBytes;
    auto made = ask("/made");
    ASSERT_TRUE(zelvotest::waitUntil([&] { return budget->used() > pool; }));
    EXPECT_LE(budget->used(), 64u * 1024 + pool);
    EXPECT_EQ(statusOf(*made), 200);
    std::string body;
    for (;;) {
        const zelvotest::Bytes more = made->receive(64 * 1024, std::chrono::seconds(30));
        if (more.empty()) break;
        body.append(more.begin(), more.end());
    }
    body = body.substr(body.find("\r\n\r\n") + 4);
    ASSERT_EQ(body.size(), kMadeReply);
    for (size_t i = 0; i < body.size(); i += 4099) ASSERT_EQ(body[i], static_cast<char>('a' + i % 26)) << i;
    made.reset();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return budget->used() == 0; })) << budget->used();

    // Clients that ask and never read past the status line.
    std::vector<std::unique_ptr<zelvotest::TcpHostClient>> readers;
    const size_t held = budget->limit() / (kBigReply + pool);
    for (size_t i = 0; i < held; ++i) {
        readers.push_back(ask("/big"));
        EXPECT_EQ(statusOf(*readers.back()), 200);
    }
    EXPECT_EQ(budget->used(), held * (kBigReply + pool));
    auto turnedAway = ask("/big");
    const zelvotest::Bytes refusal = turnedAway->receive(200, std::chrono::seconds(30));
    const std::string text(refusal.begin(), refusal.end());
    EXPECT_EQ(rawHttpStatus(text), 503) << text;
    EXPECT_NE(text.find("Retry-After: 2\r\n"), std::string::npos) << text;
    EXPECT_EQ(rawHttpStatus(rawHttpExchange(port, "GET /small HTTP/1.1\r\nHost: a\r\n\r\n")), 200);
    readers.clear();
    EXPECT_TRUE(zelvotest::waitUntil([&] { return budget->used() == 0; }, std::chrono::seconds(30))) << budget->used();
}

// A body refused at its headers (413 here; 411, 401, 403 alike) that the
// server reads by before it answers passes through its connection's library
// memory as a taken body does: while the library holds such connections they
// count against the budget (or are not held). A flood of them on the web API
// and the metrics port took 90 MB uncounted.
TEST_F(EventHttpServerTest, BodiesReadByUnkeptHoldTheirConnectionMemoryAgainstTheBudget) {
    server.stop();
    limits.maxBodyBytes = 1024;
    start();
    const std::string request = post(1024 * 1024, "", std::string(60 * 1024, 'x'));
    std::vector<std::unique_ptr<zelvotest::TcpHostClient>> senders;
    for (int i = 0; i < 64; ++i) {
        auto client = std::make_unique<zelvotest::TcpHostClient>();
        ASSERT_TRUE(client->connect(port));
        ASSERT_TRUE(client->send(zelvotest::Bytes(request.begin(), request.end())));
        senders.push_back(std::move(client));
    }
    constexpr size_t kHeldEach = 16 * 1024;  // half the library's memory of a connection
    EXPECT_TRUE(zelvotest::waitUntil([&] { return budget->used() >= server.connectionCount() * kHeldEach; },
                                     std::chrono::seconds(60)))
        << server.connectionCount() << " connections reading bodies by, " << budget->used() << " bytes counted";
    senders.clear();
}

// A body framed by a transfer coding is refused with 411 whatever the coding
// and however its chunks look: the client, which sent all of it, gets the
// answer (never a close without one once the body time ran out).
TEST_F(EventHttpServerTest, EveryTransferCodedBodyIsAnswered411) {
    server.stop();
    limits.bodyTime = std::chrono::milliseconds(2000);
    start();
    const std::string body = R"({"userID":"u"})";
    const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\n";
    const std::pair<const char*, std::string> cases[] = {
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\ne\r\n" + body + "\r\n0\r\n\r\n"},
        {"identity and a length", head + "Transfer-Encoding: identity\r\nContent-Length: 14\r\n\r\n" + body},
        {"gzip and a length", head + "Transfer-Encoding: gzip\r\nContent-Length: 14\r\n\r\n" + body},
        {"a chunk extension of 40 KB",
         head + "Transfer-Encoding: chunked\r\n\r\ne;" + std::string(40000, 'x') + "\r\n" + body + "\r\n0\r\n\r\n"},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        const std::string answer = rawHttpExchange(port, request);
        EXPECT_EQ(rawHttpStatus(answer), 411) << answer;
    }
}

// A length field with white space before its colon may be read as the
// length by a proxy in front and as another field here: 400, as a second
// length is (RFC 9112 asks a server to refuse such a field name).
TEST_F(EventHttpServerTest, ALengthFieldWithSpaceBeforeItsColonIs400) {
    for (const std::string fields : {"Content-Length : 100\r\nContent-Length: 5\r\n",
                                     "Content-Length: 5\r\nContent-Length : 100\r\n",
                                     "Content-Length\t: 5\r\n"}) {
        SCOPED_TRACE(fields);
        const std::string answer = rawHttpExchange(port, "POST /echo HTTP/1.1\r\nHost: a\r\n" + fields + "\r\nhello");
        EXPECT_EQ(rawHttpStatus(answer), 400) << answer;
    }
}

TEST_F(EventHttpServerTest, FreedMemoryGoesBackOnceAFloodOfConnectionsEbbed) {
    std::atomic<int> releases{0};
    zelvo::setMemoryReleaseForTesting([&] { ++releases; }, std::chrono::milliseconds(1));
    {
        std::vector<std::unique_ptr<zelvotest::TcpHostClient>> flood;
        for (size_t i = 0; i < 300; ++i) {
            auto client = std::make_unique<zelvotest::TcpHostClient>();
            ASSERT_TRUE(client->connect(port, "", zelvotest::spreadLoopbackAddress(i), kHttpClient));
            flood.push_back(std::move(client));
        }
        ASSERT_TRUE(zelvotest::waitUntil([&] { return server.connectionCount() >= 300; }));
    }
    EXPECT_TRUE(zelvotest::waitUntil([&] { return releases > 0; }, std::chrono::seconds(30)));
    zelvo::setMemoryReleaseForTesting({});
}

// A head trickled a byte per packet is taken out of the kernel and scanned
// each byte once, never again from its start (which made 50 such clients
// cost the loop most of a core), and is served as one that came whole.
TEST_F(EventHttpServerTest, ATrickledHeadIsReadOnceWhateverItsPackets) {
    const std::string request = getOfSize(1000, 10);
    // Each byte its own packet: no delay for the ones not yet acknowledged.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct SClose {
        int fd;
        ~SClose() { ::close(fd); }
    } closeAtEnd{fd};
    // Without a peek offset for TCP (kernels before it) the server peeks
    // each head from its start again.
    const int start = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &start, sizeof start) != 0)
        GTEST_SKIP() << "this kernel's TCP has no peek offset";
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    const uint64_t before = server.headBytesRead();
    for (size_t i = 0; i < request.size(); ++i) {
        ASSERT_EQ(::send(fd, &request[i], 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(rawHttpStatus(reply), 200) << reply;
    EXPECT_EQ(server.headBytesRead() - before, request.size());
}

// One address holds at most its cap of connections, those still sending
// their heads counted: one more is closed at once, unanswered, while other
// addresses are served; a connection that ended makes room again.
TEST_F(EventHttpServerTest, OneAddressHoldsAtMostItsCapOfConnections) {
    server.stop();
    limits.maxConnectionsPerAddress = 4;
    start();
    auto openFrom = [&](const std::string& from) {
        auto client = std::make_unique<zelvotest::TcpHostClient>();
        EXPECT_TRUE(client->connect(port, "", from, kHttpClient));
        return client;
    };
    std::vector<std::unique_ptr<zelvotest::TcpHostClient>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(openFrom("127.0.0.2"));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return server.connectionCount() == 4; }));
    for (int i = 0; i < 3; ++i) {
        auto extra = openFrom("127.0.0.2");
        EXPECT_TRUE(extra->closedByPeer(std::chrono::seconds(30)));
    }
    EXPECT_EQ(server.connectionCount(), 4u);
    for (auto& client : idle) EXPECT_FALSE(client->closedByPeer(std::chrono::milliseconds(0)));
    auto other = openFrom("127.0.0.3");
    const std::string get = "GET /small HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_TRUE(other->send(zelvotest::Bytes(get.begin(), get.end())));
    const zelvotest::Bytes answer = other->receive(1 << 16);
    EXPECT_EQ(rawHttpStatus(std::string(answer.begin(), answer.end())), 200);

    idle.pop_back();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return server.connectionCount() == 3; }));
    auto again = openFrom("127.0.0.2");
    ASSERT_TRUE(again->send(zelvotest::Bytes(get.begin(), get.end())));
    const zelvotest::Bytes taken = again->receive(1 << 16);
    EXPECT_EQ(rawHttpStatus(std::string(taken.begin(), taken.end())), 200);
}

// With every place held, a newcomer whose head is in takes the place of the
// oldest connection that has sent nothing: it is answered at once (not after
// a silent connection's header time), and the connections that sent a part
// of a head or a head and part of a body keep theirs and are served. A
// newcomer that sends nothing takes no one's place. With none left that sent
// nothing, the oldest that sent a part of a head only gives way (a flood of
// partial heads holds no place), never one whose head is in.
TEST_F(EventHttpServerTest, ANewcomerWithAHeadTakesTheOldestSilentConnectionsPlace) {
    server.stop();
    constexpr size_t kPlaces = 6;
    limits.maxConnections = kPlaces;
    limits.headerTime = std::chrono::seconds(120);  // past every wait below
    limits.bodyTime = std::chrono::seconds(120);
    start();
    using Client = std::unique_ptr<zelvotest::TcpHostClient>;
    auto open = [&](const std::string& from, const std::string& bytes) {
        auto client = std::make_unique<zelvotest::TcpHostClient>();
        EXPECT_TRUE(client->connect(port, "", from, kHttpClient));
        if (!bytes.empty()) {
            EXPECT_TRUE(client->send(zelvotest::Bytes(bytes.begin(), bytes.end())));
        }
        return client;
    };
    auto statusOf = [](zelvotest::TcpHostClient& client) {
        const zelvotest::Bytes got = client.receive(1 << 16);
        return rawHttpStatus(std::string(got.begin(), got.end()));
    };
    const std::string get = "GET /small HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string partHead = "GET /small HTTP/1.1\r\nHo";
    const std::string partBody = post(8, "", "1234");
    // The oldest two sent something; then four that sent nothing, each
    // counted before the next, so that their order is the order taken.
    Client trickler = open("127.0.0.2", partHead);
    Client poster = open("127.0.0.3", partBody);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return server.connectionCount() == 2; }));
    std::vector<Client> silent;
    for (size_t i = 2; i < kPlaces; ++i) {
        silent.push_back(open("127.0.0.4", ""));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return server.connectionCount() == i + 1; }));
    }

    Client waiter = open("127.0.0.5", "");
    ASSERT_TRUE(zelvotest::waitUntil([&] { return server.connectionCount() == kPlaces + 1; }));
    EXPECT_FALSE(silent[0]->closedByPeer(std::chrono::milliseconds(0))) << "a newcomer without a head took a place";
    for (size_t round = 0; round < 2; ++round) {
        Client newcomer = open("127.0.0.6", get);
        EXPECT_EQ(statusOf(*newcomer), 200) << "round " << round;
        EXPECT_TRUE(silent[round]->closedByPeer()) << "the oldest silent connection, round " << round;
    }
    for (size_t i = 2; i < silent.size(); ++i)
        EXPECT_FALSE(silent[i]->closedByPeer(std::chrono::milliseconds(0))) << "silent connection " << i;
    EXPECT_FALSE(trickler->closedByPeer(std::chrono::milliseconds(0)));
    EXPECT_FALSE(poster->closedByPeer(std::chrono::milliseconds(0)));

    // Every place held by a connection that sent something: the trickler,
    // the oldest whose head is not whole, gives way; the poster, whose head
    // is in, keeps its place however old.
    waiter.reset();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return server.connectionCount() == kPlaces - 2; }));
    for (size_t i = 2; i < silent.size(); ++i)
        ASSERT_TRUE(silent[i]->send(zelvotest::Bytes(partHead.begin(), partHead.end())));
    for (size_t i = 0; i < 2; ++i) silent.push_back(open("127.0.0.7", partHead));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return server.connectionCount() == kPlaces; }));
    Client newcomer = open("127.0.0.6", get);
    EXPECT_EQ(statusOf(*newcomer), 200) << "partial heads held every place";
    EXPECT_TRUE(trickler->closedByPeer()) << "the oldest partial head";
    EXPECT_FALSE(poster->closedByPeer(std::chrono::milliseconds(0))) << "a connection whose head is in gave way";
    for (size_t i = 2; i < silent.size(); ++i)
        EXPECT_FALSE(silent[i]->closedByPeer(std::chrono::milliseconds(0))) << "partial head " << i;

    // Those that sent a part and kept their place are served when the rest comes.
    const std::string headRest = "st: a\r\n\r\n";
    ASSERT_TRUE(silent[2]->send(zelvotest::Bytes(headRest.begin(), headRest.end())));
    EXPECT_EQ(statusOf(*silent[2]), 200);
    const std::string bodyRest = "5678";
    ASSERT_TRUE(poster->send(zelvotest::Bytes(bodyRest.begin(), bodyRest.end())));
    EXPECT_EQ(statusOf(*poster), 200);
}

// Bodies coming in hold every place, or the whole budget: a newcomer's
// request takes the place of a body behind its pace (the rest of it cannot
// come within the body time at the pace it kept), the one that fell behind
// first; a body is judged once it has come for the stall time (before that,
// with the budget held, the newcomer gets 503 as before; with every place
// held, it waits in the kernel's queue and is never refused). Bodies that
// trickle a byte more often than the stall time are behind all the same.
// A body that keeps its pace keeps its place however old, also while it
// pauses for longer than the stall time, and so do the other bodies behind;
// it is served when the rest of it comes. A request from an address that
// holds as much as the bodies' addresses takes none of their room (slow
// bodies from many addresses would otherwise take each other's room as
// soon as each falls behind), unless its address holds nothing: an upload
// as large as each of many addresses' single bodies takes one's room.
TEST_F(EventHttpServerTest, AStalledBodyGivesWayToANewcomerAndAMovingOneKeepsItsPlace) {
    constexpr size_t kBody = 60 * 1024;
    constexpr size_t kStalled = 3;
    const size_t pool = 2 * limits.maxHeaderBytes;
    // Room for the held bodies and less than a newcomer's connection.
    const size_t budgetHeld = (kStalled + 1) * (pool + kBody) + pool / 2;
    const struct {
        const char* held;
        size_t places;
        size_t budget;
        bool trickle;  // the bodies behind send a byte every 100 ms
        bool upload;   // the newcomer's body is as large as each of theirs
    } rows[] = {
        {"every place", kStalled + 1, 2 * kBigReply, false, false},
        {"the budget", 2048, budgetHeld, false, false},
        {"the budget, bodies trickling", 2048, budgetHeld, true, false},
        {"the budget, an upload as large", 2048, budgetHeld, false, true},
    };
    using Client = std::unique_ptr<zelvotest::TcpHostClient>;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.held);
        server.stop();
        limits.maxConnections = row.places;
        budget = std::make_shared<HttpMemoryBudget>(row.budget);
        limits.budget = budget;
        limits.headerTime = std::chrono::seconds(120);  // past every wait below
        limits.bodyTime = std::chrono::seconds(120);
        limits.bodyStallTime = std::chrono::milliseconds(1000);
        start();
        // The oldest body sends a quarter of itself with its head, then
        // pauses until the newcomer is answered, then keeps twice the pace
        // its body time needs; the others send 10 bytes, each counted in
        // before the next, so that their order is the order sent.
        const std::string body(kBody, 'm');
        const size_t firstPart = kBody / 4;
        const std::string moverHead = post(kBody, "", body.substr(0, firstPart));
        auto mover = std::make_unique<zelvotest::TcpHostClient>();
        ASSERT_TRUE(mover->connect(port, "", "127.0.0.2", kHttpClient));
        const auto moverStart = std::chrono::steady_clock::now();
        ASSERT_TRUE(mover->send(zelvotest::Bytes(moverHead.begin(), moverHead.end())));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return budget->used() == pool + kBody; })) << budget->used();
        std::vector<Client> stalled;
        for (size_t i = 0; i < kStalled; ++i) {
            const std::string head = post(kBody, "", std::string(10, 's'));
            stalled.push_back(std::make_unique<zelvotest::TcpHostClient>());
            ASSERT_TRUE(stalled.back()->connect(port, "", "127.0.0." + std::to_string(3 + i), kHttpClient));
            ASSERT_TRUE(stalled.back()->send(zelvotest::Bytes(head.begin(), head.end())));
            ASSERT_TRUE(zelvotest::waitUntil([&] { return budget->used() == (i + 2) * (pool + kBody); }))
                << budget->used();
        }
        std::atomic<bool> stop{false};
        std::atomic<bool> paused{true};
        std::atomic<bool> moverCut{false};
        std::atomic<size_t> moved{firstPart};
        zelvotest::JoiningThread moving(
            [&] {
                std::chrono::steady_clock::time_point lastTrickle;
                while (!stop) {
                    const auto now = std::chrono::steady_clock::now();
                    if (row.trickle && now - lastTrickle >= std::chrono::milliseconds(100)) {
                        lastTrickle = now;
                        for (const Client& one : stalled) one->send(zelvotest::Bytes{'t'});
                    }
                    const double gone = std::chrono::duration<double>(now - moverStart) /
                                        std::chrono::duration<double>(limits.bodyTime);
                    const size_t due =
                        std::min(kBody - 1, firstPart + static_cast<size_t>(2 * gone * static_cast<double>(kBody)));
                    if (!paused && due > moved) {
                        if (!mover->send(zelvotest::Bytes(body.begin() + moved, body.begin() + due)) ||
                            mover->closedByPeer(std::chrono::milliseconds(0))) {
                            moverCut = true;
                            return;
                        }
                        moved = due;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            },
            [&] { stop = true; });

        // Asked again while it is turned away (the budget held, no body
        // behind yet); with every place held it waits.
        const std::string upload(kBody, 'u');
        const std::string newcomer =
            row.upload ? "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                             upload
                       : post(5, "", "hello");
        std::string answer;
        ASSERT_TRUE(zelvotest::waitUntil(
            [&] {
                answer = rawHttpExchange(port, newcomer, std::chrono::seconds(30));
                return rawHttpStatus(answer) != 503;
            },
            std::chrono::seconds(60)))
            << answer;
        paused = false;
        EXPECT_EQ(rawHttpStatus(answer), 200) << answer;
        const std::string echoed = row.upload ? std::to_string(kBody) : "hello";
        EXPECT_NE(answer.find("\r\n\r\n" + echoed), std::string::npos) << answer;
        EXPECT_TRUE(stalled[0]->closedByPeer()) << "the body that fell behind first";
        // Held again: a request from an address that holds a body as well
        // takes no room from those that hold no more than it would.
        const std::string again = post(kBody, "", std::string(10, 's'));
        auto refill = std::make_unique<zelvotest::TcpHostClient>();
        ASSERT_TRUE(refill->connect(port, "", "127.0.0.6", kHttpClient));
        ASSERT_TRUE(refill->send(zelvotest::Bytes(again.begin(), again.end())));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return budget->used() == (kStalled + 1) * (pool + kBody); }))
            << budget->used();
        zelvotest::TcpHostClient sameAddress;
        ASSERT_TRUE(sameAddress.connect(port, "", "127.0.0.4", kHttpClient));
        const std::string small = post(5, "", "hello");
        ASSERT_TRUE(sameAddress.send(zelvotest::Bytes(small.begin(), small.end())));
        const zelvotest::Bytes refusal = sameAddress.receive(200);
        EXPECT_EQ(rawHttpStatus(std::string(refusal.begin(), refusal.end())), 503);
        for (size_t i = 1; i < kStalled; ++i)
            EXPECT_FALSE(stalled[i]->closedByPeer(std::chrono::milliseconds(0))) << "body behind " << i;
        // The echo of the moving body needs the budget's room.
        refill.reset();
        ASSERT_TRUE(zelvotest::waitUntil([&] { return budget->used() == kStalled * (pool + kBody); }))
            << budget->used();
        stop = true;
        moving.join();
        EXPECT_FALSE(moverCut.load()) << "a body keeping its pace gave way";
        const std::string rest = body.substr(moved);
        ASSERT_TRUE(mover->send(zelvotest::Bytes(rest.begin(), rest.end())));
        const zelvotest::Bytes echoedBody = mover->receive(kBody + 4096);
        const std::string text(echoedBody.begin(), echoedBody.end());
        EXPECT_EQ(rawHttpStatus(text), 200);
        EXPECT_NE(text.find("\r\n\r\n" + body), std::string::npos) << "the moving body was not echoed whole";
    }
}

// Bodies being received from one address hold at most its share of the
// budget: past it that address gets 503 while another address's body is
// taken, and the share is whole again once its clients left.
TEST_F(EventHttpServerTest, OneAddressHoldsAtMostItsShareOfTheBudget) {
    server.stop();
    constexpr size_t kShare = 1024 * 1024;
    budget = std::make_shared<HttpMemoryBudget>(2 * kBigReply, kShare);
    limits.budget = budget;
    start();
    constexpr size_t kBody = 60 * 1024;
    const std::string head = post(kBody, "", std::string(100, 'x'));
    const uint32_t flooder = 0x7f000002;  // 127.0.0.2
    std::vector<std::unique_ptr<zelvotest::TcpHostClient>> waiting;
    std::string refused;
    while (refused.empty() && waiting.size() < 60) {
        const size_t before = budget->usedBy(flooder);
        auto client = std::make_unique<zelvotest::TcpHostClient>();
        ASSERT_TRUE(client->connect(port, "", "127.0.0.2", kHttpClient));
        client->send(zelvotest::Bytes(head.begin(), head.end()));
        ASSERT_TRUE(zelvotest::waitUntil(
            [&] {
                const zelvotest::Bytes got = client->receiveFor(std::chrono::milliseconds(1));
                refused.append(got.begin(), got.end());
                return budget->usedBy(flooder) > before || !refused.empty();
            },
            std::chrono::seconds(30)));
        waiting.push_back(std::move(client));
    }
    EXPECT_EQ(rawHttpStatus(refused), 503) << refused;
    EXPECT_LE(budget->usedBy(flooder), kShare);
    EXPECT_GE(waiting.size(), kShare / (kBody + 2 * limits.maxHeaderBytes));
    EXPECT_LT(budget->used(), budget->limit() / 2);
    zelvotest::TcpHostClient other;
    ASSERT_TRUE(other.connect(port, "", "127.0.0.3", kHttpClient));
    const std::string body(kBody, 'y');
    const std::string request = post(kBody, "", body);
    ASSERT_TRUE(other.send(zelvotest::Bytes(request.begin(), request.end())));
    const zelvotest::Bytes answer = other.receive(kBody + 4096);
    EXPECT_EQ(rawHttpStatus(std::string(answer.begin(), answer.end())), 200);
    waiting.clear();
    EXPECT_TRUE(zelvotest::waitUntil([&] { return budget->usedBy(flooder) == 0; }, std::chrono::seconds(30)))
        << budget->usedBy(flooder);
}

// A burst of connections goes to the library a slice per pass, a request
// without a body in a queue of its own: one that came behind a burst of
// bodies reaches its handler among the first (not after them all, which
// kept a GET waiting through a flood), and every request of the burst is
// answered. The loop is held in a handler while the burst comes, so that
// all of it waits in the kernel's queue at once.
TEST(EventHttpServerBurst, ARequestWithoutABodyIsNotQueuedBehindABurstOfBodies) {
    constexpr int kBodies = 60;
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag releasedOnce;
    auto releaseLoop = [&] { std::call_once(releasedOnce, [&] { release.set_value(); }); };
    std::atomic<bool> holding{false};
    EventHttpServer::SLimits limits;
    limits.budget = std::make_shared<HttpMemoryBudget>(64 * 1024 * 1024);
    EventHttpServer server;
    ASSERT_TRUE(server.start("127.0.0.1", 0, limits, [&](SHttpRequest&& request, EventHttpServer::Responder respond) {
        if (request.path == "/hold") {
            holding = true;
            released.wait();
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(request.path);
        }
        SHttpReply reply;
        reply.body = "ok";
        respond(std::move(reply));
    }));
    const int port = server.port();
    struct SRelease {
        std::function<void()> release;
        ~SRelease() { release(); }
    } releaseOnExit{releaseLoop};

    auto sendOne = [&](const std::string& request) {
        auto client = std::make_unique<zelvotest::TcpHostClient>();
        EXPECT_TRUE(client->connect(port, "", kHttpClient));
        client->send(zelvotest::Bytes(request.begin(), request.end()));
        return client;
    };
    auto holder = sendOne("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(zelvotest::waitUntil([&] { return holding.load(); }));
    std::vector<std::unique_ptr<zelvotest::TcpHostClient>> burst;
    for (int i = 0; i < kBodies; ++i)
        burst.push_back(sendOne("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody"));
    burst.push_back(sendOne("GET /light HTTP/1.1\r\nHost: a\r\n\r\n"));
    releaseLoop();

    for (auto& client : burst) {
        const zelvotest::Bytes got = client->receive(1 << 20);
        EXPECT_EQ(rawHttpStatus(std::string(got.begin(), got.end())), 200);
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(order.size(), static_cast<size_t>(kBodies + 1));
    const auto light = std::find(order.begin(), order.end(), "/light") - order.begin();
    EXPECT_LT(light, kBodies / 3) << "the request without a body reached its handler after " << light << " bodies";
}

}  // namespace
