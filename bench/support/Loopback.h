#pragma once
// Loopback sockets for the benchmarks that talk to a service as a host does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A port of the type (SOCK_STREAM, SOCK_DGRAM) free on 127.0.0.1 just now;
// another program may take it before it is used (servers listen on 0 instead).
int freeLoopbackPort(int type);

// A listening TCP socket on 127.0.0.1 (backlog 1) at a free port, which goes
// to `port`; -1 when it fails.
int listenLoopback(int& port);

// A TCP connection to 127.0.0.1:port with TCP_NODELAY; a receive time-out
// when `receiveTimeoutSeconds` > 0; from the loopback address `from`
// (127.0.0.x) when given. -1 when it fails.
int connectLoopback(int port, int receiveTimeoutSeconds = 0, const std::string& from = {});

// Sends every byte (no SIGPIPE); false when the connection fails first.
bool sendAll(int fd, const std::vector<uint8_t>& bytes);

// Reads exactly n bytes; false on end of stream, error or time-out.
bool readExactly(int fd, uint8_t* buf, std::size_t n);

}  // namespace bench
