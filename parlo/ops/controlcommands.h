#pragma once
// The console's server and session control commands: set_idle, server_exit, kill_client,
// send_message, terminate_call and debug_control. Each prints through MonitorPrint only.

// Does nothing: InitMonitorCommands calls it so that the linker keeps this file's command
// registrations.
void ControlCommandsAnchor();
