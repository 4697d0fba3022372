// The console's listings beside live traffic: 100,000 calls (8 peripherals numbering their
// calls from 1, as the model benchmark builds them) and 20,000 agents (AgentIDs 10000..29999,
// as the agent benchmark builds them) in the server's real tables. It prints
//   - the total time of list_calls and of list_agents (the 10 ms pauses included);
//   - the longest single hold of "CallLock" and of the server lock by each listing (from
//     the start of the walk or the end of a pause to the next pause or the end);
//   - the rate of call events one thread (standing in for the application thread: find the
//     call under "CallLock", touch it and its agent under the server lock) processes with
//     no listing, and while listings run back to back on another thread.
// Run by hand on the release preset: build/release/bench/parlo/parlo-listings-load [seconds]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mdstimer/timer.h"
#include "nuvlib/lock.h"
#include "nuvlib/lockguard.h"
#include "nuvlib/reader.h"
#include "parlo/app/monitoroutput.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/modelutil.h"
#include "parlo/ops/commandoutput.h"
#include "parlo/ops/listwalk.h"
#include "parlo/ops/monitorcommands.h"
#include "parlo/server/server.h"
#include "parlo/server/tables.h"
#include "platform/clock.h"

namespace {

constexpr int kCalls = 100000, kAgents = 20000, kPeripherals = 8;

class Discard : public MonitorOutput {
public:
    void Print(const std::string& text, bool) override { bytes += text.size(); }
    size_t bytes = 0;
};

// The pauses of the listing thread, on the monotonic clock: each hold ends where a pause
// starts and begins again where it ends.
std::atomic<int64_t> g_holdStart{0};
std::atomic<int64_t> g_longestHold{0};

void NoteHoldEnd() {
    const int64_t held = plat::MonotonicNs() - g_holdStart.load();
    if (held > g_longestHold.load()) g_longestHold.store(held);
}

void TimedPause() {
    NoteHoldEnd();
    plat::SleepForMs(listwalk::kPauseMs);
    g_holdStart.store(plat::MonotonicNs());
}

struct Listing {
    double totalMs = 0;
    double longestHoldMs = 0;
    size_t bytes = 0;
};

Listing RunListing(const char* line) {
    Discard out;
    ScopedCommandCapture capture(out);
    Reader reader;
    std::string errors;
    g_longestHold.store(0);
    const int64_t start = plat::MonotonicNs();
    g_holdStart.store(start);
    reader.ExecuteLine(line, nullptr, &errors);
    // The last hold ends before the lines are printed; counting to here overstates it a little.
    NoteHoldEnd();
    Listing l;
    l.totalMs = static_cast<double>(plat::MonotonicNs() - start) / 1e6;
    l.longestHoldMs = static_cast<double>(g_longestHold.load()) / 1e6;
    l.bytes = out.bytes;
    if (!errors.empty()) std::fprintf(stderr, "%s: %s", line, errors.c_str());
    return l;
}

// Call events per second on this thread for `seconds`, while `busy` holds.
double EventRate(double seconds) {
    const int64_t end = plat::MonotonicNs() + static_cast<int64_t>(seconds * 1e9);
    long events = 0;
    uint32_t next = 0;
    while (plat::MonotonicNs() < end) {
        for (int i = 0; i < 64; ++i, ++events) {
            next = (next + 7919) % kCalls;
            const uint32_t periph = 5000 + next % kPeripherals, callID = next / kPeripherals + 1;
            LockGuard<LockObject> calls(Call::GetCallLock());
            Call* call = Call::FindCall(periph, callID, -1, "", 1);
            if (call == nullptr) continue;
            call->SetLastEvent("bench");
            model::ServerLockGuard server(model::ServerLock());
            Agent* agent = Agent::FindAgentBySkillTargetID(5000, 1 + static_cast<int32_t>(next % kAgents));
            if (agent != nullptr) agent->SetDirection(static_cast<int32_t>(next & 1));
        }
    }
    return static_cast<double>(events) / seconds;
}

void Build() {
    const uint64_t now = plat::FileTimeNow();
    TimerMaster::Create(now, now, false, 0);
    auto* server = new Server;
    server->SetRegistry(new CTIRegistry);
    InitServerTables();
    InitMonitorCommands();
    for (int i = 0; i < kCalls; ++i)
        Call::Alloc(5000 + static_cast<uint32_t>(i % kPeripherals), static_cast<uint32_t>(i / kPeripherals + 1), 0,
                    "1001", 48, 1, 0, 0, 0);
    for (int i = 0; i < kAgents; ++i) {
        const std::string id = std::to_string(10000 + i);
        const std::string extension = std::to_string(i < 9000 ? 1000 + i : 10000 + i);
        const std::string instrument = std::to_string(50000 + i);
        auto* agent = new Agent(5000, 48, 1 + i, 0, id.c_str(), extension.c_str(), instrument.c_str(), false);
        // An agent lists one line per media routing domain it has a state in.
        agent->SetAgentMRDState(1, 3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    Build();
    std::printf("%d agents, %d calls\n", Agent::Count(), kCalls);
    listwalk::SetPause(&TimedPause);
    for (const char* line : {"list_calls", "list_agents"}) {
        const Listing l = RunListing(line);
        std::printf("%-12s total %8.1f ms  longest hold %6.2f ms  %zu bytes\n", line, l.totalMs, l.longestHoldMs,
                    l.bytes);
    }

    const double alone = EventRate(seconds);
    std::atomic<bool> stop{false};
    std::atomic<int> listings{0};
    double worstHoldMs = 0;
    std::thread lister([&] {
        while (!stop.load()) {
            const Listing l = RunListing(listings.load() % 2 == 0 ? "list_calls" : "list_agents");
            worstHoldMs = std::max(worstHoldMs, l.longestHoldMs);
            listings.fetch_add(1);
        }
    });
    const double beside = EventRate(seconds);
    stop.store(true);
    lister.join();
    std::printf("call events/s alone %.0f, beside %d listings %.0f (%.1f%%); longest hold then %.2f ms\n", alone,
                listings.load(), beside, 100.0 * beside / alone, worstHoldMs);
    return 0;
}
