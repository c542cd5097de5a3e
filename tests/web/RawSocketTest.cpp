// The raw Ethernet channel of the communication manager on "lo" of a private
// network namespace (needs CAP_SYS_ADMIN and CAP_NET_RAW; skipped without).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "web/CommManager.h"

namespace {

// Runs `body` on a thread of its own that first moved into a new network
// namespace with "lo" up; sockets it opens stay there. False (body not run)
// when the namespace cannot be made. The body reports with EXPECT_*: an
// ASSERT there would end only the body.
bool inPrivateNetwork(const std::function<void()>& body) {
    bool made = false;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags |= IFF_UP;
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (fd >= 0) ::close(fd);
        int probe = ::socket(AF_PACKET, SOCK_RAW, 0);
        if (probe >= 0) ::close(probe);
        if (!up || probe < 0) return;
        made = true;
        body();
    }).join();
    return made;
}

// An Ethernet frame from 02:00:00:00:00:01 with a private EtherType and a
// recognisable payload.
std::vector<uint8_t> testFrame(uint8_t mark) {
    std::vector<uint8_t> frame(64, 0);
    std::memset(frame.data(), 0xff, 6);
    const uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(frame.data() + 6, source, 6);
    frame[12] = 0x88;
    frame[13] = 0xb5;  // local experimental EtherType
    frame[14] = 'Z';
    frame[15] = mark;
    return frame;
}

struct Received {
    std::mutex mutex;
    std::vector<RawPacket> packets;
    std::vector<std::vector<uint8_t>> frames;

    RawPacketCallback callback() {
        return [this](const RawPacket& packet) {
            std::lock_guard<std::mutex> lock(mutex);
            packets.push_back(packet);
            packets.back().data = nullptr;
            frames.emplace_back(packet.data, packet.data + packet.length);
        };
    }
    bool has(uint8_t mark) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& f : frames)
            if (f.size() >= 16 && f[12] == 0x88 && f[13] == 0xb5 && f[14] == 'Z' && f[15] == mark) return true;
        return false;
    }
};

TEST(RawSocket, OpensOnceSendsAndReceivesOnLoopback) {
    zelvotest::LogCapture log;
    bool ran = inPrivateNetwork([&] {
        CRawSocketManager manager;
        Received received;
        EXPECT_TRUE(manager.openRawInterface("lo", received.callback()));
        EXPECT_FALSE(manager.openRawInterface("lo", nullptr));
        // A name without an interface is filed; its sends fail and say so.
        EXPECT_TRUE(manager.openRawInterface("nope", nullptr));
        EXPECT_TRUE(log.contains("if_nametoindex() failed to obtain interface index"));

        manager.runRawSocketLoop(false);
        const auto frame = testFrame(1);
        EXPECT_TRUE(manager.sendRawPacket("lo", frame.data(), static_cast<int32_t>(frame.size())));
        EXPECT_TRUE(zelvotest::waitUntil([&] { return received.has(1); }, std::chrono::seconds(30)));
        {
            std::lock_guard<std::mutex> lock(received.mutex);
            EXPECT_FALSE(received.packets.empty());
            if (!received.packets.empty()) {
                EXPECT_EQ(received.packets[0].interface, "lo");
                EXPECT_GE(received.packets[0].length, 64);
                EXPECT_GE(received.packets[0].socket, 0);
            }
        }
        EXPECT_FALSE(manager.sendRawPacket("nope", frame.data(), static_cast<int32_t>(frame.size())));
        EXPECT_TRUE(log.contains("rawsocket sendto failed: "));
        EXPECT_FALSE(manager.sendRawPacket("never-opened", frame.data(), static_cast<int32_t>(frame.size())));
        // The manager ends its running loop before it goes.
    });
    if (!ran) GTEST_SKIP() << "no private network namespace with packet sockets here";
}

TEST(RawSocket, CommManagerMakesTheChannelOnFirstOpen) {
    bool ran = inPrivateNetwork([&] {
        CommManager manager;
        const auto frame = testFrame(2);
        EXPECT_FALSE(manager.sendRawData("lo", frame.data(), static_cast<int32_t>(frame.size())));
        manager.runRawSocketLoop(true);  // nothing to run yet: returns at once
        EXPECT_FALSE(manager.hasRawSocketManager());

        Received received;
        manager.openRawSocket("lo", received.callback());
        EXPECT_TRUE(manager.hasRawSocketManager());
        if (!manager.hasRawSocketManager()) return;
        manager.runRawSocketLoop(false);
        EXPECT_TRUE(manager.sendRawData("lo", frame.data(), static_cast<int32_t>(frame.size())));
        EXPECT_TRUE(zelvotest::waitUntil([&] { return received.has(2); }, std::chrono::seconds(30)));
        EXPECT_FALSE(manager.sendRawData("nope", frame.data(), static_cast<int32_t>(frame.size())));
    });
    if (!ran) GTEST_SKIP() << "no private network namespace with packet sockets here";
}

// "promiscuity N" of "lo" as `ip -d link` reports it in this thread's namespace.
int loPromiscuity() {
    FILE* pipe = ::popen("ip -d link show lo 2>/dev/null", "r");
    if (!pipe) return -1;
    std::string text;
    char chunk[512];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    ::pclose(pipe);
    size_t at = text.find("promiscuity ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 12);
}

TEST(RawSocket, PromiscuousModeEndsWithTheSocket) {
    bool ran = inPrivateNetwork([&] {
        EXPECT_EQ(loPromiscuity(), 0);
        {
            CRawSocketManager manager;
            EXPECT_TRUE(manager.openRawInterface("lo", nullptr));
            EXPECT_EQ(loPromiscuity(), 1);
        }
        EXPECT_EQ(loPromiscuity(), 0);
    });
    if (!ran) GTEST_SKIP() << "no private network namespace with packet sockets here";
}

}  // namespace
