/*
 * Runs the call-control load: RunControlMode spreads the sessions over threads, opens them in
 * parallel with OpenAll, which also builds one frame per request kind for each session, and then
 * runs Drive on each thread. Drive is a closed loop that keeps one request outstanding per session
 * and sends the next as soon as the matching confirmation arrives. Each thread fills its own
 * Tally, so no locking is needed; the tallies are merged after every thread joins and printed as
 * RESULT lines. Answers is built once and only read by the threads.
 */
#include "peers/client/loadcontrol.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "ctimsg/names.h"
#include "peers/client/cticlient.h"
#include "peers/client/loadconn.h"

namespace parloload {
namespace {

// How long, past the stop time, Drive keeps taking answers still on their way before it counts the
// rest as unanswered.
constexpr int kDrainWaitMs = 5000;

// Calls the server has never seen: each session names calls of its own range.
constexpr uint32_t kFirstCall = 5000000;

// One open connection, the request frames it cycles through and the one request it is waiting on.
struct Session {
    Conn conn;
    std::vector<std::vector<uint8_t>> frames;  // one per request kind, InvokeID patched
    // Index of the frame SendNext sends next; it wraps around the frames.
    size_t next = 0;
    // Starts at 100 and grows by one per send, so the first request carries InvokeID 100, which is
    // never the 0 that means none.
    uint32_t invokeID = 100;
    uint32_t outstanding = 0;  // the InvokeID waited for, 0 for none
    // Send time of the outstanding request; latency is measured from here.
    int64_t sentNs = 0;
};

// What one thread saw while measuring.
struct Tally {
    // Holds only requests sent at or after the measuring start and answered before the stop.
    Histogram latency;
    // A refusal is counted in answered and again in refused.
    uint64_t answered = 0, refused = 0, unanswered = 0;
    // Type and code of this thread's first refusal, set when refused goes from 0 to 1.
    uint32_t firstRefusalType = 0, firstRefusalCode = 0;
    // Set on a failed write, on TakeFrames reporting a bad frame, or on a session error during
    // polling.
    bool failed = false;
};

// The type names that answer a request of this mode.
struct Answers {
    // Indexed by message type; true where the type's name ends in "_CONF".
    std::vector<bool> conf;
    uint32_t failureConf, controlFailureConf;
    // Built once per run, so the name test is not repeated for every received frame.
    Answers() {
        conf.assign(kMsgTypeTableSize, false);
        for (int t = 1; t < kMsgTypeTableSize; ++t) {
            const std::string name = MsgTypeName(t);
            // "OPEN_CONF" (9 characters) passes; a bare "_CONF" does not, since the name must be
            // longer than the suffix.
            conf[static_cast<size_t>(t)] = name.size() > 5 && name.compare(name.size() - 5, 5, "_CONF") == 0;
        }
        // The two refusal types, found by name; Drive counts an answer of either type as refused.
        failureConf = cticlient::MsgTypeByName("FAILURE_CONF");
        controlFailureConf = cticlient::MsgTypeByName("CONTROL_FAILURE_CONF");
    }
};

// Takes the frames round robin: with hold, retrieve, answer and clear-call, the fifth send is hold
// again. The InvokeID goes big-endian into the first word after the header, and the time is taken
// before the write, so latency includes it. s.frames must not be empty. Returns WriteAll's result.
bool SendNext(Session& s) {
    std::vector<uint8_t>& frame = s.frames[s.next];
    s.next = (s.next + 1) % s.frames.size();
    s.outstanding = s.invokeID++;
    plat::StoreBE32(frame.data() + kHeaderBytes, s.outstanding);
    s.sentNs = NowNs();
    return s.conn.WriteAll(frame);
}

// Opens the sessions of one thread, one after the other; false when one is refused.
bool OpenAll(const ControlOptions& o, std::vector<std::unique_ptr<Session>>& mine, int first) {
    // Sessions are opened in order on this thread; the first failure abandons the rest of them.
    for (size_t k = 0; k < mine.size(); ++k) {
        Session& s = *mine[k];
        // The run-wide session index, which keeps each session's call and device numbers apart
        // from every other session's.
        const int index = first + static_cast<int>(k);
        // OpenSession blocks, so sessions are opened before the socket is made non-blocking.
        if (!OpenSession(s.conn, o, o.services, index)) return false;
        std::string error;
        for (const std::string& kind : o.requests) {
            // A failed parse leaves its reason in error and a null message, which yields an empty
            // frame below.
            BaseMSGPtr msg = cticlient::ParseScriptLine(ControlRequestLine(o, kind, index), &error);
            std::vector<uint8_t> frame = msg ? Frame(*msg) : std::vector<uint8_t>{};
            // The frame must hold the header plus the 4-byte InvokeID that SendNext overwrites; an
            // empty frame from a failed parse fails here too.
            if (frame.size() < kHeaderBytes + 4) {
                fprintf(stderr, "parlo-load: %s: %s\n", kind.c_str(), error.c_str());
                return false;
            }
            s.frames.push_back(std::move(frame));
        }
        // Non-blocking only after the open and the frame building, which run on the blocking
        // socket.
        s.conn.SetNonBlocking();
    }
    return true;
}

// One thread: its sessions in a closed loop until `stopNs`, measuring from `measureNs`.
void Drive(std::vector<std::unique_ptr<Session>>& mine, int64_t measureNs, int64_t stopNs,
           const Answers& answers, Tally* tally) {
    // A failed first send marks failure, but the session stays in waiting until an error or the
    // deadline takes it out.
    for (auto& s : mine)
        if (!SendNext(*s)) tally->failed = true;
    // Sessions still owed an answer; polling ends when this reaches 0 or at the drain deadline.
    size_t waiting = mine.size();
    // After the stop, the answers still on their way are taken, for a bounded time.
    PollSessions(
        mine, stopNs + int64_t{kDrainWaitMs} * 1000000, [&] { return waiting > 0; },
        [&](Session& s) {
            // Error handler: the session gives up its outstanding request, and waiting drops only
            // when one was outstanding, so it is never counted twice.
            tally->failed = true;
            if (s.outstanding) --waiting, s.outstanding = 0;
        },
        [&](Session& s) {
            // Read handler: finds at most one confirmation for the outstanding InvokeID among the
            // frames received.
            bool answered = false;
            uint32_t type = 0, code = 0;
            const bool good = s.conn.TakeFrames([&](uint32_t t, const uint8_t* f, size_t len) {
                // Skips frames once an answer is found, frames too short for an InvokeID, and
                // types outside the table or not ending in "_CONF".
                if (answered || len < kHeaderBytes + 4 || t >= answers.conf.size() || !answers.conf[t]) return;
                // Confirmations of earlier InvokeIDs are ignored.
                if (plat::LoadBE32(f + kHeaderBytes) != s.outstanding) return;
                answered = true;
                type = t;
                // The second word, when the frame has one, is the refusal code; otherwise 0.
                if (len >= kHeaderBytes + 8) code = plat::LoadBE32(f + kHeaderBytes + 4);
            });
            if (!good) tally->failed = true;
            // Nothing matched yet: keep waiting for more bytes.
            if (!answered) return;
            const int64_t now = NowNs();
            // Only requests sent after the warm-up and answered before the stop count. With a 2 s
            // warm-up and 10 s duration, one sent at 1.9 s and answered at 2.1 s is not counted,
            // and neither is one answered at 12.1 s.
            if (s.sentNs >= measureNs && now < stopNs) {
                tally->latency.Add(now - s.sentNs);
                ++tally->answered;
                if (type == answers.failureConf || type == answers.controlFailureConf) {
                    if (tally->refused++ == 0) tally->firstRefusalType = type, tally->firstRefusalCode = code;
                }
            }
            // Cleared before the next send so SendNext can set a fresh InvokeID.
            s.outstanding = 0;
            // Before the stop the loop goes on; after it the session has nothing outstanding and
            // leaves waiting.
            if (now < stopNs) {
                if (!SendNext(s)) tally->failed = true;
            } else {
                --waiting;
            }
        });
    // Whatever is still outstanding after the drain deadline is unanswered.
    for (auto& s : mine)
        if (s->outstanding) ++tally->unanswered;
}

}  // namespace

bool IsControlMode(const std::string& mode) { return mode == "control"; }

// Session index picks the call and device: index 7 gives ConnectionCallID 5000007 and
// ConnectionDeviceID 900007. The InvokeID of 1 is only a placeholder for the parser.
std::string ControlRequestLine(const ControlOptions& o, const std::string& kind, int index) {
    // InvokeID, the first word of every request, is patched into the frame before each send.
    const std::string periph = " InvokeID=1 PeripheralID=" + std::to_string(o.peripheral);
    const std::string call = std::to_string(kFirstCall + static_cast<uint32_t>(index));
    const std::string device = std::to_string(900000 + index);
    const std::string conn = periph + " ConnectionCallID=" + call + " ConnectionDeviceIDType=0 ConnectionDeviceID=" + device;
    if (kind == "hold") return "HOLD_CALL_REQ" + conn + " Reservation=0";
    if (kind == "answer") return "ANSWER_CALL_REQ" + conn;
    if (kind == "clear-call") return "CLEAR_CALL_REQ" + conn;
    if (kind == "dtmf") return "SEND_DTMF_SIGNAL_REQ" + conn + " ToneDuration=100 PauseDuration=50 DTMFString=12";
    // Retrieve names the same call through the held-connection fields instead of the connection
    // fields.
    if (kind == "retrieve")
        return "RETRIEVE_CALL_REQ" + periph + " HeldConnCallID=" + call + " HeldConnDeviceIDType=0 HeldConnDeviceID=" + device;
    if (kind == "snapshot") return "SNAPSHOT_CALL_REQ" + conn;
    // make-call places a call from the session's device, used as AgentInstrument.
    if (kind == "make-call")
        return "MAKE_CALL_REQ" + periph +
               " CallPlacementType=0 CallMannerType=0 AlertRings=0 CallOption=0 FacilityType=0 "
               "AnsweringMachine=0 Priority=0 PostRoute=0 NumNamedVariables=0 NumNamedArrays=0 "
               "SkillGroupNumber=0xFFFFFFFF AgentInstrument=" + device + " DialedNumber=5550100";
    // The empty line marks an unknown kind; ParseControlOptions relies on it to reject the kind.
    return "";
}

// Passes 3600 as the duration limit, checks each request kind by asking ControlRequestLine for a
// line, and gives a handler that returns false for every extra word and value.
bool ParseControlOptions(const std::vector<std::string>& args, ControlOptions* o, std::string* error) {
    return ParseSessionOptions(
        args, o, 3600, [&](const std::string& kind) { return !ControlRequestLine(*o, kind, 0).empty(); },
        [](const std::string&, const std::string&) { return false; }, error);
}

int RunControlMode(const ControlOptions& o) {
    const Answers answers;
    // More threads than sessions would leave threads with nothing to do.
    const int threads = std::min(o.threads, o.sessions);
    std::vector<std::vector<std::unique_ptr<Session>>> perThread(static_cast<size_t>(threads));
    std::vector<int> firstOf(static_cast<size_t>(threads));
    for (int i = 0, t = 0; t < threads; ++t) {
        firstOf[static_cast<size_t>(t)] = i;
        // Splits as evenly as possible, first threads taking the extra: 10 sessions on 4 threads
        // gives 3, 3, 2, 2 with first indexes 0, 3, 6, 8.
        const int count = o.sessions / threads + (t < o.sessions % threads ? 1 : 0);
        for (int k = 0; k < count; ++k, ++i) perThread[static_cast<size_t>(t)].push_back(std::make_unique<Session>());
    }
    // Atomic because every opener thread updates them.
    std::atomic<int> opened{0};
    std::atomic<bool> openFailed{false};
    const int64_t openBegin = NowNs();
    {
        std::vector<std::thread> openers;
        for (int t = 0; t < threads; ++t)
            openers.emplace_back([&, t] {
                if (!OpenAll(o, perThread[static_cast<size_t>(t)], firstOf[static_cast<size_t>(t)]))
                    openFailed = true;
                else
                    opened += static_cast<int>(perThread[static_cast<size_t>(t)].size());
            });
        for (auto& th : openers) th.join();
    }
    // The open phase is reported before the failure check, so a failed open still prints its
    // counts.
    printf("RESULT mode=control phase=open sessions=%d opened=%d seconds=%.2f\n", o.sessions, opened.load(),
           static_cast<double>(NowNs() - openBegin) / 1e9);
    fflush(stdout);
    if (openFailed) return 1;
    // Written only after every session is open, as a signal for whatever waits on the file.
    if (!o.readyFile.empty()) std::ofstream(o.readyFile) << "ready\n";

    // The timeline: warm-up from now to measureNs, measuring until stopNs, then at most the drain
    // wait.
    const int64_t measureNs = NowNs() + static_cast<int64_t>(o.warmup * 1e9);
    const int64_t stopNs = measureNs + static_cast<int64_t>(o.duration * 1e9);
    // One tally per thread, each written only by its own driver.
    std::vector<Tally> tallies(static_cast<size_t>(threads));
    {
        std::vector<std::thread> drivers;
        for (int t = 0; t < threads; ++t)
            drivers.emplace_back([&, t] {
                Drive(perThread[static_cast<size_t>(t)], measureNs, stopNs, answers, &tallies[static_cast<size_t>(t)]);
            });
        for (auto& th : drivers) th.join();
    }
    Tally all;
    for (const Tally& t : tallies) {
        all.latency.Merge(t.latency);
        all.answered += t.answered;
        all.unanswered += t.unanswered;
        all.failed = all.failed || t.failed;
        // Keeps the first refusal of the lowest-numbered thread that had one, which need not be
        // the earliest in time.
        if (all.refused == 0 && t.refused) all.firstRefusalType = t.firstRefusalType, all.firstRefusalCode = t.firstRefusalCode;
        all.refused += t.refused;
    }
    // The sessions end with CLOSE_REQ; the server's end of each connection is not awaited.
    const std::vector<uint8_t> closeFrame = CloseFrame();
    for (auto& mine : perThread)
        for (auto& s : mine) (void)s->conn.WriteAll(closeFrame);
    std::string refusal = "none";
    if (all.refused) {
        // Printed as type name and code, such as "FAILURE_CONF/5".
        refusal = MsgTypeName(static_cast<int32_t>(all.firstRefusalType));
        refusal += "/" + std::to_string(all.firstRefusalCode);
    }
    std::string kinds;
    for (const std::string& k : o.requests) kinds += (kinds.empty() ? "" : ",") + k;
    // per_second divides the answers by the measuring duration alone, not the warm-up or drain.
    printf("RESULT mode=control phase=requests sessions=%d requests=%s answered=%llu per_second=%.0f "
           "p50_us=%lld p99_us=%lld max_us=%lld refused=%llu first_refusal=%s unanswered=%llu failed=%d\n",
           o.sessions, kinds.c_str(), static_cast<unsigned long long>(all.answered),
           static_cast<double>(all.answered) / o.duration, static_cast<long long>(all.latency.Percentile(50)),
           static_cast<long long>(all.latency.Percentile(99)), static_cast<long long>(all.latency.Max()),
           static_cast<unsigned long long>(all.refused), refusal.c_str(),
           static_cast<unsigned long long>(all.unanswered), all.failed ? 1 : 0);
    // Refusals alone do not fail the run; a failure or any unanswered request does.
    return all.failed || all.unanswered ? 1 : 0;
}

}  // namespace parloload
