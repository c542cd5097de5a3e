#pragma once
// Root of every object of the in-memory device model (boards and ports).
// The model is guarded by the one model mutex (core/ModelLock.h): callers hold
// it around every use of these objects.
#include <nlohmann/json.hpp>

class CAbstractSimulator {
public:
    virtual ~CAbstractSimulator() = default;
    // A fixed text per class.
    virtual const char* getName() const = 0;
    virtual void reservedHook1() {}
    virtual void reservedHook2() {}
    // A debug JSON value of the object.
    virtual nlohmann::json dumpToJson() const { return nullptr; }
};
