#include "core/ModelLock.h"

namespace zelvo {

std::recursive_mutex& modelMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

}  // namespace zelvo
