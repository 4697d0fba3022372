#include "parlo/ops/monitorcommands.h"

#include "parlo/ops/monitorschedule.h"

void InitMonitorCommands() {
    ScheduleCommandsAnchor();
}
