#pragma once
// A session's stop and change requests reach only its own monitors: another session's
// MonitorID is treated as unknown, so one client cannot end or retune another's monitors.
#include <cstdint>

#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"

namespace ownmonitors {

// Runs `use` on the session's own monitor of that MonitorID under the server lock (taken
// unless this thread holds it) and returns true; false, and nothing run, when the session
// has no monitor of that ID. `use` may free the monitor (CTICSTAMonitor::Free).
template <class Use>
bool WithOwnMonitor(int32_t sessionID, uint32_t monitorID, Use use) {
    model::ServerLockGuard guard(model::ServerLock());
    CTICSTAMonitor* monitor = CTICSTAMonitor::FindSessionMonitor(monitorID, sessionID);
    if (monitor == nullptr) return false;
    use(*monitor);
    return true;
}

// The session's own monitor of that MonitorID, freed; false when it has none of that ID.
inline bool FreeOwnMonitor(int32_t sessionID, uint32_t monitorID) {
    return WithOwnMonitor(sessionID, monitorID, [](CTICSTAMonitor& m) { CTICSTAMonitor::Free(&m); });
}

}  // namespace ownmonitors
