/*
 * Wraps LockObject with timing and caller bookkeeping. Lock measures its wait in locals and, on
 * success, stamps the acquire interval and copies the caller. Unlock restamps to get the hold time
 * and clears the owner's data before releasing. Both trace a Long Lock Warning against the
 * registry's MaxLockTimeout. Per-thread state counts held session locks and queues work until the
 * last one is released.
 */
#include "parlo/common/ctilock.h"

#include <cstring>
#include <deque>

#include "nuvlib/ems.h"
#include "parlo/common/ctiregistry.h"
#include "platform/clock.h"

CTILockObject::CTILockObject(int usage, void* securityAttributes, const char* name,
                             uint32_t timeoutMs, int flag, int deadlockWatch)
    : LockObject(usage, securityAttributes, name, timeoutMs, flag, deadlockWatch) {}

CTILockObject::CTILockObject(int usage, void* securityAttributes, const char* name,
                             uint32_t timeoutMs, int flag, int deadlockWatch, int sessionID)
    : LockObject(usage, securityAttributes, name, timeoutMs, flag, deadlockWatch),
      m_SessionID(sessionID) {}

// Shifts the current stamp into the previous one and stamps now, so after Lock's stamps an Unlock
// measures acquisition to release.
void CTILockObject::StampTicks() {
    m_PreviousTicks.store(m_CurrentTicks.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_CurrentTicks.store(plat::GetTickCount(), std::memory_order_relaxed);
}

uint32_t CTILockObject::GetElapsedTicks() const {
    const uint32_t previous = m_PreviousTicks.load(std::memory_order_relaxed);
    // A previous stamp of 0 means nothing is recorded: never locked, or cleared by Unlock.
    if (previous == 0) return 0;
    return m_CurrentTicks.load(std::memory_order_relaxed) - previous;  // unsigned: across the wrap
}

namespace {
// Read at every Lock and Unlock, so a registry set or replaced later applies to existing locks
// too.
std::atomic<CTIRegistry*> g_Registry{nullptr};

// Number of MarkSessionLock locks this thread holds; it rises only on a successful Lock and falls
// only after the owner's successful release.
thread_local int t_sessionLocks = 0;
thread_local bool t_draining = false;
thread_local std::deque<std::function<void()>> t_afterSessionLocks;

void RunDeferred() {
    // Re-entered when deferred work takes and releases a session lock; returning leaves that
    // work's new items to the running loop.
    if (t_draining) return;  // the turn below picks up what was queued meanwhile
    t_draining = true;
    while (!t_afterSessionLocks.empty()) {
        // Moved out and popped before it runs, so work that queues more only appends behind it.
        std::function<void()> work = std::move(t_afterSessionLocks.front());
        t_afterSessionLocks.pop_front();
        work();
    }
    t_draining = false;
}
}  // namespace

bool CTILockObject::HoldsSessionLock() { return t_sessionLocks > 0; }

void CTILockObject::RunAfterSessionLocks(std::function<void()> work) {
    if (t_sessionLocks > 0) {
        t_afterSessionLocks.push_back(std::move(work));
        return;
    }
    work();
}

// The acquire load pairs with SetRegistry's release store, so a registry prepared before
// publication is seen whole.
CTIRegistry* CTILockObject::Registry() { return g_Registry.load(std::memory_order_acquire); }

void CTILockObject::SetRegistry(CTIRegistry* registry) {
    g_Registry.store(registry, std::memory_order_release);
}

bool CTILockObject::Lock(const char* caller, int timeout) {
    // The wait is measured in locals: the stamps belong to the holder, and a waiter that
    // wrote them would spoil the holder's hold time (and the holder's clearing its wait).
    const uint32_t before = plat::GetTickCount();
    const bool result = LockObject::Lock(timeout);
    const uint32_t after = plat::GetTickCount();
    // e.g. before 4294967290 and after 6 give 12 ms.
    const uint32_t waited = after - before;  // unsigned: right across the wrap
    if (result) {
        if (m_PerSession) ++t_sessionLocks;
        m_PreviousTicks.store(before, std::memory_order_relaxed);
        m_CurrentTicks.store(after, std::memory_order_relaxed);
        // At most 511 bytes are copied, leaving room for the terminator; a null caller stores
        // empty text.
        const size_t length = caller ? strnlen(caller, kCallerSize - 1) : 0;
        if (length) std::memcpy(m_Caller, caller, length);
        m_Caller[length] = '\0';
    }
    CTIRegistry* registry = Registry();
    if (registry == nullptr) {
        EMSTraceMessage(
            "CTILockObject::Lock(%s, sessionID %ld) - Can't get the CTI Registry object. Lock %s, "
            "Thread %ld, waittime %d ms",
            caller ? caller : "", static_cast<long>(m_SessionID), GetLockName(),
            static_cast<long>(LockCurrentThreadId()), static_cast<int>(waited));
        return result;
    }
    const uint32_t threshold = registry->Dynamic(CTIRegistry::MaxLockTimeout);
    if (waited > threshold)
        EMSTraceMessage(
            "CTILockObject::Lock(%s, sessionID %ld) - WARNING: - Long Lock Warning on %s, Thread "
            "%d took %d ms to acquire lock, exceeded threshold %d ms",
            caller ? caller : "", static_cast<long>(m_SessionID), GetLockName(),
            static_cast<int>(LockCurrentThreadId()), static_cast<int>(waited),
            static_cast<int>(threshold));
    return result;
}

bool CTILockObject::Unlock(const char* caller) {
    // The stamps and the caller text are the owner's: read and cleared before the release.
    CTIRegistry* registry = Registry();
    uint32_t held = 0;
    char lockedFrom[kCallerSize];
    lockedFrom[0] = '\0';
    const bool owned = IsLockedByCurrentThread();
    // Only the owner touches the stamps; a non-owner's Unlock leaves them and reports a hold of 0.
    if (owned) {
        StampTicks();
        held = GetElapsedTicks();
        // Kept only for a warning, which is rare: copied then.
        if (registry != nullptr && held > registry->Dynamic(CTIRegistry::MaxLockTimeout))
            std::memcpy(lockedFrom, m_Caller, strnlen(m_Caller, kCallerSize - 1) + 1);
        m_Caller[0] = '\0';
        m_PreviousTicks.store(0, std::memory_order_relaxed);
        m_CurrentTicks.store(0, std::memory_order_relaxed);
    }
    // Released after the clearing, so this thread cannot wipe the next owner's stamps and caller.
    const bool result = LockObject::Unlock();
    if (registry == nullptr) {
        EMSTraceMessage(
            "CTILockObject::Unlock(%s, sessionID %ld) - Can't get the CTI Registry object. Lock "
            "%s, Thread %ld, waittime %d ms",
            caller ? caller : "", static_cast<long>(m_SessionID), GetLockName(),
            static_cast<long>(LockCurrentThreadId()), static_cast<int>(held));
    } else {
        const uint32_t threshold = registry->Dynamic(CTIRegistry::MaxLockTimeout);
        if (held > threshold)
            EMSTraceMessage(
                "CTILockObject::Unlock(%s, sessionID %ld) - WARNING: - Long Lock Warning on %s "
                "(locked from %s), Thread %d held lock for %d ms, exceeded threshold %d ms",
                caller ? caller : "", static_cast<long>(m_SessionID), GetLockName(), lockedFrom,
                static_cast<int>(LockCurrentThreadId()), static_cast<int>(held),
                static_cast<int>(threshold));
    }
    // Deferred work runs only when the last marked lock is gone and after the release, so it may
    // take locks itself.
    if (result && owned && m_PerSession && --t_sessionLocks == 0 && !t_afterSessionLocks.empty()) RunDeferred();
    return result;
}
