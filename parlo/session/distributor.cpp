// Output: the distributor, the per-session filters and the senders. The decisions (lists,
// filters, tailoring, the fan-out loop) live in outfilter and fanout; this file walks the
// session tables under the master lock and feeds them.
#include <algorithm>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/failurecodes.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/msgtypes.h"
#include "ctimsg/names.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "nuvlib/stdqueue.h"
#include "parlo/common/meterids.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/agent.h"
#include "parlo/model/validate.h"
#include "parlo/session/distributor.h"
#include "parlo/session/fanout.h"
#include "parlo/session/openpush.h"
#include "parlo/session/outfilter.h"
#include "parlo/session/session.h"
#include "parlo/session/sessionports.h"
#include "parlo/session/teamdirectory.h"
#include "platform/clock.h"

namespace {
// Delivers outgoing messages to client sessions: broadcasts over service lists, explicit device
// lists or every session, the agent-event broadcast, single-session sends, the failure
// confirmations and the open-time pushes. Broadcasts turn each session into a Candidate (a
// RecipientView snapshot plus a Target) under the master session lock and keep one candidate set
// per service list, rebuilt only when the session layer's recipient generation moves. A set goes
// with one encoded frame to FanOutShared through SessionFanoutSink, which shares the frame or
// sends tailored copies. Single-session sends build a frame in SendMSG, tailor it and reach
// SendSessionMSG, which applies the send filters and the capture, monitor, meter and trace steps
// before the transport. Where both are taken, the server lock comes before the master lock, and
// the master lock before a session's own lock.
constexpr const char* kBanner = "#################################################";
// Limit for WriteMSG by application path: the walk goes on only while each session sent to is a
// Tressik client, and it stops after this many sends.
constexpr int kTressikAppPathSessions = 4;

// text is a printf format that must take, in this order, the status name, the failing element's
// name and its occurrence, all read from msg after a failed ValidateToSend; the two banner lines
// frame the report.
void TraceInvalid(const char* text, BaseMSG& msg) {
    EMSTraceMessage("%s", kBanner);
    EMSTraceMessage("###!!!Invalide Message INGORE and CONTINUE !!!###");
    EMSTraceMessage(text, StatusCodeName(static_cast<int32_t>(msg.GetStatus())),
                    ElementName(static_cast<int32_t>(msg.GetFailingElement())),
                    static_cast<int>(msg.GetFailingOccurrence()));
    EMSTraceMessage("%s", kBanner);
}

// Worked out once per send or fan-out and handed to the send filters, which take it as an input.
bool ServerStopping() {
    SessionServer& server = GetSessionServer();
    return server.IsStoppingRequestsPending() || server.IsShuttingDown();
}

// The list of the session layer that a RecipientList names.
int ServiceListIndex(RecipientList list) {
    // Explicit and AllSessions have no service list and give -1, so WriteMSG builds their
    // candidates itself and never hands them to RecipientsOf.
    switch (list) {
        case RecipientList::AllEvents: return SessionProtocol::ListAllEvents;
        case RecipientList::PeripheralMonitor: return SessionProtocol::ListPeripheralMonitor;
        case RecipientList::ClientMonitor: return SessionProtocol::ListClientMonitor;
        case RecipientList::Supervisor: return SessionProtocol::ListSupervisor;
        case RecipientList::Server: return SessionProtocol::ListServer;
        case RecipientList::WEXA: return SessionProtocol::ListWEXA;
        case RecipientList::AllTaskEvents: return SessionProtocol::ListAllTaskEvents;
        case RecipientList::TaskMonitor: return SessionProtocol::ListTaskMonitor;
        case RecipientList::Explicit:
        case RecipientList::AllSessions: break;
    }
    return -1;
}

// The encoder's form of a session's registered variables; null (all) when it has none.
const ECCSelection* SelectionOf(const SessionProtocol& session, std::deque<ECCSelection>& store) {
    const auto& registered = session.GetRegisteredVariables();
    if (!registered) return nullptr;
    // Each call appends a new selection to store and returns its address; a deque keeps earlier
    // elements in place as more are added, so every pointer handed out stays valid as long as
    // store does.
    ECCSelection& selection = store.emplace_back();
    selection.reserve(registered->size());
    for (const auto& v : *registered) {
        ECCExpandedCallVariable entry;
        entry.ExpandedCallVariableID = static_cast<int32_t>(v.id);
        entry.EnterpriseName = v.name;
        selection.push_back(std::move(entry));
    }
    return &selection;
}

// The distributor's frames are session frames: the fan-out hands them back as transport
// messages.
SessionMSG& AsSessionMSG(TransportMSG& frame) { return static_cast<SessionMSG&>(frame); }
const SessionMSG& AsSessionMSG(const TransportMSG& frame) { return static_cast<const SessionMSG&>(frame); }
// Ownership passes from the TransportMSG pointer to the SessionMSG pointer through release, so
// there is one owner at every step; the frame must really be a SessionMSG.
std::unique_ptr<SessionMSG> AsSessionMSG(std::unique_ptr<TransportMSG> frame) {
    return std::unique_ptr<SessionMSG>(static_cast<SessionMSG*>(frame.release()));
}

// What a candidate's target points at: the session, and what a copy reads of it beyond the
// view, so that a fan-out touches no session field but the connection's ring.
struct Target {
    // Borrowed from the session tables, not owned; a candidate reaches it through
    // Candidate::target, which CandidateOf always points at one of these.
    SessionProtocol* session = nullptr;
    StdQueue* monitors = nullptr;  // SessionMonitorsForFanOut
};

// Sends through the session layer: a recipient that takes the frame unchanged gets it by
// reference (SendSharedMSG), copies are SessionMSG copies, re-encoded bytes replace a
// SessionMSG's frame, and each frame goes to the session's filtered send.
class SessionFanoutSink : public SharingSink {
public:
    // The fan-out of one frame through `post` begins; the per-event facts are worked out.
    void Begin(SharedPost& post, BaseMSG& msg) {
        // post must outlive the fan-out: ShareFrame hands it to each sharing session until Finish
        // clears it.
        post_ = &post;
        // Message type, MonitorID presence, the trace choice and the stopping state are computed
        // once here rather than once per recipient.
        output_ = SessionProtocol::SharedOutputFor(msg, ServerStopping());
    }
    // The meter moves once for the whole fan-out.
    void Finish() {
        // metered counts only the recipients SendSharedMSG let through; one UpdateMeterTimes call
        // adds them all, and zeroing it leaves the sink ready for another Begin. Copies sent
        // through SendFrame are metered one by one in ProcessOutputMessage instead.
        if (output_.metered > 0)
            GetSessionServer().UpdateMeterTimes(meter::ClientMessages, static_cast<int32_t>(output_.type),
                                                output_.metered);
        output_.metered = 0;
        post_ = nullptr;
    }
    void ShareFrame(const Candidate& to, BaseMSG& msg) override {
        // The cast holds because every candidate's target is a Target made by CandidateOf; the
        // session's result is dropped, so the fan-out goes on whatever it returns.
        const auto& target = *static_cast<const Target*>(to.target);
        (void)target.session->SendSharedMSG(*post_, msg, output_, to.view, target.monitors);
    }
    std::unique_ptr<TransportMSG> CopyFrame(const TransportMSG& frame) override {
        // Copies stay SessionMSGs, so ReplaceFrame and SendFrame can cast them back.
        return SessionMSG::Copy(AsSessionMSG(frame));
    }
    int ReplaceFrame(TransportMSG& frame, const uint8_t* data, int32_t length, uint32_t version) override {
        // The recipient's re-encoded bytes, made for its client version, replace the copy's
        // contents in place.
        return AsSessionMSG(frame).Replace(data, length, version);
    }
    void SendFrame(const Candidate& to, std::unique_ptr<TransportMSG> frame, const FrameStamp&,
                   BaseMSG& msg) override {
        SessionProtocol* session = static_cast<const Target*>(to.target)->session;
        // Queued for the transport's writers: the fan-out itself makes no socket writes. A
        // failed connection has failed its session: the distribution goes on.
        (void)session->SendSessionMSG(AsSessionMSG(std::move(frame)), msg, true);
    }
    // TraceRecipientFailure both reports the failure and gives the answer the fan-out uses to
    // decide whether to go on with the next recipient.
    bool RecipientFailed(const Candidate& to, bool copying) override {
        return TraceRecipientFailure(to, copying);
    }

private:
    // Non-null only between Begin and Finish.
    SharedPost* post_ = nullptr;
    SessionProtocol::SharedOutput output_;
};

// The agent-event fan-out stops at the first recipient it cannot allocate a frame for; a
// recipient whose tailoring fails is skipped without a word, as before.
class AgentEventSink : public SessionFanoutSink {
public:
    bool RecipientFailed(const Candidate& to, bool copying) override {
        // copying false means the tailoring failed: returning true skips the recipient quietly. A
        // failed copy is traced, recorded in failed and ends the fan-out by returning false.
        if (!copying) return true;
        TraceAgentEventFailure(to.view.sessionID);
        failed = true;
        return false;
    }
    static void TraceAgentEventFailure(uint32_t sessionID) {
        if (EMSGetTraceMask() & tracebit::kDefault)
            EMSTraceMessage("SessionProtocol::FilterAgentEventToAllEventClients - Error SessionMSG allocation failed for session %lu",
                            static_cast<unsigned long>(sessionID));
    }
    // Read by FilterAgentEventToAllEventClients after Distribute and turned into its 0 result.
    bool failed = false;
};


// The filter and tailoring inputs of a session that its public fields give; the two event
// masks are filled by the members that may read them.
RecipientView PublicView(SessionProtocol& session, std::deque<ECCSelection>& selections) {
    RecipientView view;
    // The session ID is narrowed to 32 bits; tressik below is an exact match on the client
    // signature.
    view.sessionID = static_cast<uint32_t>(session.GetSessionID());
    view.state = session.GetSessionState();
    view.version = session.GetClientVersion();
    view.peripheralID = session.GetPeripheralID();
    view.serviceMask = session.GetServiceMask();
    view.registeredCallVars = session.GetRegisteredCallVars();
    // The view's pointer refers into selections, so it stays good only while the caller keeps that
    // deque.
    view.registeredVariables = SelectionOf(session, selections);
    view.tressik = session.GetClientSignature() == "Tressik";
    view.traceFlags = session.GetTraceFlags();
    view.captured = session.IsCaptured();
    return view;
}

// The candidates of a distribution with the targets they point at; both stay where they
// were made (deques) while the candidates are walked.
struct CandidateStore {
    std::deque<ECCSelection> selections;
    std::deque<Target> targets;
};

// A session as a fan-out candidate, with its event masks (master lock held).
Candidate CandidateOf(SessionProtocol& session, bool fromAllEvents, CandidateStore& store) {
    // The target is appended to store.targets and the candidate points into it; since a deque
    // never moves its elements on emplace_back, earlier candidates keep valid targets while more
    // are made.
    Candidate c;
    c.view = PublicView(session, store.selections);
    c.view.callMsgMask = session.GetCallMSGMask();
    c.view.agentStateMask = session.GetAgentStateMask();
    // True only for candidates taken from the all-events list.
    c.fromAllEvents = fromAllEvents;
    c.target = &store.targets.emplace_back(Target{&session, session.SessionMonitorsForFanOut()});
    return c;
}

// The global trace bit that FanOutShared is told to trace every recipient under.
bool TraceAll() { return (EMSGetTraceMask() & tracebit::TR_PROC_4) != 0; }

// The candidates of one service list, made again only when the session layer says that a
// session joined or left a list or changed what the fan-out reads of it; an event walks them
// as they stand.
struct ListRecipients {
    // The RecipientGeneration value the candidates were built at; any other current value marks
    // them stale.
    uint64_t generation = 0;
    CandidateStore store;
    // Each candidate points into store, so the two must live and die together in this object.
    std::vector<Candidate> candidates;
};

// The list's recipients (master lock held). Held by reference count: a distribution that a
// fan-out sets off (a session monitor's) may make them again while the outer one walks them.
std::shared_ptr<const ListRecipients> RecipientsOf(int list) {
    // One cached slot per service list for the life of the process; list must lie in
    // 0..kServiceLists-1, so the -1 that ServiceListIndex gives for Explicit or AllSessions must
    // not reach here.
    static std::shared_ptr<const ListRecipients> lists[SessionProtocol::kServiceLists];
    std::shared_ptr<const ListRecipients>& kept = lists[list];
    const uint64_t generation = SessionProtocol::RecipientGeneration();
    // Built on first use or when the generation moved: a set built at generation 7 with the layer
    // now at 8 is replaced by a fresh one, while a caller still holding the old shared_ptr keeps
    // walking the old set untouched.
    if (kept == nullptr || kept->generation != generation) {
        auto fresh = std::make_shared<ListRecipients>();
        fresh->generation = generation;
        const std::deque<SessionProtocol*>& sessions = SessionProtocol::ServiceListOf(list);
        fresh->candidates.reserve(sessions.size());
        for (SessionProtocol* s : sessions)
            fresh->candidates.push_back(CandidateOf(*s, list == SessionProtocol::ListAllEvents, fresh->store));
        kept = std::move(fresh);
    }
    return kept;
}

// The one frame, encoded once, to the candidates of every part in order through the session
// layer, shared by reference where the tailoring leaves it as it is (master lock held).
int Distribute(std::unique_ptr<TransportMSG> frame, BaseMSG& msg, std::span<const std::span<const Candidate>> parts,
               SessionFanoutSink& sink, const FanoutRules& rules = {}) {
    // frame must be a SessionMSG; its type, client version and service mask form the stamp against
    // which each recipient is compared.
    const SessionMSG& encoded = AsSessionMSG(*frame);
    const FrameStamp stamp{encoded.GetType(), encoded.ClientVersion(), encoded.ServiceMask()};
    size_t recipients = 0;
    // The total over every part tells the SharedPost how many recipients may share the one frame.
    for (std::span<const Candidate> part : parts) recipients += part.size();
    SharedPost post(std::move(frame), recipients);
    sink.Begin(post, msg);
    const bool traceAll = TraceAll();
    int handed = 0;
    // Every part goes through FanOutShared in order with the same stamp, sink and rules; handed is
    // the sum of what each part returns.
    for (std::span<const Candidate> part : parts) handed += FanOutShared(post.Frame(), stamp, msg, part, traceAll, sink, rules);
    // Post is called once, after every part has been walked, and the sink is finished only after
    // that, so the meter moves after the post.
    post.Post();
    sink.Finish();
    return handed;
}

// The server lock when this thread does not hold it yet.
LockGuard<CTILockObject> HoldServerLock(const char* caller) {
    // Returned by value: the lock stays held until the caller's guard variable goes out of scope.
    return LockGuard<CTILockObject>(GetSessionServer().ServerLock(), caller);
}

}  // namespace

// ---------------------------------------------------------------- the distributor

int SessionProtocol::WriteMSG(const char* deviceKey, int32_t peripheralID, BaseMSG& msg, int distribution) {
    // One frame for every recipient, encoded without a session's ID or service mask; any
    // per-recipient re-encoding happens in the fan-out.
    std::unique_ptr<SessionMSG> frame = SessionMSG::CreateFromBaseMSG(0, 24, 0, msg);
    if (frame == nullptr) {
        if (EMSGetTraceMask() & tracebit::kDefault) EMSTraceMessage("SessionProtocol::WriteMSG - Error SessionMSG allocation failed");
        // Only a failed allocation gives 0; every other path returns what the frame overload
        // returns.
        return 0;
    }
    std::vector<DeviceEntry> list;
    // A null deviceKey leaves the explicit list empty, so an Explicit distribution finds no one.
    if (deviceKey != nullptr) list.push_back({peripheralID, deviceKey});
    return WriteMSG(std::move(frame), list, msg, distribution);
}

int SessionProtocol::WriteMSG(std::unique_ptr<SessionMSG> frame, const std::vector<DeviceEntry>& list, BaseMSG& msg,
                              int distribution) {
    SessionProtocol* master = Master();
    // With no master session or no frame nothing is sent, yet 1 is returned.
    if (master == nullptr || frame == nullptr) return 1;
    LockGuard<CTILockObject> hold(master->SessionLock(), "SessionProtocol::WriteMSG");
    // The service lists' recipients as kept; the explicit list and every session as found now.
    CandidateStore store;
    // parts holds spans into found and into the kept sets, so both must outlive Distribute; found
    // is a deque so adding a vector leaves the earlier ones, and the spans over them, in place.
    std::deque<std::vector<Candidate>> found;
    // Holding the shared_ptrs keeps each cached set alive even if a nested distribution rebuilds
    // the cache slot during the fan-out.
    std::vector<std::shared_ptr<const ListRecipients>> kept;
    std::vector<std::span<const Candidate>> parts;
    for (RecipientList which : DistributionLists(distribution)) {
        if (which == RecipientList::Explicit || which == RecipientList::AllSessions) {
            std::vector<Candidate>& now = found.emplace_back();
            auto add = [&](SessionProtocol* s) { now.push_back(CandidateOf(*s, false, store)); };
            if (which == RecipientList::Explicit) {
                for (const DeviceEntry& entry : list) {
                    // Each entry is looked up by device key and peripheral ID; one that finds no
                    // session is skipped without a trace.
                    SessionProtocol* s = FindSessionByDevice(entry.deviceKey.c_str(), static_cast<uint32_t>(entry.peripheralID));
                    if (s != nullptr) add(s);
                }
            } else {
                for (SessionProtocol* s : AllSessions()) add(s);
            }
            // The span is taken after the vector is filled, and nothing is added to it afterwards,
            // so its storage cannot move under the span.
            parts.emplace_back(now);
        } else {
            // A service list contributes its cached candidates as they stand, kept alive by the
            // pointer stored in kept.
            parts.emplace_back(kept.emplace_back(RecipientsOf(ServiceListIndex(which)))->candidates);
        }
    }
    SessionFanoutSink sink;
    (void)Distribute(std::move(frame), msg, parts, sink);
    // 1 whatever the fan-out delivered.
    return 1;
}

int FilterAgentEventToAllEventClients(Agent& agent, BaseMSG& event) {
    // The agent's last all-events state and availability are copied out, updated by the overload
    // below and written back, so the next event is compared against what this one left.
    AgentEventMemory memory{agent.LastAllEventsState(), agent.LastAllEventsAvailability()};
    const bool reasonChanged = agent.IsReasonCodeChanged(event.GetUSHORT(elementid::EventReasonCode));
    const int result = FilterAgentEventToAllEventClients(memory, reasonChanged, event);
    agent.SetLastAllEvents(memory.lastState, memory.lastAvailability);
    return result;
}

int FilterAgentEventToAllEventClients(AgentEventMemory& agent, bool reasonCodeChanged, BaseMSG& event) {
    // changed is worked out once from the event's skill group state, agent state, reason code and
    // availability against the memory; only candidates with AGENT_EVENT_CHANGE_FILTER are held
    // back by it.
    const uint16_t sgState = event.GetUSHORT(elementid::SkillGroupState);
    const bool changed = AgentEventChanged(agent, sgState, event.GetUSHORT(elementid::CTIAgentState),
                                           event.GetUSHORT(elementid::EventReasonCode),
                                           event.GetUINT(elementid::AgentAvailabilityStatus), reasonCodeChanged);
    SessionProtocol* master = SessionProtocol::Master();
    // The memory is already updated before this check, even though nothing is sent without a
    // master.
    if (master == nullptr) return 1;
    // The client look-ups take the server lock, which comes before the master lock.
    const auto server = HoldServerLock("SessionProtocol::FilterAgentEventToAllEventClients");
    LockGuard<CTILockObject> hold(master->SessionLock(), "SessionProtocol::FilterAgentEventToAllEventClients");
    SessionHost& host = master->Host();
    const std::shared_ptr<const ListRecipients> allEvents = RecipientsOf(SessionProtocol::ListAllEvents);
    std::vector<Candidate> candidates;
    candidates.reserve(allEvents->candidates.size());
    // A candidate is dropped when it asks for the change filter and the event did not change, or
    // when the host has no client for its session ID; the rest are copied in list order.
    for (const Candidate& c : allEvents->candidates) {
        if ((c.view.serviceMask & servicemask::AGENT_EVENT_CHANGE_FILTER) != 0 && !changed) continue;
        if (!host.HasClient(c.view.sessionID)) continue;
        candidates.push_back(c);
    }
    // Encoded only when a session takes it; a failed encoding is reported for that session.
    const uint32_t type = event.GetMsgType();
    const int32_t agentState = DistributionAgentState(event);
    // The first candidate whose client version reaches the event's minimum and whose masks take
    // the event type and agent state; with none, nothing is encoded and 1 is returned.
    const auto first = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
        return c.view.version >= event.GetMinVersion() && PassesEventMasks(c.view, type, agentState);
    });
    if (first == candidates.end()) return 1;
    std::unique_ptr<TransportMSG> frame = SessionMSG::CreateFromBaseMSG(0, 24, 0, event);
    if (!frame) {
        // The failed encoding is charged to that first session, the one that would have taken the
        // frame.
        AgentEventSink::TraceAgentEventFailure(first->view.sessionID);
        return 0;
    }
    // Agent events were never converted to UTF-8 nor traced as re-encoded.
    AgentEventSink sink;
    // A single part: the filtered all-events candidates.
    const std::span<const Candidate> parts[] = {candidates};
    (void)Distribute(std::move(frame), event, parts, sink, FanoutRules{.utf8 = false, .traceReEncodes = false});
    // 0 only when a copy failed and stopped the fan-out; a recipient skipped for failed tailoring
    // still leaves 1.
    return sink.failed ? 0 : 1;
}

// ---------------------------------------------------------------- one session

int SessionProtocol::WriteMSG(int32_t sessionID, BaseMSG& msg) {
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    // Master lock first, then the found session's own lock.
    LockGuard<CTILockObject> master(m->SessionLock(), "SessionProtocol::WriteMSG");
    SessionProtocol* s = FindSession(static_cast<uint32_t>(sessionID));
    if (s == nullptr) return 0;
    LockGuard<CTILockObject> hold(s->SessionLock(), "SessionProtocol::WriteMSG");
    // Validation is against this session's client version; on failure the status, element and
    // occurrence are traced and 0 returned without sending.
    if (msg.ValidateToSend(s->GetClientVersion()) != 0) {
        TraceInvalid("SessionProtocol::WriteMSG: code=%s, element=%s[%d]", msg);
        return 0;
    }
    return s->SendMSG(msg);
}

int SessionProtocol::WriteMSG(uint32_t applicationPathID, int32_t skillTargetID, BaseMSG& msg) {
    AgentSnapshot agent;
    // The agent is found before any lock is taken; an unknown skill target ID is traced and gives
    // 0.
    if (!ModelTeams().FindAgentBySkillTargetID(skillTargetID, kAnyPeripheral, agent)) {
        EMSTraceMessage("SessionProtocol::WriteMSG - failed to find agent by skill target ID %d",
                        static_cast<int>(skillTargetID));
        return 0;
    }
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    // Server lock before master lock, the same order as the agent-event broadcast.
    const auto server = HoldServerLock("SessionProtocol::WriteMSG");
    LockGuard<CTILockObject> master(m->SessionLock(), "SessionProtocol::WriteMSG");
    int result = 0;
    int sent = 0;
    // A copy: WriteMSG by session ID below runs under the same master lock, but the list is
    // walked by index so that nothing it does can move the walk.
    const std::deque<SessionProtocol*>& list = ServiceListOf(ListAgentReporting);
    for (size_t i = 0; i < list.size(); ++i) {
        SessionProtocol* s = list[i];
        // A session is passed over when its client version is below the message's minimum or it
        // lacks AGENT_REPORTING.
        if (s->GetClientVersion() < msg.GetMinVersion() ||
            (s->GetServiceMask() & servicemask::AGENT_REPORTING) == 0)
            continue;
        const auto id = static_cast<uint32_t>(s->GetSessionID());
        // The host decides whether the application path and the agent's peripheral reach this
        // session.
        if (!m->Host().AppPathContains(id, applicationPathID, agent.peripheralID)) continue;
        // result keeps only the last session's outcome; earlier ones are overwritten.
        result = WriteMSG(static_cast<int32_t>(id), msg);
        ++sent;
        // Three Tressik sessions then another session on the path: all four are sent to and the
        // walk ends. Five Tressik sessions: the walk ends after the fourth. A non-Tressik first
        // session ends it after one.
        if (!m->Host().IsTressikClient(id) || sent >= kTressikAppPathSessions) break;
    }
    return result;
}

bool SessionProtocol::WaitForOutputSent(int64_t deadlineNs) {
    SessionProtocol* m = Master();
    // With no master there is nothing to wait for, so true at once.
    if (m == nullptr) return true;
    // WaitForOutput is given a predicate that is true only when no session has output waiting,
    // checked under the master lock and each session's own lock.
    return m->WaitForOutput(deadlineNs, [m] {
        LockGuard<CTILockObject> master(m->SessionLock(), "SessionProtocol::WaitForOutputSent");
        for (SessionProtocol* s : AllSessions()) {
            LockGuard<CTILockObject> hold(s->SessionLock(), "SessionProtocol::WaitForOutputSent");
            // Ends at the first session with output still waiting; both guards release their locks
            // on return.
            if (s->HasOutputWaiting()) return false;
        }
        return true;
    });
}

int SessionProtocol::SendToActiveStandbyClients(BaseMSG& msg) {
    // -1 when the application check rejects the message, 0 with no master, otherwise how many
    // sessions' SendMSG returned 1.
    if (!ValidateMessage("SendToActiveStandbyClients", msg)) return -1;
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    LockGuard<CTILockObject> master(m->SessionLock(), "SessionProtocol::SendToActiveStandbyClients");
    int count = 0;
    for (SessionProtocol* s : AllSessions()) {
        // Only sessions at client version 24 or above with STANDBY_CAPABLE set are sent to.
        if (s->GetClientVersion() < 24 || (s->GetServiceMask() & servicemask::STANDBY_CAPABLE) == 0) continue;
        LockGuard<CTILockObject> hold(s->SessionLock(), "SessionProtocol::SendToActiveStandbyClients");
        if (s->SendMSG(msg) == 1) ++count;
    }
    return count;
}

int SessionProtocol::SendMSG(BaseMSG& msg) {
    // Encoded with this session's ID, client version and service mask, unlike the shared broadcast
    // frame.
    std::unique_ptr<SessionMSG> frame = SessionMSG::CreateFromBaseMSG(m_SessionID, m_ClientVersion, m_ServiceMask, msg);
    if (frame == nullptr) {
        if (EMSGetTraceMask() & tracebit::kDefault)
            EMSTraceMessage("SessionProtocol::SendMSG(BaseMSG*) - Error SessionMSG allocation failed for session %lu",
                            static_cast<unsigned long>(m_SessionID));
        return 0;
    }
    std::deque<ECCSelection> selections;
    // selections lives until the call ends, which keeps the selection pointer good through the
    // tailoring.
    const ECCSelection* selection = SelectionOf(*this, selections);
    FrameStamp stamp{frame->GetType(), frame->ClientVersion(), frame->ServiceMask()};
    const uint32_t version = m_ClientVersion;
    SessionMSG& target = *frame;
    // TailorMessageForClient decides whether the frame must be re-encoded for this client; when it
    // must, the callback swaps the new bytes in through Replace. A false result is traced as an
    // allocation failure and nothing is sent.
    if (!TailorMessageForClient(stamp, version, msg, m_RegisteredCallVars, selection, m_ServiceMask, TraceOn(),
                                m_ClientSignature == "Tressik",
                                [&target, version](const uint8_t* data, int32_t length) {
                                    // target refers to *frame, which is still owned here until the
                                    // move below, so the callback writes into the frame that is
                                    // then sent.
                                    return target.Replace(data, length, version);
                                })) {
        if (EMSGetTraceMask() & tracebit::kDefault)
            EMSTraceMessage("SessionProtocol::SendMSG(BaseMSG*) - Error SessionMSG allocation failed for session %lu",
                            static_cast<unsigned long>(m_SessionID));
        return 0;
    }
    return SendSessionMSG(std::move(frame), msg);
}

int SessionProtocol::SendSessionMSG(std::unique_ptr<SessionMSG> frame, BaseMSG& msg, bool viaWriter) {
    // The view carries only state, client version, peripheral ID and service mask; a message the
    // send filters stop still returns 1 and is neither captured, monitored nor metered.
    RecipientView view;
    view.state = m_State;
    view.version = m_ClientVersion;
    view.peripheralID = m_PeripheralID;
    view.serviceMask = m_ServiceMask;
    if (!PassesSendFilters(view, msg, ServerStopping())) return 1;
    ProcessOutputMessage(*frame, msg);
    // viaWriter queues the frame for the transport's writers through PostMSG; otherwise
    // TransportProtocol::SendMSG takes it. The fan-out's SendFrame always passes true.
    return viaWriter ? TransportProtocol::PostMSG(std::move(frame)) : TransportProtocol::SendMSG(std::move(frame));
}

SessionProtocol::SharedOutput SessionProtocol::SharedOutputFor(BaseMSG& msg, bool serverStopping) {
    SharedOutput output;
    output.type = msg.GetMsgType();
    // Session monitors are written only for messages that carry a MonitorID element.
    output.monitored = msg.FindElement(elementid::MonitorID, 0, false) != nullptr;
    output.serverStopping = serverStopping;
    // TraceOutput's own choice, less the session's output flag, which the view holds.
    output.traceAll = output.type == ctitype::HeartbeatConfMSG || output.type == ctitype::QueryAgentStatisticsConfMSG ||
                      output.type == ctitype::QuerySkillGroupStatisticsConfMSG ||
                      (EMSGetTraceMask() & tracebit::TR_PROC_4) != 0;
    return output;
}

StdQueue* SessionProtocol::SessionMonitorsForFanOut() const {
    // Only a monitor queue whose link offset is non-negative goes to the fan-out; otherwise it
    // gets nullptr.
    StdQueue* monitors = m_SessionMonitors.get();
    return monitors != nullptr && monitors->GetLinkOffset() >= 0 ? monitors : nullptr;
}

int SessionProtocol::SendSharedMSG(SharedPost& post, BaseMSG& msg, SharedOutput& output, const RecipientView& view,
                                   StdQueue* monitors) {
    // Per recipient, the steps ProcessOutputMessage takes for one frame, but with the facts worked
    // out once in SharedOutputFor: filters, monitors, a count for Finish's meter, tracing and
    // capture.
    if (!PassesSendFilters(view, msg, output.serverStopping)) return 1;
    if (output.monitored) WriteToSessionMonitors(monitors, msg);
    ++output.metered;
    if (output.traceAll || (view.traceFlags & sessiontrace::kOutput) != 0) TraceOutput(output.type, msg);
    // The shared frame's bytes are captured once for each recipient that takes it.
    if (view.captured) CaptureFrame(post.Frame().Bytes(), static_cast<uint32_t>(post.Frame().Length()));
    // When the post takes this session as a sharer the result is 1; otherwise a copy is made with
    // CopySharing and posted on its own, and a failed copy gives 0.
    if (post.Add(*this)) return 1;
    std::unique_ptr<TransportMSG> copy = post.Frame().CopySharing();
    if (copy == nullptr) return 0;
    return TransportProtocol::PostMSG(std::move(copy));
}

void SessionProtocol::ProcessOutputMessage(const SessionMSG& frame, BaseMSG& msg) {
    // Recorded once, as handed to the transport: a partly sent frame put back is not new.
    CaptureFrame(frame.Bytes(), frame.FrameLength());
    // Only messages with a MonitorID element reach the session monitors.
    if (msg.FindElement(elementid::MonitorID, 0, false) != nullptr)
        WriteToSessionMonitors(m_SessionMonitors.get(), msg);
    const uint32_t type = frame.GetType();
    // Metered per frame by its encoded type, unlike the shared path's one batched update.
    GetSessionServer().UpdateMeter(meter::ClientMessages, static_cast<int32_t>(type));
    TraceOutput(type, msg);
}

void SessionProtocol::TraceOutput(uint32_t type, BaseMSG& msg) {
    // Heartbeat confirmations trace only under ClientHeartbeats; statistics confirmations trace in
    // full or as a brief summary under their own flags; any other type under the global TR_PROC_4
    // bit or the session's output flag.
    if (type == ctitype::HeartbeatConfMSG) {
        if (SVRTraceON(ClientHeartbeats)) TraceMessage(msg, m_ClientVersion);
    } else if (type == ctitype::QueryAgentStatisticsConfMSG || type == ctitype::QuerySkillGroupStatisticsConfMSG) {
        const bool agent = type == ctitype::QueryAgentStatisticsConfMSG;
        if (SVRTraceON(agent ? ClientAgentStatisticsFull : ClientSkillStatisticsFull)) {
            TraceMessage(msg, m_ClientVersion);
        } else if (SVRTraceON(agent ? ClientAgentStatisticsBrief : ClientSkillStatisticsBrief)) {
            std::string text;
            msg.TraceSummary(text, m_ClientVersion);
            // Each pass takes one wrapped line off text and logs it with the session ID; a pass
            // that leaves text no shorter ends the loop, so it cannot spin.
            while (!text.empty()) {
                const size_t before = text.size();
                const std::string line = WrapText(text, 98, 8);
                EMSEvent1I1S(0x212E000E, 0, 0, static_cast<int32_t>(m_SessionID), line.c_str());
                if (text.size() >= before) break;
            }
        }
    } else if ((EMSGetTraceMask() & tracebit::TR_PROC_4) || (m_TraceFlags & sessiontrace::kOutput)) {
        TraceMessage(msg, m_ClientVersion);
    }
}

// Member form of the shared mask test, so a single session answers as a fan-out candidate with the
// same masks would.
bool SessionProtocol::PassesEventMasks(uint32_t msgType, int32_t agentState) const {
    RecipientView view;
    view.callMsgMask = m_CallMSGMask;
    view.agentStateMask = m_AgentStateMask;
    return ::PassesEventMasks(view, msgType, agentState);
}

int SessionProtocol::SendResponseMSG(int32_t sessionID, BaseMSG& msg, uint64_t requestStamp) {
    // result is 1 only when the session was found and validation passed, whatever SendMSG
    // returned.
    int result = 0;
    SessionProtocol* m = Master();
    if (m != nullptr) {
        LockGuard<CTILockObject> master(m->SessionLock(), "SessionProtocol::SendResponseMSG");
        SessionProtocol* s = FindSession(static_cast<uint32_t>(sessionID));
        if (s == nullptr) {
            EMSTraceMessage("SessionProtocol::SendResponseMSG: Session %d not found", static_cast<int>(sessionID));
        } else {
            LockGuard<CTILockObject> hold(s->SessionLock(), "SessionProtocol::SendResponseMSG");
            if (msg.ValidateToSend(s->GetClientVersion()) == 0) {
                (void)s->SendMSG(msg);
                result = 1;
            } else {
                EMSTraceMessage("%s", kBanner);
                EMSTraceMessage("###!!!Invalide Message INGORE and CONTINUE !!!###");
                EMSTraceMessage("SessionProtocol::SendResponseMSG: %s message failed validation, code=%s, element=%s[%d]",
                                MsgTypeName(static_cast<int32_t>(msg.GetMsgType())),
                                StatusCodeName(static_cast<int32_t>(msg.GetStatus())),
                                ElementName(static_cast<int32_t>(msg.GetFailingElement())),
                                static_cast<int>(msg.GetFailingOccurrence()));
                EMSTraceMessage("Refer to the below message for additional information:");
                // The failing message is traced at the session's client version after the summary
                // line.
                s->TraceMessage(msg, s->GetClientVersion());
                EMSTraceMessage("%s", kBanner);
            }
        }
    }
    // The response-time meter moves whether or not anything was sent.
    const uint64_t now = plat::FileTimeNow();
    // A difference of 25,000,000 gives 2500; a request stamp later than now gives 0 instead of
    // wrapping.
    const uint64_t ms = now > requestStamp ? (now - requestStamp) / 10000 : 0;
    // Values above the int32 maximum are clamped to it so the cast cannot turn negative.
    GetSessionServer().UpdateMeter(meter::OtherResponse, static_cast<int32_t>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms));
    return result;
}

// ---------------------------------------------------------------- failure senders

int SessionProtocol::SendFailureConfMSG(uint32_t invokeID, uint32_t status) {
    return SendFailureConfMSGEx(invokeID, status, nullptr);
}

// text, when non-null and non-empty, goes into the WEXACILClientID element. 0 only on failed
// validation, otherwise 1 whatever SendMSG returns.
int SessionProtocol::SendFailureConfMSGEx(uint32_t invokeID, uint32_t status, const char* text) {
    FailureConfMSG conf;
    conf.SetUINT(elementid::InvokeID, invokeID);
    conf.SetUINT(elementid::Status, status);
    if (text && *text) conf.SetSTRING(elementid::WEXACILClientID, text);
    if (conf.ValidateToSend(GetClientVersion()) != 0) {
        TraceInvalid("SessionProtocol::SendFailureConfMSG: Message failed validation, code=%s, element=%s[%d]", conf);
        return 0;
    }
    (void)SendMSG(conf);
    return 1;
}

int SessionProtocol::SendFailureEventMSG(uint32_t status) {
    // Returns 1 once handed to SendMSG, 0 only when validation at this session's version fails.
    FailureEventMSG event;
    event.SetUINT(elementid::Status, status);
    if (event.ValidateToSend(GetClientVersion()) != 0) {
        TraceInvalid("SessionProtocol::SendFailureEventMSG: Message failed validation, code=%s, element=%s[%d]", event);
        return 0;
    }
    (void)SendMSG(event);
    return 1;
}

int SessionProtocol::SendControlFailureConfMSG(uint32_t invokeID, uint32_t failureCode, uint32_t peripheralErrorCode) {
    return SendControlFailureConfMSGEx(invokeID, failureCode, peripheralErrorCode, nullptr);
}

int SessionProtocol::SendControlFailureConfMSGEx(uint32_t invokeID, uint32_t failureCode,
                                                 uint32_t peripheralErrorCode, const char* text) {
    // A call context too large for the message is the client's data, not the peripheral's.
    if (failureCode == failurecode::Of("CF_ECC_TOO_MUCH_DATA")) return SendFailureConfMSGEx(invokeID, E_CTI_TOO_MUCH_DATA, text);
    ControlFailureConfMSG conf;
    conf.SetUINT(elementid::InvokeID, invokeID);
    // The failure code is narrowed to 16 bits for its USHORT element.
    conf.SetUSHORT(elementid::FailureCode, static_cast<uint16_t>(failureCode));
    conf.SetUINT(elementid::PeripheralErrorCode, peripheralErrorCode);
    if (text && *text) conf.SetSTRING(elementid::WEXACILClientID, text);
    if (conf.ValidateToSend(GetClientVersion()) != 0) {
        TraceInvalid("SessionProtocol::SendControlFailureConfMSG: Message failed validation, code=%s, element=%s[%d]",
                     conf);
        return 0;
    }
    (void)SendMSG(conf);
    return 1;
}

int SessionProtocol::SendFailureConfMSG(int32_t sessionID, uint32_t invokeID, uint32_t status) {
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    // Master lock, then the found session's lock, then the member overload builds and sends.
    LockGuard<CTILockObject> master(m->SessionLock(), "SessionProtocol::SendFailureConfMSG");
    SessionProtocol* s = FindSession(static_cast<uint32_t>(sessionID));
    if (s == nullptr) {
        EMSTraceMessage("SessionProtocol::SendFailureConfMSG: Session %d not found", static_cast<int>(sessionID));
        return 0;
    }
    LockGuard<CTILockObject> hold(s->SessionLock(), "SessionProtocol::SendFailureConfMSG");
    return s->SendFailureConfMSG(invokeID, status);
}

int SessionProtocol::SendFailureEventMSG(int32_t sessionID, uint32_t status, bool fail) {
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    LockGuard<CTILockObject> master(m->SessionLock(), "SessionProtocol::SendFailureEventMSG");
    SessionProtocol* s = FindSession(static_cast<uint32_t>(sessionID));
    if (s == nullptr) {
        EMSTraceMessage("SessionProtocol::SendFailureEventMSG: Session %d not found", static_cast<int>(sessionID));
        return 0;
    }
    LockGuard<CTILockObject> hold(s->SessionLock(), "SessionProtocol::SendFailureEventMSG");
    const int sent = s->SendFailureEventMSG(status);
    // The session is failed only after the event was handed to SendMSG; the return value is still
    // the send's.
    if (fail) s->FailSession(status);
    return sent;
}

// ---------------------------------------------------------------- open-time pushes

namespace {

// The application's check, then the target's version check; true when msg may go.
bool CheckForSession(const char* caller, const char* failureText, BaseMSG& msg, uint32_t version) {
    // ValidateMessage is asked first; the version check runs only if it passes, and only the
    // version check's failure is traced here.
    if (!ValidateMessage(caller, msg)) return false;
    if (msg.ValidateToSend(version) == 0) return true;
    TraceInvalid(failureText, msg);
    return false;
}

}  // namespace

// One event object is refilled for each other session in an open state and sent to this session;
// this session itself is skipped, and an event failing the checks is dropped while the rest still
// go.
void SessionProtocol::SendOpenSessionList() {
    ClientSessionOpenedEventMSG event;
    for (SessionProtocol* s : AllSessions()) {
        if (s == this || !IsOpenState(s->m_State)) continue;
        OpenedSessionInfo info;
        info.sessionID = s->m_SessionID;
        info.peripheralID = s->m_PeripheralID;
        info.serviceMask = s->m_ServiceMask;
        info.callMsgMask = s->m_CallMSGMask;
        info.agentStateMask = s->m_AgentStateMask;
        info.clientPort = s->HostPort();
        info.clientAddress = s->HostAddress();
        info.clientID = s->m_ClientID;
        info.clientSignature = s->m_ClientSignature;
        info.agentExtension = s->m_AgentExtension;
        info.agentID = s->m_AgentID;
        info.agentInstrument = s->m_AgentInstrumentID;
        FillClientSessionOpenedEvent(event, info);
        if (!CheckForSession("SessionProtocol::SendClientSessionList",
                             "SessionProtocol::SendClientSessionList: Message failed validation, code=%s, element=%s[%d]",
                             event, m_ClientVersion))
            continue;
        (void)SendMSG(event);
    }
}

// ChooseSupervisorTeams calls back for each team it chooses for this supervisor; BuildTeamPages
// fills page for that team and calls back with each message to send, which is checked at this
// session's version and sent.
void SessionProtocol::SendAgentTeamConfig() {
    TeamDirectory& domain = ModelTeams();
    const SupervisorView supervisor{m_SessionID, m_ServiceMask, m_PeripheralID, m_AgentID};
    AgentTeamConfigEventMSG page;
    ChooseSupervisorTeams(supervisor, domain, [&](const TeamInfo& team) {
        (void)BuildTeamPages(team, m_PeripheralID, domain, page, [&](BaseMSG& msg) {
            if (!CheckForSession(
                    "SessionProtocol::SendAgentTeamConfigToSupervisor",
                    "SessionProtocol::SendAgentTeamConfigToSupervisor: Message failed validation, code=%s, element=%s[%d]",
                    msg, m_ClientVersion))
                return;
            (void)SendMSG(msg);
        });
    });
}

// 0 with no master or no such session, else 1 whatever was sent.
int SessionProtocol::SendAgentTeamConfigToSupervisor(int32_t sessionID) {
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    // The server lock first, as at the open: the team directory reads the model under it.
    LockGuard<CTILockObject> server(GetSessionServer().ServerLock(), "SessionProtocol::SendAgentTeamConfigToSupervisor");
    LockGuard<CTILockObject> master(m->SessionLock(), "SessionProtocol::SendAgentTeamConfigToSupervisor");
    SessionProtocol* s = FindSession(static_cast<uint32_t>(sessionID));
    if (s == nullptr) return 0;
    // The session's own lock comes last, after the server and master locks.
    LockGuard<CTILockObject> hold(s->SessionLock(), "SessionProtocol::SendAgentTeamConfigToSupervisor");
    s->SendAgentTeamConfig();
    return 1;
}
