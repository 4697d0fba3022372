#pragma once
// What an in-process bench of an application handler stands on: the timer wheel, a server
// with its registry, the OPC link counted as connected, and a configured application without
// sessions. Call once; everything lives to the process end.
#include <cstdint>

#include "mdstimer/timer.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/server/server.h"
#include "platform/clock.h"

inline CTIApplication* NewBenchApplication() {
    const uint64_t now = plat::FileTimeNow();
    TimerMaster::Create(now, now, false, 0);
    auto* server = new Server;
    auto* registry = new CTIRegistry;
    server->SetRegistry(registry);
    MDSIO::SetMDSConnections(1);
    auto* application = new CTIApplication;
    application->Configure(registry);
    return application;
}
