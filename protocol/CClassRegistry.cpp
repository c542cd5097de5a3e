/*
 * Keeps a map from class name to creator function behind one mutex. Static initialisers fill it
 * through registerClassCreator, and createObjectByName looks a name up and runs its creator.
 */
#include "protocol/CClassRegistry.h"

#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, ClassCreator> creators;
};

// Created on first use: registrations run from static initialisers of other
// files, in no fixed order.
Registry& registry() {
    static Registry* instance = new Registry;  // lives until exit; never destroyed under a late user
    return *instance;
}

}  // namespace

ClassCreator registerClassCreator(const char* className, ClassCreator creator) {
    // Refused before the lookup, because building a std::string key from a null pointer is
    // undefined.
    if (!className) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.creators.find(className);
    // Read before the map changes, as the assignment or erase below would lose the old creator.
    const ClassCreator earlier = it == r.creators.end() ? nullptr : it->second;
    if (creator)
        r.creators[className] = creator;
    else if (it != r.creators.end())
        r.creators.erase(it);
    return earlier;
}

std::unique_ptr<CObject> createObjectByName(const std::string& className) {
    ClassCreator creator = nullptr;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.creators.find(className);
        if (it == r.creators.end()) return nullptr;
        // The pointer is copied out so that the creator runs after the lock is released; a
        // constructor that used the registry would otherwise block on the mutex its own thread
        // holds.
        creator = it->second;
    }
    if (!creator) return nullptr;
    return std::unique_ptr<CObject>(creator(className));
}

std::vector<std::string> registeredClassNames() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> names;
    names.reserve(r.creators.size());
    for (const auto& entry : r.creators) names.push_back(entry.first);
    return names;
}

bool isClassRegistered(const std::string& className) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.creators.count(className) > 0;
}
