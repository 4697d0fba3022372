/*
 * Drives two load modes against a CTI server and prints one-line RESULT summaries. In app-opens,
 * worker threads repeatedly connect, send an open request and wait for its answer, then either
 * close the session or keep it, timing each open sent inside the measured window. In app-sessions,
 * threads open a fixed set of agent, monitor and plain sessions in parallel; then one epoll reader
 * per thread holds them, sends heartbeats and times agent-state event copies against a stamp found
 * in each frame. Each thread fills its own stats slot, and the slots are merged only after join.
 * DeliveryLog groups copies by event stamp into bursts, and CopyTally splits such figures by
 * message type; ParseAppOptions fills the AppOptions that RunAppMode dispatches on.
 */
#include "peers/client/loadapp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "peers/client/cticlient.h"
#include "peers/client/loadconn.h"
#include "peers/client/loadevent.h"
#include "platform/byteorder.h"
#include "platform/clock.h"

namespace parloload {
namespace {

// Frame type values that this file compares with what AwaitFrame returns and what TakeFrames
// reports.
constexpr uint32_t kFailureConf = 1;
constexpr uint32_t kOpenConf = 4;
constexpr uint32_t kCloseConf = 8;
constexpr uint32_t kAgentStateEvent = 30;
// Types at or above this value share the last slot, so ReaderStats holds kTypeSlots + 1 counters.
constexpr uint32_t kTypeSlots = 512;  // received types counted one by one below this
// Also caps every count parsed by ParseAppOptions, the sessions one app-opens thread may keep, and
// the connection total of app-sessions.
constexpr int kMaxCount = 20000;      // the process's open-file limit on this machine
// Milliseconds to wait for an open or close answer before the exchange counts as unanswered.
constexpr int kAnswerWaitMs = 10000;
// Milliseconds given to Finish once a close has been confirmed.
constexpr int kEndWaitMs = 1000;

// Takes the element at index floor(p/100 * (n-1)) of an ascending vector: for 10 values, p99 gives
// 0.99*9 = 8.91, so index 8. An empty vector yields -1, which is printed as is.
int64_t SortedPercentile(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) return -1;
    return sorted[static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1))];
}

// Builds the open request from AppOpenWords. When it cannot be built, the error is printed and an
// empty vector is returned, which callers treat like a failed connect.
std::vector<uint8_t> OpenFrame(const AppOptions& o, uint32_t services, int index, int agentIndex) {
    std::string error;
    BaseMSGPtr open = cticlient::MakeOpenReq(AppOpenWords(o, services, index, agentIndex), &error);
    if (!open) {
        fprintf(stderr, "parlo-load: OPEN_REQ: %s\n", error.c_str());
        return {};
    }
    return Frame(*open);
}

std::vector<uint8_t> HeartbeatFrame(uint32_t invokeID) {
    HeartbeatReqMSG msg;
    msg.SetUINT(elementid::InvokeID, invokeID);
    return Frame(msg);
}

// Writes the file only when a name was given; app-sessions calls this after the open phase
// succeeds and before the hold window.
void TouchReady(const AppOptions& o) {
    if (!o.readyFile.empty()) std::ofstream(o.readyFile) << "ready\n";
}

// Joins status:count pairs in ascending status order, e.g. {0:2, 7:1} gives "0:2,7:1"; an empty
// map gives "none".
std::string FailureList(const std::map<uint32_t, uint64_t>& failures) {
    std::string s;
    for (const auto& [status, n] : failures)
        s += (s.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(n);
    return s.empty() ? "none" : s;
}

// The open wait accepts either a confirmation or a failure, so a refused open ends the wait
// instead of running into the timeout.
bool OpenAnswer(uint32_t t) { return t == kOpenConf || t == kFailureConf; }
bool IsCloseConf(uint32_t t) { return t == kCloseConf; }

// ---------------------------------------------------------------- app-opens

struct OpenStats {
    Histogram latency;
    uint64_t opens = 0;
    // The extreme starting values let min and max take the first real value; a thread with no
    // counted opens leaves them as they are, and the merge passes them over.
    int64_t firstSent = INT64_MAX, lastAnswered = 0;  // of the counted opens
    std::map<uint32_t, uint64_t> failures;  // FAILURE_CONF status (0: no answer at all)
};

// Returns 0 on success, 1 when a connect failed, and 2 when there are fewer agents than threads.
int RunOpens(const AppOptions& o) {
    const bool agentMode = o.agents > 0;
    // With fewer agents than threads, perThread below would be zero and k % perThread could not be
    // taken.
    if (agentMode && o.agents < o.threads) {
        fprintf(stderr, "parlo-load: --agents must be at least --threads (one agent per connection at a time)\n");
        return 2;
    }
    const uint32_t services = agentMode ? o.agentServices : o.services;
    const auto closeFrame = CloseFrame();
    const int64_t begin = NowNs();
    // Only opens sent in [start, stop) are counted; the warmup opens before start are still sent.
    const int64_t start = begin + static_cast<int64_t>(o.warmup * 1e9);
    const int64_t stop = start + static_cast<int64_t>(o.duration * 1e9);
    // Per-thread interval that makes the threads together send at o.rate: a rate of 1000 with 4
    // threads gives 4 ms per thread. A rate of 0 turns pacing off.
    const int64_t period = o.rate > 0 ? static_cast<int64_t>(1e9 * o.threads / o.rate) : 0;
    std::vector<OpenStats> stats(static_cast<size_t>(o.threads));
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        threads.emplace_back([&, t] {
            OpenStats& mine = stats[static_cast<size_t>(t)];
            std::vector<std::unique_ptr<Conn>> kept;
            // Agents t, t + threads, ...: no two connections ever name one agent at once.
            const int perThread = agentMode ? o.agents / o.threads : 1;
            // Staggers the threads: with a 4 ms period and 4 threads, thread 1 begins 1 ms after
            // begin, so the sends are spread evenly.
            int64_t next = begin + period * t / o.threads;
            for (int k = 0; NowNs() < stop && !broken; ++k) {
                if (o.keep && agentMode && k >= perThread) break;  // every agent of its share bound
                if (period > 0) {
                    // A thread that is behind schedule does not sleep, and next still advances by
                    // only one period, so a late thread sends back to back until it catches up.
                    if (NowNs() < next) plat::SleepUntil(next);
                    next += period;
                }
                // With 4 threads and 12 agents, perThread is 3, so thread 1 cycles through agents
                // 1, 5 and 9 again and again.
                const int agentIndex = agentMode ? t + (k % perThread) * o.threads : -1;
                // t + k * threads gives each open a distinct index across all threads.
                const auto open = OpenFrame(o, services, t + k * o.threads, agentIndex);
                auto owned = std::make_unique<Conn>();
                Conn& c = *owned;
                // Any failed build or connect ends this thread and sets broken, which stops the
                // other threads at their next loop test.
                if (open.empty() || !c.Connect(o.host, o.port)) {
                    fprintf(stderr, "parlo-load: cannot connect: %s\n", strerror(errno));
                    broken = true;
                    return;
                }
                const int64_t sent = NowNs();
                uint32_t status = 0;
                // Type 0 means the write failed or no accepted answer came; status is filled in
                // for a failure answer.
                const uint32_t type = c.WriteAll(open) ? c.AwaitFrame(OpenAnswer, kAnswerWaitMs, &status) : 0;
                const int64_t answered = NowNs();
                // Counting goes by send time, so an open answered after stop still counts if it
                // was sent before.
                const bool counted = sent >= start && sent < stop;
                if (type == kOpenConf) {
                    if (counted) {
                        mine.latency.Add(answered - sent);
                        ++mine.opens;
                        mine.firstSent = std::min(mine.firstSent, sent);
                        mine.lastAnswered = std::max(mine.lastAnswered, answered);
                    }
                    // A kept session stays open; once a thread holds kMaxCount / threads of them
                    // (2500 with 8 threads) it stops opening.
                    if (o.keep) {
                        kept.push_back(std::move(owned));
                        if (kept.size() >= static_cast<size_t>(kMaxCount / o.threads)) break;
                        continue;
                    }
                    // The close: its answer, then the server's end of the connection.
                    if (c.WriteAll(closeFrame) && c.AwaitFrame(IsCloseConf, kAnswerWaitMs) == kCloseConf)
                        c.Finish(kEndWaitMs);
                } else if (counted) {
                    // Failures are keyed by the failure answer's status, with 0 standing for no
                    // answer or a failed write; only opens in the window are counted.
                    ++mine.failures[type == kFailureConf ? status : 0];
                }
                // Reached by every connection that is not kept, whether its close was answered or
                // not.
                c.Abort();
            }
            // Kept sessions close cleanly at the end, so that their agents are free again.
            for (auto& k : kept) (void)k->WriteAll(closeFrame);
            // All the closes are sent before any wait begins, so the server handles them together
            // rather than one round trip after another.
            for (auto& k : kept)
                if (k->AwaitFrame(IsCloseConf, kAnswerWaitMs) == kCloseConf) k->Finish(kEndWaitMs);
        });
    }
    // The stats slots are read only after every thread has joined, so the threads share nothing
    // but broken.
    for (auto& th : threads) th.join();
    OpenStats total;
    for (const auto& s : stats) {
        total.latency.Merge(s.latency);
        total.opens += s.opens;
        total.firstSent = std::min(total.firstSent, s.firstSent);
        total.lastAnswered = std::max(total.lastAnswered, s.lastAnswered);
        for (const auto& [status, n] : s.failures) total.failures[status] += n;
    }
    // Over the time the counted opens took (a kept run may run out of agents early).
    const double span = total.opens > 1 ? static_cast<double>(total.lastAnswered - total.firstSent) / 1e9 : o.duration;
    printf("RESULT mode=app-opens kind=%s keep=%d services=0x%x threads=%d target_rate=%.0f opens=%llu per_second=%.0f "
           "p50_us=%lld p99_us=%lld max_us=%lld failures=%s broken=%d\n",
           agentMode ? "agent" : "plain", o.keep ? 1 : 0, services, o.threads, o.rate,
           static_cast<unsigned long long>(total.opens), static_cast<double>(total.opens) / span,
           static_cast<long long>(total.latency.Percentile(50)), static_cast<long long>(total.latency.Percentile(99)),
           static_cast<long long>(total.latency.Max()), FailureList(total.failures).c_str(), broken ? 1 : 0);
    fflush(stdout);
    // A broken run exits with 1 even though its partial results were printed.
    return broken ? 1 : 0;
}

// ---------------------------------------------------------------- app-sessions

struct SessionSpec {
    // agentIndex is -1 for monitor and plain sessions, which carry no agent fields in their open
    // request.
    uint32_t services;
    int agentIndex;
};

// Kept per reader thread: types counts frames by type within the window, copy holds the delay from
// stamp to arrival of each agent-state copy, and dropped counts connections closed after a read
// error.
struct ReaderStats {
    std::vector<uint64_t> types = std::vector<uint64_t>(kTypeSlots + 1, 0);
    Histogram copy;
    DeliveryLog log;
    uint64_t dropped = 0;
    bool badFrame = false;
};

// Runs in two phases, open and then hold. It returns 1 if any connect failed during the open phase
// and 0 otherwise.
int RunSessions(const AppOptions& o) {
    std::vector<SessionSpec> specs;
    // Agents come first, then monitors, then plain sessions up to the sessions total. The monitors
    // are part of sessions, so with 10 agents, 100 sessions and 5 monitors there are 10 + 5 + 95 =
    // 110 specs.
    for (int a = 0; a < o.agents; ++a) specs.push_back({o.agentServices, a});
    for (int m = 0; m < o.monitors; ++m) specs.push_back({0x40, -1});
    for (int s = o.monitors; s < o.sessions; ++s) specs.push_back({o.services, -1});
    // When o.services has bit 0x10 set, the default expected copies per event is the number of
    // non-monitor sessions; otherwise it is 0, which makes every event complete.
    const int allEvents = (o.services & 0x10) ? o.sessions - o.monitors : 0;
    // A negative o.expect falls back to that default.
    const uint64_t expect = o.expect >= 0 ? static_cast<uint64_t>(o.expect) : static_cast<uint64_t>(allEvents);

    // Open in parallel, each thread its share, one after another.
    std::vector<std::vector<std::unique_ptr<Conn>>> perThread(static_cast<size_t>(o.threads));
    std::vector<OpenStats> openStats(static_cast<size_t>(o.threads));
    std::atomic<bool> broken{false};
    const int64_t openBegin = NowNs();
    {
        std::vector<std::thread> openers;
        for (int t = 0; t < o.threads; ++t) {
            openers.emplace_back([&, t] {
                OpenStats& mine = openStats[static_cast<size_t>(t)];
                // Round robin: thread t opens specs t, t + threads, and so on.
                for (size_t i = static_cast<size_t>(t); i < specs.size() && !broken; i += static_cast<size_t>(o.threads)) {
                    auto c = std::make_unique<Conn>();
                    const auto open = OpenFrame(o, specs[i].services, static_cast<int>(i), specs[i].agentIndex);
                    if (open.empty() || !c->Connect(o.host, o.port)) {
                        fprintf(stderr, "parlo-load: connection %zu failed: %s\n", i, strerror(errno));
                        broken = true;
                        return;
                    }
                    const int64_t sent = NowNs();
                    uint32_t status = 0;
                    const uint32_t type = c->WriteAll(open) ? c->AwaitFrame(OpenAnswer, kAnswerWaitMs, &status) : 0;
                    // A refused or unanswered open is tallied and skipped here, unlike a failed
                    // connect, which stops the whole phase.
                    if (type != kOpenConf) {
                        ++mine.failures[type == kFailureConf ? status : 0];
                        continue;
                    }
                    mine.latency.Add(NowNs() - sent);
                    ++mine.opens;
                    // The reader threads poll these sockets through epoll, so the socket must not
                    // block on reads.
                    c->SetNonBlocking();
                    // The first heartbeat falls due a third of the idle timeout after the open: 20
                    // s for an idle timeout of 60.
                    c->nextHeartbeat = NowNs() + int64_t{o.idleTimeout} * 1000000000 / 3;
                    perThread[static_cast<size_t>(t)].push_back(std::move(c));
                }
            });
        }
        for (auto& th : openers) th.join();
    }
    OpenStats opened;
    for (const auto& s : openStats) {
        opened.latency.Merge(s.latency);
        opened.opens += s.opens;
        for (const auto& [status, n] : s.failures) opened.failures[status] += n;
    }
    printf("RESULT mode=app-sessions phase=open sessions=%zu agent=%d monitors=%d services=0x%x opened=%llu "
           "seconds=%.1f p50_us=%lld p99_us=%lld max_us=%lld failures=%s\n",
           specs.size(), o.agents, o.monitors, o.services, static_cast<unsigned long long>(opened.opens),
           static_cast<double>(NowNs() - openBegin) / 1e9, static_cast<long long>(opened.latency.Percentile(50)),
           static_cast<long long>(opened.latency.Percentile(99)), static_cast<long long>(opened.latency.Max()),
           FailureList(opened.failures).c_str());
    fflush(stdout);
    // The open-phase results are printed even when a connect failed, but the hold phase is then
    // skipped.
    if (broken) return 1;

    TouchReady(o);
    const int64_t start = NowNs() + static_cast<int64_t>(o.warmup * 1e9);
    const int64_t end = start + static_cast<int64_t>(o.duration * 1e9);
    std::vector<ReaderStats> stats(static_cast<size_t>(o.threads));
    std::vector<std::thread> readers;
    for (int t = 0; t < o.threads; ++t) {
        readers.emplace_back([&, t] {
            auto& links = perThread[static_cast<size_t>(t)];
            ReaderStats& mine = stats[static_cast<size_t>(t)];
            // One epoll set per thread, in which data.u64 holds the link's index in links.
            const int ep = epoll_create1(EPOLL_CLOEXEC);
            for (size_t k = 0; k < links.size(); ++k) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = k;
                (void)epoll_ctl(ep, EPOLL_CTL_ADD, links[k]->Fd(), &ev);
            }
            std::vector<epoll_event> events(1024);
            size_t heartbeatCursor = 0;
            for (;;) {
                const int64_t now = NowNs();
                if (now >= end) break;
                // The 100 ms timeout lets the loop check end and send heartbeats even when nothing
                // arrives.
                const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
                for (int e = 0; e < n; ++e) {
                    Conn& link = *links[events[static_cast<size_t>(e)].data.u64];
                    // Skips links already closed after a read error.
                    if (link.Fd() < 0) continue;
                    // Each chunk is taken apart and timed as it is read: reading a whole
                    // backlog first would date its early frames at the time of the last
                    // read. A short read drained the socket; at most kTurnChunks a turn, so
                    // that one busy connection does not starve the others.
                    constexpr int kTurnChunks = 16;
                    // Holds the last ReadSome result: reading goes on only while a read fills a
                    // whole chunk.
                    int got;
                    int chunks = 0;
                    do {
                        got = link.ReadSome();
                        const int64_t at = NowNs();
                        // The window is judged by the time of the read, which applies to every
                        // frame taken from that chunk.
                        const bool inWindow = at >= start && at < end;
                        if (!link.TakeFrames([&](uint32_t type, const uint8_t* f, size_t len) {
                                // Types at or above kTypeSlots are added to the last counter.
                                if (inWindow) ++mine.types[std::min(type, kTypeSlots)];
                                if (type != kAgentStateEvent) return;
                                // The delay is arrival time minus the stamp carried in the frame;
                                // copies of events stamped before start are not timed.
                                const int64_t stamp = FindStamp(f, len);
                                if (stamp < start || at >= end) return;
                                mine.copy.Add(at - stamp);
                                mine.log.Add(stamp, at);
                            }))
                            mine.badFrame = true;
                    } while (got == Conn::kChunk && ++chunks < kTurnChunks);
                    // A negative read counts as a drop. The epoll removal uses link.Fd(), so it
                    // has to happen before Close.
                    if (got < 0) {
                        ++mine.dropped;
                        (void)epoll_ctl(ep, EPOLL_CTL_DEL, link.Fd(), nullptr);
                        link.Close();
                    }
                }
                // A few heartbeats a turn, oldest due first.
                for (int k = 0; k < 64 && !links.empty(); ++k) {
                    Conn& link = *links[heartbeatCursor];
                    if (link.Fd() >= 0 && link.nextHeartbeat > now) break;
                    if (link.Fd() >= 0) {
                        (void)link.WriteAll(HeartbeatFrame(link.invokeID++));
                        link.nextHeartbeat = now + int64_t{o.idleTimeout} * 1000000000 / 3;
                    }
                    heartbeatCursor = (heartbeatCursor + 1) % links.size();
                }
            }
            close(ep);
        });
    }
    for (auto& th : readers) th.join();
    ReaderStats total;
    for (const auto& s : stats) {
        for (size_t i = 0; i < s.types.size(); ++i) total.types[i] += s.types[i];
        total.copy.Merge(s.copy);
        total.log.Merge(s.log);
        total.dropped += s.dropped;
        total.badFrame = total.badFrame || s.badFrame;
    }
    // Same format as FailureList; the entry at index kTypeSlots includes every higher type.
    std::string received;
    for (size_t i = 0; i < total.types.size(); ++i)
        if (total.types[i]) received += (received.empty() ? "" : ",") + std::to_string(i) + ":" + std::to_string(total.types[i]);
    // per_second divides by the configured duration, not by a measured span.
    printf("RESULT mode=app-sessions phase=hold sessions=%llu agent_state_copies=%llu per_second=%.0f copy_p50_us=%lld "
           "copy_p99_us=%lld copy_max_us=%lld dropped=%llu bad_frames=%d received_by_type=%s\n",
           static_cast<unsigned long long>(opened.opens), static_cast<unsigned long long>(total.copy.Total()),
           static_cast<double>(total.copy.Total()) / o.duration, static_cast<long long>(total.copy.Percentile(50)),
           static_cast<long long>(total.copy.Percentile(99)), static_cast<long long>(total.copy.Max()),
           static_cast<unsigned long long>(total.dropped), total.badFrame ? 1 : 0,
           received.empty() ? "none" : received.c_str());
    // Events whose stamps lie within gap seconds of the previous stamp belong to the same burst.
    const auto bursts = total.log.Bursts(static_cast<int64_t>(o.gap * 1e9), expect);
    for (size_t b = 0; b < bursts.size(); ++b) {
        const auto& x = bursts[b];
        // Sent a second over the stamps; delivered a second from the first send to the last
        // arrival, so that a server that falls behind shows its own pace.
        printf("RESULT mode=app-sessions phase=burst burst=%zu events=%zu complete=%zu expect=%llu events_per_s=%.0f "
               "copies=%llu delivered_per_s=%.0f mean_copy_us=%lld last_p50_us=%lld last_p99_us=%lld "
               "last_max_us=%lld\n",
               b + 1, x.events, x.complete, static_cast<unsigned long long>(expect),
               x.events > 1 && x.spanS > 0 ? static_cast<double>(x.events - 1) / x.spanS : 0.0,
               static_cast<unsigned long long>(x.copies),
               x.deliveredS > 0 ? static_cast<double>(x.copies) / x.deliveredS : 0.0,
               static_cast<long long>(x.meanCopyUs), static_cast<long long>(x.lastP50Us),
               static_cast<long long>(x.lastP99Us), static_cast<long long>(x.lastMaxUs));
    }
    fflush(stdout);
    return 0;
}

// Base 0 accepts decimal, hex with a 0x prefix and octal with a leading 0, so "0x40" gives 64. It
// rejects trailing characters, overflow reported through errno, and values outside [lo, hi]; *out
// is left unchanged on failure.
bool Number(const std::string& s, long long lo, long long hi, long long* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool Seconds(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // !(v >= 0) rejects NaN as well as negative values; an overflowing HUGE_VAL fails the 86400
    // bound.
    if (*end || !(v >= 0) || v > 86400) return false;
    *out = v;
    return true;
}

}  // namespace

// Entries are keyed by stamp, so every copy of one event folds into one entry that sums the copy
// delays and keeps the latest arrival; two events with equal stamps become one entry.
void DeliveryLog::Add(int64_t stampNs, int64_t atNs) {
    Entry& e = events_[stampNs];
    ++e.copies;
    e.sumNs += atNs - stampNs;
    e.lastNs = std::max(e.lastNs, atNs);
}

// Merging adds copies and delay sums per stamp and keeps the later of the two last arrivals.
void DeliveryLog::Merge(const DeliveryLog& other) {
    for (const auto& [stamp, o] : other.events_) {
        Entry& e = events_[stamp];
        e.copies += o.copies;
        e.sumNs += o.sumNs;
        e.lastNs = std::max(e.lastNs, o.lastNs);
    }
}

// Sorts the entries by stamp and chains consecutive stamps no more than gapNs apart. With a gap of
// 1 s, stamps at 0, 0.5, 1.4 and 3.0 s form a burst of 3 and a burst of 1, because each gap is
// measured from the previous stamp, not the first.
std::vector<DeliveryLog::Burst> DeliveryLog::Bursts(int64_t gapNs, uint64_t expect) const {
    std::vector<std::pair<int64_t, Entry>> sorted(events_.begin(), events_.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Burst> out;
    size_t i = 0;
    while (i < sorted.size()) {
        size_t j = i + 1;
        while (j < sorted.size() && sorted[j].first - sorted[j - 1].first <= gapNs) ++j;
        Burst b;
        b.events = j - i;
        b.spanS = static_cast<double>(sorted[j - 1].first - sorted[i].first) / 1e9;
        std::vector<int64_t> last;
        // lastArrival starts at the first stamp, so deliveredS is never negative.
        int64_t sum = 0, lastArrival = sorted[i].first;
        for (size_t k = i; k < j; ++k) {
            const Entry& e = sorted[k].second;
            lastArrival = std::max(lastArrival, e.lastNs);
            b.copies += e.copies;
            sum += e.sumNs;
            // An event counts as complete once its copies reach expect; its last-copy delay is
            // kept in microseconds, truncated.
            if (e.copies >= expect) last.push_back((e.lastNs - sorted[k].first) / 1000);
        }
        // Measured from the first stamp of the burst to the latest arrival of any of its events.
        b.deliveredS = static_cast<double>(lastArrival - sorted[i].first) / 1e9;
        b.complete = last.size();
        std::sort(last.begin(), last.end());
        b.lastP50Us = SortedPercentile(last, 50);
        b.lastP99Us = SortedPercentile(last, 99);
        // The last-copy figures are -1 when no event in the burst is complete.
        b.lastMaxUs = last.empty() ? -1 : last.back();
        // Total delay divided by copies, then by 1000: 3,000,000 ns over 3 copies gives 1000 us.
        b.meanCopyUs = b.copies ? sum / static_cast<int64_t>(b.copies) / 1000 : -1;
        out.push_back(b);
        i = j;
    }
    return out;
}

void CopyTally::Add(const uint8_t* frame, size_t length, int64_t atNs) {
    // Short frames and arrivals outside [from_, until_) are ignored. The type is the big-endian
    // word at byte 4, with larger values capped at kOtherTypes.
    if (length < kHeaderBytes || atNs < from_ || atNs >= until_) return;
    const uint32_t type = std::min(plat::LoadBE32(frame + 4), kOtherTypes);
    ++received_[type];
    // The stamp lies where it lay in the last frame, in every copy of one event: looked at
    // there first, so that a copy costs no scan of its bytes.
    int64_t stamp = -1;
    // Fast path: if a stamp still begins at the cached offset it is read there; a negative cached
    // offset or a miss falls back to a full scan, which also refreshes the offset.
    if (stampAt_ >= 0 && static_cast<size_t>(stampAt_) < length &&
        FindStampOffset(frame + stampAt_, length - static_cast<size_t>(stampAt_)) == 0)
        stamp = FindStamp(frame + stampAt_, length - static_cast<size_t>(stampAt_));
    if (stamp < 0) {
        stampAt_ = FindStampOffset(frame, length);
        stamp = FindStamp(frame, length);
    }
    // Frames without a usable stamp, or stamped before stampsFrom_, are counted only in received_.
    if (stamp < 0 || stamp < stampsFrom_) return;
    // Each timed copy is recorded twice: once under its type and once in the total.
    Part& part = PartOf(type);
    part.copy.Add(atNs - stamp);
    part.log.Add(stamp, atNs);
    total_.copy.Add(atNs - stamp);
    total_.log.Add(stamp, atNs);
}

// A one-entry cache of the last type's Part. The cached pointer stays usable only while inserting
// into byType_ does not move its existing elements.
CopyTally::Part& CopyTally::PartOf(uint32_t type) {
    if (last_ != nullptr && lastType_ == type) return *last_;
    lastType_ = type;
    last_ = &byType_[type];
    return *last_;
}

// Goes through PartOf, so the cache points at the last merged type afterwards; counts, histograms
// and logs are summed.
void CopyTally::Merge(const CopyTally& other) {
    total_.copy.Merge(other.total_.copy);
    total_.log.Merge(other.total_.log);
    for (const auto& [type, part] : other.byType_) {
        Part& mine = PartOf(type);
        mine.copy.Merge(part.copy);
        mine.log.Merge(part.log);
    }
    for (const auto& [type, n] : other.received_) received_[type] += n;
}

// An INT64_MAX gap puts every event into a single burst, so all[0] describes the whole part; an
// empty log leaves the burst fields at their Figures defaults.
CopyTally::Figures CopyTally::Summary(const Part& part, uint64_t expect) {
    Figures f;
    f.copies = part.copy.Total();
    f.copyP50Us = part.copy.Percentile(50);
    f.copyP99Us = part.copy.Percentile(99);
    f.copyMaxUs = part.copy.Max();
    const std::vector<DeliveryLog::Burst> all = part.log.Bursts(INT64_MAX, expect);
    if (!all.empty()) {
        f.events = all[0].events;
        f.complete = all[0].complete;
        f.lastP50Us = all[0].lastP50Us;
        f.lastP99Us = all[0].lastP99Us;
        f.lastMaxUs = all[0].lastMaxUs;
    }
    return f;
}

CopyTally::Figures CopyTally::Total(uint64_t expect) const { return Summary(total_, expect); }

std::map<uint32_t, CopyTally::Figures> CopyTally::ByType(uint64_t expect) const {
    std::map<uint32_t, Figures> out;
    for (const auto& [type, part] : byType_) out[type] = Summary(part, expect);
    return out;
}

bool IsAppMode(const std::string& mode) { return mode == "app-opens" || mode == "app-sessions"; }

// Takes words in "--name value" pairs; a word without the dash prefix or with no value after it is
// an error. A repeated option overwrites the earlier value, and cross checks run after the loop.
bool ParseAppOptions(const std::vector<std::string>& args, AppOptions* o, std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0 || i + 1 >= args.size()) return *error = "bad word " + a, false;
        const std::string v = args[++i];
        long long n = 0;
        // count accepts 0 to kMaxCount and word accepts 0 to 0x7FFFFFFF; both decimal and hex go
        // through Number.
        auto count = [&](int* at) { return Number(v, 0, kMaxCount, &n) ? (*at = static_cast<int>(n), true) : false; };
        auto word = [&](uint32_t* at) {
            return Number(v, 0, 0x7FFFFFFF, &n) ? (*at = static_cast<uint32_t>(n), true) : false;
        };
        bool ok;
        // The comma form assigns either way; a false ok returns an error before the assigned value
        // is ever used.
        if (a == "--host") ok = !v.empty(), o->host = v;
        else if (a == "--port") ok = Number(v, 1, 65535, &n), o->port = static_cast<int>(n);
        else if (a == "--threads") ok = count(&o->threads) && o->threads > 0;
        else if (a == "--duration") ok = Seconds(v, &o->duration) && o->duration > 0;
        else if (a == "--warmup") ok = Seconds(v, &o->warmup);
        else if (a == "--rate") ok = Seconds(v, &o->rate) && o->rate <= 1e6;
        else if (a == "--keep") ok = (v == "0" || v == "1"), o->keep = v == "1";
        else if (a == "--sessions") ok = count(&o->sessions);
        else if (a == "--services") ok = word(&o->services);
        else if (a == "--monitors") ok = count(&o->monitors);
        else if (a == "--agents") ok = count(&o->agents);
        else if (a == "--agent-services") ok = word(&o->agentServices);
        else if (a == "--agent-first") ok = word(&o->agentFirst);
        else if (a == "--ext-first") ok = word(&o->extFirst);
        else if (a == "--periph") ok = word(&o->peripheral);
        else if (a == "--expect") ok = Number(v, 0, 1LL << 31, &n), o->expect = static_cast<int>(n);
        else if (a == "--gap") ok = Seconds(v, &o->gap) && o->gap > 0;
        else if (a == "--idle-timeout") ok = Number(v, 20, 3600, &n), o->idleTimeout = static_cast<int>(n);
        else if (a == "--ident") ok = !v.empty() && v.size() < 40, o->ident = v;
        else if (a == "--ready-file") ok = true, o->readyFile = v;
        else return *error = "unknown option " + a, false;
        if (!ok) return *error = "bad value for " + a + ": " + v, false;
    }
    // The default extension base is agentFirst + 500000, the same rule AppOpenWords uses:
    // agentFirst 1000 gives extension 501000 for agent 0.
    const uint32_t ext = o->extFirst ? o->extFirst : o->agentFirst + 500000;
    // A port of zero is refused, so --port must be given.
    if (o->port == 0) return *error = "--port is required", false;
    if (o->monitors > o->sessions) return *error = "--monitors exceeds --sessions", false;
    // Sums are taken in 64 bits so the check itself cannot wrap.
    if (uint64_t{o->agentFirst} + static_cast<uint64_t>(o->agents) > 0x7FFFFFFF ||
        uint64_t{ext} + static_cast<uint64_t>(o->agents) > 0x7FFFFFFF)
        return *error = "the agent range runs past 0x7FFFFFFF", false;
    // sessions + agents equals the number of connections RunSessions opens; app-opens is limited
    // through the kept cap instead.
    if (o->mode == "app-sessions" && o->sessions + o->agents > kMaxCount)
        return *error = "more sessions than one process may hold", false;
    return true;
}

// Returns key=value words for the open request. A plain session's ClientID is ident followed by
// its index ("ld" and 7 give "ld7"), while an agent's is ident-agentN. Only agent sessions get ID,
// extension, instrument and peripheral words.
std::vector<std::string> AppOpenWords(const AppOptions& o, uint32_t services, int index, int agentIndex) {
    std::vector<std::string> words = {"ServiceMask=" + std::to_string(services),
                                      "IdleTimeout=" + std::to_string(o.idleTimeout),
                                      // An agent's desk keeps its name from one session to the next.
                                      "ClientID=" + o.ident + (agentIndex >= 0 ? "-agent" + std::to_string(agentIndex)
                                                                               : std::to_string(index)),
                                      "CallMsgMask=0xFFFFFFFF",
                                      "AgentStateMask=0x3FFF"};
    if (agentIndex >= 0) {
        const uint32_t ext = (o.extFirst ? o.extFirst : o.agentFirst + 500000) + static_cast<uint32_t>(agentIndex);
        words.push_back("AgentID=" + std::to_string(o.agentFirst + static_cast<uint32_t>(agentIndex)));
        words.push_back("AgentExtension=" + std::to_string(ext));
        words.push_back("AgentInstrument=" + std::to_string(ext));
        words.push_back("CTIPeripheralID=" + std::to_string(o.peripheral));
    }
    return words;
}

int RunAppMode(const AppOptions& o) {
    if (o.mode == "app-opens") return RunOpens(o);
    if (o.mode == "app-sessions") return RunSessions(o);
    // An unknown mode returns 2, the same code as a usage error in RunOpens.
    return 2;
}

}  // namespace parloload
