#pragma once
// libevent's pthread locking must be on before the first event base exists so
// that other threads may add events to, activate events on, and break the
// loops of bases run by the service's threads. Call before event_base_new;
// cheap and idempotent.
namespace zelvo {

void enableLibeventThreads();

}  // namespace zelvo
