#pragma once
// Whether the peer of a connected TCP socket closed it (or reset it, or shut
// its sending side) before the loop read the close: asked where a connection
// on its way out must not count against a bound (the per-address cap, the
// long answers under way). Looks at the socket without reading from it.
// Thread-safety: any thread.

namespace zelvo {

bool peerHasClosed(int fd);

// Whether the peer reset the connection, or it failed otherwise: the socket
// holds an error or is closed both ways. A peer that only shut its sending
// side has not failed (it may still read).
bool peerHasFailed(int fd);

// Both of the above from one look at the socket.
struct SPeerEnd {
    bool closed = false;
    bool failed = false;
};
SPeerEnd peerEnd(int fd);

// Whether a host connection (its socket `fd`) still holds a place of its
// address against the per-address cap. One that ended, or whose peer closed
// before the loop read the close, is on its way out, whether or not the bytes
// it sent before are read yet: a host that closes and connects again at once
// is not turned away for it, and what it sent still runs. Those on their way
// out have a bound of their own (core/TcpAdmission.h).
bool holdsAddressPlace(bool ending, bool usable, int fd);

}  // namespace zelvo
