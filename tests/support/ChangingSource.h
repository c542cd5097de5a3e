#pragma once
// A copy from outside caught under way while its source changes: the copy
// writes into a FIFO the test reads, so it waits for room in the pipe after
// its first bytes, and the source is changed then, neither before the copy
// has started reading nor after it has ended.
#include <functional>
#include <string>

namespace zelvotest {

enum class ESourceChange {
    Grown,        // a byte appended
    Cut,          // truncated to half its size
    WrittenOver,  // one byte written in place, the size kept
    RenamedOver,  // another file renamed over its name (the file opened loses it)
};

struct SChangedCopy {
    int error = -1;     // what `copy` returned
    std::string bytes;  // what it wrote into the FIFO
};

// Writes `size` bytes of 'a' to `source`, makes `fifo` a FIFO and runs
// `copy()` (which copies `source` onto `fifo`) on a thread of its own,
// changing the source as `change` says once the first bytes arrived.
SChangedCopy copyWhileTheSourceChanges(const std::string& source, const std::string& fifo, size_t size,
                                       ESourceChange change, const std::function<int()>& copy);

const char* nameOf(ESourceChange change);

}  // namespace zelvotest
