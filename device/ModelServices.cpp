#include "device/ModelServices.h"

#include <atomic>
#include <chrono>

int64_t IModelServices::steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t IModelServices::systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {
IModelServices g_defaultServices;
std::atomic<IModelServices*> g_services{nullptr};
}  // namespace

IModelServices& modelServices() {
    IModelServices* s = g_services.load();
    return s ? *s : g_defaultServices;
}

IModelServices* setModelServices(IModelServices* services) {
    return g_services.exchange(services);
}
