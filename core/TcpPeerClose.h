#pragma once
// Whether the peer of a connected TCP socket closed it (or reset it, or shut
// its sending side) before the loop read the close: asked where a connection
// on its way out must not count against a bound (the per-address cap, the
// long answers under way). Looks at the socket without reading from it.
// Thread-safety: any thread.
#include <cstddef>

namespace zelvo {

bool peerHasClosed(int fd);

// The peer closed with nothing left to read: nothing in the socket, nor in
// the `buffered` bytes the connection's buffered event holds. One that closed
// behind unread bytes still has frames to run.
bool peerClosedWithNothingUnread(int fd, std::size_t buffered);

// Whether a host connection (its socket `fd`, `buffered` bytes in its
// buffered event) still holds a place of its address against the
// per-address cap. One that ended, or whose peer closed with nothing left to
// read before the loop read the close, is on its way out: a host that closes
// and connects again at once is not turned away for it. One that closed
// behind unread bytes keeps its place until they are read, or one address
// could take every place with half-closed connections full of frames.
bool holdsAddressPlace(bool ending, bool usable, int fd, std::size_t buffered);

}  // namespace zelvo
