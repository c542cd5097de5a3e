#pragma once
// Android system properties (getprop / setprop). On the device the tools are
// run without a shell, so a value can never become part of a command line.
// On a PC data root the properties live in "<root>/platform/properties.json".
// Thread-safe.
#include <string>

namespace platform {

// The property's value without its line end; "" when unset.
std::string getProperty(const std::string& key);

// Stores the value. Returns false when the store could not be written.
bool setProperty(const std::string& key, const std::string& value);

}  // namespace platform
