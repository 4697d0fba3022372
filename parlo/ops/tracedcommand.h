#pragma once
// The base of the console commands that take the flag switch "/trace": their texts also go
// to the EMS trace when it is given in its plain form.
#include <string>

#include "nuvlib/command.h"
#include "parlo/ops/monitorprint.h"

class TracedCommand : public Command {
protected:
    bool Trace() const { return m_Trace.GetValue(); }
    // One MonitorPrint to the command's session. An empty text would end the command's
    // output early: callers print only texts they have.
    void Print(const std::string& text) const { MonitorPrint(GetMonitorSession(), text, Trace()); }
    ArgBOOL m_Trace;
};
