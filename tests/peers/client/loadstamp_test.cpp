// parlo-load's stamped events: the stamp found wherever a frame carries it, the copies
// counted per event type and to the last copy of each event, and the Redis publisher sending
// the frames a reader saved, event by event, with fresh stamps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ctimsg/msgtypes.h"
#include "peers/client/loadapp.h"
#include "peers/client/loadconn.h"
#include "peers/client/loadevent.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
#include "tests/peers/client/loopback_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace parloload {
namespace {

// Nanoseconds per millisecond; every stamp and arrival time in these tests is in nanoseconds.
constexpr int64_t kMs = 1000000;

// The stamp is "@@" plus 16 lowercase, zero-padded hex digits, 18 characters in all. For example,
// 5 becomes "@@0000000000000005".
std::string StampText(int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "@@%016llx", static_cast<unsigned long long>(ns));
    return text;
}

// A frame of CTI type `type` whose body is `body` (the readers look at nothing else).
std::vector<uint8_t> FrameOf(uint32_t type, const std::string& body) {
    // Byte 0 holds the body length and byte 4 the type, both big-endian, and the body follows at
    // kHeaderBytes.
    std::vector<uint8_t> f(kHeaderBytes + body.size());
    plat::StoreBE32(f.data(), static_cast<uint32_t>(body.size()));
    plat::StoreBE32(f.data() + 4, type);
    std::memcpy(f.data() + kHeaderBytes, body.data(), body.size());
    return f;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(FindStamp, FindsTheFirstWholeStampWhereverItLies) {
    const int64_t stamp = 0x0123456789abcdefLL;
    struct Row {
        const char* what;
        std::string bytes;
        int64_t offset;  // -1: no stamp
    };
    const std::string s = StampText(stamp);
    // Each offset is where the whole 18-character stamp begins. For example, "@@0123x" is 7 bytes,
    // so the stamp after it is found at 7. Uppercase digits do not count, so "@@0123456789ABCDEF "
    // is skipped and the match is at 19.
    const Row rows[] = {
        {"at the start", s + "-rest", 0},
        {"at the very end", "xyz" + s, 3},
        {"after a lone @", "a@b" + s, 3},
        {"after @@@", "@@@" + s.substr(2), 1},
        {"after a stamp cut by a non-digit", "@@0123x" + s, 7},
        {"after a stamp in upper case", "@@0123456789ABCDEF " + s, 19},
        {"after a NUL", std::string("dev\0", 4) + s, 4},
        {"one digit short at the end", s.substr(0, s.size() - 1), -1},
        {"only the marker", "@@", -1},
        {"nothing", "", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto b = Bytes(row.bytes);
        EXPECT_EQ(FindStampOffset(b.data(), b.size()), row.offset);
        EXPECT_EQ(FindStamp(b.data(), b.size()), row.offset >= 0 ? stamp : -1);
    }
    // A frame cut before its stamp ends is not read past its length.
    const auto whole = Bytes("...." + s);
    // Dropping the last byte leaves the stamp one digit short inside the given length, so nothing
    // is found.
    EXPECT_EQ(FindStamp(whole.data(), whole.size() - 1), -1);
}

TEST(FindStamp, ReadsTheFanOutEventAndWriteStampChangesOnlyTheDigits) {
    DefineFanoutVariables();
    BaseMSGPtr event = MakeFanoutEvent(5 * kMs);
    std::vector<uint8_t> frame = Frame(*event);
    ASSERT_FALSE(frame.empty());
    ASSERT_EQ(FindStamp(frame.data(), frame.size()), 5 * kMs);
    const int64_t at = FindStampOffset(frame.data(), frame.size());
    ASSERT_GE(at, 0);

    std::vector<uint8_t> restamped = frame;
    // The largest int64 value still fits in the fixed 16 digits, so restamping changes no length
    // and leaves the other bytes alone.
    WriteStamp(restamped, static_cast<size_t>(at), 0x7FFFFFFFFFFFFFFFLL);
    EXPECT_EQ(FindStamp(restamped.data(), restamped.size()), 0x7FFFFFFFFFFFFFFFLL);
    // The encoder's own restamp gives the very same bytes.
    StampFanoutEvent(*event, 0x7FFFFFFFFFFFFFFFLL);
    EXPECT_EQ(Frame(*event), restamped);
    // An offset too near the end writes nothing.
    std::vector<uint8_t> short_ = Bytes("@@0000");
    // Six bytes cannot hold an 18-character stamp, so the write is skipped.
    WriteStamp(short_, 0, 1);
    EXPECT_EQ(short_, Bytes("@@0000"));
}

TEST(CopyTally, CountsEveryStampedTypeAndTimesTheLastCopyOfEachEvent) {
    const int64_t t0 = 1000 * kMs;
    // Both tallies share the window from t0 to t0 + 100 ms.
    CopyTally a(t0, t0 + 100 * kMs), b(t0, t0 + 100 * kMs);
    // A call's life seen by two sessions (one per reader thread): BEGIN_CALL_EVENT unstamped,
    // then delivered (9), established (11) and cleared (3 and 2, both carrying the stamp of the
    // one event that ended the call).
    const int64_t s1 = t0 + 1 * kMs, s2 = t0 + 2 * kMs, s3 = t0 + 3 * kMs;
    const auto begin = FrameOf(BEGIN_CALL_EVENT, "call variables, no stamp");
    const auto delivered = FrameOf(CALL_DELIVERED_EVENT, "last redirect " + StampText(s1));
    const auto established = FrameOf(CALL_ESTABLISHED_EVENT, "answering " + StampText(s2) + "-");
    const auto connCleared = FrameOf(CALL_CONNECTION_CLEARED_EVENT, StampText(s3));
    const auto callCleared = FrameOf(CALL_CLEARED_EVENT, "x" + StampText(s3));
    for (CopyTally* t : {&a, &b}) {
        // Session b sees three of the stamped frames 4 ms later than session a. For example, the
        // delivered event arrives at 1 ms for a and at 5 ms for b.
        const int64_t late = t == &b ? 4 * kMs : 0;
        t->Add(begin.data(), begin.size(), s1 + 1 * kMs);
        t->Add(delivered.data(), delivered.size(), s1 + 1 * kMs + late);
        t->Add(established.data(), established.size(), s2 + 2 * kMs + late);
        t->Add(connCleared.data(), connCleared.size(), s3 + 1 * kMs);
        t->Add(callCleared.data(), callCleared.size(), s3 + 2 * kMs + late);
    }
    // Outside the window: an event stamped before it, a copy after it, a frame before it, a
    // cut header.
    const auto early = FrameOf(CALL_DELIVERED_EVENT, StampText(t0 - 1));
    // Of these four frames, only the early-stamped one arrives inside the window. It is counted as
    // received but not timed, since its stamp is before t0.
    b.Add(early.data(), early.size(), t0 + 5 * kMs);
    b.Add(delivered.data(), delivered.size(), t0 + 100 * kMs);
    b.Add(begin.data(), begin.size(), t0 - 1);
    b.Add(delivered.data(), 7, t0 + 5 * kMs);
    a.Merge(b);

    // Copies are grouped into events by stamp. The two cleared types share s3, so three events
    // come from eight copies, and the s3 event has four copies. With a threshold of 2, all three
    // events are complete.
    const CopyTally::Figures total = a.Total(2);
    EXPECT_EQ(total.copies, 8u);
    EXPECT_EQ(total.events, 3u);
    EXPECT_EQ(total.complete, 3u);
    EXPECT_EQ(total.lastMaxUs, 6000);  // the cleared event: its last copy 2 + 4 ms after it
    EXPECT_EQ(total.lastP50Us, 6000);  // last copies at 5, 6 and 6 ms
    EXPECT_EQ(a.Total(3).complete, 1u);  // only the cleared event reached four copies

    const auto byType = a.ByType(2);
    ASSERT_EQ(byType.size(), 4u);
    struct Row {
        uint32_t type;
        uint64_t copies;
        int64_t lastMaxUs;
        int64_t copyMaxUs;
    };
    const Row rows[] = {{CALL_DELIVERED_EVENT, 2, 5000, 5000},
                        {CALL_ESTABLISHED_EVENT, 2, 6000, 6000},
                        {CALL_CONNECTION_CLEARED_EVENT, 2, 1000, 1000},
                        {CALL_CLEARED_EVENT, 2, 6000, 6000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        ASSERT_EQ(byType.count(row.type), 1u);
        const CopyTally::Figures& f = byType.at(row.type);
        EXPECT_EQ(f.copies, row.copies);
        EXPECT_EQ(f.events, 1u);
        EXPECT_EQ(f.complete, 1u);
        EXPECT_EQ(f.lastMaxUs, row.lastMaxUs);
        EXPECT_NEAR(static_cast<double>(f.copyMaxUs), static_cast<double>(row.copyMaxUs), 1);
    }
    // Every frame that arrived in the window, stamped or not; the cut header is not one.
    const std::map<uint32_t, uint64_t> received = {{CALL_CLEARED_EVENT, 2},
                                                   {CALL_CONNECTION_CLEARED_EVENT, 2},
                                                   {CALL_DELIVERED_EVENT, 3},
                                                   {CALL_ESTABLISHED_EVENT, 2},
                                                   {BEGIN_CALL_EVENT, 2}};
    // CALL_DELIVERED_EVENT counts 3: a's copy, b's copy, and the early-stamped frame at t0 + 5 ms.
    // The copy arriving at exactly t0 + 100 ms is not counted, so the window's end is excluded.
    EXPECT_EQ(a.Received(), received);

    // At saturation a backlog's events, sent before the window, are timed too.
    CopyTally backlog(t0, t0 + 100 * kMs, 0);
    backlog.Add(early.data(), early.size(), t0 + 5 * kMs);
    backlog.Add(early.data(), early.size(), t0 - 1);  // but only copies that arrive in the window
    EXPECT_EQ(backlog.Total(1).copies, 1u);
    EXPECT_EQ(backlog.Total(1).copyMaxUs, 5000);
}

TEST(CopyTally, DelaysOfSecondsAreMeasuredNotCapped) {
    // The window is open to INT64_MAX, so only the delay is under test.
    CopyTally t(0, INT64_MAX);
    const auto f = FrameOf(CALL_DELIVERED_EVENT, StampText(1000 * kMs));
    // A 3.5 s delay is reported as 3,500,000 us. Max and last p99 must be exact, while the copy
    // p99 may differ by up to 1.6%.
    t.Add(f.data(), f.size(), 1000 * kMs + 3500 * kMs);
    const CopyTally::Figures total = t.Total(1);
    EXPECT_EQ(total.copyMaxUs, 3500000);
    EXPECT_NEAR(static_cast<double>(total.copyP99Us), 3500000.0, 3500000.0 * 0.016);
    EXPECT_EQ(total.lastP99Us, 3500000);
}

TEST(GroupByEvent, CutsSavedFramesIntoTheEventsThatSentThem) {
    const auto begin1 = FrameOf(BEGIN_CALL_EVENT, "begin 1");
    const auto delivered = FrameOf(CALL_DELIVERED_EVENT, StampText(10));
    const auto established = FrameOf(CALL_ESTABLISHED_EVENT, StampText(20));
    const auto connCleared = FrameOf(CALL_CONNECTION_CLEARED_EVENT, StampText(30));
    const auto callCleared = FrameOf(CALL_CLEARED_EVENT, StampText(30));
    const auto begin2 = FrameOf(BEGIN_CALL_EVENT, "begin 2");
    const auto delivered2 = FrameOf(CALL_DELIVERED_EVENT, StampText(40));
    const auto trailing = FrameOf(AGENT_STATE_EVENT, "agent state, no stamp");
    const std::vector<std::vector<uint8_t>> saved = {begin1,      delivered, established, connCleared,
                                                     callCleared, begin2,    delivered2,  trailing};
    // A group closes when the stamp changes. Unstamped frames join the next stamped frame's group,
    // and trailing unstamped frames join the last group. Here that gives [begin1, delivered],
    // [established], [both cleared at 30] and [begin2, delivered2, trailing].
    std::vector<EventFrames> events = GroupByEvent(saved);
    const std::vector<std::vector<uint32_t>> types = {{BEGIN_CALL_EVENT, CALL_DELIVERED_EVENT},
                                                      {CALL_ESTABLISHED_EVENT},
                                                      {CALL_CONNECTION_CLEARED_EVENT, CALL_CLEARED_EVENT},
                                                      {BEGIN_CALL_EVENT, CALL_DELIVERED_EVENT, AGENT_STATE_EVENT}};
    ASSERT_EQ(events.size(), types.size());
    for (size_t e = 0; e < events.size(); ++e) {
        SCOPED_TRACE(e);
        ASSERT_EQ(events[e].size(), types[e].size());
        for (size_t f = 0; f < events[e].size(); ++f)
            EXPECT_EQ(plat::LoadBE32(events[e][f].bytes.data() + 4), types[e][f]);
    }

    // A fresh stamp goes into every stamped frame of the event and changes nothing else.
    StampEvent(events[2], 0xabcdef);
    for (const SavedFrame& f : events[2]) EXPECT_EQ(FindStamp(f.bytes.data(), f.bytes.size()), 0xabcdef);
    std::vector<uint8_t> expect = callCleared;
    // callCleared's body is nothing but a stamp, so the expected bytes are the saved frame with
    // its stamp written at kHeaderBytes.
    WriteStamp(expect, kHeaderBytes, 0xabcdef);
    EXPECT_EQ(events[2][1].bytes, expect);
    // begin1 carries no stamp, so restamping its group leaves it byte for byte the same.
    StampEvent(events[0], 0xabcdef);
    EXPECT_EQ(events[0][0].bytes, begin1);

    // Frames without any stamp make one event; none make none.
    EXPECT_EQ(GroupByEvent({begin1, trailing}).size(), 1u);
    EXPECT_TRUE(GroupByEvent({}).empty());
    // The index is padded to three digits and the type follows: index 7 with type 9 names
    // "007-9.bin".
    EXPECT_EQ(SavedFrameName(7, 9), "007-9.bin");
}

// A stand-in CTI server: opens `sessions` sessions, and on Send() writes frames to all.
class FakeServer {
public:
    // The open thread accepts `sessions` connections. For each one it reads one whole request
    // frame, header then body, and replies with OpenConf.
    explicit FakeServer(int sessions) : sessions_(sessions) {
        listen_ = testpeers::ListenOnLoopback(sessions, &port_);
        thread_ = std::thread([this] { Open(); });
    }
    ~FakeServer() {
        (void)shutdown(listen_, SHUT_RDWR);
        // Shutting down the listener wakes an accept still waiting when fewer sessions than
        // expected connected.
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_) close(fd);
        close(listen_);
    }
    int Port() const { return port_; }
    // Once every session is open: the frames to each, in order.
    void Send(const std::vector<std::vector<uint8_t>>& frames) {
        // Joining first means every session is open and fds_ is no longer being filled by the open
        // thread.
        if (thread_.joinable()) thread_.join();
        ASSERT_EQ(fds_.size(), static_cast<size_t>(sessions_));
        for (int fd : fds_)
            for (const auto& f : frames) ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    }

private:
    void Open() {
        const std::vector<uint8_t> conf = testpeers::OpenConf();
        for (int i = 0; i < sessions_; ++i) {
            const int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            fds_.push_back(fd);
            uint8_t header[kHeaderBytes];
            if (recv(fd, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) return;
            std::vector<uint8_t> body(plat::LoadBE32(header));
            if (recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return;
            if (write(fd, conf.data(), conf.size()) != static_cast<ssize_t>(conf.size())) return;
        }
    }
    int sessions_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> fds_;
};

// "(absent)" tells a missing field apart from one whose value is empty.
std::string Field(const std::string& line, const std::string& name) {
    std::istringstream words(line);
    for (std::string w; words >> w;)
        if (w.rfind(name + "=", 0) == 0) return w.substr(name.size() + 1);
    return "(absent)";
}

std::string LineWith(const std::string& out, const std::string& start) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(start, 0) == 0) return line;
    return "";
}

TEST(CtiReaders, CountEveryStampedCallEventByTypeAndSaveTheFirstFramesOfSessionZero) {
    FakeServer server(2);
    testsupport::TempDir dir("saved");
    const auto ready = dir / "ready";
    const std::filesystem::path saved = dir / "frames";
    std::filesystem::create_directory(saved);
    testsupport::Ran ran;
    // RunCommand blocks until parlo-load exits after its 3-second duration, so it runs on its own
    // thread while this one sends.
    std::thread readers([&] {
        ran = testsupport::RunCommand(std::string(PARLO_LOAD_BIN) + " cti-readers --port " +
                                      std::to_string(server.Port()) + " --sessions 2 --threads 1 --warmup 0 " +
                                      "--duration 3 --save-count 2 --save-frames " + saved.string() +
                                      " --ready-file " + ready.string() + " 2>&1");
    });
    // Frames are sent only once the ready file exists, so their stamps fall inside the readers'
    // window.
    ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(ready); }));
    // Stamped after the readers are ready, so inside their window.
    const int64_t sent = plat::SystemMonotonicNs();  // the clock parlo-load reads
    const std::vector<std::vector<uint8_t>> life = {
        FrameOf(BEGIN_CALL_EVENT, "no stamp"),
        FrameOf(CALL_DELIVERED_EVENT, "redirect " + StampText(sent)),
        FrameOf(CALL_ESTABLISHED_EVENT, "answering device " + StampText(sent + 1) + "-"),
        FrameOf(CALL_CLEARED_EVENT, "device " + StampText(sent + 2)),
    };
    server.Send(life);
    readers.join();
    ASSERT_EQ(ran.status, 0) << ran.out;

    const std::string total = LineWith(ran.out, "RESULT ");
    // Received counts 6 while received_by_type also lists the unstamped BEGIN_CALL_EVENT.
    EXPECT_EQ(Field(total, "received"), "6") << ran.out;  // three stamped types, two sessions
    EXPECT_EQ(Field(total, "events"), "3");
    EXPECT_EQ(Field(total, "complete"), "3");
    EXPECT_EQ(Field(total, "failed"), "0");
    std::string byType;
    // The expected list is built from a std::set, so types appear in ascending order, each seen by
    // both sessions.
    for (uint32_t type : std::set<uint32_t>{BEGIN_CALL_EVENT, CALL_DELIVERED_EVENT, CALL_ESTABLISHED_EVENT,
                                            CALL_CLEARED_EVENT})
        byType += (byType.empty() ? "" : ",") + std::to_string(type) + ":2";
    EXPECT_EQ(Field(total, "received_by_type"), byType);
    for (uint32_t type : {CALL_DELIVERED_EVENT, CALL_ESTABLISHED_EVENT, CALL_CLEARED_EVENT}) {
        const std::string line = LineWith(ran.out, "BYTYPE mode=cti-readers type=" + std::to_string(type) + " ");
        EXPECT_EQ(Field(line, "received"), "2") << type << ": " << ran.out;
        EXPECT_EQ(Field(line, "complete"), "1") << type;
    }
    // The unstamped BEGIN_CALL_EVENT gets no per-type line.
    EXPECT_EQ(LineWith(ran.out, "BYTYPE mode=cti-readers type=" + std::to_string(BEGIN_CALL_EVENT) + " "), "");

    // Session 0's first two frames, as they came.
    std::vector<std::string> names;
    // --save-count 2 keeps only session 0's first two frames. Each file is named by its index and
    // type, and its bytes must equal the frame as sent.
    for (const auto& e : std::filesystem::directory_iterator(saved)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, (std::vector<std::string>{SavedFrameName(0, BEGIN_CALL_EVENT),
                                               SavedFrameName(1, CALL_DELIVERED_EVENT)}));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(testsupport::ReadFile(saved / names[i]), std::string(life[i].begin(), life[i].end()));
}

// A stand-in Redis on a loopback port: answers every PUBLISH and keeps their payloads.
class FakeRedis {
public:
    FakeRedis() {
        listen_ = testpeers::ListenOnLoopback(1, &port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeRedis() {
        Stop();
        close(listen_);
    }
    int Port() const { return port_; }
    // The payloads of the PUBLISHes, once the publisher has ended.
    const std::vector<std::vector<uint8_t>>& Payloads() {
        Stop();
        return payloads_;
    }

private:
    // Wakes an accept that no publisher came to; a served connection ends with its publisher.
    void Stop() {
        (void)shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    // Serves one publisher and parses RESP arrays of three bulk strings. When a command is only
    // partly buffered, the inner loop breaks and waits for more bytes. For example,
    // "$7\r\nPUBLISH\r\n" needs 7 bytes plus two CRLFs after the length line.
    void Serve() {
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::string in;
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            in.append(chunk, static_cast<size_t>(n));
            // "*3\r\n$7\r\nPUBLISH\r\n$L\r\nchannel\r\n$N\r\n<payload>\r\n"
            for (;;) {
                size_t at = 0;
                std::string parts[3];
                // A buffer shorter than four bytes, or starting with anything else, counts as not
                // yet a whole command.
                bool whole = in.compare(0, 4, "*3\r\n") == 0;
                at = 4;
                for (int k = 0; k < 3 && whole; ++k) {
                    const size_t eol = in.find("\r\n", at);
                    if (eol == std::string::npos || in[at] != '$') {
                        whole = false;
                        break;
                    }
                    const size_t len = std::stoul(in.substr(at + 1, eol - at - 1));
                    if (in.size() < eol + 2 + len + 2) {
                        whole = false;
                        break;
                    }
                    parts[k] = in.substr(eol + 2, len);
                    at = eol + 2 + len + 2;
                }
                if (!whole) break;
                EXPECT_EQ(parts[0], "PUBLISH");
                EXPECT_EQ(parts[1], "calls");
                payloads_.emplace_back(parts[2].begin(), parts[2].end());
                // Only the parsed command's bytes are removed; any next command's start stays for
                // the following pass.
                in.erase(0, at);
                // The publisher may have gone at its deadline: no SIGPIPE for the test.
                (void)!send(fd, ":1\r\n", 4, MSG_NOSIGNAL);
            }
        }
        close(fd);
    }
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<std::vector<uint8_t>> payloads_;
};

TEST(RedisPublish, SendsTheSavedFramesEventByEventWithFreshStamps) {
    testsupport::TempDir dir("frames");
    const std::vector<std::vector<uint8_t>> saved = {
        FrameOf(BEGIN_CALL_EVENT, "begin call"), FrameOf(CALL_DELIVERED_EVENT, "delivered " + StampText(10) + "-"),
        FrameOf(CALL_CONNECTION_CLEARED_EVENT, "connection cleared " + StampText(30)), FrameOf(CALL_CLEARED_EVENT, "call cleared " + StampText(30))};
    std::string files;
    for (size_t i = 0; i < saved.size(); ++i) {
        // Each saved file is named from its index and the type stored at byte 4 of its frame.
        const auto path = dir / SavedFrameName(static_cast<int>(i), plat::LoadBE32(saved[i].data() + 4));
        testsupport::WriteFile(path, std::string(saved[i].begin(), saved[i].end()));
        files += (files.empty() ? "" : ",") + path.string();
    }
    FakeRedis redis;
    const int64_t before = plat::SystemMonotonicNs();
    const testsupport::Ran ran = testsupport::RunCommand(std::string(PARLO_LOAD_BIN) + " redis-publish --port " +
                                                         std::to_string(redis.Port()) + " --channel calls --rate 200 " +
                                                         "--duration 0.5 --frames " + files + " 2>&1");
    ASSERT_EQ(ran.status, 0) << ran.out;
    // The two cleared frames share stamp 30, so the four saved frames form two events: [begin,
    // delivered] and [connection cleared, call cleared].
    EXPECT_NE(ran.out.find("events_in_turn=2"), std::string::npos) << ran.out;

    const auto& got = redis.Payloads();
    ASSERT_GE(got.size(), 4u) << ran.out;
    // In turn: [begin, delivered], [connection cleared, call cleared], again ...
    int64_t last = before;
    // Payloads come in pairs, one event each, and the events alternate. The pair's fresh stamp is
    // read from its second frame and must rise from one pair to the next.
    for (size_t i = 0; i + 1 < got.size(); i += 2) {
        SCOPED_TRACE(i);
        const size_t first = (i / 2) % 2 == 0 ? 0 : 2;
        const int64_t stamp = FindStamp(got[i + 1].data(), got[i + 1].size());
        EXPECT_GT(stamp, last);  // fresh, and later event by event
        last = stamp;
        std::vector<uint8_t> a = saved[first], b = saved[first + 1];
        // The begin frame carries no stamp and is sent unchanged, while both cleared frames get
        // the event's new stamp.
        if (first == 2) WriteStamp(a, static_cast<size_t>(FindStampOffset(a.data(), a.size())), stamp);
        WriteStamp(b, static_cast<size_t>(FindStampOffset(b.data(), b.size())), stamp);
        EXPECT_EQ(got[i], a);
        EXPECT_EQ(got[i + 1], b);
    }

    // A file that is not a frame is refused before anything is sent.
    testsupport::WriteFile(dir / "bad.bin", "abc");
    const testsupport::Ran bad = testsupport::RunCommand(std::string(PARLO_LOAD_BIN) +
                                                         " redis-publish --port 1 --frames " +
                                                         (dir / "bad.bin").string() + " 2>&1");
    // Three bytes cannot be a frame, so the run is refused with status 2 before it connects.
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.out.find("not a saved frame"), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace parloload
