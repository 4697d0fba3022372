/*
 * Runs the task-event load: the sessions are opened on several threads at once, and reader threads
 * then count the START_TASK_EVENTs that arrive. Each event's TaskID carries its send time and
 * event number. TaskIDOffset finds where the TaskID lies by encoding a sample with three sentinel
 * words and searching the frame for them, so received frames are read at that fixed offset without
 * decoding. Per-thread tallies keep per-copy delays and per-event copy counts. After the run they
 * are merged by event number; events with at least the expected copies give the last-copy delays,
 * and one RESULT line reports both.
 */
#include "peers/client/loadtasks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <unordered_map>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/msgclass.h"
#include "ctimsg/msgtypes.h"
#include "ctimsg/servicemask.h"

namespace parloload {

namespace {

// Three sentinel words no other field of the sample carries.
constexpr uint32_t kProbe[3] = {0x7A5C0001, 0x7A5C0002, 0x7A5C0003};

struct TaskSession {
    Conn conn;
    int index = 0;
};

// One event as one reader thread saw it.
struct EventSeen {
    // sentNs is the same for every copy of one event; lastNs is the latest arrival on this thread
    // and is merged later as a maximum across threads.
    int64_t sentNs = 0;
    uint64_t copies = 0;
    int64_t lastNs = 0;
};

// Touched only by its own reader thread while reading, then merged after the readers return.
struct TaskTally {
    Histogram copyDelay;
    uint64_t copies = 0;      // received in the window
    // Keyed by the TaskID's third word, the event's number.
    std::unordered_map<uint32_t, EventSeen> events;
};

}  // namespace

bool IsTaskMode(const std::string& mode) { return mode == "tasks"; }

bool ParseTaskOptions(const std::vector<std::string>& args, TaskOptions* o, std::string* error) {
    auto more = [o](const std::string& a, const std::string& v) {
        char* end = nullptr;
        const long long n = std::strtoll(v.c_str(), &end, 0);
        // Base-0 numbers from 0 to 1000000; anything else refuses the word.
        if (v.empty() || *end || n < 0 || n > 1000000) return false;
        if (a == "--expect") o->expect = static_cast<int>(n);
        else if (a == "--events") o->events = static_cast<int>(n);
        else return false;
        return true;
    };
    return ParseSessionOptions(args, o, 1e6, [](const std::string&) { return false; }, more, error);
}

// Builds and frames one START_TASK_EVENT whose TaskID holds kProbe; the other fields are set so
// the message is complete.
int TaskIDOffset() {
    BaseMSGPtr m = catalog::CreateMessage(START_TASK_EVENT);
    m->SetUINT(elementid::MonitorID, 0);
    m->SetUINT(elementid::CTIPeripheralID, 5000);
    m->SetUSHORT(elementid::PeripheralType, 0);
    m->SetINT(elementid::MRDID, 5);
    m->SetINT(elementid::ZURAgentID, 0);
    m->SetTaskID(elementid::TaskID, kProbe[0], kProbe[1], kProbe[2]);
    m->SetINT(elementid::SkillGroupID, 0);
    m->SetINT(elementid::ServiceID, 0);
    m->SetBOOL(elementid::ApplicationRouted, 0);
    const std::vector<uint8_t> frame = Frame(*m);
    // Tries every byte offset past the header for the three probe words in a row, big-endian; e.g.
    // a result of 40 means every received frame's send-time high word is read at f + 40.
    for (size_t at = kHeaderBytes; at + 12 <= frame.size(); ++at)
        if (plat::LoadBE32(frame.data() + at) == kProbe[0] && plat::LoadBE32(frame.data() + at + 4) == kProbe[1] &&
            plat::LoadBE32(frame.data() + at + 8) == kProbe[2])
            return static_cast<int>(at);
    return -1;
}

int RunTaskMode(const TaskOptions& o) {
    const uint32_t services = o.services ? o.services : servicemask::ALL_TASK_EVENTS;
    const uint32_t startTask = START_TASK_EVENT;
    const int taskAt = TaskIDOffset();
    if (taskAt < 0) {
        fprintf(stderr, "parlo-load: START_TASK_EVENT does not encode\n");
        return 2;
    }
    const int threads = std::min(o.threads, o.sessions);
    std::vector<std::vector<std::unique_ptr<TaskSession>>> perThread(static_cast<size_t>(threads));
    // Cleared by the first failed open; every opener checks it before its next session, so the
    // others stop after at most one more open.
    std::atomic<bool> opened{true};
    const int64_t openBegin = NowNs();
    {
        std::vector<std::thread> openers;
        for (int t = 0; t < threads; ++t)
            openers.emplace_back([&, t] {
                // Thread t opens sessions t, t + threads, and so on, e.g. 500 each for 2000
                // sessions on 4 threads; each fills only its own list, so no lock is taken.
                for (int i = t; i < o.sessions && opened; i += threads) {
                    auto s = std::make_unique<TaskSession>();
                    s->index = i;
                    if (!OpenSessionWith(s->conn, o, services, i, {})) {
                        opened = false;
                        return;
                    }
                    s->conn.SetNonBlocking();
                    perThread[static_cast<size_t>(t)].push_back(std::move(s));
                }
            });
        for (auto& th : openers) th.join();
    }
    // The window opens after the warm-up, timed before anyone is told the sessions are open:
    // what the stand-in sends from then on counts.
    const int64_t openedNs = NowNs();
    const int64_t start = openedNs + static_cast<int64_t>(o.warmup * 1e9);
    // [start, end) is the window; events sent outside it give no delays.
    const int64_t end = start + static_cast<int64_t>(o.duration * 1e9);
    printf("RESULT mode=tasks phase=open sessions=%d services=0x%x seconds=%.2f ok=%d\n", o.sessions, services,
           static_cast<double>(openedNs - openBegin) / 1e9, opened ? 1 : 0);
    fflush(stdout);
    if (!opened) return 1;
    if (!o.readyFile.empty()) std::ofstream(o.readyFile) << "ready\n";
    std::vector<TaskTally> tallies(static_cast<size_t>(threads));
    // --expect -1 means one copy per session.
    const uint64_t expect = o.expect >= 0 ? static_cast<uint64_t>(o.expect) : static_cast<uint64_t>(o.sessions);
    // e.g. 2000 sessions and --events 5 stop the readers after 10000 counted copies; without
    // --events only the window's end stops them.
    const uint64_t enough = o.events > 0 ? expect * static_cast<uint64_t>(o.events) : UINT64_MAX;
    std::atomic<uint64_t> counted{0};
    const bool whole = ReadSessionsPerThread(
        perThread, end, [&] { return counted.load() < enough; },
        [&](size_t t, TaskSession&, uint32_t type, const uint8_t* f, size_t len, int64_t at) {
            TaskTally& tally = tallies[t];
            if (type != startTask || len < static_cast<size_t>(taskAt) + 12) return;
            // The send time is the TaskID's first two words as one 64-bit nanosecond count, high
            // word first.
            const int64_t sent = static_cast<int64_t>((uint64_t{plat::LoadBE32(f + taskAt)} << 32) |
                                                      plat::LoadBE32(f + taskAt + 4));
            // Copies arriving after the warm-up count toward the received total even when their
            // event was sent before the window.
            if (at >= start) ++tally.copies;
            // Only events sent inside the window give delays and event entries, and only they
            // count toward --events.
            if (sent < start || sent >= end) return;
            tally.copyDelay.Add(at - sent);
            EventSeen& e = tally.events[plat::LoadBE32(f + taskAt + 8)];
            e.sentNs = sent;
            ++e.copies;
            e.lastNs = std::max(e.lastNs, at);
            ++counted;
        });
    Histogram copyDelay, lastDelay;
    uint64_t copies = 0;
    bool broken = !whole;
    std::unordered_map<uint32_t, EventSeen> events;
    for (const TaskTally& t : tallies) {
        // An event seen by several threads is joined here: the copies add up and the latest
        // arrival is kept.
        copyDelay.Merge(t.copyDelay);
        copies += t.copies;
        for (const auto& [seq, e] : t.events) {
            EventSeen& all = events[seq];
            all.sentNs = e.sentNs;
            all.copies += e.copies;
            all.lastNs = std::max(all.lastNs, e.lastNs);
        }
    }
    size_t complete = 0;
    for (const auto& [seq, e] : events)
        if (e.copies >= expect) {
            ++complete;
            lastDelay.Add(e.lastNs - e.sentNs);
        }
    const std::vector<uint8_t> closeFrame = CloseFrame();
    for (auto& mine : perThread)
        for (auto& s : mine) (void)s->conn.WriteAll(closeFrame);
    // Both rates divide by the window's length alone: per_second counts copies, events_per_second
    // counts distinct events.
    printf("RESULT mode=tasks phase=events sessions=%d expect=%llu received=%llu per_second=%.0f p50_us=%lld "
           "p99_us=%lld max_us=%lld events=%zu events_per_second=%.0f complete=%zu last_p50_us=%lld "
           "last_p99_us=%lld last_max_us=%lld failed=%d\n",
           o.sessions, static_cast<unsigned long long>(expect), static_cast<unsigned long long>(copies),
           static_cast<double>(copies) / o.duration, static_cast<long long>(copyDelay.Percentile(50)),
           static_cast<long long>(copyDelay.Percentile(99)), static_cast<long long>(copyDelay.Max()), events.size(),
           static_cast<double>(events.size()) / o.duration, complete, static_cast<long long>(lastDelay.Percentile(50)),
           static_cast<long long>(lastDelay.Percentile(99)), static_cast<long long>(lastDelay.Max()), broken ? 1 : 0);
    fflush(stdout);
    return broken ? 1 : 0;
}

}  // namespace parloload
