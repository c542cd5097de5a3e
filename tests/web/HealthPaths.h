// The health routes of the web API, for the tests that walk them all.
#pragma once

#include <string>
#include <vector>

namespace healthtest {

// Every health route, sender mail under its own spelling.
inline const std::vector<std::string>& healthPaths() {
    static const std::vector<std::string> paths = {
        "/monitor/health/setSettings",          "/monitor/health/settings",
        "/monitor/health/setBInputAlert",       "/monitor/health/setInputSignalInfo",
        "/monitor/health/setScreenFreeze",      "/monitor/health/setScreenBlack",
        "/monitor/health/setScreenLightisZero", "/monitor/health/setRcvCableErrorRate",
        "/monitor/health/setBAlwaysDisplay",    "/monitor/health/setRcvConnectLayout",
        "/monitor/health/setRcvTemperatureInfo", "/monitor/health/setRcvHumidity",
        "/monitor/health/setRcvVoltage",        "/monitor/health/setRcvPSU",
        "/monitor/health/setRcvFan",            "/monitor/health/setBEmailNotify",
        "/monitor/health/setBRecoveryNotify",   "/monior/health/setSenderMail",
        "/monitor/health/setReceiverMails",     "/monitor/health/sendTestEmail",
    };
    return paths;
}

}  // namespace healthtest
