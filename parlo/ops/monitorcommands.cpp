#include "parlo/ops/monitorcommands.h"

void InitMonitorCommands() {}
