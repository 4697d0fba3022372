#pragma once
// MonitorOutput: where a console command's text goes, one print per line; tests capture the
// texts through their own. A command given no output (no monitor session) prints nothing.
#include <string>

class MonitorOutput {
public:
    virtual ~MonitorOutput() = default;
    // One text, as it stands (line ends included); `trace` also sends it to the EMS trace.
    virtual void Print(const std::string& text, bool trace) = 0;
};
