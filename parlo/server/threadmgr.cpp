/*
 * Keeps the process-wide list of named worker threads and their flags, and turns changes in those
 * flags into Server events. Every public call takes the list lock, finds an entry by exact name
 * through FindThreadUnlocked, and reads or edits its flags. The flags of CRITICAL entries are then
 * checked as a group: the CRITICAL thread that completes activation makes the Server active or
 * standby, and the one that completes the heartbeats sends the active heartbeat. An entry must be
 * added with AddThread before StartThread, SetActivated or SetHeartbeat name it.
 */
#include "parlo/server/threadmgr.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "parlo/common/ctilock.h"
#include "parlo/server/server.h"

namespace {

// Entries are owned through unique_ptr, so a ThreadEntry pointer stays valid as the vector grows,
// until RemoveThread erases that entry.
struct ThreadList {
    CTILockObject lock{1, nullptr, "Thread Lock", 0xFFFFFFFF, 0, 0};
    std::vector<std::unique_ptr<ThreadEntry>> entries;  // in the order added
};

// Built on first use and never freed, so threads still running while static destructors run at
// exit can still reach it. Init only forces that first use early.
ThreadList& List() {
    static ThreadList* list = new ThreadList;  // threads use it up to the process's exit
    return *list;
}

const char* Flag(int value) { return value ? "TRUE" : "FALSE"; }

// True when every CRITICAL entry has the given flag set. The flag is passed as a member pointer,
// such as &ThreadEntry::m_Heartbeat. NONCRITICAL entries are ignored, and a list with no CRITICAL
// entry gives true. For example, with CRITICAL A activated and CRITICAL B not, the result stays
// false until B activates. The caller holds the list lock.
bool AllCritical(int ThreadEntry::*flag) {
    for (const auto& e : List().entries)
        if (e->m_Type == ThreadEntry::CRITICAL && !((*e).*flag)) return false;
    return true;
}

}  // namespace

std::string ThreadEntry::GetListHeader() const {
    return "   Thread Name         Type          Act     Shut    Heart\n";
}

// Any type other than 0 or 1 prints UNKNOWN. The columns line up with the header, but a name
// longer than 20 characters pushes the rest of the line right, and snprintf cuts the line at 255
// characters.
std::string ThreadEntry::GetListLine() const {
    const char* type = m_Type == NONCRITICAL ? "NONCRITICAL" : m_Type == CRITICAL ? "CRITICAL" : "UNKNOWN";
    char line[256];
    std::snprintf(line, sizeof line, "%-20s   %-11s   %-5s   %-5s   %-5s\n", m_Name.c_str(), type,
                  Flag(m_Activated), Flag(m_Shutdown), Flag(m_Heartbeat));
    return line;
}

// The handle prints as an int, so it reads -1 until the thread is started.
std::string ThreadEntry::GetDumpString() const {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "     ThreadName=%s ThreadHandle=%d\n     Activated=%s Shutdown=%s Heartbeat=%s\n",
                  m_Name.c_str(), static_cast<int>(m_Handle), Flag(m_Activated), Flag(m_Shutdown),
                  Flag(m_Heartbeat));
    return text;
}

void ThreadManager::Init() { (void)List(); }

// Exact, case-sensitive match. A null name matches an entry with an empty name, because
// ThreadEntry stores a null name as empty. With duplicate names, the first one added wins.
ThreadEntry* ThreadManager::FindThreadUnlocked(const char* name) {
    for (const auto& e : List().entries)
        if (e->m_Name == (name ? name : "")) return e.get();
    return nullptr;
}

// There is no check for an existing name, so adding a name twice gives two entries, and lookups
// only ever reach the first.
void ThreadManager::AddThread(const char* name, int type) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::AddThread");
    List().entries.push_back(std::make_unique<ThreadEntry>(name, type));
}

// Erases only the first entry with this name; an activated entry is reported through
// EMSFailMessage first.
void ThreadManager::RemoveThread(const char* name) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::RemoveThread");
    auto& entries = List().entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if ((*it)->m_Name != name) continue;
        if ((*it)->m_Activated)
            EMSFailMessage("ThreadManager::RemoveThread - Trying to remove ACTIVE thread %s", name);
        entries.erase(it);
        return;
    }
}

void ThreadManager::StartThread(const char* name, StartFunction function, void* argument) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::StartThread");
    ThreadEntry* entry = FindThreadUnlocked(name);
    if (!entry) EMSFailMessage("ThreadManager::StartThread - Trying to start unknown thread %s.", name);
    // Cleared before the thread starts so a restarted thread's SetActivated is not refused by a
    // shutdown flag left from its previous run.
    entry->m_Shutdown = 0;
    try {
        // The lambda captures the function pointer and argument by value, so the new thread does
        // not depend on this stack frame. The function's return value is discarded.
        std::thread thread([function, argument] { function(argument); });
        // The native handle's type depends on the platform; it is cast to long and kept only for
        // display and GetThreadHandle.
        entry->m_Handle = static_cast<long>(thread.native_handle());
        thread.detach();  // its handle is only a name: nothing waits for it
    } catch (...) {
        // Constructing std::thread throws when no thread can be created; the throw is caught here
        // and reported.
        EMSFailMessage("ThreadManager::StartThread - Failure calling _beginthread for thread %s.", name);
    }
}

int ThreadManager::SetActivated(const char* name, int active) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::SetActivated");
    ThreadEntry* entry = FindThreadUnlocked(name);
    if (!entry)
        EMSFailMessage("ThreadManager::SetActivated - Trying to activate unknown thread %s.", name);
    // A thread already told to stop is not marked activated and gets 0.
    if (entry->m_Shutdown) return 0;
    entry->m_Activated = 1;
    // Only a CRITICAL entry's activation can complete the set. With A and B both CRITICAL, the
    // second SetActivated of the two switches the Server, and its `active` argument chooses
    // MakeActive or MakeStandby. Each further CRITICAL activation while all stay activated
    // switches the Server again. Nothing happens while sm_Server is null.
    if (entry->m_Type == ThreadEntry::CRITICAL && AllCritical(&ThreadEntry::m_Activated) &&
        Server::sm_Server) {
        if (active)
            Server::sm_Server->MakeActive();
        else
            Server::sm_Server->MakeStandby();
    }
    return 1;
}

void ThreadManager::ClearActivated(const char* name) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::ClearActivated");
    ThreadEntry* entry = FindThreadUnlocked(name);
    // Unknown or already cleared entries return early, so a failure is reported at most once per
    // activation.
    if (!entry || !entry->m_Activated) return;
    entry->m_Activated = 0;
    // A CRITICAL thread that ends after SetShutdown is an orderly exit; without the shutdown flag,
    // its end is reported as a Server failure.
    if (!entry->m_Shutdown && entry->m_Type == ThreadEntry::CRITICAL && Server::sm_Server) {
        const std::string text = "ThreadManager::ClearActivated: " + entry->m_Name + " thread failed.";
        Server::sm_Server->ReportFailure(text.c_str());
    }
}

void ThreadManager::SetHeartbeat(const char* name) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::SetHeartbeat");
    ThreadEntry* entry = FindThreadUnlocked(name);
    if (!entry)
        EMSFailMessage("ThreadManager::SetHeartbeat - Trying to SetHeartbeat on unknown thread %s.",
                       name);
    // Heartbeat flags are never cleared in this file. Once every CRITICAL entry has shown one,
    // each further heartbeat from a CRITICAL entry sends another active heartbeat.
    entry->m_Heartbeat = 1;
    if (entry->m_Type == ThreadEntry::CRITICAL && AllCritical(&ThreadEntry::m_Heartbeat) &&
        Server::sm_Server)
        Server::sm_Server->SendActiveHeartBeat();
}

void ThreadManager::SetShutdown(const char* name) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::SetShutdown");
    if (ThreadEntry* entry = FindThreadUnlocked(name)) entry->m_Shutdown = 1;
}

void ThreadManager::ShutdownAll() {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::ShutdownAll");
    for (const auto& e : List().entries) e->m_Shutdown = 1;
}

int ThreadManager::IsActivated(const char* name) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::IsActivated");
    ThreadEntry* entry = FindThreadUnlocked(name);
    return entry ? entry->m_Activated : 0;
}

int ThreadManager::IsShutdown(const char* name) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::IsShutdown");
    ThreadEntry* entry = FindThreadUnlocked(name);
    return entry ? entry->m_Shutdown : 0;
}

long ThreadManager::GetThreadHandle(const char* name) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::GetThreadHandle");
    ThreadEntry* entry = FindThreadUnlocked(name);
    return entry ? entry->m_Handle : -1;
}

std::string ThreadManager::ListThreads() {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::ListThreads");
    // A throwaway entry supplies the header text.
    std::string text = ThreadEntry("", 0).GetListHeader();
    for (const auto& e : List().entries) text += e->GetListLine();
    return text;
}

void ThreadManager::VisitThreads(const std::function<void(const ThreadEntry&)>& visit) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::VisitThreads");
    for (const auto& e : List().entries) visit(*e);
}

std::string ThreadManager::DumpThread(const char* name) {
    LockGuard<CTILockObject> hold(List().lock, "ThreadManager::DumpThread");
    ThreadEntry* entry = FindThreadUnlocked(name);
    return entry ? entry->GetDumpString() : std::string();
}
