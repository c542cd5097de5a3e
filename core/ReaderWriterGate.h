#pragma once
// A reader/writer gate that lets writers go first: a reader arriving while a
// writer waits or writes holds back until no writer is left, so a steady
// stream of readers never starves a writer. (The standard shared mutex leaves
// the preference to the platform; glibc's prefers readers.)
// Thread-safe; not recursive: a thread inside the gate must not enter it again.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelvo {

class ReaderWriterGate {
public:
    void enterReader();
    void leaveReader();
    void enterWriter();
    void leaveWriter();

    // Counters as they stand (tests and diagnostics).
    int64_t readersInside() const;
    int64_t writersWaitingOrWriting() const;

    // Scoped sides of a gate.
    class Reader {
    public:
        explicit Reader(ReaderWriterGate& gate) : m_gate(gate) { m_gate.enterReader(); }
        ~Reader() { m_gate.leaveReader(); }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

    private:
        ReaderWriterGate& m_gate;
    };
    class Writer {
    public:
        explicit Writer(ReaderWriterGate& gate) : m_gate(gate) { m_gate.enterWriter(); }
        ~Writer() { m_gate.leaveWriter(); }
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

    private:
        ReaderWriterGate& m_gate;
    };

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_readerCond;  // readers wait while a writer waits or writes
    std::condition_variable m_writerCond;  // writers wait while readers are inside or a writer writes
    int64_t m_readers = 0;
    int64_t m_writers = 0;  // waiting or writing
    bool m_writing = false;
};

}  // namespace zelvo
