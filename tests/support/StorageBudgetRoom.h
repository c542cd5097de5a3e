#pragma once
// The storage budget lowered for a test run in the test process, so that a
// case reaches its bound in a few commands: the documents get `documentRoom`
// bytes above what the model costs now, the copied files `fileRoom` above
// what they hold. The defaults come back when the object goes.
#include <cstdint>

#include "core/ModelLock.h"
#include "device/StorageBudget.h"

namespace zelvotest {

class StorageBudgetRoom {
public:
    explicit StorageBudgetRoom(uint64_t documentRoom, uint64_t fileRoom = 0) {
        uint64_t documents = 0;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            documents = storagebudget::modelDocumentBytes();
        }
        storagebudget::setLimits({documents + documentRoom, fileRoom ? storagebudget::filesBytes() + fileRoom : 0});
    }
    ~StorageBudgetRoom() { storagebudget::setLimits({}); }
    StorageBudgetRoom(const StorageBudgetRoom&) = delete;
    StorageBudgetRoom& operator=(const StorageBudgetRoom&) = delete;
};

}  // namespace zelvotest
