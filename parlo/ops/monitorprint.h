#pragma once
// The one output call of every console command.
#include <string>

class MonitorSession;

// Sends the text to the monitor session (from Command::GetMonitorSession; none is allowed)
// in pipe messages of at most 4096 bytes and a NUL, and writes it to the EMS trace line by
// line when `trace` is set or no active session took it. An empty text sends one message of
// a single NUL (the end of a command's output). Failures are not reported. Takes
// "ActiveSessionsLock" for each membership check, never while writing: the caller may hold
// any lock of the server but that one.
void MonitorPrint(MonitorSession* session, const std::string& text, bool trace);
