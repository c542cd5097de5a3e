/*
 * Wraps the pthread calls that set the calling thread's priority and set or read its name.
 */
#include "core/ThreadUtils.h"

#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <cstring>

namespace zelvo {

void setThreadPriority(int priority) {
    sched_param param{};
    int policy = 0;
    pthread_t self = pthread_self();
    pthread_getschedparam(self, &policy, &param);
    param.sched_priority = priority;
    // pthread functions return the error number instead of setting errno, hence strerror(rc).
    int rc = pthread_setschedparam(self, SCHED_FIFO, &param);
    if (rc != 0) spdlog::error("CMiscUtils/setThreadPriority Failed to setschedparam {}", std::strerror(rc));
}

void setThreadName(const std::string& name) {
    // The system's 16 bytes include the terminator; a longer name would be refused, not shortened.
    std::string cut = name.substr(0, 15);
    if (pthread_setname_np(pthread_self(), cut.c_str()) != 0) spdlog::error("setThreadName failed: {}", name);
}

std::string getThreadName() {
    char buffer[32] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

}  // namespace zelvo
