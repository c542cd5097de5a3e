#include "core/MemoryRelease.h"

#include <malloc.h>

namespace zelvo {

void releaseFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace zelvo
