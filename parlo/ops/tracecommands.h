#pragma once
// The console's trace and capture selection commands: trace and list_trace (the server's
// trace keywords, kept in the EMSUserData value of the process's EMS key) and client_trace
// and client_capture (the server's two selection lists of client sessions).
#include <string>

// Whether the trace command's pattern selects the keyword: an empty pattern selects every
// keyword, any other is a whole-name wildcard match (* ? [set] and \ quoting, case-sensitive).
bool MatchTraceKeyword(const std::string& keyword, const std::string& pattern);

// Does nothing: InitMonitorCommands calls it so that the linker keeps this file's command
// registrations.
void TraceCommandsAnchor();
