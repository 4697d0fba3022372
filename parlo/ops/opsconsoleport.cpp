/*
 * Gives the process one ConsolePort, a function-local static built on first use, whose two hooks
 * forward to MonitorServer::Init and the global InitMonitorCommands.
 */
#include "parlo/ops/opsconsoleport.h"

#include "parlo/ops/monitorcommands.h"
#include "parlo/ops/monitorserver.h"

namespace {

class OperationsPort final : public ConsolePort {
public:
    void StartMonitorServer(const char* base, const char* processName) override {
        MonitorServer::Init(base, processName);
    }
    void InitMonitorCommands() override { ::InitMonitorCommands(); }
};

}  // namespace

ConsolePort& OperationsConsolePort() {
    static OperationsPort port;
    return port;
}
