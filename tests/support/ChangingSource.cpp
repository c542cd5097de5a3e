/*
 * Runs a copy against a FIFO and alters its source part-way, to show what the copy returns and
 * writes then. The copy runs on its own thread while the calling thread drains the pipe, and the
 * first bytes to arrive trigger the change, made once. The loop ends when the writer has closed,
 * when the copy ended without writing, or at a 60-second deadline.
 */
#include "tests/support/ChangingSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "tests/support/JoiningThread.h"
#include "tests/support/TestSupport.h"

namespace zelvotest {

const char* nameOf(ESourceChange change) {
    switch (change) {
        case ESourceChange::Grown:
            return "grown";
        case ESourceChange::Cut:
            return "cut";
        case ESourceChange::WrittenOver:
            return "written over in place";
        case ESourceChange::RenamedOver:
            return "renamed over";
    }
    return "?";
}

namespace {

void changeSource(const std::string& source, size_t size, ESourceChange change) {
    switch (change) {
        case ESourceChange::Grown: {
            const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
            EXPECT_EQ(::write(fd, "b", 1), 1);
            ::close(fd);
            break;
        }
        case ESourceChange::Cut:
            // Integer division: a source of 5 bytes is cut to 2.
            EXPECT_EQ(::truncate(source.c_str(), static_cast<off_t>(size / 2)), 0);
            break;
        case ESourceChange::WrittenOver: {
            const int fd = ::open(source.c_str(), O_WRONLY);
            // Replaces the last byte, so the size stays and the content differs from the 'a' fill.
            // The size must be at least 1, or the offset would fall before the file.
            EXPECT_EQ(::pwrite(fd, "b", 1, static_cast<off_t>(size - 1)), 1);
            ::close(fd);
            break;
        }
        case ESourceChange::RenamedOver:
            writeFile(source + ".other", "another file");
            // The name now leads to a new file, while a descriptor the copy already holds still
            // reads the old bytes.
            EXPECT_EQ(std::rename((source + ".other").c_str(), source.c_str()), 0);
            break;
    }
}

}  // namespace

SChangedCopy copyWhileTheSourceChanges(const std::string& source, const std::string& fifo, size_t size,
                                       ESourceChange change, const std::function<int()>& copy) {
    SChangedCopy result;
    writeFile(source, std::string(size, 'a'));
    ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0644) != 0) {
        ADD_FAILURE() << "mkfifo " << fifo;
        return result;
    }
    // Opened first and without blocking: the copy's open for writing then
    // finds its reader at once, and a copy that never opens it hangs nothing.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) {
        ADD_FAILURE() << "open " << fifo;
        return result;
    }
    bool changed = false;
    // Set by the copying thread and read by the loop below, hence atomic.
    std::atomic<bool> ended{false};
    {
        JoiningThread copying([&] {
            result.error = copy();
            ended = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[1 << 16];
        bool writerSeen = false;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{reader, POLLIN, 0};
            ::poll(&p, 1, 100);
            // The reader does not block: with a writer connected and the pipe empty this gives -1
            // and the loop polls again, while 0 means no writer is connected, which is also the
            // case before the copy opens the FIFO.
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0) {
                writerSeen = true;
                result.bytes.append(buffer, static_cast<size_t>(n));
                // The copy has read its first chunk and waits for room.
                if (!changed) {
                    // The source must be well larger than the pipe holds; a small one could be
                    // copied whole before this runs.
                    changeSource(source, size, change);
                    changed = true;
                }
            } else if (n == 0 && (writerSeen || ended)) {
                break;  // the copy closed its end, or ended without opening it
            }
        }
    }
    ::close(reader);
    ::unlink(fifo.c_str());
    EXPECT_TRUE(changed) << nameOf(change) << ": the copy wrote nothing to change the source under";
    return result;
}

}  // namespace zelvotest
