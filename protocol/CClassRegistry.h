#pragma once
// The process-wide registry that maps a frame class name to its creator. Each
// source file that defines frame classes registers them from a static
// initialiser (ZELVO_REGISTER_CLASS), before main runs; the parsers then
// create objects by the name they form from a received frame. A later
// registration of a name replaces the earlier creator. Thread-safe.
#include <memory>
#include <string>
#include <vector>

#include "protocol/CObject.h"

// Returns a new object of its class constructed with `className`, owned by the caller.
using ClassCreator = CObject* (*)(std::string className);

// Returns the creator it replaces (null when the name was new); a null
// creator takes the name out.
ClassCreator registerClassCreator(const char* className, ClassCreator creator);

// A new object of the class registered under `className`, or null when none is.
std::unique_ptr<CObject> createObjectByName(const std::string& className);

bool isClassRegistered(const std::string& className);

// Every name registered now, in name order.
std::vector<std::string> registeredClassNames();

namespace zelvo::detail {
template <typename T>
CObject* createObject(std::string className) {
    return new T(std::move(className));
}
struct ClassRegistration {
    ClassRegistration(const char* className, ClassCreator creator) { registerClassCreator(className, creator); }
};
}  // namespace zelvo::detail

#define ZELVO_REGISTER_CONCAT2(a, b) a##b
#define ZELVO_REGISTER_CONCAT(a, b) ZELVO_REGISTER_CONCAT2(a, b)
// Registers class `Type` under its own spelling; use once per class at file scope.
#define ZELVO_REGISTER_CLASS(Type)                                                                     \
    static const ::zelvo::detail::ClassRegistration ZELVO_REGISTER_CONCAT(s_classRegistration_, Type)( \
        #Type, &::zelvo::detail::createObject<Type>)
