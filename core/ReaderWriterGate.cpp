/*
 * Keeps readers and writers apart with counters under one mutex; a writer counts from its arrival,
 * which is what holds new readers back.
 */
#include "core/ReaderWriterGate.h"

namespace zelvo {

void ReaderWriterGate::enterReader() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_readerCond.wait(lock, [this] { return m_writers == 0; });
    ++m_readers;
}

void ReaderWriterGate::leaveReader() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_readers;
    if (m_readers == 0 && m_writers > 0) m_writerCond.notify_one();
}

void ReaderWriterGate::enterWriter() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counted before the wait: with two readers inside, a third now blocks, and the writer can
    // enter once both have left.
    ++m_writers;
    m_writerCond.wait(lock, [this] { return m_readers == 0 && !m_writing; });
    m_writing = true;
}

void ReaderWriterGate::leaveWriter() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_writers;
    m_writing = false;
    // Readers wake only after the last writer; until then one waiting writer is woken.
    if (m_writers == 0) {
        m_readerCond.notify_all();
    } else {
        m_writerCond.notify_one();
    }
}

int64_t ReaderWriterGate::readersInside() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readers;
}

int64_t ReaderWriterGate::writersWaitingOrWriting() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writers;
}

}  // namespace zelvo
