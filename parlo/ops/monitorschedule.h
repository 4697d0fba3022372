#pragma once
// Scheduled monitor commands: a console line run at a set time, once or every Interval seconds
// until an end time, on the timer wheel (mdstimer/timer.h). When a request falls due the
// timer thread only queues it; the schedule thread runs the queued lines one after the other
// under the scheduling session's "SessionCommandLock", so a run never overlaps a command the
// operator typed, and keeps that session alive while it runs. Output goes to the session, or
// to the EMS trace once the session has ended (a detached request outlives its session).
//
// "ScheduledRequest" guards the list of requests, the execute queue, the request flags and
// the ID counter. It is taken after the session's "SessionCommandLock" and before
// "ActiveSessionsLock"; nothing prints while it is held.
#include <cstdint>
#include <string>

#include "mdstimer/timer.h"

class MonitorSession;

class MonitorScheduledRequest : public Timer {
    STD_OBJECT_DECLARE(MonitorScheduledRequest)
public:
    // Takes the next ID (the first is 1) and appends the request to the list under
    // "ScheduledRequest"; start and end are the wheel's current time until Start. `session`
    // (or none) must be a live session; its requests are cancelled when it ends.
    MonitorScheduledRequest(MonitorSession* session, std::string line, int32_t interval,
                            bool detached);
    // Only through Delete, which unlinks the request first.
    ~MonitorScheduledRequest() override;

    // Under "ScheduledRequest": takes the request off the wheel (scheduled flag cleared).
    void Cancel() override;
    // "MonitorScheduledRequest - MonitorScheduledRequest".
    void GetName(char* buffer, size_t size) override;
    // True while the request is queued or running.
    bool IsExecuting() override;
    // The timer thread: queues the request for the schedule thread.
    void Execute() override;
    // Puts the request on the wheel `seconds` from the wheel's current time (the next tick
    // for 0). The caller holds "ScheduledRequest".
    virtual void Start(uint32_t seconds);

    // Under "ScheduledRequest" after a run: schedules the next run one interval from now;
    // false when there is none (interval 0, or the next run would not be before the end).
    bool ScheduleNext();
    // Under "ScheduledRequest": unlinks the request and frees it, at once or, when its
    // timer is executing on the timer thread, right after that.
    void Delete();

    int32_t ID() const { return id_; }
    MonitorSession* Session() const { return session_; }
    const std::string& CommandLine() const { return line_; }
    int32_t Interval() const { return interval_; }
    bool Detached() const { return detached_; }
    bool Traced() const { return trace_; }
    void SetTrace(bool on) { trace_ = on; }
    int64_t StartTime() const { return start_; }
    int64_t EndTime() const { return end_; }
    void SetTimes(int64_t start, int64_t end) {
        start_ = start;
        end_ = end;
    }

private:
    friend void CancelSessionSchedules(MonitorSession* session);
    friend bool CancelScheduledRequests(int32_t id);
    friend void ProcessScheduledExecuteQueue();

    int32_t id_;
    MonitorSession* session_;
    std::string line_;
    int32_t interval_;
    bool detached_;
    bool trace_ = true;
    int64_t start_ = 0;
    int64_t end_ = 0;
    bool scheduled_ = false;
    bool queued_ = false;
    bool deletePending_ = false;
    bool gone_ = false;  // deleted while its timer was executing: Execute must not queue it
};

// The wheel's current time in seconds since 1970-01-01 UTC, the scale of the date and time
// arguments.
int64_t ScheduleNow();

// Creates the lock, the execute-request event and the schedule thread (once; called by
// MonitorServer::Init).
void StartMonitorSchedules();
// The schedule thread's body: runs the due requests for ever.
void ProcessScheduledExecuteQueue();
// Cancels the request with that ID, or every request for -1: a request that is queued or
// running is deleted after that run, any other at once. True when one was queued or running.
bool CancelScheduledRequests(int32_t id);
// The end of a session: its detached requests lose it (their output goes to the trace); the
// others are cancelled, or, when queued or running, lose it and are deleted after the run.
void CancelSessionSchedules(MonitorSession* session);
// When request `id` runs next: the wheel time in seconds since 1970 (whole seconds, rounded
// down). False when there is no such request or it is not on the wheel (queued, running).
bool NextScheduledRun(int32_t id, int64_t* seconds);
// The listing of monitor_list_schedule: two header lines, then two texts per request.
void ListScheduledRequests(MonitorSession* session);

// Links the schedule commands into the program (see InitMonitorCommands).
void ScheduleCommandsAnchor();
