#pragma once
// The console's diagnostic commands.

// Does nothing: calling it once at start-up links the command files, whose static
// registrations the linker would otherwise drop from the static library.
void InitMonitorCommands();
