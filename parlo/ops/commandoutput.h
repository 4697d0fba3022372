#pragma once
// CommandOutput: the MonitorOutput of one console command. Every text goes through
// MonitorPrint to the command's monitor session (none: the EMS trace), unless a test has
// captured the output of the calling thread with a ScopedCommandCapture.
#include <string>

#include "nuvlib/ems.h"
#include "parlo/app/monitoroutput.h"

class MonitorSession;

class CommandOutput final : public MonitorOutput {
public:
    // `session` from Command::GetMonitorSession (may be null); it must outlive the command.
    explicit CommandOutput(MonitorSession* session) : session_(session) {}
    void Print(const std::string& text, bool trace) override;

private:
    MonitorSession* session_;
};

// While it lives, the commands that run on the constructing thread print to `capture` in
// place of MonitorPrint. Tests only; `capture` must outlive it. Nests (the previous capture
// comes back at destruction).
class ScopedCommandCapture {
public:
    explicit ScopedCommandCapture(MonitorOutput& capture);
    ~ScopedCommandCapture();
    ScopedCommandCapture(const ScopedCommandCapture&) = delete;
    ScopedCommandCapture& operator=(const ScopedCommandCapture&) = delete;

private:
    MonitorOutput* previous_;
};

// A text a command formats itself (a message naming an unknown object, a list line of its
// own), printf-style into 256 characters: cut at 255.
std::string CommandText(const char* format, ...) EMS_PRINTF(1, 2);
