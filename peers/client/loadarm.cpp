/*
 * Drives the arm mode. RunArmMode builds every session's request frames up front with
 * ArmRequestFrame, deals the sessions round-robin over the threads and opens them in parallel.
 * Each driver thread then keeps one request outstanding per session in a closed loop through
 * PollSessions. Send patches a fresh InvokeID into the step's prebuilt frame, and the ready
 * callback accepts only the frame carrying that InvokeID, checks its type and ARMStatus, times it
 * when it lies in the measured window and sends the next step. Each thread fills its own ArmTally,
 * and the tallies are merged only after every driver has joined.
 */
#include "peers/client/loadarm.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/msgclass.h"
#include "ctimsg/msgtypes.h"
#include "ctimsg/names.h"
#include "ctimsg/servicemask.h"
#include "peers/client/loadevent.h"

namespace parloload {

namespace {

// After stopNs the wait goes on this long for answers still outstanding. No new request is sent
// then, so waiting only falls; a request still unanswered at its end counts as unanswered and
// fails the run.
constexpr int kDrainWaitMs = 5000;
// The largest --ecc-vars that ParseArmOptions takes.
constexpr int kMaxEccVars = 10;
// The MRDID that both request kinds carry.
constexpr int32_t kMediaRoutingDomain = 5;
// Four variables of 30 characters make an ECC of 200 bytes.
constexpr size_t kEccValueLength = 30;

// One request kind of a session: its frame, built once with InvokeID 0 and patched by Send before
// each write, and the message type its answer must have.
struct ArmStep {
    std::string kind;
    std::vector<uint8_t> frame;
    uint32_t answer = 0;
};

// One session's closed loop: next indexes the step now outstanding or about to be sent,
// outstanding is the InvokeID awaited (0 for none), and sentNs is when that request went out.
// InvokeIDs start at 100, so an awaited one is not 0.
struct ArmSession {
    Conn conn;
    int index = 0;
    std::vector<ArmStep> steps;
    size_t next = 0;
    uint32_t invokeID = 100;
    uint32_t outstanding = 0;
    int64_t sentNs = 0;
};

// One driver thread's counts. Only that thread touches them, so there is no locking; RunArmMode
// merges them after the join.
struct ArmTally {
    Histogram all;
    std::map<std::string, Histogram> byKind;
    std::map<uint32_t, uint64_t> answersByType;
    uint64_t answered = 0, refused = 0, wrong = 0, unanswered = 0;
    bool broken = false;
};

// Stamps the next InvokeID into the word right after the header and takes the time before writing,
// so the measured delay includes the write. outstanding is set even when the write then fails.
bool Send(ArmSession& s) {
    ArmStep& step = s.steps[s.next];
    s.outstanding = s.invokeID++;
    plat::StoreBE32(step.frame.data() + kHeaderBytes, s.outstanding);
    s.sentNs = NowNs();
    return s.conn.WriteAll(step.frame);
}

}  // namespace

bool IsArmMode(const std::string& mode) { return mode == "arm"; }

// Base 0 in strtoll also takes hex, such as 0x21. A known word with an out-of-range value returns
// false, and ParseSessionOptions then reports it as a bad word.
bool ParseArmOptions(const std::vector<std::string>& args, ArmOptions* o, std::string* error) {
    auto more = [o](const std::string& a, const std::string& v) {
        char* end = nullptr;
        const long long n = std::strtoll(v.c_str(), &end, 0);
        if (v.empty() || *end) return false;
        if (a == "--path" && n >= 0 && n <= 0x7FFFFFFF) o->path = static_cast<int32_t>(n);
        else if (a == "--agent-first" && n >= 0 && n <= 0x7FFFFFFF) o->agentFirst = static_cast<uint32_t>(n);
        else if (a == "--ecc-vars" && n >= 0 && n <= kMaxEccVars) o->eccVars = static_cast<int>(n);
        else return false;
        return true;
    };
    // Allows at most 1e6 seconds for --duration and --warmup; only media-login and offer-task pass
    // --requests.
    return ParseSessionOptions(
        args, o, 1e6, [](const std::string& k) { return k == "media-login" || k == "offer-task"; }, more, error);
}

std::vector<uint8_t> ArmRequestFrame(const ArmOptions& o, const std::string& kind, int index, uint32_t* answer) {
    namespace el = elementid;
    // Unsigned sum, then int32: agentFirst 200000 and session 7 give agent 200007.
    const int32_t agent = static_cast<int32_t>(o.agentFirst + static_cast<uint32_t>(index));
    BaseMSGPtr m;
    if (kind == "media-login") {
        m = catalog::CreateMessage(MEDIA_LOGIN_REQ);
        // Only holds the place that Send overwrites.
        m->SetUINT(el::InvokeID, 0);
        m->SetINT(el::MRDID, kMediaRoutingDomain);
        m->SetINT(el::ZURAgentID, agent);
        m->SetUSHORT(el::AgentMode, 0);
        m->SetBOOL(el::IsAvailable, 1);
        m->SetUINT(el::MaxTaskLimit, 3);
        m->SetSTRING(el::AgentInfo, "load agent " + std::to_string(index));
        *answer = MEDIA_LOGIN_RESP;
    } else if (kind == "offer-task") {
        m = catalog::CreateMessage(OFFER_APPLICATION_TASK_REQ);
        m->SetUINT(el::InvokeID, 0);
        m->SetINT(el::MRDID, kMediaRoutingDomain);
        m->SetINT(el::ZURAgentID, agent);
        m->SetTaskID(el::PreviousZURTaskID, 1u, 2u, static_cast<uint32_t>(index));
        m->SetINT(el::ARMSkillGroupID, 11);
        m->SetINT(el::ARMServiceID, 12);
        for (uint32_t n = 0; n < 10; ++n)
            m->SetSTRING(el::CallVariable1 + n, "call variable " + std::to_string(n + 1) + " of the offered task");
        // NumNamedVariables counts only the SetECC calls that return 0. Variable v holds 30 copies
        // of 'a' + v, so user.load.var1 is thirty 'b's.
        int vars = 0;
        for (int v = 1; v <= o.eccVars; ++v)
            if (m->SetECC(el::ExpandedCallContxt, "user.load.var" + std::to_string(v),
                          std::string(kEccValueLength, static_cast<char>('a' + v))) == 0)
                ++vars;
        m->SetUSHORT(el::NumNamedVariables, static_cast<uint16_t>(vars));
        m->SetUSHORT(el::NumNamedArrays, 0);
        *answer = OFFER_APPLICATION_TASK_RESP;
    } else {
        // An unknown kind yields an empty frame, which RunArmMode turns into exit status 2.
        return {};
    }
    return Frame(*m);
}

int RunArmMode(const ArmOptions& o) {
    // The ECC names must be defined before ArmRequestFrame sets them.
    DefineFanoutVariables();
    const uint32_t services = o.services ? o.services : servicemask::AGENT_REPORTING;
    // Never more threads than sessions, so no thread is left without sessions.
    const int threads = std::min(o.threads, o.sessions);
    std::vector<std::vector<std::unique_ptr<ArmSession>>> perThread(static_cast<size_t>(threads));
    for (int i = 0; i < o.sessions; ++i) {
        auto s = std::make_unique<ArmSession>();
        s->index = i;
        for (const std::string& kind : o.requests) {
            ArmStep step{kind, {}, 0};
            step.frame = ArmRequestFrame(o, kind, i, &step.answer);
            // A frame too short for the InvokeID word that Send patches (an unknown kind or an
            // encode failure) ends the run with status 2 before any connection is made.
            if (step.frame.size() < kHeaderBytes + 4) return 2;
            s->steps.push_back(std::move(step));
        }
        // Round-robin: 5 sessions over 2 threads give thread 0 sessions 0, 2 and 4, and thread 1
        // sessions 1 and 3.
        perThread[static_cast<size_t>(i % threads)].push_back(std::move(s));
    }
    // What the ECC adds to an offer, as sent.
    ArmOptions bare = o;
    bare.eccVars = 0;
    uint32_t ignored = 0;
    // Session 0's offer with the configured ECC variables minus the same offer with none.
    const long eccBytes = static_cast<long>(ArmRequestFrame(o, "offer-task", 0, &ignored).size()) -
                          static_cast<long>(ArmRequestFrame(bare, "offer-task", 0, &ignored).size());
    const int64_t openBegin = NowNs();
    // Written by every opener thread and read after the join, hence atomic.
    std::atomic<bool> opened{true};
    {
        std::vector<std::thread> openers;
        for (auto& mine : perThread)
            openers.emplace_back([&] {
                for (auto& s : mine) {
                    // Each thread opens its sessions one after another, blocking. A failure stops
                    // that thread's remaining opens while the other threads go on.
                    if (!OpenSessionWith(s->conn, o, services, s->index,
                                         {"ApplicationPathID=" + std::to_string(o.path),
                                          "UniqueInstanceID=" + o.ident + "-uii-" + std::to_string(s->index)})) {
                        opened = false;
                        return;
                    }
                    // The drivers read through ReadSome, which must return 0 rather than block
                    // when nothing is waiting.
                    s->conn.SetNonBlocking();
                }
            });
        for (auto& th : openers) th.join();
    }
    printf("RESULT mode=arm phase=open sessions=%d path=%d ecc_bytes=%ld seconds=%.2f ok=%d\n", o.sessions, o.path,
           eccBytes, static_cast<double>(NowNs() - openBegin) / 1e9, opened ? 1 : 0);
    fflush(stdout);
    if (!opened) return 1;
    // Written only once every session is open, so a script waiting on it starts against open
    // sessions.
    if (!o.readyFile.empty()) std::ofstream(o.readyFile) << "ready\n";

    // With warmup 2 and duration 10, only requests sent from 2 s on and answered before 12 s are
    // timed.
    const int64_t measureNs = NowNs() + static_cast<int64_t>(o.warmup * 1e9);
    const int64_t stopNs = measureNs + static_cast<int64_t>(o.duration * 1e9);
    std::vector<ArmTally> tallies(static_cast<size_t>(threads));
    {
        std::vector<std::thread> drivers;
        for (int t = 0; t < threads; ++t)
            drivers.emplace_back([&, t] {
                auto& mine = perThread[static_cast<size_t>(t)];
                ArmTally& tally = tallies[static_cast<size_t>(t)];
                // Counts this thread's sessions with a request outstanding; the poll ends when it
                // reaches 0 or the drain deadline passes.
                size_t waiting = 0;
                for (auto& s : mine) {
                    if (Send(*s)) ++waiting;
                    else tally.broken = true, s->outstanding = 0;
                }
                PollSessions(
                    mine, stopNs + int64_t{kDrainWaitMs} * 1000000, [&] { return waiting > 0; },
                    [&](ArmSession& s) {
                        fprintf(stderr, "parlo-load: session %d: the server closed the connection\n", s.index);
                        tally.broken = true;
                        // A lost session with a request outstanding no longer holds the wait open.
                        if (s.outstanding) --waiting, s.outstanding = 0;
                    },
                    [&](ArmSession& s) {
                        bool done = false;
                        if (!s.conn.TakeFrames([&](uint32_t type, const uint8_t* f, size_t len) {
                                // The answer is the first frame in the batch with at least header
                                // plus 8 bytes whose first body word is the awaited InvokeID.
                                // Every other frame, including any after the answer in the same
                                // batch, is taken off the input and dropped.
                                if (done || s.outstanding == 0 || len < kHeaderBytes + 8 ||
                                    plat::LoadBE32(f + kHeaderBytes) != s.outstanding)
                                    return;
                                done = true;
                                const ArmStep& step = s.steps[s.next];
                                // Counts every matched answer, warm-up and drain included, unlike
                                // answered.
                                ++tally.answersByType[type];
                                // ARMStatus follows the InvokeID in both answers.
                                if (type != step.answer) ++tally.wrong;
                                else if (plat::LoadBE32(f + kHeaderBytes + 4) != 0) ++tally.refused;
                            }))
                            tally.broken = true;
                        // A wrong type or a refusal is still timed, and the loop still moves on.
                        if (!done) return;
                        const int64_t now = NowNs();
                        if (s.sentNs >= measureNs && now < stopNs) {
                            tally.all.Add(now - s.sentNs);
                            tally.byKind[s.steps[s.next].kind].Add(now - s.sentNs);
                            ++tally.answered;
                        }
                        s.outstanding = 0;
                        // Steps cycle, so with the default requests each session alternates
                        // media-login and offer-task.
                        s.next = (s.next + 1) % s.steps.size();
                        // A send that fails before stopNs leaves outstanding set, so that session
                        // also counts as unanswered.
                        if (now < stopNs && Send(s)) return;
                        if (now < stopNs) tally.broken = true;
                        --waiting;
                    });
                // Sessions still awaiting an answer when the drain deadline passed.
                for (auto& s : mine)
                    if (s->outstanding) ++tally.unanswered;
            });
        for (auto& th : drivers) th.join();
    }
    ArmTally all;
    for (const ArmTally& t : tallies) {
        all.all.Merge(t.all);
        for (const auto& [k, h] : t.byKind) all.byKind[k].Merge(h);
        for (const auto& [k, n] : t.answersByType) all.answersByType[k] += n;
        all.answered += t.answered, all.refused += t.refused, all.wrong += t.wrong, all.unanswered += t.unanswered;
        all.broken = all.broken || t.broken;
    }
    // CLOSE_REQ goes to every session without waiting for its answer, and write failures are
    // ignored. The connections close when perThread is destroyed on return.
    const std::vector<uint8_t> closeFrame = CloseFrame();
    for (auto& mine : perThread)
        for (auto& s : mine) (void)s->conn.WriteAll(closeFrame);
    for (const auto& [kind, h] : all.byKind)
        printf("KIND mode=arm kind=%s answered=%llu per_second=%.0f p50_us=%lld p99_us=%lld max_us=%lld\n",
               kind.c_str(), static_cast<unsigned long long>(h.Total()), static_cast<double>(h.Total()) / o.duration,
               static_cast<long long>(h.Percentile(50)), static_cast<long long>(h.Percentile(99)),
               static_cast<long long>(h.Max()));
    std::string byType;
    for (const auto& [k, n] : all.answersByType)
        byType += (byType.empty() ? "" : ",") + std::string(MsgTypeName(static_cast<int32_t>(k))) + ":" +
                  std::to_string(n);
    // Any lost connection, unanswered request, answer of another type or non-zero ARMStatus gives
    // exit status 1.
    const bool failed = all.broken || all.unanswered || all.wrong || all.refused;
    printf("RESULT mode=arm phase=requests sessions=%d answered=%llu per_second=%.0f p50_us=%lld p99_us=%lld "
           "max_us=%lld answers_by_type=%s refused=%llu wrong=%llu unanswered=%llu failed=%d\n",
           o.sessions, static_cast<unsigned long long>(all.answered), static_cast<double>(all.answered) / o.duration,
           static_cast<long long>(all.all.Percentile(50)), static_cast<long long>(all.all.Percentile(99)),
           static_cast<long long>(all.all.Max()), byType.empty() ? "none" : byType.c_str(),
           static_cast<unsigned long long>(all.refused), static_cast<unsigned long long>(all.wrong),
           static_cast<unsigned long long>(all.unanswered), failed ? 1 : 0);
    fflush(stdout);
    return failed ? 1 : 0;
}

}  // namespace parloload
