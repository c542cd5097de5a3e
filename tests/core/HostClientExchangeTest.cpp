// The test host's exchange against a peer that plays the service byte for
// byte: what the peer sends right behind the network-state answer (a job's
// answer that comes a moment after the probe's) is the next read's, never lost.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

// Named: the unity build joins this file with the others of the folder.
namespace hostclientexchange {

using zelvotest::Bytes;
using zelvotest::hexBytes;
using namespace std::chrono_literals;

// Any 16-byte frame: the peer answers whatever it is.
const Bytes kCommand = hexBytes("01 00 00 10 00 00 00 00 00 00 00 00 01 00 00 00");

// The 47-byte network-state answer as the service sends it.
Bytes networkStateAnswer() {
    Bytes answer = hexBytes("EA 00 2F 00 01 01");
    answer.resize(zelvotest::kNetworkStateAnswerSize, 0);
    return answer;
}

// A part frame of a long answer (F9 00 01, length at 3-4) carrying `body`.
Bytes partFrame(uint8_t fill, size_t body) {
    Bytes frame(26 + body, fill);
    frame[0] = 0xF9;
    frame[1] = 0x00;
    frame[2] = 0x01;
    frame[3] = static_cast<uint8_t>(frame.size());
    frame[4] = static_cast<uint8_t>(frame.size() >> 8);
    return frame;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool sendAll(int fd, const Bytes& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

TEST(HostClientExchange, WhatFollowsTheNetworkStateAnswerIsKeptForTheNextRead) {
    const Bytes before = partFrame(0x11, 40);
    const Bytes after = partFrame(0x22, 89);
    struct Case {
        const char* name;
        size_t afterInSameWrite;  // bytes of `after` sent with the answer, the rest once the exchange is back
    };
    const Case cases[] = {
        {"behind the answer in one write", after.size()},
        {"its head behind the answer, its rest later", 30},
    };
    for (const Case& c : cases) {
        int port = 0;
        const int listener = zelvotest::listenOnLoopback(1, port);
        ASSERT_GE(listener, 0);
        zelvotest::TcpHostClient host(port, zelvotest::TcpHostClient::Heartbeat::Off);
        const int peer = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        ASSERT_GE(peer, 0) << c.name;
        std::promise<void> exchanged;
        std::thread service([&, exchangedBack = exchanged.get_future()] {
            // The command and the probe, then the answers in one write.
            Bytes asked(kCommand.size() + zelvotest::kNetworkStateRequest.size());
            size_t got = 0;
            while (got < asked.size()) {
                const ssize_t n = ::recv(peer, asked.data() + got, asked.size() - got, 0);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            const auto split = after.begin() + static_cast<std::ptrdiff_t>(c.afterInSameWrite);
            sendAll(peer, cat({before, networkStateAnswer(), Bytes(after.begin(), split)}));
            exchangedBack.wait();
            if (split != after.end()) sendAll(peer, Bytes(split, after.end()));
        });
        EXPECT_EQ(zelvotest::exchange(host, kCommand), before) << c.name;
        exchanged.set_value();
        EXPECT_EQ(host.receive(after.size(), 60s), after) << c.name;
        service.join();
        ::close(peer);
    }
}

}  // namespace hostclientexchange
