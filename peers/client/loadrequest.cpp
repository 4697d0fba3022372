/*
 * Runs the four request modes that RunRequestMode chooses from: a closed loop of requests with
 * their confirmations, a repeated configuration query, a user message fanned out to every session,
 * and many requests held unanswered. OpenSessions opens sessions in parallel, session i going to
 * thread i modulo the thread count. In the closed loop MakeSteps builds each session's request
 * frames, Drive runs one epoll loop per thread, and TakeAnswer sorts each confirmation. Each
 * thread fills its own Tally, merged after the join; only Complaints is shared, behind its mutex.
 * Every mode prints RESULT lines and returns the process exit status.
 */
#include "peers/client/loadrequest.h"

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ctimsg/names.h"
#include "peers/client/cticlient.h"
#include "peers/client/loadapp.h"
#include "peers/client/loadconn.h"
#include "peers/client/loadevent.h"

namespace parloload {
namespace {

// Upper bound accepted for --sessions.
constexpr int kMaxSessions = 20000;
// How long OpenAll waits for OPEN_CONF or FAILURE_CONF on each session.
constexpr int kOpenWaitMs = 20000;
// How long the request loop keeps taking answers past the stop time.
constexpr int kDrainWaitMs = 5000;
// How long each configuration query round may take to reach CONFIG_END_EVENT.
constexpr int kConfigWaitMs = 30000;
// Calls the server has never seen: each session names a call of its own.
constexpr uint32_t kFirstCall = 6000000;
// The stand-in's agents sit at extension AgentID + this (its `agents` line's default).
constexpr uint32_t kExtensionOffset = 500000;
// A stamp's place in a text, filled in before each send (loadevent.h's form).
constexpr char kStampHolder[] = "@@0000000000000000-";

// MakeSteps treats 0 from this lookup as no such type.
uint32_t TypeOf(const char* name) { return cticlient::MsgTypeByName(name); }

std::string TypeName(uint32_t type) { return MsgTypeName(static_cast<int32_t>(type)); }

// Each call rewrites the whole file, so the outstanding mode's "sent" replaces its "opened".
void WriteReady(const std::string& file, const char* what) {
    if (!file.empty()) std::ofstream(file) << what << "\n";
}

// The first few refusals and wrong answers go to stderr as they come; all are counted.
class Complaints {
public:
    // The count is kept under the lock, so across all threads only the first ten lines are
    // printed.
    void Say(const std::string& line) {
        std::lock_guard<std::mutex> hold(mu_);
        if (said_++ < kMaxLines) fprintf(stderr, "parlo-load: %s\n", line.c_str());
    }

private:
    static constexpr int kMaxLines = 10;
    std::mutex mu_;
    int said_ = 0;
};

// One request a session sends and the type that confirms it.
struct Step {
    std::string kind;
    std::vector<uint8_t> frame;  // InvokeID (and a stop's MonitorID) patched before each send
    uint32_t confirmation = 0;
    // When set, SendNext writes the session's monitorID into the word after the InvokeID.
    bool takesMonitorID = false;
};

struct Session {
    Conn conn;
    // Run-wide session number, used in ClientID, call numbers and messages.
    int index = 0;
    std::vector<Step> steps;
    size_t next = 0;
    uint32_t invokeID = 100;
    uint32_t outstanding = 0;  // the InvokeID waited for, 0 for none
    uint32_t monitorID = 0;    // the last MONITOR_START_CONF's
    int64_t sentNs = 0;
    // Set after a refusal or wrong answer; Drive sends nothing more on this session.
    bool stopped = false;      // refused: sends nothing more
};

using Sessions = std::vector<std::unique_ptr<Session>>;

// What one thread saw: answers by type, request-to-answer times by kind.
struct Tally {
    // All timed answers, whatever their kind; byKind keeps them by step kind, such as
    // "monitor-start".
    Histogram all;
    std::map<std::string, Histogram> byKind;
    std::map<uint32_t, uint64_t> answersByType;  // answers to this session's outstanding InvokeID
    std::map<uint32_t, uint64_t> failures;       // FAILURE_CONF status
    // stray counts confirmations for another InvokeID or after the one answer already found; wrong
    // counts confirmations of an unexpected type.
    uint64_t answered = 0, stray = 0, wrong = 0, unanswered = 0;
    bool broken = false;

    // Adds another thread's counts and histograms into this one.
    void Merge(const Tally& t) {
        all.Merge(t.all);
        for (const auto& [k, h] : t.byKind) byKind[k].Merge(h);
        for (const auto& [k, n] : t.answersByType) answersByType[k] += n;
        for (const auto& [k, n] : t.failures) failures[k] += n;
        answered += t.answered, stray += t.stray, wrong += t.wrong, unanswered += t.unanswered;
        broken = broken || t.broken;
    }
};

// {3: 2, 7: 1} without names prints "3:2,7:1"; an empty map prints "none".
std::string CountList(const std::map<uint32_t, uint64_t>& counts, bool names) {
    std::string s;
    for (const auto& [k, n] : counts)
        s += (s.empty() ? "" : ",") + (names ? TypeName(k) : std::to_string(k)) + ":" + std::to_string(n);
    return s.empty() ? "none" : s;
}

// Decided by name: any type whose name ends in "_CONF" counts as a confirmation.
bool IsConfirmation(uint32_t type) {
    const std::string name = TypeName(type);
    return name.size() > 5 && name.compare(name.size() - 5, 5, "_CONF") == 0;
}

// Empty on a parse failure, with its reason in error.
std::vector<uint8_t> FrameOf(const std::string& line, std::string* error) {
    BaseMSGPtr msg = cticlient::ParseScriptLine(line, error);
    return msg ? Frame(*msg) : std::vector<uint8_t>{};
}

// The steps of session `index`: one per kind, two for a monitor's start and stop.
bool MakeSteps(const RequestOptions& o, Session& s) {
    // Each kind gives one step; "monitor" gives a start and a stop, so sessions alternate
    // MONITOR_START_REQ and MONITOR_STOP_REQ.
    for (const std::string& kind : o.requests) {
        std::string error;
        Step step{kind, FrameOf(RequestLine(o, kind, s.index), &error), TypeOf(ConfirmationName(kind).c_str()), false};
        // Fails when the frame has no room for the InvokeID or the confirmation type is unknown.
        if (step.frame.size() < kHeaderBytes + 4 || step.confirmation == 0) {
            fprintf(stderr, "parlo-load: %s: %s\n", kind.c_str(), error.c_str());
            return false;
        }
        if (kind != "monitor") {
            s.steps.push_back(std::move(step));
            continue;
        }
        step.kind = "monitor-start";
        s.steps.push_back(std::move(step));
        Step stop{"monitor-stop", FrameOf(MonitorStopLine(), &error), TypeOf("MONITOR_STOP_CONF"), true};
        // The stop frame needs the InvokeID and MonitorID words after the header; this failure
        // prints nothing.
        if (stop.frame.size() < kHeaderBytes + 8) return false;
        s.steps.push_back(std::move(stop));
    }
    return true;
}

// Opens one thread's sessions one after the other; false when one is refused.
bool OpenAll(const RequestOptions& o, Sessions& mine) {
    // Each session connects, sends OPEN_REQ and waits on the blocking socket; the ClientID is the
    // ident followed by the session index, so ident x with index 12 gives x12.
    const uint32_t openConf = TypeOf("OPEN_CONF"), failureConf = TypeOf("FAILURE_CONF");
    for (auto& each : mine) {
        Session& s = *each;
        std::string error;
        BaseMSGPtr open = cticlient::MakeOpenReq(
            {"ServiceMask=" + std::to_string(DefaultServices(o)), "IdleTimeout=0xFFFFFFFF",
             "ClientID=" + o.ident + std::to_string(s.index), "CTIPeripheralID=" + std::to_string(o.peripheral)},
            &error);
        const std::vector<uint8_t> openFrame = open ? Frame(*open) : std::vector<uint8_t>{};
        if (openFrame.empty() || !s.conn.Connect(o.host, o.port) || !s.conn.WriteAll(openFrame)) {
            fprintf(stderr, "parlo-load: session %d: cannot open %s\n", s.index, error.c_str());
            return false;
        }
        uint32_t status = 0;
        // Waits up to kOpenWaitMs for either answer; status receives the refusal's status code.
        const uint32_t type =
            s.conn.AwaitFrame([&](uint32_t t) { return t == openConf || t == failureConf; }, kOpenWaitMs, &status);
        // A type of 0 means nothing came in time and is reported as "nothing".
        if (type != openConf) {
            fprintf(stderr, "parlo-load: session %d: OPEN_REQ answered with %s %s\n", s.index,
                    type ? TypeName(type).c_str() : "nothing", type ? StatusCodeName(static_cast<int32_t>(status)) : "");
            return false;
        }
        // Made non-blocking only once OPEN_CONF has arrived.
        s.conn.SetNonBlocking();
    }
    return true;
}

// --sessions sessions over the threads, opened in parallel; false when one was refused.
bool OpenSessions(const RequestOptions& o, int sessions, int threads, std::vector<Sessions>* perThread) {
    // Five sessions on two threads: thread 0 gets sessions 0, 2, 4 and thread 1 gets 1, 3.
    perThread->clear();
    perThread->resize(static_cast<size_t>(threads));
    for (int i = 0; i < sessions; ++i) {
        auto s = std::make_unique<Session>();
        s->index = i;
        (*perThread)[static_cast<size_t>(i % threads)].push_back(std::move(s));
    }
    std::atomic<bool> failed{false};
    std::vector<std::thread> openers;
    for (auto& mine : *perThread)
        openers.emplace_back([&] {
            if (!OpenAll(o, mine)) failed = true;
        });
    for (auto& th : openers) th.join();
    // Read only after every opener has joined.
    return !failed;
}

// Sends CLOSE_REQ on every session, ignoring write failures and not waiting for the server.
void CloseSessions(std::vector<Sessions>& perThread) {
    const std::vector<uint8_t> closeFrame = CloseFrame();
    for (auto& mine : perThread)
        for (auto& s : mine) (void)s->conn.WriteAll(closeFrame);
}

// Sends the current step without advancing s.next; Drive advances after the answer, so TakeAnswer
// still sees the step that was sent. A monitor stop carries the MonitorID of the last
// MONITOR_START_CONF.
bool SendNext(Session& s) {
    Step& step = s.steps[s.next];
    s.outstanding = s.invokeID++;
    plat::StoreBE32(step.frame.data() + kHeaderBytes, s.outstanding);
    if (step.takesMonitorID) plat::StoreBE32(step.frame.data() + kHeaderBytes + 4, s.monitorID);
    s.sentNs = NowNs();
    return s.conn.WriteAll(step.frame);
}

// An answer to session s's outstanding request, or nothing: counted, refused or wrong.
enum class Answer { None, Confirmed, Refused, Wrong };

Answer TakeAnswer(Session& s, uint32_t failureConf, Tally* tally, Complaints& complaints) {
    // Looked up once, on first use.
    static const uint32_t controlFailureConf = TypeOf("CONTROL_FAILURE_CONF");
    Answer answer = Answer::None;
    const bool good = s.conn.TakeFrames([&](uint32_t type, const uint8_t* f, size_t len) {
        // Events and short frames are skipped without counting.
        if (len < kHeaderBytes + 4 || !IsConfirmation(type)) return;
        const uint32_t invokeID = plat::LoadBE32(f + kHeaderBytes);
        // Only the first confirmation for the outstanding InvokeID is the answer; any other
        // confirmation is stray.
        if (answer != Answer::None || invokeID != s.outstanding) {
            ++tally->stray;
            return;
        }
        const Step& step = s.steps[s.next];
        // Counted by type whether it confirms, refuses or is wrong.
        ++tally->answersByType[type];
        // CONTROL_FAILURE_CONF's FailureCode is a 16-bit word; FAILURE_CONF's Status and
        // MONITOR_START_CONF's MonitorID are 32-bit.
        uint32_t second = len >= kHeaderBytes + 8 ? plat::LoadBE32(f + kHeaderBytes + 4) : 0;
        // The 16-bit code sits in the word's top half: 0x0005ABCD becomes 5.
        if (type == controlFailureConf) second >>= 16;
        if (type == step.confirmation) {
            answer = Answer::Confirmed;
            // Kept for the monitor stop that follows.
            if (step.kind == "monitor-start") s.monitorID = second;
        } else if (type == failureConf || type == controlFailureConf) {
            answer = Answer::Refused;
            // Refusals are counted by their status or failure code.
            ++tally->failures[second];
            complaints.Say("session " + std::to_string(s.index) + ": " + step.kind + " (InvokeID " +
                           std::to_string(invokeID) + ") refused: " + TypeName(type) + " " +
                           StatusCodeName(static_cast<int32_t>(second)));
        } else {
            answer = Answer::Wrong;
            ++tally->wrong;
            complaints.Say("session " + std::to_string(s.index) + ": " + step.kind + " answered with " +
                           TypeName(type) + " instead of " + TypeName(step.confirmation));
        }
    });
    // TakeFrames reporting failure is taken as a frame too long for the client.
    if (!good) {
        tally->broken = true;
        complaints.Say("session " + std::to_string(s.index) + ": a frame longer than the client's limit");
    }
    return answer;
}

// ---------------------------------------------------------------- requests (closed loop)

void Drive(Sessions& mine, int64_t measureNs, int64_t stopNs, Tally* tally, Complaints& complaints) {
    // One epoll set per thread; each entry's data holds the session's position in mine.
    const uint32_t failureConf = TypeOf("FAILURE_CONF");
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    size_t waiting = 0;
    for (size_t k = 0; k < mine.size(); ++k) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = k;
        (void)epoll_ctl(ep, EPOLL_CTL_ADD, mine[k]->conn.Fd(), &ev);
        // Only sessions whose first send succeeded are waited for.
        if (SendNext(*mine[k])) ++waiting;
        else tally->broken = true, mine[k]->outstanding = 0;
    }
    // Up to 256 ready sessions per wait, with a 100 ms timeout so the deadline is checked even
    // when nothing arrives.
    std::vector<epoll_event> events(256);
    // After the stop, the answers still on their way are taken, for a bounded time.
    while (waiting > 0 && NowNs() < stopNs + int64_t{kDrainWaitMs} * 1000000) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            Session& s = *mine[events[static_cast<size_t>(i)].data.u64];
            // A failed read ends the session: it leaves waiting and the epoll set.
            if (s.conn.ReadSome() < 0) {
                tally->broken = true;
                complaints.Say("session " + std::to_string(s.index) + ": the server closed the connection");
                if (s.outstanding) --waiting, s.outstanding = 0;
                (void)epoll_ctl(ep, EPOLL_CTL_DEL, s.conn.Fd(), nullptr);
                continue;
            }
            // With nothing outstanding the session is done, and its input is discarded so bytes do
            // not pile up.
            if (s.outstanding == 0) {
                s.conn.In().clear();
                continue;
            }
            const Answer answer = TakeAnswer(s, failureConf, tally, complaints);
            // No answer yet: leave the session in waiting until more bytes come.
            if (answer == Answer::None) continue;
            const int64_t now = NowNs();
            // Only confirmations within the measuring window are timed and counted; refusals and
            // wrong answers are not.
            if (answer == Answer::Confirmed && s.sentNs >= measureNs && now < stopNs) {
                tally->all.Add(now - s.sentNs);
                tally->byKind[s.steps[s.next].kind].Add(now - s.sentNs);
                ++tally->answered;
            }
            s.outstanding = 0;
            // The step moves on after any answer: with monitor and agent-stats the steps cycle
            // monitor-start, monitor-stop, agent-stats.
            s.next = (s.next + 1) % s.steps.size();
            // A refused session stops: every answer after it would be the same refusal.
            if (answer != Answer::Confirmed) s.stopped = true;
            // The session stays in waiting only when it sent its next request.
            if (now < stopNs && !s.stopped && SendNext(s)) continue;
            // A failed send before the stop, on a session not stopped, breaks the run.
            if (now < stopNs && !s.stopped) tally->broken = true;
            // Past the stop, stopped, or unable to send: the session is no longer waited for.
            --waiting;
        }
    }
    // Requests still outstanding after the drain deadline count as unanswered.
    for (auto& s : mine)
        if (s->outstanding) ++tally->unanswered;
    close(ep);
}

int RunRequests(const RequestOptions& o) {
    const int threads = std::min(o.threads, o.sessions);
    std::vector<Sessions> perThread;
    const int64_t openBegin = NowNs();
    // Once a step fails to build, the && skips building the rest.
    bool ok = OpenSessions(o, o.sessions, threads, &perThread);
    for (auto& mine : perThread)
        for (auto& s : mine) ok = ok && MakeSteps(o, *s);
    printf("RESULT mode=requests phase=open sessions=%d services=0x%x seconds=%.2f ok=%d\n", o.sessions,
           DefaultServices(o), static_cast<double>(NowNs() - openBegin) / 1e9, ok ? 1 : 0);
    fflush(stdout);
    if (!ok) return 1;
    WriteReady(o.readyFile, "ready");

    const int64_t measureNs = NowNs() + static_cast<int64_t>(o.warmup * 1e9);
    const int64_t stopNs = measureNs + static_cast<int64_t>(o.duration * 1e9);
    std::vector<Tally> tallies(static_cast<size_t>(threads));
    // Shared by every driver thread; its lock keeps the line count right.
    Complaints complaints;
    {
        std::vector<std::thread> drivers;
        for (int t = 0; t < threads; ++t)
            drivers.emplace_back([&, t] {
                Drive(perThread[static_cast<size_t>(t)], measureNs, stopNs, &tallies[static_cast<size_t>(t)], complaints);
            });
        for (auto& th : drivers) th.join();
    }
    Tally all;
    for (const Tally& t : tallies) all.Merge(t);
    CloseSessions(perThread);
    std::string kinds;
    for (const std::string& k : o.requests) kinds += (kinds.empty() ? "" : ",") + k;
    // One KIND line per step kind, in the map's alphabetical order; answered is the number of
    // timed answers of that kind.
    for (const auto& [kind, h] : all.byKind)
        printf("KIND mode=requests kind=%s answered=%llu per_second=%.0f p50_us=%lld p99_us=%lld max_us=%lld\n",
               kind.c_str(), static_cast<unsigned long long>(h.Total()), static_cast<double>(h.Total()) / o.duration,
               static_cast<long long>(h.Percentile(50)), static_cast<long long>(h.Percentile(99)),
               static_cast<long long>(h.Max()));
    // A run fails on a broken connection, an unanswered or wrong answer, or any refusal; stray
    // answers alone do not fail it.
    const bool failed = all.broken || all.unanswered || all.wrong || !all.failures.empty();
    printf("RESULT mode=requests phase=requests sessions=%d requests=%s answered=%llu per_second=%.0f p50_us=%lld "
           "p99_us=%lld max_us=%lld answers_by_type=%s failures=%s wrong=%llu stray=%llu unanswered=%llu failed=%d\n",
           o.sessions, kinds.c_str(), static_cast<unsigned long long>(all.answered),
           static_cast<double>(all.answered) / o.duration, static_cast<long long>(all.all.Percentile(50)),
           static_cast<long long>(all.all.Percentile(99)), static_cast<long long>(all.all.Max()),
           CountList(all.answersByType, true).c_str(), CountList(all.failures, false).c_str(),
           static_cast<unsigned long long>(all.wrong), static_cast<unsigned long long>(all.stray),
           static_cast<unsigned long long>(all.unanswered), failed ? 1 : 0);
    fflush(stdout);
    return failed ? 1 : 0;
}

// ---------------------------------------------------------------- config-query

int RunConfigQuery(const RequestOptions& o) {
    std::vector<Sessions> perThread;
    // A single session on a single thread.
    if (!OpenSessions(o, 1, 1, &perThread)) return 1;
    Session& s = *perThread[0][0];
    std::string error;
    std::vector<uint8_t> request =
        FrameOf("CONFIG_REQUEST_EVENT ConfigurationInformation=" + std::to_string(o.configInfo) +
                    " CTIPeripheralID=" + std::to_string(o.peripheral),
                &error);
    // A request that cannot be built returns 2 rather than 1.
    if (request.empty()) {
        fprintf(stderr, "parlo-load: CONFIG_REQUEST_EVENT: %s\n", error.c_str());
        return 2;
    }
    WriteReady(o.readyFile, "ready");
    const uint32_t endEvent = TypeOf("CONFIG_END_EVENT"), failureConf = TypeOf("FAILURE_CONF");
    Histogram toEnd;
    std::map<uint32_t, uint64_t> byType;
    size_t largest = 0;
    bool failed = false;
    // Rounds run one after the other, each waiting for its CONFIG_END_EVENT, and the first failure
    // ends them.
    for (int round = 0; round < o.rounds && !failed; ++round) {
        const int64_t sent = NowNs();
        if (!s.conn.WriteAll(request)) failed = true;
        bool ended = false;
        const int64_t deadline = sent + int64_t{kConfigWaitMs} * 1000000;
        // Frames already received are taken first, then the deadline is checked, then up to 100 ms
        // is spent waiting for more bytes.
        while (!failed && !ended) {
            if (!s.conn.TakeFrames([&](uint32_t type, const uint8_t* f, size_t len) {
                    // Frames after CONFIG_END_EVENT in the same batch are not counted.
                    if (ended) return;
                    // The largest frame over all rounds.
                    largest = std::max(largest, len);
                    ++byType[type];
                    if (type == endEvent) {
                        ended = true;
                        // A round is timed from its send to its CONFIG_END_EVENT.
                        toEnd.Add(NowNs() - sent);
                    } else if (type == failureConf) {
                        failed = true;
                        fprintf(stderr, "parlo-load: CONFIG_REQUEST_EVENT refused: FAILURE_CONF %s\n",
                                len >= kHeaderBytes + 8
                                    ? StatusCodeName(static_cast<int32_t>(plat::LoadBE32(f + kHeaderBytes + 4)))
                                    : "");
                    }
                })) {
                fprintf(stderr, "parlo-load: a configuration frame longer than the client's limit\n");
                failed = true;
            }
            if (failed || ended) break;
            if (NowNs() > deadline) {
                fprintf(stderr, "parlo-load: no CONFIG_END_EVENT within %d ms\n", kConfigWaitMs);
                failed = true;
                break;
            }
            pollfd p{s.conn.Fd(), POLLIN, 0};
            // A readable socket whose read fails means the server closed it.
            if (poll(&p, 1, 100) > 0 && s.conn.ReadSome() < 0) {
                fprintf(stderr, "parlo-load: the server closed the connection\n");
                failed = true;
            }
        }
    }
    CloseSessions(perThread);
    // rounds prints the rounds that reached CONFIG_END_EVENT, which is fewer than asked after a
    // failure.
    printf("RESULT mode=config-query config_info=0x%x rounds=%llu end_p50_us=%lld end_max_us=%lld largest_frame=%zu "
           "frames_by_type=%s failed=%d\n",
           o.configInfo, static_cast<unsigned long long>(toEnd.Total()), static_cast<long long>(toEnd.Percentile(50)),
           static_cast<long long>(toEnd.Max()), largest, CountList(byType, true).c_str(), failed ? 1 : 0);
    fflush(stdout);
    return failed ? 1 : 0;
}

// ---------------------------------------------------------------- user-message

int RunUserMessage(const RequestOptions& o) {
    // The o.sessions sessions only read; one more session, named with "-sender", sends the
    // messages.
    const int threads = std::min(o.threads, o.sessions);
    std::vector<Sessions> perThread;
    std::vector<Sessions> senderSessions;
    RequestOptions senderOptions = o;
    senderOptions.ident = o.ident + "-sender";
    const bool ok = OpenSessions(o, o.sessions, threads, &perThread) && OpenSessions(senderOptions, 1, 1, &senderSessions);
    printf("RESULT mode=user-message phase=open sessions=%d ok=%d\n", o.sessions, ok ? 1 : 0);
    fflush(stdout);
    if (!ok) return 1;
    Session& sender = *senderSessions[0][0];
    std::string error;
    // The text starts with a stamp of zero digits, which FindStampOffset finds because '0' is a
    // hex digit.
    std::vector<uint8_t> message =
        FrameOf("USER_MESSAGE_REQ InvokeID=1 CTIPeripheralID=" + std::to_string(o.peripheral) +
                    " Distribution=3 CTIText=" + kStampHolder + "to-everybody",
                &error);
    // The stamp's offset in the frame, found once so that WriteStamp can rewrite it at each send.
    const int64_t stampAt = message.empty() ? -1 : FindStampOffset(message.data(), message.size());
    if (stampAt < 0) {
        fprintf(stderr, "parlo-load: USER_MESSAGE_REQ: %s\n", error.c_str());
        return 2;
    }
    WriteReady(o.readyFile, "ready");
    // Sends run from start to end; readers keep reading one second longer, until readUntil.
    const int64_t start = NowNs() + static_cast<int64_t>(o.warmup * 1e9);
    const int64_t end = start + static_cast<int64_t>(o.duration * 1e9);
    // The last copies of the last messages arrive after the sender stops.
    const int64_t readUntil = end + 1000000000;
    std::vector<CopyTally> tallies;
    tallies.reserve(static_cast<size_t>(threads));
    // All tallies exist before any reader starts, and each reader uses only its own.
    for (int t = 0; t < threads; ++t) tallies.emplace_back(start, readUntil, start);
    // Shared: any reader that breaks also ends the sender's loop.
    std::atomic<bool> broken{false};
    Complaints complaints;
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t)
        readers.emplace_back([&, t] {
            Sessions& mine = perThread[static_cast<size_t>(t)];
            CopyTally& tally = tallies[static_cast<size_t>(t)];
            const int ep = epoll_create1(EPOLL_CLOEXEC);
            for (size_t k = 0; k < mine.size(); ++k) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = k;
                (void)epoll_ctl(ep, EPOLL_CTL_ADD, mine[k]->conn.Fd(), &ev);
            }
            std::vector<epoll_event> events(1024);
            while (NowNs() < readUntil) {
                const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
                for (int e = 0; e < n; ++e) {
                    Session& s = *mine[events[static_cast<size_t>(e)].data.u64];
                    int got;
                    // Keeps reading while a read fills a whole chunk, since more bytes may be
                    // waiting; each batch's frames get the time of their read.
                    do {
                        got = s.conn.ReadSome();
                        const int64_t at = NowNs();
                        if (!s.conn.TakeFrames([&](uint32_t, const uint8_t* f, size_t len) { tally.Add(f, len, at); }))
                            broken = true;
                    } while (got == Conn::kChunk);
                    // A failed read removes the session from the epoll set; the reader carries on
                    // with the others.
                    if (got < 0) {
                        broken = true;
                        complaints.Say("reader " + std::to_string(s.index) + ": the server closed the connection");
                        (void)epoll_ctl(ep, EPOLL_CTL_DEL, s.conn.Fd(), nullptr);
                    }
                }
            }
            close(ep);
        });
    // The sender paces by the clock and keeps any number of messages unanswered; it takes
    // its confirmations as they come and counts them by InvokeID.
    Tally sent;
    uint64_t messages = 0;
    {
        // The sender's one step, kept for its frame and confirmation type.
        sender.steps.push_back({"user-message", message, TypeOf("USER_MESSAGE_CONF"), false});
        const uint32_t failureConf = TypeOf("FAILURE_CONF");
        const uint32_t confirmation = sender.steps[0].confirmation;
        // Every message awaiting its confirmation, so any number can be outstanding.
        std::map<uint32_t, int64_t> waiting;  // InvokeID -> send time
        // At --rate 200 the period is 5,000,000 ns; the parser rejects a rate of 0.
        const int64_t period = static_cast<int64_t>(1e9 / o.rate);
        int64_t next = start;
        Step& step = sender.steps[0];
        while (NowNs() < readUntil && !broken) {
            const int64_t now = NowNs();
            // Behind schedule, messages go out back to back until next catches up with the clock.
            if (now >= next && now < end) {
                const uint32_t invokeID = sender.invokeID++;
                plat::StoreBE32(step.frame.data() + kHeaderBytes, invokeID);
                // The stamp is the send time by this process's clock, written over the previous
                // one.
                WriteStamp(step.frame, static_cast<size_t>(stampAt), now);
                if (!sender.conn.WriteAll(step.frame)) broken = true;
                waiting[invokeID] = now;
                ++messages;
                next += period;
                continue;
            }
            pollfd p{sender.conn.Fd(), POLLIN, 0};
            // Waits at most until the next send, in whole milliseconds, clamped to 0 to 50 ms;
            // after the end it waits 50 ms.
            const int64_t untilNext = now < end ? (next - now) / 1000000 : 50;
            if (poll(&p, 1, static_cast<int>(std::clamp<int64_t>(untilNext, 0, 50))) <= 0) continue;
            if (sender.conn.ReadSome() < 0) broken = true;
            (void)sender.conn.TakeFrames([&](uint32_t type, const uint8_t* f, size_t len) {
                if (len < kHeaderBytes + 4 || !IsConfirmation(type)) return;
                const uint32_t invokeID = plat::LoadBE32(f + kHeaderBytes);
                const auto it = waiting.find(invokeID);
                // A confirmation for an InvokeID not awaited is counted stray.
                if (it == waiting.end()) return void(++sent.stray);
                ++sent.answersByType[type];
                if (type == confirmation) {
                    sent.all.Add(NowNs() - it->second);
                    ++sent.answered;
                } else if (type == failureConf) {
                    const uint32_t code = len >= kHeaderBytes + 8 ? plat::LoadBE32(f + kHeaderBytes + 4) : 0;
                    ++sent.failures[code];
                    complaints.Say("USER_MESSAGE_REQ refused: FAILURE_CONF " + std::string(StatusCodeName(static_cast<int32_t>(code))));
                } else {
                    ++sent.wrong;
                }
                // Removed once answered, so a second answer to it counts as stray.
                waiting.erase(it);
            });
        }
        // Messages still awaited when the reading time is over.
        sent.unanswered = waiting.size();
    }
    // Readers are joined only after the sender's loop has finished.
    for (auto& th : readers) th.join();
    CopyTally total(start, readUntil, start);
    for (const auto& t : tallies) total.Merge(t);
    const CopyTally::Figures f = total.Total(static_cast<uint64_t>(o.sessions));
    CloseSessions(perThread);
    CloseSessions(senderSessions);
    // The run also fails when f.complete is below f.events.
    const bool failed = broken || sent.unanswered || sent.wrong || !sent.failures.empty() || f.complete < f.events;
    printf("RESULT mode=user-message phase=messages sessions=%d sent=%llu confirmed=%llu conf_p99_us=%lld events=%zu "
           "complete=%zu copies=%llu copy_p50_us=%lld copy_p99_us=%lld last_p50_us=%lld last_p99_us=%lld "
           "last_max_us=%lld failures=%s wrong=%llu unanswered=%llu received_by_type=%s failed=%d\n",
           o.sessions, static_cast<unsigned long long>(messages), static_cast<unsigned long long>(sent.answered),
           static_cast<long long>(sent.all.Percentile(99)), f.events, f.complete,
           static_cast<unsigned long long>(f.copies), static_cast<long long>(f.copyP50Us),
           static_cast<long long>(f.copyP99Us), static_cast<long long>(f.lastP50Us), static_cast<long long>(f.lastP99Us),
           static_cast<long long>(f.lastMaxUs), CountList(sent.failures, false).c_str(),
           static_cast<unsigned long long>(sent.wrong), static_cast<unsigned long long>(sent.unanswered),
           CountList(total.Received(), true).c_str(), failed ? 1 : 0);
    fflush(stdout);
    return failed ? 1 : 0;
}

// ---------------------------------------------------------------- outstanding

int RunOutstanding(const RequestOptions& o) {
    const int threads = std::min(o.threads, o.sessions);
    std::vector<Sessions> perThread;
    bool ok = OpenSessions(o, o.sessions, threads, &perThread);
    RequestOptions one = o;
    // Only the first request kind is used.
    one.requests.resize(1);
    for (auto& mine : perThread)
        for (auto& s : mine) ok = ok && MakeSteps(one, *s);
    printf("RESULT mode=outstanding phase=open sessions=%d ok=%d\n", o.sessions, ok ? 1 : 0);
    fflush(stdout);
    if (!ok) return 1;
    WriteReady(o.readyFile, "opened");
    // Waits out the warm-up between opening and sending.
    plat::SleepForMs(static_cast<int64_t>(o.warmup * 1000));
    // Round robin over the sessions, every request with an InvokeID of its own.
    std::vector<Session*> all;
    for (auto& mine : perThread)
        for (auto& s : mine) all.push_back(s.get());
    bool broken = false;
    const int64_t sendBegin = NowNs();
    // Spreads the requests round robin: 10 over 4 sessions gives 3, 3, 2 and 2. Each send has a
    // new InvokeID, and s.next never moves, so each session repeats its first step.
    for (int i = 0; i < o.count && !broken; ++i) {
        Session& s = *all[static_cast<size_t>(i) % all.size()];
        broken = !SendNext(s);
    }
    // Send time covers the writes only.
    const double sendSeconds = static_cast<double>(NowNs() - sendBegin) / 1e9;
    WriteReady(o.readyFile, "sent");
    // Held: whatever comes back is counted (the stand-in should answer none of them).
    Tally tally;
    Complaints complaints;
    const uint32_t failureConf = TypeOf("FAILURE_CONF");
    const int64_t stop = NowNs() + static_cast<int64_t>(o.duration * 1e9);
    // Every 20 ms each session is read without blocking and its confirmations counted, until the
    // duration ends or a connection closes.
    while (NowNs() < stop && !broken) {
        for (Session* s : all) {
            if (s->conn.ReadSome() < 0) {
                broken = true;
                complaints.Say("session " + std::to_string(s->index) + ": the server closed the connection");
                break;
            }
            (void)s->conn.TakeFrames([&](uint32_t type, const uint8_t* f, size_t len) {
                if (len < kHeaderBytes + 4 || !IsConfirmation(type)) return;
                ++tally.answersByType[type];
                if (type == failureConf && len >= kHeaderBytes + 8) {
                    const uint32_t code = plat::LoadBE32(f + kHeaderBytes + 4);
                    ++tally.failures[code];
                    complaints.Say("an outstanding request refused: FAILURE_CONF " +
                                   std::string(StatusCodeName(static_cast<int32_t>(code))));
                }
            });
        }
        plat::SleepForMs(20);
    }
    CloseSessions(perThread);
    // Confirmations that are not refusals are reported but do not fail the run.
    const bool failed = broken || !tally.failures.empty();
    printf("RESULT mode=outstanding phase=held sessions=%d kind=%s sent=%d send_seconds=%.3f answers_by_type=%s "
           "failures=%s failed=%d\n",
           o.sessions, o.requests[0].c_str(), o.count, sendSeconds, CountList(tally.answersByType, true).c_str(),
           CountList(tally.failures, false).c_str(), failed ? 1 : 0);
    fflush(stdout);
    return failed ? 1 : 0;
}

}  // namespace

bool IsRequestMode(const std::string& mode) {
    return mode == "requests" || mode == "config-query" || mode == "user-message" || mode == "outstanding";
}

uint32_t DefaultServices(const RequestOptions& o) {
    // A --services value is always nonzero, since the parser rejects 0.
    if (o.services != 0) return o.services;
    // CONFIG_EVENTS for the configuration query; for the requests, ALL_EVENTS with
    // CALL_DATA_UPDATE and CLIENT_CONTROL, without which call data is refused.
    if (o.mode == "config-query") return 0x00040010;
    return o.mode == "user-message" ? 0x10 : 0x16;
}

// Also the list of known request kinds: --requests rejects any kind that gets "".
std::string ConfirmationName(const std::string& kind) {
    if (kind == "agent-stats") return "QUERY_AGENT_STATISTICS_CONF";
    if (kind == "call-data") return "SET_CALL_DATA_CONF";
    if (kind == "agent-state") return "QUERY_AGENT_STATE_CONF";
    if (kind == "monitor") return "MONITOR_START_CONF";
    if (kind == "register-vars") return "REGISTER_VARIABLES_CONF";
    return "";
}

// The MonitorID of 0 is overwritten from the session before each send.
std::string MonitorStopLine() { return "MONITOR_STOP_REQ InvokeID=1 MonitorID=0"; }

std::string RequestLine(const RequestOptions& o, const std::string& kind, int index) {
    // InvokeID, the first word of every request, is patched into the frame before each send.
    const std::string periph = " InvokeID=1 CTIPeripheralID=" + std::to_string(o.peripheral);
    // agentFirst 1000 with 50 agents gives session 123 agent 1023; max keeps the modulo off zero.
    const uint32_t agent = o.agentFirst + static_cast<uint32_t>(index % std::max(1, o.agents));
    if (kind == "agent-stats") return "QUERY_AGENT_STATISTICS_REQ" + periph + " AgentID=" + std::to_string(agent);
    if (kind == "agent-state")
        return "QUERY_AGENT_STATE_REQ" + periph + " MRDID=1 ZURAgentID=0 AgentInstrument=" +
               std::to_string(agent + kExtensionOffset);
    // Call 6000000 plus the index, device 900000 plus the index, and ten call variables such as
    // "var3-123" for session 123.
    if (kind == "call-data") {
        std::string line = "SET_CALL_DATA_REQ" + periph + " ConnectionDeviceIDType=0 ConnectionCallID=" +
                           std::to_string(kFirstCall + static_cast<uint32_t>(index)) +
                           " ConnectionDeviceID=" + std::to_string(900000 + index) +
                           " CtiCallType=0 CalledPartyDisposition=0 CampaignID=0 QueryRuleID=0"
                           " NumNamedVariables=0 NumNamedArrays=0";
        for (int v = 1; v <= 10; ++v)
            line += " CallVariable" + std::to_string(v) + "=var" + std::to_string(v) + "-" + std::to_string(index);
        return line;
    }
    // Each session monitors its own device, 800000 plus its index.
    if (kind == "monitor")
        return "MONITOR_START_REQ" + periph +
               " ConnectionCallID=0 CallMsgMask=0xFFFFFFFF AgentStateMask=0x3FFF ConnectionDeviceIDType=0xFFFF "
               "MonitoredDeviceType=0 MonitoredDeviceID=" + std::to_string(800000 + index);
    if (kind == "register-vars")
        return "REGISTER_VARIABLES_REQ InvokeID=1 CallVariableMask=0x03FF NumNamedVariables=0 NumNamedArrays=0";
    // Unknown kinds give "".
    return "";
}

bool ParseRequestOptions(const std::vector<std::string>& args, RequestOptions* o, std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Every word needs a value after it.
        if (i + 1 >= args.size()) return *error = "no value for " + a, false;
        const std::string v = args[++i];
        char* end = nullptr;
        // Base 0, so "0x" gives hex and a leading 0 gives octal; number is true only when the
        // whole value was read.
        const long long n = std::strtoll(v.c_str(), &end, 0);
        const bool number = !v.empty() && *end == '\0';
        if (a == "--host") o->host = v;
        else if (a == "--ident") o->ident = v;
        else if (a == "--ready-file") o->readyFile = v;
        else if (a == "--duration" || a == "--warmup" || a == "--rate") {
            const double d = std::strtod(v.c_str(), &end);
            // !(d >= 0) also rejects NaN; --warmup may be 0, --duration and --rate must be above
            // it, and none may pass 1e6.
            if (v.empty() || *end || !(d >= 0) || d > 1e6 || (a != "--warmup" && d <= 0))
                return *error = "bad " + a + " " + v, false;
            (a == "--duration" ? o->duration : a == "--warmup" ? o->warmup : o->rate) = d;
        } else if (a == "--requests") {
            o->requests.clear();
            // Splits at commas; an empty kind, as in "a,,b" or a trailing comma, is unknown and
            // rejected.
            for (size_t from = 0;;) {
                const size_t comma = v.find(',', from);
                const std::string kind = v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                if (ConfirmationName(kind).empty()) return *error = "no request kind " + kind, false;
                o->requests.push_back(kind);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        } else if (!number) {
            // A numeric option with a value that is not a whole number is rejected here.
            return *error = "bad word " + a + " " + v, false;
        } else if (a == "--port" && n > 0 && n < 65536) o->port = static_cast<int>(n);
        else if (a == "--sessions" && n >= 1 && n <= kMaxSessions) o->sessions = static_cast<int>(n);
        else if (a == "--threads" && n >= 1 && n <= 64) o->threads = static_cast<int>(n);
        else if (a == "--count" && n >= 1 && n <= 1000000) o->count = static_cast<int>(n);
        else if (a == "--rounds" && n >= 1 && n <= 1000) o->rounds = static_cast<int>(n);
        else if (a == "--agents" && n >= 1 && n <= 1000000) o->agents = static_cast<int>(n);
        else if (a == "--agent-first" && n >= 0 && n <= 0x7FFFFFFF) o->agentFirst = static_cast<uint32_t>(n);
        else if (a == "--config-info" && n >= 0 && n <= 0xFFFFFFFFLL) o->configInfo = static_cast<uint32_t>(n);
        else if (a == "--services" && n > 0 && n <= 0xFFFFFFFFLL) o->services = static_cast<uint32_t>(n);
        else if (a == "--periph" && n >= 0 && n <= 0xFFFFFFFFLL) o->peripheral = static_cast<uint32_t>(n);
        else return *error = "bad word " + a + " " + v, false;
    }
    // --port is the one required option.
    if (o->port == 0) return *error = "no --port", false;
    return true;
}

int RunRequestMode(const RequestOptions& o) {
    if (o.mode == "requests") return RunRequests(o);
    if (o.mode == "config-query") return RunConfigQuery(o);
    if (o.mode == "user-message") return RunUserMessage(o);
    if (o.mode == "outstanding") return RunOutstanding(o);
    // An unknown mode gives 2.
    return 2;
}

}  // namespace parloload
