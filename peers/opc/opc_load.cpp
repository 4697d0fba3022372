/*
 * Runs the two load commands. route-load sends ARM route requests whose RoutingCrossRefIDs count
 * up from `first`. They are either paced at a rate, or sent as a closed loop that starts with
 * `window` requests and sends one more for each select. TakeSelect runs on the receive thread: it
 * matches each select to its request, records the delay, answers with a route end and, in the
 * closed loop, sends the next request. RunRoutes waits for the run to drain and prints the delay
 * percentiles. mu_ guards the run state shared by the two threads, and cv_ wakes the waiting
 * RunRoutes. task-load sends one start-task body over and over with a fresh TaskID in each.
 */
#include "peers/opc/opc_load.h"

#include <algorithm>

#include "peers/opc/opc_agents.h"
#include "peers/opc/opc_wire.h"
#include "peers/opc/task_events.h"
#include "platform/clock.h"

namespace opcpeer {

namespace {

constexpr uint8_t kRouteRequest = 108, kRouteSelect = 109, kRouteEnd = 110;
constexpr uint8_t kStartTask = 93;
// Bounds of a run: a two-minute run at the highest rate.
constexpr uint32_t kMaxLoadCount = 12000000;
constexpr uint32_t kMaxWindow = 10000;
// How long RunRoutes keeps waiting with no new select before it ends the run, here ten seconds.
constexpr int64_t kDrainNs = 10'000'000'000;
// Where the TaskID's three words sit in the start-task body (after the peripheral and its
// type words).
constexpr size_t kTaskIDAt = 8;

// Nearest rank by truncation: with 101 delays and p=99 the rank is 99. The result is turned from
// ns into µs, and -1 means there were no delays.
int64_t Percentile(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) return -1;
    const size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
    return sorted[rank] / 1000;
}

// RATE COUNT and key=value words into *rate, *count and `values` (every key must be one of them).
bool ParseRun(const std::vector<std::string>& args, uint32_t maxRate, uint32_t* rate, uint32_t* count,
              std::vector<std::pair<const char*, uint32_t*>> values, std::string* error) {
    // A rate of 0 passes here; it stands for the closed loop or an unpaced run. The error is set
    // with a comma expression, so the return gives false.
    if (args.size() < 3 || !ScriptNumber(args[1], rate) || !ScriptNumber(args[2], count) || *rate > maxRate ||
        *count == 0 || *count > kMaxLoadCount)
        return *error = Format("%s needs a rate (0, or 1-%u a second) and a count (1-%u)", args[0].c_str(), maxRate,
                               kMaxLoadCount),
               false;
    // Every word after RATE COUNT must be key=value with a known key and a numeric value. A
    // repeated key keeps its last value.
    for (size_t i = 3; i < args.size(); ++i) {
        std::string k, v;
        uint32_t n = 0;
        if (!ScriptKeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return k == kv.first; });
        if (it == values.end() || !ScriptNumber(v, &n)) return *error = "bad word " + args[i], false;
        *it->second = n;
    }
    return true;
}

}  // namespace

bool OpcLoad::Takes(const std::string& command) { return command == "route-load" || command == "task-load"; }

bool OpcLoad::RunCommand(const std::vector<std::string>& args, const SendFn& send, const PrintFn& print,
                         std::string* error) {
    if (args.empty()) return *error = "no command", false;
    if (args[0] == "route-load") return RunRoutes(args, send, print, error);
    if (args[0] == "task-load") return RunTasks(args, send, print, error);
    return *error = "unknown command " + args[0], false;
}

// The caller holds mu_. The request's word at 8 carries first_ + sent_, the RoutingCrossRefID that
// TakeSelect later reads back from the select. sentAt_ has count_ slots, so the index stays in
// range because of the sent_ >= count_ check.
bool OpcLoad::NextRequest(int64_t nowNs, std::vector<uint8_t>* body) {
    if (sent_ >= count_ || (stopSendingNs_ > 0 && nowNs >= stopSendingNs_)) return false;
    request_.SetWord(8, first_ + sent_);
    sentAt_[sent_++] = nowNs;
    std::string error;
    return WriteArm(*FindArmLayout(kRouteRequest), request_, body, &error);
}

bool OpcLoad::RunRoutes(const std::vector<std::string>& args, const SendFn& send, const PrintFn& print,
                        std::string* error) {
    uint32_t rate = 0, count = 0, window = 16, seconds = 0, periph = 5000, first = 1000000;
    std::vector<std::string> words;
    std::string point = "7001";
    // point= is taken out before ParseRun because its value is text, and ParseRun accepts only
    // numbers.
    for (const std::string& a : args)
        if (a.rfind("point=", 0) == 0) point = a.substr(6);
        else words.push_back(a);
    if (!ParseRun(words, kMaxPacedRate, &rate, &count,
                  {{"window", &window}, {"seconds", &seconds}, {"periph", &periph}, {"first", &first}}, error))
        return false;
    // window is checked for paced runs as well, although only the closed loop uses it.
    if (window == 0 || window > kMaxWindow) return *error = Format("window needs 1-%u", kMaxWindow), false;
    // The sum is done in 64 bits so that a large first plus count cannot wrap. For example,
    // 1000000 + 12000000 stays below 0x7FFFFFFF.
    if (uint64_t{first} + count > 0x7FFFFFFF) return *error = "the RoutingCrossRefIDs run past 0x7FFFFFFF", false;
    if (point.empty() || point.size() > 40) return *error = "a route point of 1-40 characters", false;
    // Both the paced send times and the seconds= deadline are measured from this moment.
    const int64_t start = plat::MonotonicNs();
    {
        std::lock_guard<std::mutex> g(mu_);
        // Only one route-load may run at a time; a second one fails without touching the run
        // state.
        if (running_) return *error = "a route-load runs already", false;
        running_ = true;
        closedLoop_ = rate == 0;
        send_ = send;
        request_ = NewArmMessage(*FindArmLayout(kRouteRequest));
        request_.SetWord(0, 1);
        request_.SetWord(4, periph);
        PutLE16(request_.fixed, 26, 3);
        request_.texts[0] = point;
        request_.texts[1] = "5551234";
        request_.texts[2] = "4001";
        first_ = first;
        count_ = count;
        sent_ = 0;
        // seconds=0 sets no deadline; sending stops only at count.
        stopSendingNs_ = seconds > 0 ? start + int64_t{seconds} * 1'000'000'000 : 0;
        // A slot of 0 means no request is waiting for a select at that index. TakeSelect zeroes a
        // slot once its select is matched.
        sentAt_.assign(count, 0);
        delays_.clear();
        delays_.reserve(count);
        lastSelectNs_ = 0;
    }
    std::vector<uint8_t> body;
    // The closed loop sends only the first `window` requests here. Each later one goes out from
    // TakeSelect when a select arrives.
    if (rate == 0) {
        for (uint32_t k = 0; k < window; ++k) {
            {
                std::lock_guard<std::mutex> g(mu_);
                // The lock covers only NextRequest, and send runs unlocked, so TakeSelect can take
                // selects while this thread is still sending.
                if (!NextRequest(plat::MonotonicNs(), &body)) break;
            }
            send(kRouteRequest, body);
        }
    } else {
        // Request k is due at start + k/rate seconds, counted from start, so one late send does
        // not delay the rest. At rate 1000, k=5 is due 5 ms in. The product is done in 64 bits
        // because k can reach 12e6 and is multiplied by 1e9.
        for (uint32_t k = 0;; ++k) {
            plat::SleepUntil(start + static_cast<int64_t>(uint64_t{k} * 1'000'000'000ULL / rate));
            {
                std::lock_guard<std::mutex> g(mu_);
                if (!NextRequest(plat::MonotonicNs(), &body)) break;
            }
            send(kRouteRequest, body);
        }
    }
    std::unique_lock<std::mutex> g(mu_);
    // The closed loop sends from the receive thread: the run is over once nothing is left to
    // send and every request sent has its select, or when no select came for kDrainNs.
    size_t seen = delays_.size();
    for (int64_t progress = plat::MonotonicNs();;) {
        // More requests can still come only in the closed loop, while count is not reached and the
        // deadline has not passed.
        const bool more = closedLoop_ && sent_ < count_ && (stopSendingNs_ == 0 || plat::MonotonicNs() < stopSendingNs_);
        if (!more && delays_.size() >= sent_) break;
        (void)plat::WaitUntil(cv_, g, plat::DeadlineAfterMs(100), [&] { return delays_.size() != seen; });
        const int64_t now = plat::MonotonicNs();
        // Any new select resets the idle timer. After kDrainNs of silence, the requests still
        // unanswered are left out, and selected= ends up below sent=.
        if (delays_.size() != seen) seen = delays_.size(), progress = now;
        else if (now - progress > kDrainNs) break;
    }
    // With running_ cleared, a select that arrives late makes TakeSelect return false, so it is
    // not counted.
    running_ = false;
    send_ = nullptr;
    std::vector<int64_t> sorted = delays_;
    std::sort(sorted.begin(), sorted.end());
    // The time runs to the last select, or to now if none came. per_second is the number of
    // selects per second.
    const double spent = static_cast<double>((lastSelectNs_ > 0 ? lastSelectNs_ : plat::MonotonicNs()) - start) / 1e9;
    print(Format("parlo-opc: route-load done sent=%u selected=%zu seconds=%.3f per_second=%.0f p50_us=%lld "
                 "p99_us=%lld max_us=%lld",
                 sent_, sorted.size(), spent, spent > 0 ? static_cast<double>(sorted.size()) / spent : 0.0,
                 static_cast<long long>(Percentile(sorted, 50)), static_cast<long long>(Percentile(sorted, 99)),
                 static_cast<long long>(sorted.empty() ? -1 : sorted.back() / 1000)));
    return true;
}

// Returns false for any message that is not a select. It also returns false for a select with no
// waiting request: no run, an ID outside the IDs sent, or one already answered, so a duplicate
// select is never counted twice. The time is taken before locking, so waiting for the lock does
// not add to the delay.
bool OpcLoad::TakeSelect(const ArmMessage& m) {
    if (m.type != kRouteSelect) return false;
    const int64_t now = plat::MonotonicNs();
    std::vector<uint8_t> end, next;
    SendFn send;
    {
        std::lock_guard<std::mutex> g(mu_);
        const uint32_t xref = m.Word(4);
        if (!running_ || xref < first_ || xref - first_ >= sent_ || sentAt_[xref - first_] == 0) return false;
        delays_.push_back(now - sentAt_[xref - first_]);
        sentAt_[xref - first_] = 0;
        lastSelectNs_ = now;
        ArmMessage e = NewArmMessage(*FindArmLayout(kRouteEnd));
        e.SetWord(0, 2);
        e.SetWord(4, xref);
        std::string error;
        // If the route end cannot be written, none is sent, but the delay still counts.
        if (!WriteArm(*FindArmLayout(kRouteEnd), e, &end, &error)) end.clear();
        if (closedLoop_ && !NextRequest(now, &next)) next.clear();
        // send_ is copied so that both sends can run after the lock is released, even if RunRoutes
        // clears send_ in the meantime.
        send = send_;
    }
    // Wakes RunRoutes' drain loop, which waits for delays_ to grow.
    cv_.notify_all();
    if (!end.empty()) send(kRouteEnd, end);
    if (!next.empty()) send(kRouteRequest, next);
    return true;
}

// Runs entirely on the calling thread, without the lock, and shares no state with route-load.
bool OpcLoad::RunTasks(const std::vector<std::string>& args, const SendFn& send, const PrintFn& print,
                       std::string* error) {
    uint32_t rate = 0, count = 0, periph = 5000, mrd = 5, agent = 0;
    if (!ParseRun(args, kMaxPacedRate, &rate, &count, {{"periph", &periph}, {"mrd", &mrd}, {"agent", &agent}}, error))
        return false;
    TaskEvents writer;
    std::vector<Outgoing> made;
    // The body is built once, by the TaskEvents script command. The result must be exactly one
    // message long enough to hold the three TaskID words.
    if (!writer.RunCommand({"task-start", Format("periph=%u", periph), Format("mrd=%u", mrd),
                            Format("agent=%u", agent), "task=1/2/3"},
                           &made, error) ||
        made.size() != 1 || made[0].body.size() < kTaskIDAt + 12)
        return false;
    std::vector<uint8_t> body = made[0].body;
    const int64_t start = plat::MonotonicNs();
    int64_t lateMax = 0;
    for (uint32_t k = 0; k < count; ++k) {
        // With rate 0, due stays 0, so messages go out back to back and lateness is not measured.
        const int64_t due = rate ? start + static_cast<int64_t>(uint64_t{k} * 1'000'000'000ULL / rate) : 0;
        if (due) plat::SleepUntil(due);
        const int64_t now = plat::MonotonicNs();
        if (due) lateMax = std::max(lateMax, now - due);
        // The TaskID holds the send time in ns, high word then low word, followed by the sequence
        // number k+1, so every ID differs and carries its own send time.
        PutLE32(body, kTaskIDAt, static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32));
        PutLE32(body, kTaskIDAt + 4, static_cast<uint32_t>(now));
        PutLE32(body, kTaskIDAt + 8, k + 1);
        send(kStartTask, body);
    }
    // late_max_us is the largest delay behind any due time, and 0 for an unpaced run.
    print(Format("parlo-opc: task-load done sent=%u seconds=%.3f late_max_us=%lld", count,
                 static_cast<double>(plat::MonotonicNs() - start) / 1e9, static_cast<long long>(lateMax / 1000)));
    return true;
}

}  // namespace opcpeer
