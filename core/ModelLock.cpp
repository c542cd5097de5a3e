/*
 * Keeps an owner id and a nesting depth beside the underlying mutex. Both are written only while
 * it is held, and the owner only at the outermost lock and unlock.
 */
#include "core/ModelLock.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace zelvo {

void ModelMutex::lock() {
    m_mutex.lock();
    if (m_depth++ == 0) m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool ModelMutex::try_lock() {
    if (!m_mutex.try_lock()) return false;
    if (m_depth++ == 0) m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void ModelMutex::unlock() {
    // The owner is cleared before the mutex is let go; afterwards the store could wipe the next
    // holder's id.
    if (--m_depth == 0) m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
}

unsigned ModelMutex::releaseAll() {
    // Copied first, because each unlock() in the loop lowers m_depth.
    const unsigned depth = m_depth;
    for (unsigned i = 0; i < depth; ++i) unlock();
    return depth;
}

void ModelMutex::reacquire(unsigned depth) {
    for (unsigned i = 0; i < depth; ++i) lock();
}

ModelMutex& modelMutex() {
    static ModelMutex mutex;
    return mutex;
}

void assertModelLocked(const char* lookup) {
    if (modelMutex().heldByCurrentThread()) return;
    std::fprintf(stderr, "%s: called without the model lock\n", lookup);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_print_stack_trace();
#endif
    std::abort();
}

}  // namespace zelvo
