#pragma once
// ServerReadLocks: what a console command holds while it reads the server and its
// application: "Monitor", under which the server replaces its application (so the pointer
// stays good), then the server lock, in the lock order. Released in reverse at the end of
// the scope; a lock the thread holds already is left as it is.
#include "nuvlib/lockguard.h"
#include "parlo/common/ctilock.h"
#include "parlo/model/modelutil.h"
#include "parlo/server/server.h"

class ServerReadLocks {
public:
    explicit ServerReadLocks(Server& server) : monitor_(server.MonitorLock()), server_(model::ServerLock()) {}

private:
    LockGuard<CTILockObject> monitor_;
    model::ServerLockGuard server_;
};
