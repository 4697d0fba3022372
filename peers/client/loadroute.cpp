/*
 * Runs the routing load by opening the sessions one at a time. Each session registers the same
 * route point under one share key and must get a ROUTE_REGISTER_REPLY_EVENT with cause 0 before
 * the next opens. The sessions are then dealt round-robin to reader threads. Each thread answers a
 * ROUTE_REQUEST_EVENT by copying its RoutingCrossRefID into the session's prebuilt
 * ROUTE_SELECT_EVENT frame, and counts ROUTE_END_EVENTs by status in its own RouteTally. When the
 * readers return, the tallies are summed, every session gets a close frame and one RESULT line
 * reports the dialogs.
 */
#include "peers/client/loadroute.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "ctimsg/servicemask.h"

namespace parloload {

namespace {

constexpr int kRegisterWaitMs = 20000;
// RoutingCrossRefID is the first field of the request, the select and the end; the end's
// status the second.
constexpr size_t kFirstField = kHeaderBytes;

// The select frame is encoded once from a script line; between sends only its four
// RoutingCrossRefID bytes at kFirstField change, so no message is encoded per request.
struct RouteSession {
    Conn conn;
    int index = 0;
    std::vector<uint8_t> select;  // its xref patched before each send
};

// What one thread saw.
struct RouteTally {
    // Written only by its own reader thread, so it needs no lock; RunRouteMode sums the tallies
    // after the readers return.
    uint64_t requests = 0, selects = 0;
    // Ordered by status, so the ends_by_status text comes out sorted, e.g. 0:950,3:50.
    std::map<uint32_t, uint64_t> endsByStatus;
    bool broken = false;
};

}  // namespace

bool IsRouteMode(const std::string& mode) { return mode == "routing"; }

bool ParseRouteOptions(const std::vector<std::string>& args, RouteOptions* o, std::string* error) {
    auto more = [o](const std::string& a, const std::string& v) {
        // A --point value that is empty or longer than 40 characters is not taken here: it falls
        // through to the number parse below, which then refuses it.
        if (a == "--point" && !v.empty() && v.size() <= 40) {
            o->point = v;
            return true;
        }
        char* end = nullptr;
        // Base 0, so 0x10 and 010 read as hex and octal; trailing characters, a negative value or
        // one above 0x7FFFFFFF refuse the word.
        const long long n = std::strtoll(v.c_str(), &end, 0);
        if (v.empty() || *end || n < 0 || n > 0x7FFFFFFF) return false;
        if (a == "--share-key") o->shareKey = static_cast<uint32_t>(n);
        else if (a == "--dialogs") o->dialogs = static_cast<uint64_t>(n);
        else return false;
        return true;
    };
    return ParseSessionOptions(args, o, 1e6, [](const std::string&) { return false; }, more, error);
}

int RunRouteMode(const RouteOptions& o) {
    const uint32_t services = o.services ? o.services : servicemask::ROUTING;
    const uint32_t replyType = cticlient::MsgTypeByName("ROUTE_REGISTER_REPLY_EVENT");
    const uint32_t requestType = cticlient::MsgTypeByName("ROUTE_REQUEST_EVENT");
    const uint32_t endType = cticlient::MsgTypeByName("ROUTE_END_EVENT");
    // No more threads than sessions; session i goes to list i % threads, e.g. 10 sessions on 3
    // threads give lists of 4, 3 and 3.
    const int threads = std::min(o.threads, o.sessions);
    std::vector<std::vector<std::unique_ptr<RouteSession>>> perThread(static_cast<size_t>(threads));
    bool ok = true;
    // One after the other: the first registration goes to OPC, the others join it.
    for (int i = 0; i < o.sessions && ok; ++i) {
        auto s = std::make_unique<RouteSession>();
        s->index = i;
        std::string error;
        // InvokeID i + 1 gives each registration its own ID, starting at 1.
        BaseMSGPtr reg = cticlient::ParseScriptLine("ROUTE_REGISTER_EVENT InvokeID=" + std::to_string(i + 1) +
                                                        " CTIPeripheralID=" + std::to_string(o.peripheral) +
                                                        " DeviceID=" + o.point +
                                                        " ClientShareKey=" + std::to_string(o.shareKey),
                                                    &error);
        // RoutingCrossRefID=1 only fills the field until each send overwrites it; RouteSelected
        // differs per session as agent0, agent1 and so on.
        BaseMSGPtr select = cticlient::ParseScriptLine(
            "ROUTE_SELECT_EVENT RoutingCrossRefID=1 NumNamedVariables=0 NumNamedArrays=0 RouteSelected=agent" +
                std::to_string(i) + " CallVariable1=load",
            &error);
        if (select) s->select = Frame(*select);
        // The frame must reach past the first field so the four-byte copy per request stays inside
        // it; a parse failure exits with status 2.
        if (!reg || s->select.size() < kFirstField + 4) {
            fprintf(stderr, "parlo-load: %s\n", error.c_str());
            return 2;
        }
        uint32_t cause = 0;
        // Open, send the registration, then wait up to 20 s; anything but the reply type, or a
        // nonzero cause, counts as not registered and ends the loop after this session.
        if (!OpenSessionWith(s->conn, o, services, i, {}) || !s->conn.WriteAll(Frame(*reg)) ||
            s->conn.AwaitFrame([&](uint32_t t) { return t == replyType; }, kRegisterWaitMs, &cause) != replyType ||
            cause != 0) {
            fprintf(stderr, "parlo-load: session %d: route point %s not registered (cause %u)\n", i, o.point.c_str(),
                    cause);
            ok = false;
        }
        s->conn.SetNonBlocking();
        perThread[static_cast<size_t>(i % threads)].push_back(std::move(s));
    }
    printf("RESULT mode=routing phase=register sessions=%d point=%s share_key=%u ok=%d\n", o.sessions,
           o.point.c_str(), o.shareKey, ok ? 1 : 0);
    fflush(stdout);
    if (!ok) return 1;
    // Written only once every registration succeeded, so whatever waits on the file can start the
    // dialogs.
    if (!o.readyFile.empty()) std::ofstream(o.readyFile) << "ready\n";

    const int64_t stopNs = NowNs() + static_cast<int64_t>((o.warmup + o.duration) * 1e9);
    std::vector<RouteTally> tallies(static_cast<size_t>(threads));
    std::atomic<uint64_t> won{0};
    // Without --dialogs the predicate stays true and only stopNs ends the run; with --dialogs 500
    // the readers stop once 500 status-0 ends are seen across all threads.
    const uint64_t enough = o.dialogs > 0 ? o.dialogs : UINT64_MAX;
    const bool whole = ReadSessionsPerThread(
        perThread, stopNs, [&] { return won.load() < enough; },
        [&](size_t t, RouteSession& s, uint32_t type, const uint8_t* f, size_t len, int64_t) {
            RouteTally& tally = tallies[t];
            if (len < kFirstField + 4) return;
            if (type == requestType) {
                ++tally.requests;
                // The request's cross-reference bytes are copied unchanged into the select, so the
                // answer carries the same big-endian value without decoding it.
                std::copy(f + kFirstField, f + kFirstField + 4, s.select.begin() + kFirstField);
                if (s.conn.WriteAll(s.select)) ++tally.selects;
                else tally.broken = true;
            } else if (type == endType && len >= kFirstField + 8) {
                // The end's status is the word after its RoutingCrossRefID; status 0 counts as a
                // won dialog.
                const uint32_t status = plat::LoadBE32(f + kFirstField + 4);
                ++tally.endsByStatus[status];
                if (status == 0) ++won;
            }
        });
    RouteTally all;
    // A false result from the read loop marks the run failed as well.
    all.broken = !whole;
    for (const RouteTally& t : tallies) {
        all.requests += t.requests, all.selects += t.selects, all.broken = all.broken || t.broken;
        for (const auto& [status, n] : t.endsByStatus) all.endsByStatus[status] += n;
    }
    // Close frames are written without waiting for answers, and their failures are ignored.
    const std::vector<uint8_t> closeFrame = CloseFrame();
    for (auto& mine : perThread)
        for (auto& s : mine) (void)s->conn.WriteAll(closeFrame);
    std::string ends;
    for (const auto& [status, n] : all.endsByStatus)
        ends += (ends.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(n);
    const uint64_t wins = all.endsByStatus.count(0) ? all.endsByStatus.at(0) : 0;
    printf("RESULT mode=routing phase=dialogs sessions=%d requests=%llu selects=%llu won=%llu won_per_second=%.0f "
           "ends_by_status=%s failed=%d\n",
           o.sessions, static_cast<unsigned long long>(all.requests), static_cast<unsigned long long>(all.selects),
           static_cast<unsigned long long>(wins), static_cast<double>(wins) / (o.warmup + o.duration),
           ends.empty() ? "none" : ends.c_str(), all.broken ? 1 : 0);
    fflush(stdout);
    return all.broken ? 1 : 0;
}

}  // namespace parloload
