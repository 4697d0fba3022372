/*
 * Calls each command file's empty anchor function once, so that linking this file also links the
 * static command registrations of all six files.
 */
#include "parlo/ops/monitorcommands.h"

#include "parlo/ops/configlists.h"
#include "parlo/ops/controlcommands.h"
#include "parlo/ops/dumpcommands.h"
#include "parlo/ops/monitorschedule.h"
#include "parlo/ops/objectlists.h"
#include "parlo/ops/tracecommands.h"

void InitMonitorCommands() {
    ObjectListCommandsAnchor();
    DumpCommandsAnchor();
    ConfigListCommandsAnchor();
    ScheduleCommandsAnchor();
    ControlCommandsAnchor();
    TraceCommandsAnchor();
}
