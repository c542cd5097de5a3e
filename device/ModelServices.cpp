/*
 * Supplies the model's default clocks, sleeps, RTC writes and MAC address lookup, and holds the
 * one atomic pointer that selects the active services. modelServices() loads that pointer on each
 * call and falls back to a static base-class object while it is null, so callers get a usable
 * reference before anything is registered.
 */
#include "device/ModelServices.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/CRTCAndSystemTime.h"
#include "core/NetUtils.h"

bool IModelServices::readNetworkMacAddress(const std::string& iface, uint8_t mac[6]) {
    return zelvo::getNetworkMacAddress(mac, iface);
}

bool IModelServices::setRtcTime(const struct tm& time) {
    struct tm copy = time;
    return CRTCAndSystemTime().setRtcTime(copy);
}

bool IModelServices::setSystemTime(const struct tm& time) { return CRTCAndSystemTime().SetCSTTime(time); }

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

void IModelServices::sleepMillis(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t IModelServices::steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Goes through the virtual sleepMillis(), so an override that fakes time shortens this pause too.
bool IModelServices::pauseJob(int64_t ms) {
    sleepMillis(ms);
    return true;
}

namespace {
IModelServices g_defaultServices;
std::atomic<IModelServices*> g_services{nullptr};
}  // namespace

IModelServices& modelServices() {
    IModelServices* s = g_services.load();
    return s ? *s : g_defaultServices;
}

// The swap does not wait for callers still holding the old reference, so the replaced object must
// stay alive until they finish.
IModelServices* setModelServices(IModelServices* services) {
    return g_services.exchange(services);
}
