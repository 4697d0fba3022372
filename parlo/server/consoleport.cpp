/*
 * Holds the one installed ConsolePort in an atomic pointer for start-up to fetch; fetching when
 * none is installed fails through EMS.
 */
#include "parlo/server/consoleport.h"

#include <atomic>

#include "nuvlib/ems.h"

namespace {
std::atomic<ConsolePort*> g_consolePort{nullptr};
}  // namespace

void InstallConsolePort(ConsolePort* port) { g_consolePort.store(port); }

ConsolePort& InstalledConsolePort() {
    ConsolePort* port = g_consolePort.load();
    if (!port) EMSFailMessage("CommonInit: no console port installed: the operations tools are missing.");
    return *port;
}
