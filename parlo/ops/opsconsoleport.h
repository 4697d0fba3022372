#pragma once
// The operations tools' side of the server core's ConsolePort (parlo/server/consoleport.h).
#include "parlo/server/consoleport.h"

// The process's implementation: MonitorServer::Init and InitMonitorCommands. Lives as long
// as the process.
ConsolePort& OperationsConsolePort();
