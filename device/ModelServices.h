#pragma once
// The device model sits below the FPGA, parameter, data-block and core
// folders, yet a few of its operations must reach them: publish a board change
// on the message bus, read the bridge's MAC address, set the clocks, and read
// the time. They go through this one interface. A no-op default is active
// until start-up registers the real implementation; tests register a
// recording one. The registered object must outlive every model call.
// Thread-safe: the registration is an atomic pointer swap.
#include <cstdint>
#include <ctime>
#include <string>

class IModelServices {
public:
    virtual ~IModelServices() = default;

    // "MonitorBoardChange" on the message bus, change flag 1 and second field 0.
    virtual void publishBoardChange() {}

    // MAC address of a network interface ("br0"); false when it cannot be read.
    virtual bool readNetworkMacAddress(const std::string& iface, uint8_t mac[6]) { return false; }

    // Write the real-time clock, then the system clock, from a broken-down
    // local time. Each returns false when the clock could not be set.
    virtual bool setRtcTime(const struct tm& time) { return false; }
    virtual bool setSystemTime(const struct tm& time) { return false; }

    // Milliseconds of a monotonic service clock.
    virtual int64_t steadyMillis();
    // Seconds since the epoch (wall clock).
    virtual int64_t systemSeconds();
};

// The registered services, or the built-in no-op ones.
IModelServices& modelServices();

// Registers `services` (nullptr restores the no-op default); returns the
// previous registration (nullptr when the default was active).
IModelServices* setModelServices(IModelServices* services);
