#pragma once
// What the server core's start-up needs of the operations tools (parlo/ops), which sit above
// it: the command pipe and the console commands. main installs the one implementation before
// the server starts; CommonInit calls it.
class ConsolePort {
public:
    virtual ~ConsolePort() = default;
    // Opens the command pipe of the instance and process and starts the schedule thread.
    // `base` is the registry base from its first backslash on. Called once, after EMS is
    // initialised and before the node-manager registration.
    virtual void StartMonitorServer(const char* base, const char* processName) = 0;
    // Makes the console commands part of the program; called once at the end of CommonInit.
    virtual void InitMonitorCommands() = 0;
};

// Installs the port (not owned; it must live as long as the process). Call before CommonInit.
void InstallConsolePort(ConsolePort* port);
// The installed port. A process that has none has no operations tools and may not run
// CommonInit: that is fatal.
ConsolePort& InstalledConsolePort();
