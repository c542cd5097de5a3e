#pragma once
// What a host connection's peer sent that the loop has not read yet, when the
// connection ends. A gone peer's stream ends where its bytes end: what its
// buffered event and socket still hold is kept, within a bound over every
// closing connection, and follows into its buffer as the frames before it
// run. An ended connection that closes first reads and drops what is left,
// so the close does not reset the connection and lose the answers its host
// has not read yet.
// Thread-safety: the loop thread only.
#include <algorithm>
#include <cstddef>
#include <functional>

#include "core/STcpClientContext.h"

struct bufferevent;

namespace zelvo {

// Bytes of the host the loop has not handled yet, in the buffered event or the kernel.
bool hasUnreadTcpInput(bufferevent* bev);
// How many of them.
std::size_t unreadTcpInput(bufferevent* bev);

// Reads and drops what the socket holds, `most` bytes at most; the bytes dropped.
std::size_t discardSocketInput(int fd, std::size_t most);

// The unread bytes of the closing connections (their `unread`), kept up to
// a limit in all.
class TcpClosingUnread {
public:
    explicit TcpClosingUnread(std::size_t limit) : m_limit(limit) {}
    // Takes what the gone peer's buffered event and socket still hold into
    // its `unread`, within the room left; what is past the room is read and
    // dropped. The bytes dropped.
    std::size_t take(STcpClientContext& context);
    // Moves the unread bytes into the buffer as far as it has room, calling
    // `cut` after each move (false: the stream lost its framing, nothing more
    // moves). Once nothing is left to move, the unread bytes go and the
    // buffer keeps only the frames left to run.
    void refill(STcpClientContext& context, const std::function<bool()>& cut);
    // The connection's unread bytes go.
    void drop(STcpClientContext& context);
    std::size_t held() const { return m_held; }
    // What the next closing connection may keep.
    std::size_t room() const { return m_limit - std::min(m_limit, m_held); }

private:
    const std::size_t m_limit;
    std::size_t m_held = 0;
};

}  // namespace zelvo
