/*
 * Runs console command lines later, once or repeatedly, on one worker thread. MonitorSchedule
 * creates a request, adds it to a creation-order list under the "ScheduledRequest" lock and arms
 * its timer. When the timer fires, Execute puts the request on the due queue and wakes the worker.
 * The worker runs each line under its session's command lock, then re-arms or deletes the request.
 * Cancelling a request that is queued or running only marks it, and the worker deletes it after
 * the run.
 */
#include "parlo/ops/monitorschedule.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "nuvlib/command.h"
#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "parlo/ops/commandoutput.h"
#include "parlo/ops/monitorprint.h"
#include "parlo/ops/monitorserver.h"
#include "parlo/ops/monitorsession.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/lasterror.h"

STD_OBJECT_IMPLEMENT(MonitorScheduledRequest, Timer)

namespace {

using Guard = LockGuard<LockObject>;

// Without /end, a repeating request runs for 3650 days.
constexpr int64_t kDefaultRunSeconds = 315360000;

// All scheduling state, guarded by lock: requests holds every live request, and due holds those
// whose timer has fired and whose line has not yet run.
struct ScheduleState {
    LockObject lock{LockObject::USAGE_CRITICAL_SECTION, nullptr, "ScheduledRequest", 0xFFFFFFFF,
                    0, 0};
    std::list<MonitorScheduledRequest*> requests;  // creation order
    std::deque<MonitorScheduledRequest*> due;      // the execute queue
    int32_t lastId = 0;
    plat::Event executeRequest{false, true};  // auto-reset, created signalled
    std::once_flag started;
};

ScheduleState& State() {
    static ScheduleState* state = new ScheduleState;  // lives as long as the process
    return *state;
}

// The start time as "%c" of the local calendar.
std::string LocalDateTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local{};
    char text[128] = {};
    // A failed conversion or an empty result falls back to the plain number, so 12345 prints as
    // that digit string.
    if (localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, "%c", &local) == 0)
        return std::to_string(seconds);
    return text;
}

uint32_t DelaySeconds(int64_t seconds) {
    // A start that has already passed gives a negative delay, which becomes 0, and anything beyond
    // UINT32_MAX is cut to it: -5 gives 0.
    return static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, UINT32_MAX));
}

}  // namespace

// ---------------------------------------------------------------- requests

MonitorScheduledRequest::MonitorScheduledRequest(MonitorSession* session, std::string line,
                                                 int32_t interval, bool detached)
    : session_(session), line_(std::move(line)), interval_(interval), detached_(detached) {
    ScheduleState& state = State();
    // Start and end both hold the creation time until SetTimes replaces them.
    start_ = end_ = ScheduleNow();
    Guard hold(state.lock);
    id_ = ++state.lastId;
    // A session that has ended (a scheduled line run after its session went) takes none.
    MonitorServer* server = MonitorServer::Instance();
    // Checked under the schedule lock, which CancelSessionSchedules also holds while it clears
    // session pointers.
    if (session_ && (!server || !server->IsActiveSession(session_))) session_ = nullptr;
    state.requests.push_back(this);
}

MonitorScheduledRequest::~MonitorScheduledRequest() = default;

void MonitorScheduledRequest::Cancel() {
    scheduled_ = false;
    Timer::Cancel();
}

void MonitorScheduledRequest::GetName(char* buffer, size_t size) {
    if (size == 0) return;
    std::snprintf(buffer, size, "%s", "MonitorScheduledRequest - MonitorScheduledRequest");
}

bool MonitorScheduledRequest::IsExecuting() {
    Guard hold(State().lock);
    // True from the moment the timer fires until the worker has finished the line, not only while
    // the line runs.
    return queued_;
}

void MonitorScheduledRequest::Execute() {
    ScheduleState& state = State();
    bool wasEmpty;
    {
        Guard hold(state.lock);
        // A request that has already been deleted ignores a late firing.
        if (gone_) return;
        scheduled_ = false;
        wasEmpty = state.due.empty();
        state.due.push_back(this);
        queued_ = true;
    }
    // The event is set only when the queue was empty. A non-empty queue means the worker has
    // already been woken, and it drains every entry before it waits again.
    if (wasEmpty) state.executeRequest.Set();
}

void MonitorScheduledRequest::Start(uint32_t seconds) {
    scheduled_ = true;
    SetSeconds(seconds);
}

bool MonitorScheduledRequest::ScheduleNext() {
    // A zero interval means one run only. Otherwise the next run must start before end_: with
    // interval 60 and end_ 1000, a call at 940 returns false, since 1000 is not before 1000.
    if (interval_ <= 0) return false;
    if (ScheduleNow() + interval_ >= end_) return false;
    Start(static_cast<uint32_t>(interval_));
    return true;
}

void MonitorScheduledRequest::Delete() {
    // Every caller holds the schedule lock, and the cancel loops have already moved their iterator
    // past this entry.
    State().requests.remove(this);
    gone_ = true;
    // Deferred by the wheel while Execute runs on the timer thread (which then sees gone_).
    DeleteTimer();
}

// ---------------------------------------------------------------- the machinery

int64_t ScheduleNow() {
    TimerMaster* master = TimerMaster::Instance();
    // The timer master's clock is used when there is one, so the times in this file agree with the
    // clock the timers run on.
    const uint64_t now = master ? master->GetCurrentTime() : plat::FileTimeNow();
    return plat::FileTimeToUnixNs(now) / 1000000000;
}

void StartMonitorSchedules() {
    ScheduleState& state = State();
    // call_once makes any later call do nothing. A failed thread creation is caught inside, so it
    // also counts as done and is not retried.
    std::call_once(state.started, [] {
        try {
            std::thread(ProcessScheduledExecuteQueue).detach();
        } catch (const std::system_error& e) {
            errno = e.code().value();
            EMSFailMessageErrno(
                "MonitorServer::Init - Error from _beginthread creating thread to manage "
                "m_ScheduleServerThread.");
        }
    });
}

void ProcessScheduledExecuteQueue() {
    ScheduleState& state = State();
    // Setting the auto-reset event first makes the first wait return at once, so anything already
    // due is drained.
    state.executeRequest.Set();
    for (;;) {
        const uint32_t rc = state.executeRequest.Wait(plat::INFINITE);
        // A wait without limit also ends when the process's clock is replaced: wait again.
        if (rc == plat::WAIT_TIMEOUT) continue;
        if (rc != plat::WAIT_OBJECT_0)
            EMSFailMessageLastError(
                "MonitorServer:ProcessScheduledExecuteQueue - Error from WaitForSingleObject "
                "waiting for m_ExecuteRequestEvent.");
        for (;;) {
            MonitorScheduledRequest* request;
            MonitorSession* session;
            std::string line;
            bool traced;
            {
                Guard hold(state.lock);
                if (state.due.empty()) break;
                request = state.due.front();
                state.due.pop_front();
                // Its session's schedules are cancelled (and its pointer cleared) before the
                // session is destroyed: a session seen here is alive.
                session = request->session_;
                // KeepAlive is taken under the schedule lock, so the session cannot go between
                // reading session_ and using it; it is released after the run.
                if (session) session->KeepAlive();
                // The line and the trace flag are copied so that the command runs without the
                // schedule lock.
                line = request->line_;
                traced = request->trace_;
            }
            {
                std::optional<Guard> command;
                if (session) command.emplace(session->CommandLock());
                if (traced) EMSTraceMessage("ProcessExecuteRequest:: %s", line.c_str());
                ExecuteMonitorCommand(session, line);
                Guard hold(state.lock);
                request->queued_ = false;
                // A cancel during the run set deletePending_ and left the deletion to this point.
                // Otherwise a repeating request is re-armed until its end time.
                if (request->deletePending_ || !request->ScheduleNext()) request->Delete();
            }
            if (session) session->ReleaseKeepAlive();
        }
    }
}

bool CancelScheduledRequests(int32_t id) {
    ScheduleState& state = State();
    Guard hold(state.lock);
    bool busy = false;
    for (auto it = state.requests.begin(); it != state.requests.end();) {
        // Advancing the iterator first lets Delete remove the entry safely from the list; an id of
        // -1 matches every request.
        MonitorScheduledRequest* request = *it++;
        if (id != -1 && request->id_ != id) continue;
        request->Cancel();
        if (request->queued_) {
            request->deletePending_ = true;
            // busy reports that at least one matched request was queued or running, and that the
            // worker will delete it later.
            busy = true;
        } else {
            request->Delete();
        }
    }
    return busy;
}

void CancelSessionSchedules(MonitorSession* session) {
    ScheduleState& state = State();
    Guard hold(state.lock);
    for (auto it = state.requests.begin(); it != state.requests.end();) {
        MonitorScheduledRequest* request = *it++;
        if (request->session_ != session) continue;
        // The pointer is cleared for detached requests too, so they keep running without a
        // session.
        request->session_ = nullptr;
        if (request->detached_) continue;
        request->Cancel();
        if (request->queued_)
            request->deletePending_ = true;
        else
            request->Delete();
    }
}

bool NextScheduledRun(int32_t id, int64_t* seconds) {
    Guard hold(State().lock);
    for (MonitorScheduledRequest* r : State().requests) {
        if (r->ID() != id) continue;
        // The first request with the id decides. An inactive request gives false and leaves
        // *seconds unchanged, as does an id that is not found.
        if (!r->IsActive()) return false;
        *seconds = plat::FileTimeToUnixNs(r->GetTimeScheduled()) / 1000000000;
        return true;
    }
    return false;
}

void ListScheduledRequests(MonitorSession* session) {
    std::vector<std::string> texts = {
        "Trc       ID       Int StartDateTime                            CommandLine\n",
        "--- --------    ------ ---------------------------------------- -----------\n"};
    {
        Guard hold(State().lock);
        for (const MonitorScheduledRequest* r : State().requests) {
            // Each request adds two texts: its fields, then a space, the command line and the
            // newline, all on the same printed line.
            texts.push_back(CommandText("%-3s %8d -- %6d %-40s", r->Traced() ? "Yes" : " No", r->ID(),
                                   r->Interval(), LocalDateTime(r->StartTime()).c_str()));
            texts.push_back(" " + r->CommandLine() + "\n");
        }
    }
    for (const std::string& text : texts) MonitorPrint(session, text, false);
}

// ---------------------------------------------------------------- commands

class MonitorSchedule : public Command {
    PARLO_COMMAND_CLASS()
public:
    MonitorSchedule() { m_Command.SetRequired(); }
    void DefineArgs() override {
        AddArg("Command", &m_Command);
        AddArg("CommandOptions", &m_Options);
        AddSwitch("StartDateTime", "start", &m_Start);
        AddSwitch("EndDateTime", "end", &m_End);
        AddSwitch("Interval", "interval", &m_Interval);
        AddSwitch("NoTrace", "notrace", &m_NoTrace);
        AddSwitch(nullptr, "detached", &m_Detached);
        Command::DefineArgs();
    }
    void Execute() override {
        MonitorSession* session = GetMonitorSession();
        const std::string& keyword = m_Command.GetValue();
        // A keyword that starts with a slash is a switch, not a command, and is refused before the
        // look-up.
        if (keyword.empty() || keyword[0] == '/' || !IsValidCommand(keyword.c_str())) {
            MonitorPrint(session, CommandText("MonitorSchedule:: Command %s unknown\n", keyword.c_str()),
                         false);
            return;
        }
        if (!TimerMaster::Instance()) {
            MonitorPrint(session, "MonitorSchedule:: The timer service is not running\n", false);
            return;
        }
        std::string line = keyword;
        if (m_Options.IsSet()) line += " " + m_Options.GetValue();
        const bool detached = m_Detached.IsSet() && m_Detached.GetValue();
        const int32_t interval = m_Interval.IsSet() ? m_Interval.GetValue() : 0;

        // The lock is held from creation to Start, so a listing, a cancel or a firing timer sees
        // the request only with its times set and its timer armed.
        Guard hold(State().lock);
        auto* request = new (std::nothrow) MonitorScheduledRequest(session, line, interval, detached);
        if (!request) NUV_ALLOC_FAILED(sizeof(MonitorScheduledRequest));
        if (m_NoTrace.IsSet() && m_NoTrace.GetValue()) request->SetTrace(false);
        const int64_t now = ScheduleNow();
        // A start that is in the past, or missing, gives now: with now 1000 and /start 900, the
        // start is 1000 and the delay is 0.
        const int64_t start = m_Start.IsSet() && m_Start.GetValue() >= now ? m_Start.GetValue() : now;
        int64_t end = start;
        // An end before the start is raised to the start. Without /end or /interval the end equals
        // the start; an interval with no end runs for the default span.
        if (m_End.IsSet())
            end = std::max(m_End.GetValue(), start);
        else if (m_Interval.IsSet())
            end = start + kDefaultRunSeconds;
        request->SetTimes(start, end);
        // The first delay is counted from now; ScheduleNext arms each later run after the previous
        // one.
        request->Start(DelaySeconds(start - now));
    }

private:
    ArgString m_Command;
    ArgString m_Options;
    ArgDateTime m_Start;
    ArgDateTime m_End;
    // A negative interval would wrap to a run every 136 years: refused by the reader.
    ArgNumber m_Interval{0, INT32_MAX};
    ArgBOOL m_NoTrace;
    ArgBOOL m_Detached;
};
PARLO_REGISTER_COMMAND(MonitorSchedule, "monitor_schedule", "schedule", "Schedule a monitor request.");

class MonitorCancelSchedule : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddArg("CommandID", &m_ID);
        AddSwitch(nullptr, "all", &m_All);
        Command::DefineArgs();
    }
    void Execute() override {
        // The busy result is not used; a deferred deletion still happens after the current run.
        if (m_ID.IsSet())
            (void)CancelScheduledRequests(m_ID.GetValue());
        else if (m_All.IsSet() && m_All.GetValue())
            (void)CancelScheduledRequests(-1);
        else
            MonitorPrint(GetMonitorSession(), "CommandID or /All required\n", false);
    }

private:
    ArgNumber m_ID;
    ArgBOOL m_All;
};
PARLO_REGISTER_COMMAND(MonitorCancelSchedule, "monitor_cancel_schedule", "cancel_schedule",
                       "Cancel scheduled monitor request.");

class MonitorListSchedule : public Command {
    PARLO_COMMAND_CLASS()
public:
    void Execute() override { ListScheduledRequests(GetMonitorSession()); }
};
PARLO_REGISTER_COMMAND(MonitorListSchedule, "monitor_list_schedule", "list_schedule",
                       "List scheduled commands.");

void ScheduleCommandsAnchor() {}
