// The statistics answers, read within their stated length, and the one table of their
// counters: each counter's place in the body and the confirmation element it fills.
#include "opcmsg/statsmsgs.h"

#include <utility>

#include "ctimsg/elementids.h"

using plat::LoadLE32;

namespace {

namespace el = elementid;

// A word the answer carries and nobody reads (no element has id 0).
constexpr uint32_t kUnread = 0;

// The twenty counters both answers end a period with.
#define STATS_LIST_B(S)                                                                                           \
    el::AutoOutCalls##S, el::AutoOutCallsTalkTime##S, el::AutoOutCallsTime##S, el::AutoOutCallsHeld##S,           \
        el::AutoOutCallsHeldTime##S, el::PreviewCalls##S, el::PreviewCallsTalkTime##S, el::PreviewCallsTime##S,   \
        el::PreviewCallsHeld##S, el::PreviewCallsHeldTime##S, el::ReserveCalls##S, el::ReserveCallsTalkTime##S,   \
        el::ReserveCallsTime##S, el::ReserveCallsHeld##S, el::ReserveCallsHeldTime##S, el::BargeInCalls##S,       \
        el::InterceptCalls##S, el::MonitorCalls##S, el::WhisperCalls##S, el::EmergencyCalls##S

// An agent's 42 counters of one period; the two received-call names are spelled their own way.
#define STATS_AGENT_PERIOD(S, RECVD, RCVD_TIME)                                                                   \
    el::AvailTime##S, el::LoggedOnTime##S, el::NotReadyTime##S, el::ZURAvailableTime##S, el::RoutableTime##S,     \
        el::AgentOutCalls##S, el::AgentOutCallsTalkTime##S, el::AgentOutCallsTime##S, el::AgentOutCallsHeld##S,   \
        el::AgentOutCallsHeldTime##S, el::HandledCalls##S, el::HandledCallsTalkTime##S,                           \
        el::HandledCallsAfterCallTime##S, el::HandledCallsTime##S, el::IncomingCallsHeld##S,                      \
        el::IncomingCallsHeldTime##S, el::InternalCalls##S, el::InternalCallsTime##S, el::RECVD, el::RCVD_TIME,   \
        el::InternalCallsHeld##S, el::InternalCallsHeldTime##S, STATS_LIST_B(S)

// A skill group's first 18 counters of one period; four names are spelled their own way in
// some periods.
#define STATS_GROUP_LIST_A(S, NOT_READY, RCVD, RCVD_TIME, HELD_TIME)                                              \
    el::AvailTime##S, el::LoggedOnTime##S, el::NOT_READY, el::AgentOutCalls##S, el::AgentOutCallsTalkTime##S,     \
        el::AgentOutCallsTime##S, el::AgentOutCallsHeld##S, el::AgentOutCallsHeldTime##S, el::HandledCalls##S,    \
        el::HandledCallsTalkTime##S, el::HandledCallsAfterCallTime##S, el::HandledCallsTime##S,                   \
        el::IncomingCallsHeld##S, el::IncomingCallsHeldTime##S, el::RCVD, el::RCVD_TIME, el::InternalCallsHeld##S, \
        el::HELD_TIME

// The agent answer's words from offset 16 on.
constexpr uint16_t kAgentFirst = 16;
// Each entry names the element that one 4-byte word fills, and entry i lies at byte 16 + 4 * i;
// kUnread holds the place of a word that is skipped. Two periods of 42 counters, each followed by
// one unread word, make 86 words, so the fixed part ends at 16 + 4 * 86 = 360.
constexpr uint32_t kAgentWords[] = {
    STATS_AGENT_PERIOD(Session, InternalCallsRecvdSession, InternalCallsRcvdTimeSession),
    kUnread,
    STATS_AGENT_PERIOD(Today, InternalCallsRecvdToday, InternalCallsRecvdTimeToday),
    kUnread,
};

// The skill-group answer's words from offset 20 on.
constexpr uint16_t kGroupFirst = 20;
// The table holds 22 current counters, then 18 + 3 + 20 = 41 counters for each of the three
// periods, with an unread word after the first two periods: 22 + 123 = 145 are read, out of 147
// words in all. AgentsLoggedOn sits at 20 and AvailTimeTo5 at 20 + 4 * 22 = 108.
constexpr uint32_t kGroupWords[] = {
    el::AgentsLoggedOn, el::AgentsAvail, el::AgentsNotReady, el::AgentsReady, el::AgentsTalkingIn,
    el::AgentsTalkingOut, el::AgentsTalkingOther, el::AgentsWorkNotReady, el::AgentsWorkReady, el::AgentsBusyOther,
    el::AgentsReserved, el::AgentsHold, el::AgentsZURAvailable, el::AgentsApplicationAvailable,
    el::CallsQNow, el::RouterCallsQNow, el::CallsQTimeNow, el::LongestCallQNow, el::LongestRouterCallQNow,
    el::AgentsTalkingAutoOut, el::AgentsTalkingPreview, el::AgentsTalkingReservation,
    STATS_GROUP_LIST_A(To5, NotReadyTimeTo5, InternalCallsRcvdTo5, InternalCallsRcvdTimeTo5, InternalCallsHeldTimeTo5),
    el::CallsQ5, el::CallsQTime5, el::LongestCallQ5,
    STATS_LIST_B(To5),
    kUnread,
    STATS_GROUP_LIST_A(ToHalf, NotReadyTimetoHalf, InternalCallsRcvdToHalf, InternalCallsRcvdTimeToHalf,
                       InternalcallsHeldTimeToHalf),
    el::CallsQHalf, el::CallsQTimeHalf, el::LongestCallQHalf,
    STATS_LIST_B(ToHalf),
    kUnread,
    STATS_GROUP_LIST_A(Today, NotReadyTimeToday, InternalCallsRecvdToday, InternalCallsRecvdTimeToday,
                       InternalCallsHeldTimeToday),
    el::CallsQToday, el::CallsQTimeToday, el::LongestCallQToday,
    STATS_LIST_B(Today),
};

#undef STATS_LIST_B
#undef STATS_AGENT_PERIOD
#undef STATS_GROUP_LIST_A

// Counts the entries other than kUnread. The static_asserts below use it, so an edit to a table
// that changes how many words are read stops the build instead of leaving Counters the wrong size.
template <size_t M>
constexpr size_t CountRead(const uint32_t (&words)[M]) {
    size_t n = 0;
    for (uint32_t w : words) n += w != kUnread ? 1 : 0;
    return n;
}

// Keeps the read entries in table order, but takes each offset from the entry's index in the full
// list, so unread words still push later offsets along. In the agent table index 42 is unread, so
// AvailTimeToday at index 43 gets offset 16 + 4 * 43 = 188 although it is counter 42. N must equal
// CountRead of the same table, which the asserts below check.
template <size_t N, size_t M>
constexpr std::array<OPCStatsCounter, N> CountersOf(const uint32_t (&words)[M], uint16_t first) {
    std::array<OPCStatsCounter, N> out{};
    size_t n = 0;
    for (size_t i = 0; i < M; ++i)
        if (words[i] != kUnread) out[n++] = OPCStatsCounter{static_cast<uint16_t>(first + 4 * i), words[i]};
    return out;
}

static_assert(CountRead(kAgentWords) == kOPCAgentStatsCounters);
static_assert(CountRead(kGroupWords) == kOPCGroupStatsCounters);
// Both tables are built at compile time; the spans handed out below and both parsers index these
// arrays.
constexpr auto kAgentCounters = CountersOf<kOPCAgentStatsCounters>(kAgentWords, kAgentFirst);
constexpr auto kGroupCounters = CountersOf<kOPCGroupStatsCounters>(kGroupWords, kGroupFirst);

// The fixed parts: the leading words and every counter word, read or not.
constexpr size_t kAgentFixed = kAgentFirst + 4 * std::size(kAgentWords);
// The body must hold this many bytes before its strings begin, the agent table's trailing unread
// word included, so the agent strings start at byte 360.
constexpr size_t kGroupFixed = kGroupFirst + 4 * std::size(kGroupWords);
static_assert(kAgentFixed == 360 && kGroupFixed == 608);

}  // namespace

// The spans view static arrays, so they stay valid for the whole run.
std::span<const OPCStatsCounter, kOPCAgentStatsCounters> AgentStatsCounters() { return kAgentCounters; }
std::span<const OPCStatsCounter, kOPCGroupStatsCounters> GroupStatsCounters() { return kGroupCounters; }

// Resets *out first and fills a local copy, because the strings after the fixed part can still
// fail once the words are read. *out receives the copy only when every item fit.
OPCBodyResult ParseAgentStatsResp(const uint8_t* body, size_t length, OPCAgentStatsResp* out) {
    *out = OPCAgentStatsResp();
    OPCBodyCursor c(body, length);
    OPCAgentStatsResp r;
    // Take is the first read, so f is the start of the body. The table's offsets already count the
    // 16 leading bytes, so they apply to f unchanged.
    if (const uint8_t* f = c.Take(kAgentFixed, "fixed part")) {
        r.InvokeID = LoadLE32(f);
        r.PeripheralID = LoadLE32(f + 4);
        r.SkillTargetID = LoadLE32(f + 8);
        r.ResultCode = static_cast<int32_t>(LoadLE32(f + 12));
        // Counters[i] is the word that kAgentCounters[i] names. The largest offset is 16 + 4 * 85
        // = 356, so each load stays inside the 360 bytes Take granted.
        for (size_t i = 0; i < kAgentCounters.size(); ++i) r.Counters[i] = LoadLE32(f + kAgentCounters[i].offset);
    }
    (void)c.String(&r.AgentExtension, "extension");
    (void)c.String(&r.AgentID, "AgentID");
    (void)c.String(&r.AgentInstrument, "instrument");
    if (c.Result().ok) *out = std::move(r);
    return c.Result();
}

// Writes straight into *out: Take is the only step that can fail and it comes before any write, so
// a refused body leaves *out as it was reset.
OPCBodyResult ParseGroupStatsResp(const uint8_t* body, size_t length, OPCGroupStatsResp* out) {
    *out = OPCGroupStatsResp();
    OPCBodyCursor c(body, length);
    if (const uint8_t* f = c.Take(kGroupFixed, "fixed part")) {
        out->InvokeID = LoadLE32(f);
        out->PeripheralID = LoadLE32(f + 4);
        out->SkillGroupID = LoadLE32(f + 8);
        out->SkillGroupNumber = LoadLE32(f + 12);
        out->ResultCode = static_cast<int32_t>(LoadLE32(f + 16));
        for (size_t i = 0; i < kGroupCounters.size(); ++i) out->Counters[i] = LoadLE32(f + kGroupCounters[i].offset);
    }
    return c.Result();
}
