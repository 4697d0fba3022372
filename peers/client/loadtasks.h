#pragma once
// parlo-load's task-event mode (run by hand from bench/parlo/appload.sh tasks):
//   tasks  --sessions ALL_TASK_EVENTS sessions (2000) over --threads reader threads count the
//          START_TASK_EVENTs they receive for --warmup + --duration seconds. The stand-in
//          OPC's task-load puts its send time in the TaskID (the first two words the
//          monotonic nanoseconds, high then low, the third the event's number): per copy the
//          delay from that send, per event the delay to the last of its copies. Counted: the
//          copies received in the window after the warm-up, and the events sent in it. Fails
//          on a lost connection or a frame longer than the client's limit. With --events N the
//          run ends early, once N events' copies (N × --expect) have come.
#include <string>
#include <vector>

#include "peers/client/loadconn.h"

namespace parloload {

struct TaskOptions : SessionOptions {
    TaskOptions() {
        sessions = 2000;
        threads = 4;
        ident = "tasks";
    }
    int expect = -1;  // copies that complete an event (-1: --sessions)
    int events = 0;   // end once this many events' copies came (0: run the whole time)
};

bool IsTaskMode(const std::string& mode);
// SessionOptions' words plus --expect N and --events N; false with *error as ParseSessionOptions says.
[[nodiscard]] bool ParseTaskOptions(const std::vector<std::string>& args, TaskOptions* o, std::string* error);
// Where the TaskID's first word lies in a START_TASK_EVENT frame (version 24); -1 when the
// message does not encode.
int TaskIDOffset();
// Runs the mode; the process exit status. Prints "RESULT mode=tasks ..." lines.
int RunTaskMode(const TaskOptions& o);

}  // namespace parloload
